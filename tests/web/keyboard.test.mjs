// The page from the keyboard alone: Tab reaches every control in reading order and shows where it
// is; sliders and knobs step 1 % (or one step of their parameter) per arrow, 10 % per Page key, to
// their ends with Home and End, each press one gesture; keys, preset list, section headers,
// library items and knob values answer Return, Space and Escape.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { useEnvironment, openPage, settle, switchTab, calls, normalised, markLog, logSince, isOneGesture, protocolState } from "./lib/harness.mjs";
import { PARAM, toNormalised } from "./lib/params.mjs";
import { decodePng, luminance, ratio } from "./lib/legibility.mjs";

const env = useEnvironment({ before, after });
const CONTROLS = "input, select, button, [role=slider], [role=button], [tabindex='0']";

// Tabs through the whole page from its start and returns, per stop, where the focus is and
// whether a ring shows around it (an outline, or a white key's ring drawn above the black keys),
// and whether the round came back to the first stop (rather than leaving the page).
async function tabStops(page) {
  // from the top of the page, as after it opens
  await page.evaluate(() => {
    document.body.tabIndex = -1;
    document.body.focus();
    document.body.removeAttribute("tabindex");
  });
  const stops = [];
  for (let k = 0; k < 400; ++k) {
    await page.keyboard.press("Tab");
    const stop = await page.evaluate(() => {
      const e = document.activeElement;
      if (!e || e === document.body) return null;
      const s = getComputedStyle(e);
      const region = e.closest("header") ? "header" : e.closest("[role=tablist]") ? "tabs" : e.closest("[role=tabpanel]") ? "panel"
        : e.closest("footer") ? "footer" : "other";
      return {
        id: e.id || (e.dataset.note ? "key" + e.dataset.note : e.dataset.index ? "cents" + e.dataset.index : e.dataset.degree ? "degree" + e.dataset.degree
          : e.dataset.id ? "library:" + e.dataset.id : e.className.baseVal ?? e.className),
        region,
        ring: e.matches(":focus-visible") && ((s.outlineStyle !== "none" && parseFloat(s.outlineWidth) >= 2)
          || parseFloat(getComputedStyle(e, "::after").borderTopWidth) >= 2)
      };
    });
    if (stop === null || (stops.length > 0 && stop.id === stops[0].id)) {
      stops.wrapped = stop !== null;
      break;
    }
    stops.push(stop);
  }
  return stops;
}

// Controls of the shown tab, header and footer a pointer can use: those Tab must reach.
const reachable = (page) => page.evaluate((selector) => [...document.querySelectorAll(
  `header :is(${selector}), [role=tablist] :is(${selector}), .tab-content.active :is(${selector}), footer :is(${selector})`)]
  .filter((e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden" && !e.disabled && e.tabIndex >= 0)
  .map((e) => e.id || (e.dataset.note ? "key" + e.dataset.note : e.dataset.index ? "cents" + e.dataset.index : e.dataset.degree ? "degree" + e.dataset.degree
    : e.dataset.id ? "library:" + e.dataset.id : e.className.baseVal ?? e.className)), CONTROLS);

describe("Tab reaches every control in reading order, with a ring", () => {
  // [tab, set-up, least stops]
  for (const [tab, setUp, least] of [
    ["sound", null, 55],
    ["techniques", { values: { freeInterval: 16, glissandoInterval: 16, glissandoScale: 3 } }, 69],
    ["tuning", "open", 73],
    ["effects", null, 54]
  ]) {
    it(`${tab}${setUp ? " (" + (setUp === "open" ? "library and generator open" : "every group shown") + ")" : ""}`, async () => {
      const p = await openPage(env, setUp && setUp !== "open" ? setUp : {});
      try {
        await switchTab(p.page, tab);
        if (setUp === "open") {
          await p.page.click("#library-header");
          await p.page.click("#generator-header");
          await settle(p.page);
        }
        const stops = await tabStops(p.page);
        const ids = stops.map((s) => s.id);
        assert.ok(stops.length >= least, `${stops.length} stops: ${ids.join(" ")}`);
        // round and round the page: Tab from the last stop comes back to the first, Shift+Tab back
        assert.equal(stops.wrapped, true, "Tab left the page after " + ids[ids.length - 1]);
        await p.page.keyboard.press("Shift+Tab");
        assert.equal(await p.page.evaluate(() => document.activeElement.id || document.activeElement.className), "tooltip-toggle");
        assert.deepEqual(stops.filter((s) => !s.ring).map((s) => s.id), [], "stops without a ring");
        // reading order: header, tab bar, the tab, footer
        const regions = stops.map((s) => s.region).filter((r, i, all) => i === 0 || all[i - 1] !== r);
        assert.deepEqual(regions, ["header", "tabs", "panel", "footer"]);
        const missing = (await reachable(p.page)).filter((id) => !ids.includes(id));
        assert.deepEqual(missing, []);
        // the keys in pitch order
        const keys = ids.filter((id) => /^key\d+$/.test(id)).map((id) => Number(id.slice(3)));
        assert.deepEqual(keys, Array.from({ length: 24 }, (_, i) => 48 + i));
      } finally {
        await p.close();
      }
    });
  }
});

describe("sliders and knobs step by key, each press one gesture", () => {
  const pct = (v) => Math.round(v * 1000) / 1000;
  // [kind, tab, focused element, parameter, page options, [key, expected normalised after it]...]
  const n = (id, plain) => pct(toNormalised(PARAM[id], plain));
  for (const [kind, tab, selector, id, options, steps] of [
    ["slider", "sound", "#brightness", "brightness", {},
      [["ArrowRight", 0.51], ["ArrowUp", 0.52], ["ArrowLeft", 0.51], ["PageUp", 0.61], ["PageDown", 0.51], ["End", 1], ["Home", 0]]],
    ["slider on a coarse grid (one semitone)", "techniques", "#glissandoCustomSemitones", "glissandoCustomSemitones", { values: { glissandoInterval: 16 } },
      [["ArrowRight", n("glissandoCustomSemitones", 13)], ["ArrowLeft", n("glissandoCustomSemitones", 12)], ["Home", 0]]],
    ["footer slider", "sound", "#masterVolume", "masterVolume", {}, [["End", 1], ["PageDown", 0.9], ["ArrowDown", 0.89]]],
    ["knob", "effects", "#chorusDepthKnob", "chorusDepth", {},
      [["ArrowUp", 0.51], ["ArrowRight", 0.52], ["ArrowDown", 0.51], ["PageUp", 0.61], ["PageDown", 0.51], ["Home", 0], ["End", 1]]],
    // 1 % is 0.24 dB, on a 0.1 dB grid: the presses land on 0.2, 0.5, 0.7, 1.0 and 1.2 dB, 1 % each on average
    ["knob on a grid finer than its step", "effects", "#eqLowGainKnob", "eqLowGain", {},
      [["ArrowUp", n("eqLowGain", 0.2)], ["ArrowUp", n("eqLowGain", 0.5)], ["ArrowUp", n("eqLowGain", 0.7)], ["ArrowUp", n("eqLowGain", 1.0)],
        ["ArrowUp", n("eqLowGain", 1.2)], ["PageUp", n("eqLowGain", 3.6)], ["ArrowDown", n("eqLowGain", 3.4)]]],
    ["reference knob", "tuning", "#ref-pitch-knob", "masterTune", {}, [["ArrowUp", 0.51], ["PageDown", 0.41], ["End", 1], ["Home", 0]]]
  ]) {
    it(`${kind} (${id})`, async () => {
      const p = await openPage(env, options);
      try {
        await switchTab(p.page, tab);
        // a knob takes the keyboard when it is clicked, as a slider does
        if (kind.includes("knob")) await p.page.click(selector);
        else await p.page.focus(selector);
        assert.equal(await p.page.evaluate(() => "#" + document.activeElement.id), selector);
        for (const [key, expected] of steps) {
          const mark = await markLog(p.page);
          await p.page.keyboard.press(key);
          await settle(p.page);
          assert.ok(Math.abs(await normalised(p.page, id) - expected) < 0.0015, `${key}: ${await normalised(p.page, id)} instead of ${expected}`);
          assert.ok(isOneGesture(await logSince(p.page, mark, id)), key);
        }
        // the value a screen reader hears is the one shown
        const [spoken, shown] = await p.page.evaluate((s) => {
          const e = document.querySelector(s);
          const text = e.id === "ref-pitch-knob" ? document.getElementById("ref-pitch-value") : document.getElementById(e.id.replace(/Knob$/, "") + "Value");
          return [e.getAttribute("aria-valuetext"), text.textContent];
        }, selector);
        assert.equal(spoken, shown);
        assert.deepEqual(await protocolState(p.page), { errors: [], open: [], csp: [] });
      } finally {
        await p.close();
      }
    });
  }

  it("the octave stretch steps 0.01 per arrow, 0.03 per Page key, to 0.95 and 1.25", async () => {
    const p = await openPage(env);
    try {
      await switchTab(p.page, "tuning");
      await p.page.focus("#octave-stretch");
      for (const [key, shown] of [["ArrowRight", "1.01"], ["PageUp", "1.04"], ["Home", "0.95"], ["End", "1.25"]]) {
        await p.page.keyboard.press(key);
        await settle(p.page);
        assert.equal(await p.page.textContent("#octave-stretch-value"), shown, key);
      }
      assert.equal((await calls(p.page, "setOctaveStretch")).at(-1)[0], 1.25);
    } finally {
      await p.close();
    }
  });

  it("Return on a knob opens its value for typing; Escape gives the focus back unchanged", async () => {
    const p = await openPage(env);
    try {
      await switchTab(p.page, "effects");
      await p.page.focus("#eqMidFreqKnob");
      await p.page.keyboard.press("Enter");
      assert.equal(await p.page.evaluate(() => document.activeElement.className), "knob-edit");
      await p.page.keyboard.type("5000");
      await p.page.keyboard.press("Escape");
      await settle(p.page);
      assert.equal(await p.page.evaluate(() => document.activeElement.id), "eqMidFreqKnob");
      assert.equal(await p.page.textContent("#eqMidFreqValue"), "1000 Hz");
      await p.page.keyboard.press("Enter");
      await p.page.keyboard.type("5000");
      await p.page.keyboard.press("Enter");
      await settle(p.page);
      assert.equal(await p.page.textContent("#eqMidFreqValue"), "5000 Hz");
    } finally {
      await p.close();
    }
  });
});

describe("keys, lists and headers answer the keyboard", () => {
  it("a page key plays while Space is held, named for its note", async () => {
    const p = await openPage(env);
    try {
      await p.page.focus('#keyboard-viz [data-note="61"]');
      assert.equal(await p.page.evaluate(() => document.activeElement.getAttribute("aria-label")), "C sharp 4");
      await p.page.keyboard.down(" ");
      await settle(p.page);
      assert.deepEqual(await calls(p.page, "triggerNoteOn"), [[61, 0.8]]);
      assert.deepEqual(await calls(p.page, "triggerNoteOff"), []);
      await p.page.keyboard.up(" ");
      await settle(p.page);
      assert.deepEqual(await calls(p.page, "triggerNoteOff"), [[61]]);
    } finally {
      await p.close();
    }
  });

  // A black key's ring is light on the dark key, a white key's dark on the light key and drawn
  // above the black keys beside it: its top corners show where a black key would hide them.
  it("a focused key's ring stands out from the key at least 3:1 and no black key covers it", async () => {
    const p = await openPage(env);
    try {
      await p.page.keyboard.press("Tab");   // the keyboard is in use: focus shows its ring
      const ringOf = async (note) => {
        await p.page.focus(`#keyboard-viz [data-note="${note}"]`);
        const look = await p.page.evaluate((n) => {
          const key = document.querySelector(`#keyboard-viz [data-note="${n}"]`);
          const outline = getComputedStyle(key);
          const after = getComputedStyle(key, "::after");
          const ring = outline.outlineStyle !== "none" ? outline.outlineColor : after.borderTopColor;
          const r = key.getBoundingClientRect();
          return { ring, key: outline.backgroundColor, focusVisible: key.matches(":focus-visible"), box: [r.left, r.top, r.width, r.height] };
        }, note);
        const shot = decodePng(await p.page.screenshot({ clip: { x: look.box[0], y: look.box[1], width: look.box[2], height: look.box[3] } }));
        const pixel = (x, y) => [0, 1, 2].map((k) => shot.data[(y * shot.width + x) * 4 + k]);
        return { ...look, pixel };
      };
      const rgb = (css) => /rgba?\(([^)]+)\)/.exec(css)[1].split(/[ ,]+/).map(Number);
      const onPaper = (c) => (c.length > 3 ? [0, 1, 2].map((i) => c[i] * c[3] + [250, 240, 230][i] * (1 - c[3])) : c);
      const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 12);

      const black = await ringOf(61);
      assert.ok(black.focusVisible);
      assert.ok(ratio(luminance(rgb(black.ring)), luminance(rgb(black.key))) >= 3, JSON.stringify(black));
      assert.ok(near(black.pixel(2, 14), rgb(black.ring)), "the ring is drawn on the black key: " + black.pixel(2, 14));

      const white = await ringOf(62);   // D4, between C#4 and D#4
      assert.ok(ratio(luminance(rgb(white.ring)), luminance(onPaper(rgb(white.key)))) >= 3, JSON.stringify(white));
      for (const [x, y] of [[2, 2], [Math.floor(white.box[2]) - 3, 2], [2, Math.floor(white.box[3]) - 3]])
        assert.ok(near(white.pixel(x, y), rgb(white.ring)), `the ring at ${x},${y} shows ${white.pixel(x, y)}`);
    } finally {
      await p.close();
    }
  });

  it("the preset list opens on Return at the current preset, walks with the arrows, loads with Return, closes with Escape", async () => {
    const p = await openPage(env, { state: { presets: ["Default", "Celestial Harp", "Glass Rain"], currentPreset: "Celestial Harp" } });
    try {
      await p.page.focus("#preset-name-button");
      await p.page.keyboard.press("Enter");
      await settle(p.page);
      assert.equal(await p.page.getAttribute("#preset-name-button", "aria-expanded"), "true");
      assert.equal(await p.page.evaluate(() => document.activeElement.textContent), "Celestial Harp");
      await p.page.keyboard.press("Escape");
      assert.equal(await p.page.evaluate(() => document.activeElement.id), "preset-name-button");
      assert.equal(await p.page.getAttribute("#preset-name-button", "aria-expanded"), "false");
      await p.page.keyboard.press("Enter");
      await settle(p.page);
      await p.page.keyboard.press("ArrowDown");
      await p.page.keyboard.press("Enter");
      await settle(p.page);
      assert.deepEqual(await calls(p.page, "loadPreset"), [["Glass Rain"]]);
      assert.equal(await p.page.textContent("#preset-name-display"), "Glass Rain");
      assert.equal(await p.page.evaluate(() => document.activeElement.id), "preset-name-button");
    } finally {
      await p.close();
    }
  });

  it("section headers open with Return and say so; a library item loads with Space", async () => {
    const p = await openPage(env);
    try {
      await switchTab(p.page, "tuning");
      for (const id of ["library-header", "generator-header"]) {
        await p.page.focus("#" + id);
        await p.page.keyboard.press("Enter");
        await settle(p.page);
        assert.equal(await p.page.getAttribute("#" + id, "aria-expanded"), "true", id);
      }
      await p.page.focus("#library-list .library-item:nth-child(3)");
      await p.page.keyboard.press(" ");
      await settle(p.page);
      assert.deepEqual(await calls(p.page, "loadEmbeddedTuning"), [["edo/19"]]);
      assert.equal(await p.page.getAttribute("#library-list .library-item:nth-child(3)", "aria-current"), "true");
    } finally {
      await p.close();
    }
  });

  it("a bypassed effect's knobs and list leave the Tab order as they leave the mouse, and come back", async () => {
    const p = await openPage(env, { values: { delayBypass: 1 } });
    try {
      await switchTab(p.page, "effects");
      const delayStops = async () => (await tabStops(p.page)).map((s) => s.id).filter((id) => /^delay/.test(id));
      assert.deepEqual(await delayStops(), ["delayBypassBtn"]);
      await p.page.click("#delayBypassBtn");
      await settle(p.page);
      assert.deepEqual(await delayStops(), ["delayTimeKnob", "delayFeedbackKnob", "delayModeSelect", "delayMixKnob", "delayBypassBtn"]);
    } finally {
      await p.close();
    }
  });

  it("Left and Right move between the tabs", async () => {
    const p = await openPage(env);
    try {
      await p.page.focus("#tab-sound");
      await p.page.keyboard.press("ArrowRight");
      await p.page.keyboard.press("ArrowRight");
      assert.equal(await p.page.evaluate(() => document.activeElement.id), "tab-tuning");
      assert.equal(await p.page.getAttribute("#tab-tuning", "aria-selected"), "true");
      assert.equal(await p.page.evaluate(() => document.getElementById("tuning-tab").classList.contains("active")), true);
      await p.page.keyboard.press("ArrowLeft");
      assert.equal(await p.page.getAttribute("#tab-techniques", "aria-selected"), "true");
    } finally {
      await p.close();
    }
  });
});
