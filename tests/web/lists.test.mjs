// The page's lists, ranges and double-click defaults come from the plug-in: each list's entries
// are what its relay sends, whenever that arrives, and each default is what the editor hands over
// at start-up. A plug-in that sent other lists or defaults would see them on the page.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { useEnvironment, openPage, settle, plain, hostSet, selectOption, switchTab, protocolState, WEB_ROOT } from "./lib/harness.mjs";
import { PARAMS } from "./lib/params.mjs";

const env = useEnvironment({ before, after });

// Each relayed list and the element that shows it.
const LISTS = PARAMS.filter((p) => p.relay === "combo" && p.id !== "tuningMode")
  .map((p) => [p.id, p.id === "delayMode" ? "delayModeSelect" : p.id]);
// The one name the page writes its own way.
const SHOWN_AS = { "Près de la table": "Pres de la table" };

const entries = (page, selectId) => page.evaluate((i) =>
  [...document.getElementById(i).options].map((o) => [o.value, o.textContent.replace(/ \(N\/A\)$/, "")]), selectId);
const shown = (page, selectId) => page.evaluate((i) => {
  const s = document.getElementById(i);
  return s.options[s.selectedIndex]?.textContent ?? null;
}, selectId);
const expected = (choices) => choices.map((c, i) => [String(i), SHOWN_AS[c] ?? c]);

// The parameter table with some lists and defaults changed, as another plug-in build might send them.
function changedParams(changes) {
  return PARAMS.map((p) => (changes[p.id] ? Object.assign({}, p, changes[p.id]) : p));
}

describe("lists from the relays", () => {
  it("the page's markup holds no entry of a relayed list", () => {
    const html = fs.readFileSync(path.join(WEB_ROOT, "index.html"), "utf8");
    for (const [, selectId] of LISTS) {
      const m = new RegExp(`<select id="${selectId}"[^>]*>([\\s\\S]*?)</select>`).exec(html);
      if (m) assert.equal(m[1].trim(), "", selectId);
    }
  });

  // The relays' first answers arriving at once, late, or after every native's answer.
  for (const [latency, relayLatency] of [[0, 0], [150, 150], [0, 400]]) {
    it(`every list holds its relay's choices, in order, at the default (answers after ${latency} ms, the relays' after ${relayLatency} ms)`, async () => {
      const p = await openPage(env, { latency, relayLatency });
      try {
        assert.equal(LISTS.length, 16);
        for (const [id, selectId] of LISTS) {
          const param = PARAMS.find((q) => q.id === id);
          assert.deepEqual(await entries(p.page, selectId), expected(param.choices), id);
          assert.equal(await shown(p.page, selectId), expected(param.choices)[param.def][1], id);
        }
        assert.deepEqual(await protocolState(p.page), { errors: [], open: [], csp: [] });
        assert.deepEqual(p.errors(), []);
      } finally {
        await p.close();
      }
    });
  }

  it("lists the relays send otherwise are shown as sent, and choosing in them sets the parameter", async () => {
    const p = await openPage(env, {
      params: changedParams({
        woodType: { choices: ["Oak", "Ash", "Pear"], def: 2 },
        delayMode: { choices: ["Mono", "Wide", "Cross"] },
        freeKeyswitchNote: { choices: ["C0", "D0", "E0"], def: 1 }
      })
    });
    try {
      assert.deepEqual(await entries(p.page, "woodType"), [["0", "Oak"], ["1", "Ash"], ["2", "Pear"]]);
      assert.equal(await shown(p.page, "woodType"), "Pear");
      assert.deepEqual(await entries(p.page, "freeKeyswitchNote"), [["0", "C0"], ["1", "D0"], ["2", "E0"]]);
      assert.equal(await shown(p.page, "freeKeyswitchNote"), "D0");
      await selectOption(p.page, "woodType", 1);
      assert.equal(await plain(p.page, "woodType"), 1);
      await hostSet(p.page, "freeKeyswitchNote", 2);
      assert.equal(await shown(p.page, "freeKeyswitchNote"), "E0");

      await switchTab(p.page, "effects");
      assert.deepEqual(await entries(p.page, "delayModeSelect"), [["0", "Mono"], ["1", "Wide"], ["2", "Cross"]]);
      await p.page.selectOption("#delayModeSelect", "2");
      await settle(p.page);
      assert.equal(await plain(p.page, "delayMode"), 2);
      assert.deepEqual(await protocolState(p.page), { errors: [], open: [], csp: [] });
    } finally {
      await p.close();
    }
  });

  // The relays' ranges arriving at once, or after every native's answer.
  for (const relayLatency of [0, 400]) {
    it(`the stretch slider and the reference knob take their ranges from the relays (the relays' after ${relayLatency} ms)`, async () => {
      const p = await openPage(env, {
        relayLatency,
        params: changedParams({
          octaveStretch: { start: 0.9, end: 1.5, interval: 0.05 },
          masterTune: { start: 380, end: 500 }
        })
      });
      try {
        await switchTab(p.page, "tuning");
        const range = await p.page.evaluate(() => {
          const input = document.getElementById("octave-stretch");
          const knob = document.getElementById("ref-pitch-knob");
          return [input.min, input.max, input.step, input.value, knob.getAttribute("aria-valuemin"), knob.getAttribute("aria-valuemax")];
        });
        assert.deepEqual(range, ["0.9", "1.5", "0.05", "1", "380", "500"]);
        assert.equal(await p.page.textContent("#octave-stretch-value"), "1.00");
        assert.deepEqual(await protocolState(p.page), { errors: [], open: [], csp: [] });
        assert.deepEqual(p.errors(), []);
      } finally {
        await p.close();
      }
    });
  }

  it("a 19-note tuning marks the 12-note scales unavailable even when the list arrives after the degree count", async () => {
    const p = await openPage(env, { relayLatency: 400, state: { intervals: Array.from({ length: 20 }, (_, i) => i * 1200 / 19) } });
    try {
      const marked = await p.page.evaluate(() =>
        [...document.getElementById("glissandoScale").options].map((o) => o.textContent + (o.disabled ? " [disabled]" : "")));
      assert.deepEqual(marked, ["Major (N/A) [disabled]", "Minor (N/A) [disabled]", "Pentatonic (N/A) [disabled]", "Custom"]);
      assert.equal(await plain(p.page, "glissandoScale"), 3);
    } finally {
      await p.close();
    }
  });
});

describe("double-click defaults from the plug-in", () => {
  // [parameter, tab, what to double-click, changed default]
  const ROWS = [
    ["timbre", "sound", "#timbre", 0.25],
    ["decayTime", "sound", "#decayTime", 12],
    ["glissandoTime", "techniques", "#glissandoTime", 0.2],
    ["masterVolume", "sound", "#masterVolume", -12],
    ["masterTune", "tuning", "#ref-pitch-knob", 432],
    ["reverbSize", "effects", "#reverbSizeKnob", 0.8],
    ["eqMidFreq", "effects", "#eqMidFreqKnob", 2500]
  ];
  const changes = Object.fromEntries(ROWS.map(([id, , , def]) => [id, { def }]));

  it("restore the defaults the editor handed over, not ones of the page's own", async () => {
    const p = await openPage(env, { params: changedParams(changes) });
    try {
      for (const [id, tab, selector, def] of ROWS) {
        await switchTab(p.page, tab);
        const param = PARAMS.find((q) => q.id === id);
        await hostSet(p.page, id, param.def);
        await p.page.dblclick(selector);
        await settle(p.page);
        assert.ok(Math.abs(await plain(p.page, id) - def) < 1e-5 * Math.max(1, Math.abs(def)), `${id}: ${await plain(p.page, id)}`);
      }
      assert.deepEqual(await protocolState(p.page), { errors: [], open: [], csp: [] });
    } finally {
      await p.close();
    }
  });
});
