// The small things a user meets: a refused field says why where it was typed, the library mark
// and the scale name follow the scale installed, a switch that turns another off says so, the
// preset list keeps the user's presets apart, choosing a tempo leaves every row in its place,
// the Generate button stays in sight, and the EFFECTS tab has its tooltips.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { useEnvironment, openPage, settle, switchTab, calls, text, tick, hostSet, selectOption } from "./lib/harness.mjs";

const env = useEnvironment({ before, after });
const edo = (n) => Array.from({ length: n + 1 }, (_, i) => i * 1200 / n);

async function openTuning(options) {
  const p = await openPage(env, options);
  await switchTab(p.page, "tuning");
  return p;
}

describe("refusals say why, under the field", () => {
  // [typed, reason]
  for (const [typed, reason] of [
    ["abc", "\u201Cabc\u201D is not a number: cents from 0 to 1200"],
    ["12,5", "\u201C12,5\u201D is not a number: cents from 0 to 1200"],
    ["1300", "1300 is out of range: cents from 0 to 1200"],
    ["", "Empty: cents from 0 to 1200"]
  ]) {
    it(`a cents field given "${typed}" keeps it and says "${reason}" until edited again`, async () => {
      const p = await openTuning();
      try {
        const field = p.page.locator('.interval-cents[data-index="3"]');
        await field.fill(typed);
        await field.press("Enter");
        await settle(p.page);
        assert.deepEqual(await calls(p.page, "setSingleIntervalEncoded"), []);
        assert.equal(await field.inputValue(), typed);
        assert.equal(await text(p.page, "#interval-message-3"), reason);
        // the reason sits right under its field
        const [f, m] = await p.page.evaluate(() => [document.querySelector('.interval-cents[data-index="3"]'), document.getElementById("interval-message-3")]
          .map((e) => e.getBoundingClientRect().toJSON()));
        assert.ok(m.top >= f.bottom - 0.5 && m.top - f.bottom < 6, JSON.stringify({ f, m }));
        assert.equal(await field.getAttribute("aria-invalid"), "true");
        await field.fill("310");
        assert.equal(await p.page.evaluate(() => document.getElementById("interval-message-3")), null);
        await field.press("Enter");
        await settle(p.page);
        assert.deepEqual(await calls(p.page, "setSingleIntervalEncoded"), [[30310]]);
      } finally {
        await p.close();
      }
    });
  }

  it("a generator field holding something that is no number says so (not \"is empty\")", async () => {
    const p = await openTuning();
    try {
      await p.page.click("#generator-header");
      await p.page.fill("#gen-divisions", "");
      await p.page.type("#gen-divisions", "1e");   // chromium keeps no letters but an exponent mark
      await p.page.click("#btn-generate");
      await settle(p.page);
      assert.equal(await text(p.page, "#gen-divisions-message"), "Divisions is not a number: a whole number from 5 to 53");
      assert.deepEqual(await calls(p.page, "generateEDO"), []);
    } finally {
      await p.close();
    }
  });
});

describe("the library mark and the scale name follow the installed scale", () => {
  const marked = (page) => page.evaluate(() => [...document.querySelectorAll("#library-list .library-item.selected")].map((i) => i.dataset.id));

  it("a library scale is marked until something else is installed: a generated scale, an edit, a preset", async () => {
    const p = await openTuning();
    try {
      await p.page.click("#library-header");
      await settle(p.page);
      await p.page.click('#library-list [data-id="historical/young1799"]');
      await settle(p.page);
      assert.deepEqual(await marked(p.page), ["historical/young1799"]);

      // a generated 19-EDO: the library's own 19-EDO is the scale now installed, nothing else
      await p.page.click("#generator-header");
      await p.page.click("#btn-generate");
      await settle(p.page);
      assert.equal(await text(p.page, "#scale-name-display"), "19-EDO");
      assert.deepEqual(await marked(p.page), ["edo/19"]);

      // harmonics, then an edit: the name no longer claims the harmonics
      await p.page.selectOption("#generator-type", "harmonic");
      await p.page.click("#btn-generate");
      await settle(p.page);
      assert.equal(await text(p.page, "#scale-name-display"), "Harmonics 8-16");
      assert.deepEqual(await marked(p.page), []);
      const field = p.page.locator('.interval-cents[data-index="2"]');
      await field.fill("300");
      await field.press("Enter");
      await settle(p.page);
      await tick(p.page);
      assert.equal(await text(p.page, "#scale-name-display"), "Custom");

      // a preset that brings a library scale back marks it again
      await p.page.evaluate(() => Object.assign(window.__fake.state, { intervals: [0, 231, 474, 717, 955, 1200], scaleName: "Slendro" }));
      await tick(p.page);
      assert.deepEqual(await marked(p.page), ["world/slendro"]);
    } finally {
      await p.close();
    }
  });
});

describe("notes where one action changed something else", () => {
  it("switching one glissando on while the other is on says that the other went off", async () => {
    const p = await openPage(env, { values: { scaleToggle: 1 } });
    try {
      await switchTab(p.page, "techniques");
      await p.page.click("#freeToggleBtn");
      await settle(p.page);
      assert.equal(await text(p.page, "#scaleToggleBtn"), "OFF");
      assert.equal(await text(p.page, "#freeToggleBtn + .section-note"), "Scale-Locked Glissando switched off: one glissando at a time");
      await p.page.click("#scaleToggleBtn");
      await settle(p.page);
      assert.equal(await text(p.page, "#freeToggleBtn + .section-note"), "");
      assert.equal(await text(p.page, "#scaleToggleBtn + .section-note"), "Free Glissando switched off: one glissando at a time");
      // switching one off, or on alone, says nothing
      await p.page.click("#scaleToggleBtn");
      await settle(p.page);
      assert.equal(await text(p.page, "#scaleToggleBtn + .section-note"), "");
    } finally {
      await p.close();
    }
  });

  it("a new scale size that resets the chosen degrees says so under them", async () => {
    const p = await openPage(env, { values: { glissandoScale: 3 }, state: { mask: { low: 0b101010101010, high: 0 } } });
    try {
      await switchTab(p.page, "techniques");
      await tick(p.page);
      await p.page.evaluate((list) => { window.__fake.state.intervals = list; }, edo(19));
      await tick(p.page);
      assert.equal(await p.page.evaluate(() => document.querySelectorAll(".degree-btn").length), 19);
      assert.equal(await text(p.page, "#degreeNote"), "The scale now has 19 degrees: every degree is on again");
      await p.page.click('.degree-btn[data-degree="4"]');
      assert.equal(await p.page.evaluate(() => document.getElementById("degreeNote").hidden), true);
    } finally {
      await p.close();
    }
  });
});

describe("preset list", () => {
  const entries = (page) => page.evaluate(() => [...document.querySelectorAll("#preset-dropdown > div")].map((e) => e.textContent));

  it("lists the user's presets under User, the factory's under Factory, a freshly saved one among the user's", async () => {
    const p = await openPage(env, { state: { presets: ["Celestial Harp", "Default", "My Pad"], userPresets: ["My Pad"], dialogs: { savePreset: "Night Air" } } });
    try {
      await p.page.click("#preset-name-button");
      await settle(p.page);
      assert.deepEqual(await entries(p.page), ["User", "My Pad", "Factory", "Celestial Harp", "Default"]);
      assert.equal(await p.page.evaluate(() => getComputedStyle(document.querySelector(".preset-list-header")).textTransform), "uppercase");
      await p.page.click("#preset-name-button");
      await p.page.click("#preset-save");
      await settle(p.page);
      await p.page.click("#preset-name-button");
      await settle(p.page);
      assert.deepEqual(await entries(p.page), ["User", "My Pad", "Night Air", "Factory", "Celestial Harp", "Default"]);
      assert.deepEqual(await calls(p.page, "getPresetList"), [[true], [true], [true], [true]]);
    } finally {
      await p.close();
    }
  });

  it("a plug-in that answers plain names lists them all under Factory", async () => {
    const p = await openPage(env);
    try {
      await p.page.evaluate(() => { window.__fake.natives.getPresetList[2] = () => ["Default", "Glass Rain"]; });
      await p.page.click("#preset-name-button");
      await settle(p.page);
      assert.deepEqual(await entries(p.page), ["Factory", "Default", "Glass Rain"]);
    } finally {
      await p.close();
    }
  });
});

describe("nothing moves under the pointer, nothing hides", () => {
  for (const [sync, group, later] of [["freeTempoSync", "freeTimeGroup", ["freeShape", "freeInterval", "freeDirection"]],
    ["scaleTempoSync", "scaleSpeedGroup", ["glissandoShape", "glissandoInterval", "glissandoExcitation", "glissandoVelEnd"]]]) {
    it(`choosing a ${sync} value leaves every control after it in place, and says what the timing is`, async () => {
      const p = await openPage(env);
      try {
        await switchTab(p.page, "techniques");
        const boxes = () => p.page.evaluate((ids) => ids.map((id) => document.getElementById(id).getBoundingClientRect().toJSON()), later);
        const before = await boxes();
        await selectOption(p.page, sync, 5);
        assert.equal(await p.page.evaluate((g) => getComputedStyle(document.getElementById(g)).display, group), "none");
        assert.deepEqual(await boxes(), before);
        assert.equal(await text(p.page, `#${group}Synced .synced-text`), "Synced: 1/8");
        await hostSet(p.page, sync, 12);
        assert.equal(await text(p.page, `#${group}Synced .synced-text`), "Synced: 1 Bar");
        await selectOption(p.page, sync, 0);
        assert.equal(await p.page.evaluate((g) => getComputedStyle(document.getElementById(g + "Synced")).display, group), "none");
        assert.deepEqual(await boxes(), before);
      } finally {
        await p.close();
      }
    });
  }

  it("switching the generator to Rank-2 keeps the Generate button in sight", async () => {
    const p = await openTuning();
    try {
      await p.page.click("#generator-header");
      await settle(p.page);
      await p.page.evaluate(() => { document.getElementById("tuning-tab").scrollTop = 0; });
      await p.page.selectOption("#generator-type", "rank2");
      const [button, panel, footer] = await p.page.evaluate(() => ["btn-generate", "tuning-tab", "footer"]
        .map((id) => document.getElementById(id).getBoundingClientRect().toJSON()));
      assert.ok(button.bottom <= Math.min(panel.bottom, footer.top) + 0.5 && button.top >= panel.top, JSON.stringify({ button, panel }));
      const [x, y] = [button.left + button.width / 2, button.top + button.height / 2];
      assert.equal(await p.page.evaluate(([px, py]) => document.elementFromPoint(px, py).id, [x, y]), "btn-generate");
    } finally {
      await p.close();
    }
  });

  it("the EFFECTS tab shows a tooltip for every knob, the mode list and each on/off button", async () => {
    const p = await openPage(env, { state: { tooltips: true } });
    try {
      await switchTab(p.page, "effects");
      const targets = await p.page.evaluate(() => [...document.querySelectorAll("#effects-tab .knob-svg, #delayModeSelect, #effects-tab .fx-bypass")].map((e) => "#" + e.id));
      assert.equal(targets.length, 14 + 1 + 4);
      for (const target of targets) {
        await p.page.hover(target);
        const tip = await p.page.evaluate(() => {
          const box = document.getElementById("tooltip");
          return box.classList.contains("visible") ? box.textContent : "";
        });
        assert.match(tip, /^[A-Z][\w-]*( [\w-]+)*( On\/Off)?: .{20,}/, target);
      }
    } finally {
      await p.close();
    }
  });
});
