// TECHNIQUES tab: glissando sliders and lists, keyswitch lists, on/off buttons, visibility rules,
// the per-degree toggles and the "scaleDegreeCountChanged" event.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  useEnvironment, openPage, settle, calls, text, hostSet, plain, switchTab, selectOption, tick, protocolState
} from "./lib/harness.mjs";
import { sliderSuite, dropdownSuite } from "./lib/suites.mjs";
import { KEYSWITCH_NAMES } from "./lib/params.mjs";

const env = useEnvironment({ before, after });
const ALL = 4294967295;
const edo = (n) => Array.from({ length: n + 1 }, (_, i) => i * 1200 / n);

sliderSuite(env, "TECHNIQUES sliders", "techniques", [
  ["glissandoTime", "50 ms", [0.2, "200 ms"], [0.01, "10 ms"], [0.5, "500 ms"]],
  ["glissandoSpeed", "12.0 n/s", [21, "21.0 n/s"], [4, "4.0 n/s"], [30, "30.0 n/s"]],
  ["glissandoCustomSemitones", "12 st", [24, "24 st"], [1, "1 st"], [48, "48 st"]],
  ["freeCustomSemitones", "12 st", [7, "7 st"], [48, "48 st"], [1, "1 st"]],
  ["glissandoExcitation", "60%", [0.15, "15%"], [1, "100%"]],
  ["glissandoHumanize", "30%", [0.45, "45%"], [0, "0%"]],
  ["glissandoVelStart", "50%", [0.05, "5%"], [0.95, "95%"]],
  ["glissandoVelEnd", "70%", [0.9, "90%"], [0.1, "10%"]]
], {
  // The two Semitones sliders are shown only while their Interval is "Custom".
  prepare: async (page) => {
    await selectOption(page, "freeInterval", 16);
    await selectOption(page, "glissandoInterval", 16);
  }
});

dropdownSuite(env, "TECHNIQUES dropdowns", "techniques", [
  ["freeKeyswitchNote", "C0", [0, "C-1"], [47, "B2"]],
  ["scaleKeyswitchNote", "D0", [13, "C#0"], [24, "C1"]],
  ["freeTempoSync", "Off", [5, "1/8"], [14, "4 Bars"]],
  ["freeShape", "S-Curve", [0, "Linear"], [2, "Decelerate"]],
  ["freeInterval", "Octave", [16, "Custom"], [0, "Minor 2nd"]],
  ["freeDirection", "Up to Note", [1, "Down to Note"], [0, "Up to Note"]],
  ["glissandoScale", "Major", [1, "Minor"], [3, "Custom"]],
  ["glissandoTonic", "C", [6, "F#"], [11, "B"]],
  ["scaleTempoSync", "Off", [12, "1 Bar"], [3, "1/16D"]],
  ["glissandoShape", "S-Curve", [1, "Accelerate"], [0, "Linear"]],
  ["glissandoInterval", "Octave", [13, "2 Octaves"], [15, "3 Octaves"]],
  ["glissandoDirection", "Up to Note", [1, "Down to Note"], [0, "Up to Note"]]
]);

describe("keyswitch lists", () => {
  it("both lists hold the 48 note names C-1 to B2 with values 0 to 47", async () => {
    const p = await openPage(env);
    try {
      for (const id of ["freeKeyswitchNote", "scaleKeyswitchNote"]) {
        const options = await p.page.evaluate((i) => [...document.getElementById(i).options].map((o) => [o.value, o.textContent]), id);
        assert.deepEqual(options, KEYSWITCH_NAMES.map((name, i) => [String(i), name]));
      }
    } finally {
      await p.close();
    }
  });
});

describe("on/off buttons", () => {
  const buttons = (page) => page.evaluate(() => ["freeToggleBtn", "scaleToggleBtn"].map((id) => {
    const b = document.getElementById(id);
    return b.textContent + (b.classList.contains("active") ? "+" : "");
  }));

  it("show OFF at load, switch their parameter, and follow host changes", async () => {
    const p = await openPage(env);
    try {
      await switchTab(p.page, "techniques");
      assert.deepEqual(await buttons(p.page), ["OFF", "OFF"]);
      await p.page.click("#freeToggleBtn");
      await settle(p.page);
      assert.equal(await plain(p.page, "freeToggle"), 1);
      assert.deepEqual(await buttons(p.page), ["ON+", "OFF"]);
      await hostSet(p.page, "freeToggle", 0);
      assert.deepEqual(await buttons(p.page), ["OFF", "OFF"]);
      await hostSet(p.page, "scaleToggle", 1);
      assert.deepEqual(await buttons(p.page), ["OFF", "ON+"]);
    } finally {
      await p.close();
    }
  });

  it("switching Free on while Scale-Locked is on turns the Scale-Locked button OFF", async () => {
    const p = await openPage(env, { values: { scaleToggle: 1 } });
    try {
      await switchTab(p.page, "techniques");
      assert.deepEqual(await buttons(p.page), ["OFF", "ON+"]);
      await p.page.click("#freeToggleBtn");
      await settle(p.page);
      assert.deepEqual(await buttons(p.page), ["ON+", "OFF"]);
      assert.equal(await plain(p.page, "scaleToggle"), 0);
    } finally {
      await p.close();
    }
  });
});

describe("visibility rules", () => {
  const hidden = (page, id) => page.evaluate((i) => getComputedStyle(document.getElementById(i)).display === "none", id);

  it("at load: Semitones and Degrees hidden, Time and Speed shown", async () => {
    const p = await openPage(env);
    try {
      await switchTab(p.page, "techniques");
      for (const [id, isHidden] of [["freeCustomSemitonesGroup", true], ["glissandoCustomSemitonesGroup", true],
        ["customDegreeToggles", true], ["freeTimeGroup", false], ["scaleSpeedGroup", false]])
        assert.equal(await hidden(p.page, id), isHidden, id);
    } finally {
      await p.close();
    }
  });

  // [control, choice, group, hidden afterwards, groups that must not change]
  const rules = [
    ["freeInterval", 16, "freeCustomSemitonesGroup", false, ["glissandoCustomSemitonesGroup"]],
    ["glissandoInterval", 16, "glissandoCustomSemitonesGroup", false, ["freeCustomSemitonesGroup"]],
    ["freeTempoSync", 5, "freeTimeGroup", true, ["scaleSpeedGroup"]],
    ["scaleTempoSync", 5, "scaleSpeedGroup", true, ["freeTimeGroup"]],
    ["glissandoScale", 3, "customDegreeToggles", false, []]
  ];
  for (const [control, choice, group, isHidden, untouched] of rules) {
    for (const via of ["the page", "the host"]) {
      it(`${control} = ${choice} through ${via} ${isHidden ? "hides" : "shows"} ${group}, and back`, async () => {
        const p = await openPage(env);
        try {
          await switchTab(p.page, "techniques");
          const others = await Promise.all(untouched.map((g) => hidden(p.page, g)));
          const original = await plain(p.page, control);
          if (via === "the page") await selectOption(p.page, control, choice);
          else await hostSet(p.page, control, choice);
          assert.equal(await hidden(p.page, group), isHidden);
          assert.deepEqual(await Promise.all(untouched.map((g) => hidden(p.page, g))), others);
          await hostSet(p.page, control, original);
          assert.equal(await hidden(p.page, group), !isHidden);
        } finally {
          await p.close();
        }
      });
    }
  }
});

const degreeButtons = (page) => page.evaluate(() =>
  [...document.querySelectorAll("#degreeButtonContainer .degree-btn")].map((b) => b.textContent + (b.classList.contains("active") ? "+" : "-")));
const scaleOptions = (page) => page.evaluate(() =>
  [...document.getElementById("glissandoScale").options].map((o) => o.textContent + (o.disabled ? " [disabled]" : "")));
const emitCount = async (page, n) => {
  await page.evaluate((c) => window.__JUCE__.backend.emitByBackend("scaleDegreeCountChanged", JSON.stringify(c)), n);
  await settle(page);
};

describe("degree toggles", () => {
  it("at load with a 12-note tuning: 12 buttons numbered 1 to 12, all on", async () => {
    const p = await openPage(env);
    try {
      assert.deepEqual(await degreeButtons(p.page), Array.from({ length: 12 }, (_, i) => (i + 1) + "+"));
      assert.deepEqual(await calls(p.page, "setGlissCustomDegrees"), []);
    } finally {
      await p.close();
    }
  });

  it("shows a saved mask: {low: -6, high: -1} turns degrees 1 and 3 off", async () => {
    const p = await openPage(env, { state: { mask: { low: -6, high: -1 } } });
    try {
      const shown = await degreeButtons(p.page);
      assert.deepEqual(shown.slice(0, 4), ["1-", "2+", "3-", "4+"]);
    } finally {
      await p.close();
    }
  });

  it("clicking a button flips its bit and sends both halves as unsigned numbers", async () => {
    const p = await openPage(env, { state: { intervals: edo(40) } });
    try {
      await switchTab(p.page, "techniques");
      await selectOption(p.page, "glissandoScale", 3);
      await p.page.click("#degreeButtonContainer .degree-btn:nth-child(33)");
      await p.page.click("#degreeButtonContainer .degree-btn:nth-child(2)");
      await settle(p.page);
      assert.deepEqual(await calls(p.page, "setGlissCustomDegrees"), [[ALL, ALL - 1], [ALL - 2, ALL - 1]]);
      const shown = await degreeButtons(p.page);
      assert.deepEqual([shown[1], shown[32], shown[33]], ["2-", "33-", "34+"]);
      await p.page.click("#degreeButtonContainer .degree-btn:nth-child(33)");
      await settle(p.page);
      assert.deepEqual((await calls(p.page, "setGlissCustomDegrees")).at(-1), [ALL - 2, ALL]);
    } finally {
      await p.close();
    }
  });

  it("degrees past 64 share the bit of degree modulo 64, as the voices read it", async () => {
    const p = await openPage(env, { state: { intervals: edo(70) } });
    try {
      await switchTab(p.page, "techniques");
      await selectOption(p.page, "glissandoScale", 3);
      assert.equal((await degreeButtons(p.page)).length, 70);
      await p.page.click("#degreeButtonContainer .degree-btn:nth-child(65)");
      await settle(p.page);
      assert.deepEqual(await calls(p.page, "setGlissCustomDegrees"), [[ALL - 1, ALL]]);
      const shown = await degreeButtons(p.page);
      assert.deepEqual([shown[0], shown[64], shown[65]], ["1-", "65-", "66+"]);
    } finally {
      await p.close();
    }
  });

  it("a 19-note tuning: 19 buttons all on, the plug-in's mask all ones, Major/Minor/Pentatonic disabled, Custom selected", async () => {
    const p = await openPage(env, { state: { mask: { low: -2, high: -1 } } });
    try {
      await tick(p.page);   // the editor's timer sees 12 degrees
      await p.page.evaluate(() => { window.__fake.state.intervals = Array.from({ length: 20 }, (_, i) => i * 1200 / 19); });
      await tick(p.page);   // the editor's timer notices the new degree count
      assert.deepEqual(await degreeButtons(p.page), Array.from({ length: 19 }, (_, i) => (i + 1) + "+"));
      // The plug-in put every degree back on; the page shows it and sends nothing of its own.
      assert.deepEqual(await p.page.evaluate(() => window.__fake.state.mask), { low: -1, high: -1 });
      assert.deepEqual(await calls(p.page, "setGlissCustomDegrees"), []);
      assert.deepEqual(await scaleOptions(p.page),
        ["Major (N/A) [disabled]", "Minor (N/A) [disabled]", "Pentatonic (N/A) [disabled]", "Custom"]);
      assert.equal(await plain(p.page, "glissandoScale"), 3);
      assert.equal(await p.page.evaluate(() => document.getElementById("glissandoScale").value), "3");

      // Another 19-note event says nothing new.
      await emitCount(p.page, 19);
      assert.equal((await calls(p.page, "setGlissCustomDegrees")).length, 0);
      assert.deepEqual(await degreeButtons(p.page), Array.from({ length: 19 }, (_, i) => (i + 1) + "+"));

      // Back to 12: options enabled again, the suffix not doubled or left, selection kept.
      await emitCount(p.page, 12);
      assert.deepEqual(await scaleOptions(p.page), ["Major", "Minor", "Pentatonic", "Custom"]);
      assert.equal(await plain(p.page, "glissandoScale"), 3);
      await emitCount(p.page, 7);
      await emitCount(p.page, 5);
      assert.deepEqual(await scaleOptions(p.page),
        ["Major (N/A) [disabled]", "Minor (N/A) [disabled]", "Pentatonic (N/A) [disabled]", "Custom"]);
      assert.equal((await degreeButtons(p.page)).length, 5);
    } finally {
      await p.close();
    }
  });

  it("a new number of degrees alone changes the buttons only: the degrees stay as the plug-in holds them", async () => {
    const p = await openPage(env, { state: { mask: { low: -2, high: -1 } } });
    try {
      await emitCount(p.page, 19);
      const shown = await degreeButtons(p.page);
      assert.equal(shown.length, 19);
      assert.deepEqual(shown.slice(0, 2), ["1-", "2+"]);
      assert.deepEqual(await calls(p.page, "setGlissCustomDegrees"), []);
      assert.equal(await p.page.evaluate(() => document.getElementById("degreeNote")?.textContent ?? ""), "");
      // Told that the plug-in put them back on, it shows them all on and says why.
      await p.page.evaluate(() => window.__JUCE__.backend.emitByBackend("customDegreesReset", "7"));
      await emitCount(p.page, 7);
      assert.deepEqual(await degreeButtons(p.page), Array.from({ length: 7 }, (_, i) => (i + 1) + "+"));
      assert.equal(await text(p.page, "#degreeNote"), "The scale now has 7 degrees: every degree is on again");
      assert.deepEqual(await calls(p.page, "setGlissCustomDegrees"), []);
    } finally {
      await p.close();
    }
  });

  for (const payload of [0, -3, "19", null]) {
    it(`an event carrying ${JSON.stringify(payload)} is ignored`, async () => {
      const p = await openPage(env);
      try {
        await emitCount(p.page, payload);
        assert.equal((await degreeButtons(p.page)).length, 12);
        assert.deepEqual(await calls(p.page, "setGlissCustomDegrees"), []);
      } finally {
        await p.close();
      }
    });
  }

  it("an event that arrives before the start-up answers does not reset the saved mask", async () => {
    const p = await openPage(env, {
      waitForStartup: false,
      hold: ["getGlissCustomDegrees", "getScaleDegreeCount"],
      state: { intervals: edo(19), mask: { low: -2, high: -1 } }
    });
    try {
      await p.page.waitForFunction(() => window.tuningPage && window.__fake.callsOf("getGlissCustomDegrees").length === 1);
      await tick(p.page);   // the timer's first tick announces 19 degrees
      await p.page.evaluate(() => window.__fake.release("getGlissCustomDegrees"));
      await settle(p.page);
      await tick(p.page);
      await p.page.evaluate(() => window.__fake.release("getScaleDegreeCount"));
      await settle(p.page);
      const shown = await degreeButtons(p.page);
      assert.equal(shown.length, 19);
      assert.deepEqual(shown.slice(0, 2), ["1-", "2+"]);
      assert.deepEqual(await calls(p.page, "setGlissCustomDegrees"), []);
      assert.deepEqual(await scaleOptions(p.page),
        ["Major (N/A) [disabled]", "Minor (N/A) [disabled]", "Pentatonic (N/A) [disabled]", "Custom"]);
    } finally {
      await p.close();
    }
  });

  it("builds 12 buttons, all on, when the start-up answers are unusable", async () => {
    // No numeric halves in the mask answer, and a degree count of 0.
    const p = await openPage(env, { state: { mask: "none", intervals: [] } });
    try {
      assert.deepEqual(await degreeButtons(p.page), Array.from({ length: 12 }, (_, i) => (i + 1) + "+"));
      assert.deepEqual(await protocolState(p.page), { errors: [], open: [], csp: [] });
    } finally {
      await p.close();
    }
  });
});

describe("free Semitones slider", () => {
  it("updates its text at once and sends the value inside a gesture", async () => {
    const p = await openPage(env, { values: { freeInterval: 16 }, latency: 200 });
    try {
      await switchTab(p.page, "techniques");
      await p.page.evaluate(() => {
        const input = document.getElementById("freeCustomSemitones");
        input.value = String(23 / 47);
        input.dispatchEvent(new Event("input", { bubbles: true }));
      });
      assert.equal(await text(p.page, "#freeCustomSemitonesValue"), "24 st");   // before the echo
      await settle(p.page);
      assert.equal(await plain(p.page, "freeCustomSemitones"), 24);
      assert.deepEqual((await protocolState(p.page)).open, []);
    } finally {
      await p.close();
    }
  });
});
