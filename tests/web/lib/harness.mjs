// Serves the embedded page files the way the plug-in's resource provider does, starts the system
// chromium headless through playwright-core, and opens the page against the fake back end.
import http from "node:http";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";
import { PARAMS, NATIVE_FUNCTIONS } from "./params.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(here, "../../..");
export const WEB_ROOT = path.join(REPO, "resources/web");
const JUCE_JS = path.join(REPO, "third_party/juce/modules/juce_gui_extra/native/javascript");

// The plug-in's own route table (source/editor/ResourceProvider.cpp): every path it serves, exactly
// and case-sensitively, with its MIME type. JUCE's front-end files come from the JUCE tree, the
// rest from resources/web under the same path.
export function pluginRoutes() {
  const table = fs.readFileSync(path.join(REPO, "source/editor/ResourceProvider.cpp"), "utf8");
  const routes = {};
  for (const [, urlPath, , mime] of table.matchAll(/\{\s*"(\/[^"]*)",\s*"(\w+)",\s*"([^"]+)"\s*\}/g)) {
    const file = urlPath === "/" ? path.join(WEB_ROOT, "index.html")
      : urlPath.startsWith("/js/juce/") ? path.join(JUCE_JS, path.basename(urlPath))
      : path.join(WEB_ROOT, urlPath);
    routes[urlPath] = [file, mime];
  }
  return routes;
}

const ROUTES = pluginRoutes();

// A 1 x 1 picture stands in while the real pictures have not been made yet.
const PLACEHOLDER_PNG = Buffer.from(
  "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8/5+hHgAHggJ/PchI7wAAAABJRU5ErkJggg==", "base64");
export const picturesPresent = () =>
  ["/images/paper1.jpg", "/images/botanical_overlay.png"].every((p) => fs.existsSync(ROUTES[p][0]));

export async function startServer() {
  const gates = new Map();
  const requests = [];
  const server = http.createServer(async (req, res) => {
    requests.push(req.url);
    if (req.url === "/favicon.ico") {
      // The browser asks for this on its own; the page never does.
      res.writeHead(204);
      res.end();
      return;
    }
    const route = ROUTES[req.url];
    if (!route) {
      res.writeHead(404);
      res.end();
      return;
    }
    if (gates.has(req.url)) await gates.get(req.url);
    const [file, mime] = route;
    const body = fs.existsSync(file) ? fs.readFileSync(file) : mime.startsWith("image/") ? PLACEHOLDER_PNG : null;
    if (body === null) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { "Content-Type": mime, "Cache-Control": "no-store" });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  return {
    url: "http://127.0.0.1:" + server.address().port,
    requests,
    gate(urlPath) {
      let open;
      gates.set(urlPath, new Promise((resolve) => { open = resolve; }));
      return () => { gates.delete(urlPath); open(); };
    },
    close: () => new Promise((resolve) => server.close(resolve))
  };
}

export async function launchBrowser({ deviceScaleFactor = 1 } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "kv-page-tests-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    viewport: { width: 700, height: 450 },
    deviceScaleFactor,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
      "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    // Scrollbars take their room as in the editor's web view, where a list's bar narrows the list.
    ignoreDefaultArgs: ["--hide-scrollbars"]
  });
  return {
    context,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    }
  };
}

const interopSource = fs.readFileSync(path.join(JUCE_JS, "check_native_interop.js"), "utf8");
const fakeSource = fs.readFileSync(path.join(here, "fake-backend.js"), "utf8");

function initScript(options) {
  const config = {
    params: options.params ?? PARAMS,
    functions: NATIVE_FUNCTIONS,
    latency: options.latency ?? 0,
    relayLatency: options.relayLatency ?? options.latency ?? 0,
    hold: options.hold ?? [],
    state: options.state ?? {},
    values: options.values ?? {}
  };
  return "window.__kvFakeConfig = " + JSON.stringify(config) + ";\n"
    + "window.__JUCE__ = { postMessage: function () {} };\n"
    + interopSource + "\n" + fakeSource;
}

// Opens the page; resolves once start-up has settled unless options.waitForStartup is false.
export async function openPage(env, options = {}) {
  const page = await env.browser.context.newPage();
  const log = { console: [], pageErrors: [] };
  page.on("console", (m) => log.console.push({ type: m.type(), text: m.text() }));
  page.on("pageerror", (e) => log.pageErrors.push(String(e && e.stack || e)));
  await page.addInitScript({ content: initScript(options) });
  await page.goto(env.server.url + (options.path ?? "/"), { waitUntil: options.waitUntil ?? "load" });
  if (options.waitForStartup !== false) {
    await page.waitForFunction(() => window.tuningPage && document.getElementById("chorusRateKnob")
      && document.querySelector("#interval-list .interval-row") && document.querySelector(".degree-btn"));
    await settle(page);
  }
  const errors = () => [...log.pageErrors, ...log.console.filter((m) => m.type === "error").map((m) => m.text)];
  const warnings = () => log.console.filter((m) => m.type === "warning").map((m) => m.text);
  return { page, log, errors, warnings, close: () => page.close() };
}

// Waits until every answer and echo the fake back end has sent has been delivered and handled.
export async function settle(page) {
  await page.evaluate(async () => {
    const frame = () => new Promise((resolve) => setTimeout(resolve, 5));
    let quiet = 0;
    for (let i = 0; i < 400 && quiet < 3; ++i) {
      await frame();
      quiet = window.__fake.inFlight === 0 ? quiet + 1 : 0;
    }
  });
}

export const fake = (page, fn, arg) => page.evaluate(fn, arg);

// One browser and one server for a test file.
export function useEnvironment(hooks) {
  const env = {};
  hooks.before(async () => {
    env.server = await startServer();
    env.browser = await launchBrowser();
  });
  hooks.after(async () => {
    await env.browser?.close();
    await env.server?.close();
  });
  return env;
}

// ---------------------------------------------------------------- helpers used by the tab tests
export const calls = (page, name) => page.evaluate((n) => window.__fake.callsOf(n).map((c) => c.params), name);
export const callNames = (page) => page.evaluate(() => window.__fake.calls.map((c) => c.name));
export const text = (page, selector) => page.evaluate((s) => document.querySelector(s)?.textContent ?? null, selector);
export const plain = (page, id) => page.evaluate((i) => window.__fake.plain(i), id);
export const normalised = (page, id) => page.evaluate((i) => window.__fake.normalised(i), id);

export async function hostSet(page, id, value) {
  await page.evaluate(([i, v]) => window.__fake.hostSet(i, v), [id, value]);
  await settle(page);
}

export async function tick(page) {
  await page.evaluate(() => window.__fake.tick());
  await settle(page);
}

// Sends the page one of the editor's events, exactly as its timer does.
export async function sendEvent(page, name, payload) {
  await page.evaluate(([n, p]) => window.__fake.sendEvent(n, p), [name, payload]);
  await settle(page);
}

// The held notes as the editor reports them: [[note, velocity, frequency], ...], one per voice.
export async function sendHeldNotes(page, voices) {
  await sendEvent(page, "heldNotesChanged", {
    notes: voices.map((v) => v[0]),
    velocities: voices.map((v) => v[1] ?? 1),
    frequencies: voices.map((v) => v[2] ?? Number((440 * Math.pow(2, (v[0] - 69) / 12)).toFixed(4)))
  });
}

// Changes a range input the way a keyboard step does: an input event outside any pointer drag.
export async function setRange(page, id, value) {
  await page.evaluate(([i, v]) => {
    const input = document.getElementById(i);
    input.value = String(v);
    input.dispatchEvent(new Event("input", { bubbles: true }));
  }, [id, value]);
  await settle(page);
}

export async function selectOption(page, id, index) {
  await page.selectOption("#" + id, String(index));
  await settle(page);
}

// The page's record of parameter traffic since the last mark.
export async function markLog(page) {
  return page.evaluate(() => window.__fake.paramLog.length);
}
export async function logSince(page, mark, id) {
  return page.evaluate(([m, i]) => window.__fake.paramLog.slice(m).filter((e) => i === undefined || e.id === i), [mark, id]);
}

// begin, one or more sets inside it, end: what the host sees as one complete gesture.
export function isOneGesture(entries) {
  const page = entries.filter((e) => e.source === "page");
  if (page.length < 3) return false;
  if (page[0].what !== "begin" || page[page.length - 1].what !== "end") return false;
  const middle = page.slice(1, -1);
  return middle.every((e) => e.what === "set" && e.gestureOpen);
}

export async function protocolState(page) {
  return page.evaluate(() => ({
    errors: window.__fake.errors.slice(),
    open: window.__fake.openGestures(),
    csp: window.__fake.cspViolations.slice()
  }));
}

export async function switchTab(page, name) {
  await page.click("#tab-" + name);
}
