// Keeps the embedded page files in their committed form:
//  - CRLF line ends in index.html and js/app.js;
//  - the Content-Security-Policy of index.html lists the hashes of its inline style and scripts.
// Browsers hash inline blocks after the parser has turned CRLF into LF, so the hashes are taken
// from the LF form of each block.
//
//   node tools/page-files.mjs          rewrite the files in place
//   node tools/page-files.mjs --check  exit 1 if a file is not in its committed form
import { createHash } from "node:crypto";
import { readFileSync, writeFileSync } from "node:fs";
import { fileURLToPath } from "node:url";
import path from "node:path";

const here = path.dirname(fileURLToPath(import.meta.url));
export const WEB_ROOT = path.resolve(here, "../../../resources/web");
export const INDEX_HTML = path.join(WEB_ROOT, "index.html");
export const APP_JS = path.join(WEB_ROOT, "js", "app.js");

// Origins under which the plug-in serves the page: the resource provider's roots on the
// different platforms, besides the document's own origin.
const OWN = ["'self'", "juce:", "https://juce.backend"];

const toLf = (text) => text.replace(/\r\n/g, "\n");
const toCrlf = (text) => toLf(text).replace(/\n/g, "\r\n");
const sha256 = (text) => "'sha256-" + createHash("sha256").update(text, "utf8").digest("base64") + "'";

export function inlineBlocks(html) {
  const lf = toLf(html);
  const styles = [...lf.matchAll(/<style>([\s\S]*?)<\/style>/g)].map((m) => m[1]);
  const scripts = [...lf.matchAll(/<script(?![^>]*\bsrc=)[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]);
  return { styles, scripts };
}

export function policyFor(html) {
  const { styles, scripts } = inlineBlocks(html);
  return [
    "default-src 'none'",
    "script-src " + [...OWN, ...scripts.map(sha256)].join(" "),
    "style-src " + [...OWN, ...styles.map(sha256)].join(" "),
    "img-src " + OWN.join(" "),
    "base-uri 'none'",
    "form-action 'none'",
    "object-src 'none'"
  ].join("; ");
}

const META = /(<meta http-equiv="Content-Security-Policy" content=")[^"]*(">)/;

export function committedForm(html) {
  const lf = toLf(html);
  if (!META.test(lf)) throw new Error("index.html has no Content-Security-Policy meta element");
  return toCrlf(lf.replace(META, (_, a, b) => a + policyFor(lf) + b));
}

if (process.argv[1] && path.resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const check = process.argv.includes("--check");
  let stale = false;
  for (const [file, make] of [[INDEX_HTML, committedForm], [APP_JS, toCrlf]]) {
    const now = readFileSync(file, "utf8");
    const wanted = make(now);
    if (now === wanted) continue;
    stale = true;
    if (check) console.error("not in committed form: " + path.relative(process.cwd(), file));
    else writeFileSync(file, wanted);
  }
  process.exit(check && stale ? 1 : 0);
}
