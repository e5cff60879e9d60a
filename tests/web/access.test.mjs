// Every tab and view as a user meets it, read by eye and by assistive technology: each text that
// carries information is at least 9 px as drawn and stands out 4.5:1 from what lies behind it, and
// axe-core finds nothing critical or serious. Each state prints its smallest and faintest text
// and its axe counts, so that a change of look can be compared.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import { createRequire } from "node:module";
import { useEnvironment, openPage, settle, switchTab, hostSet, sendHeldNotes } from "./lib/harness.mjs";
import { measureTexts, summarise, CANVAS_RECORDER, MIN_SIZE } from "./lib/legibility.mjs";

const env = useEnvironment({ before, after });
const AXE = fs.readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const edo = (n, period = 1200) => Array.from({ length: n + 1 }, (_, i) => i * period / n);
const hz = (n) => Number((440 * Math.pow(2, (n - 69) / 12)).toFixed(4));
const USERS = ["My Pad", "Zither Study"];

const view = (mode) => async (page) => {
  await page.click(`.viz-mode-btn[data-mode="${mode}"]`);
  await settle(page);
};
const holdTriad = (page) => sendHeldNotes(page, [60, 64, 67].map((n) => [n, 0.8, hz(n)]));

// [state, tab, page options, set-up]
const STATES = [
  ["SOUND", "sound", {}, null],
  ["TECHNIQUES, every group shown", "techniques", { values: { freeInterval: 16, glissandoInterval: 16, glissandoScale: 3 } }, null],
  ["EFFECTS, delay bypassed", "effects", { values: { delayBypass: 1 } }, null],
  ["header: preset list open", "sound", { state: { userPresets: USERS, presets: ["Default", "Celestial Harp", ...USERS], currentPreset: "My Pad" } },
    async (page) => { await page.click("#preset-name-button"); await settle(page); }],
  ["tooltip shown", "sound", { state: { tooltips: true } },
    async (page) => { await page.hover("#brightness"); }],
  ...[12, 19].flatMap((n) => ["circle", "polar", "matrix", "truekeys", "rotation"].map((mode) => [
    `TUNING ${mode} at ${n} degrees`, "tuning", { state: { intervals: edo(n), scaleName: n + "-EDO" }, values: { tuningMode: n === 12 ? 0 : 1 } },
    async (page) => { await holdTriad(page); await view(mode)(page); }])),
  ["TUNING library and generator open (rank-2), a refusal shown", "tuning", {},
    async (page) => {
      await page.click("#library-header");
      await page.click("#generator-header");
      await settle(page);
      await page.selectOption("#generator-type", "rank2");
      await page.fill("#gen-count", "");
      await page.type("#gen-count", "1e");
      await page.click("#btn-generate");
      await page.click("#library-list .library-item:nth-child(2)");
      await settle(page);
    }],
  ["TUNING refused Scala file", "tuning", { state: { dialogs: { scl: { error: "line 3: 7 notes announced, 5 given" }, saveScl: { error: "disk full" } } } },
    async (page) => { await page.click("#btn-load-scl"); await settle(page); await page.click("#btn-save-scl"); await settle(page); }]
];

let recording = false;
async function openState([, tab, options, prepare]) {
  if (!recording) {
    recording = true;
    await env.browser.context.addInitScript({ content: CANVAS_RECORDER });
  }
  const p = await openPage(env, options);
  await switchTab(p.page, tab);
  await settle(p.page);
  if (prepare) await prepare(p.page);
  await settle(p.page);
  return p;
}

// One page per state, read both ways.
describe("legible (at least 9 px, 4.5:1) and without a critical or serious axe-core finding, on every tab and view", () => {
  for (const state of STATES) {
    it(state[0], async () => {
      const p = await openState(state);
      try {
        const items = await measureTexts(p.page);
        const { count, smallest, faintest, failures } = summarise(items);
        const canvas = await p.page.evaluate(() => window.__kvCanvasTexts.map((t) => parseFloat(/(\d+(\.\d+)?)px/.exec(t.font)[1])));
        console.log(`legibility ${state[0]}: ${count} texts; smallest ${smallest.size.toFixed(1)} px (${smallest.name} "${smallest.text}"); `
          + `lowest ${faintest.contrast.toFixed(2)}:1 (${faintest.name} "${faintest.text}")`
          + (canvas.length ? `; canvas texts from ${Math.min(...canvas)} px` : ""));

        await p.page.evaluate(AXE);
        const violations = await p.page.evaluate(async () => (await window.axe.run(document, { resultTypes: ["violations"] })).violations
          .map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(" ")).slice(0, 4) })));
        const impacts = (impact) => violations.filter((v) => v.impact === impact).length;
        console.log(`axe ${state[0]}: critical ${impacts("critical")}, serious ${impacts("serious")}, moderate ${impacts("moderate")}, minor ${impacts("minor")}`
          + (violations.length ? " (" + violations.map((v) => v.id).join(", ") + ")" : ""));

        assert.ok(count >= 10, `only ${count} texts found`);
        assert.deepEqual(failures, []);
        assert.ok(canvas.every((size) => size >= MIN_SIZE), `canvas text sizes ${canvas}`);
        assert.deepEqual(violations.filter((v) => v.impact === "critical" || v.impact === "serious"), []);
      } finally {
        await p.close();
      }
    });
  }
});
