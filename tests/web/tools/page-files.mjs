// Keeps the embedded page files in their committed form:
//  - CRLF line ends in index.html and every stylesheet and script of the page;
//  - no inline style or script in index.html: each lives in its own file, which the
//    Content-Security-Policy allows by origin alone, so the policy holds no hashes and lets no
//    inline code run;
//  - the policy in index.html is the one written here.
//
//   node tools/page-files.mjs          rewrite the files in place
//   node tools/page-files.mjs --check  exit 1 if a file is not in its committed form
import { readFileSync, readdirSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));
export const WEB_ROOT = path.resolve(here, "../../../resources/web");
export const INDEX_HTML = path.join(WEB_ROOT, "index.html");

// Origins under which the plug-in serves the page: the resource provider's roots on the
// different platforms, besides the document's own origin.
const OWN = ["'self'", "juce:", "https://juce.backend"];

const toLf = (text) => text.replace(/\r\n/g, "\n");
const toCrlf = (text) => toLf(text).replace(/\n/g, "\r\n");

// The page's text files besides index.html: its stylesheets and scripts.
export function pageTextFiles() {
  return readdirSync(WEB_ROOT, { recursive: true })
    .filter((f) => /\.(css|js)$/.test(f))
    .sort()
    .map((f) => path.join(WEB_ROOT, f));
}

export function inlineBlocks(html) {
  const lf = toLf(html);
  const styles = [...lf.matchAll(/<style\b[^>]*>([\s\S]*?)<\/style>/g)].map((m) => m[1]);
  const scripts = [...lf.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  const handlers = [...lf.matchAll(/<[^>]*\son[a-z]+=/g)].map((m) => m[0]);
  const styleAttributes = [...lf.matchAll(/<[^>]*\sstyle=/g)].map((m) => m[0]);
  return { styles, scripts, handlers, styleAttributes };
}

export const POLICY = [
  "default-src 'none'",
  "script-src " + OWN.join(" "),
  "style-src " + OWN.join(" "),
  "img-src " + OWN.join(" "),
  "base-uri 'none'",
  "form-action 'none'",
  "object-src 'none'"
].join("; ");

const META = /(<meta http-equiv="Content-Security-Policy" content=")[^"]*(">)/;

export function committedForm(html) {
  const lf = toLf(html);
  if (!META.test(lf)) throw new Error("index.html has no Content-Security-Policy meta element");
  const inline = Object.entries(inlineBlocks(lf)).filter(([, found]) => found.length > 0);
  if (inline.length > 0) throw new Error("index.html holds inline " + inline.map(([kind]) => kind).join(", ")
    + ": move it into the page's stylesheet or a module");
  return toCrlf(lf.replace(META, (_, a, b) => a + POLICY + b));
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const check = process.argv.includes("--check");
  let stale = false;
  for (const [file, make] of [[INDEX_HTML, committedForm], ...pageTextFiles().map((f) => [f, toCrlf])]) {
    const now = readFileSync(file, "utf8");
    const wanted = make(now);
    if (now === wanted) continue;
    stale = true;
    if (check) console.error("not in committed form: " + path.relative(process.cwd(), file));
    else writeFileSync(file, wanted);
  }
  process.exit(check && stale ? 1 : 0);
}
