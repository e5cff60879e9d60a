// Header (presets, voice counter) and footer (master volume, keyboard).
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  useEnvironment, openPage, settle, calls, text, hostSet, setRange, plain, markLog, logSince, isOneGesture,
  protocolState, sendHeldNotes, sendEvent
} from "./lib/harness.mjs";

const env = useEnvironment({ before, after });

const dropdownEntries = (page) => page.evaluate(() =>
  [...document.querySelectorAll("#preset-dropdown > div")].map((e) => ({
    cls: e.className, text: e.textContent, italic: getComputedStyle(e).fontStyle === "italic"
  })));
const dropdownOpen = (page) => page.evaluate(() => getComputedStyle(document.getElementById("preset-dropdown")).display !== "none");

describe("preset bar", () => {
  it("shows the current preset at load, and 'Default' when the plug-in has none", async () => {
    for (const [current, shown] of [["Glass Rain", "Glass Rain"], ["", "Default"]]) {
      const p = await openPage(env, { state: { currentPreset: current } });
      try {
        assert.equal(await text(p.page, "#preset-name-display"), shown);
      } finally {
        await p.close();
      }
    }
  });

  it("lists the presets under 'Factory' and highlights the one shown", async () => {
    const p = await openPage(env, { state: { presets: ["Default", "Celestial Harp", "Glass Rain"], currentPreset: "Celestial Harp" } });
    try {
      await p.page.click("#preset-name-display");
      await settle(p.page);
      assert.deepEqual(await dropdownEntries(p.page), [
        { cls: "preset-list-header", text: "Factory", italic: false },
        { cls: "preset-item", text: "Default", italic: false },
        { cls: "preset-item current", text: "Celestial Harp", italic: false },
        { cls: "preset-item", text: "Glass Rain", italic: false }
      ]);
    } finally {
      await p.close();
    }
  });

  it("with no presets shows only 'No presets available' in italics", async () => {
    const p = await openPage(env, { state: { presets: [] } });
    try {
      await p.page.click("#preset-name-display");
      await settle(p.page);
      assert.deepEqual(await dropdownEntries(p.page), [{ cls: "preset-item empty", text: "No presets available", italic: true }]);
    } finally {
      await p.close();
    }
  });

  it("fetches the list anew each time it opens, so a preset saved meanwhile is listed", async () => {
    const p = await openPage(env);
    try {
      await p.page.click("#preset-name-display");
      await settle(p.page);
      await p.page.click("#preset-name-display");   // closes
      await p.page.evaluate(() => window.__fake.state.presets.push("Fresh One"));
      await p.page.click("#preset-name-display");
      await settle(p.page);
      const names = (await dropdownEntries(p.page)).map((e) => e.text);
      assert.ok(names.includes("Fresh One"));
      assert.equal((await calls(p.page, "getPresetList")).length, 3);
    } finally {
      await p.close();
    }
  });

  for (const [label, exists] of [["a preset that loads", true], ["a preset whose load fails", false]]) {
    it(`choosing ${label} sends loadPreset and shows the chosen name`, async () => {
      const p = await openPage(env, { state: { presets: ["Default", "Glass Rain"] } });
      try {
        await p.page.click("#preset-name-display");
        await settle(p.page);
        if (!exists) await p.page.evaluate(() => { window.__fake.state.presets = ["Default"]; });
        await p.page.click("#preset-dropdown .preset-item:nth-child(3)");
        await settle(p.page);
        assert.deepEqual(await calls(p.page, "loadPreset"), [["Glass Rain"]]);
        assert.equal(await text(p.page, "#preset-name-display"), "Glass Rain");
        assert.equal(await dropdownOpen(p.page), false);
      } finally {
        await p.close();
      }
    });
  }

  it("a click elsewhere closes the list; a click on the list itself does not", async () => {
    const p = await openPage(env);
    try {
      const hoverText = () => p.page.getAttribute("#preset-name-display", "title");
      assert.equal(await hoverText(), "Default");
      await p.page.click("#preset-name-display");
      await settle(p.page);
      await p.page.click("#preset-dropdown .preset-list-header");
      assert.equal(await dropdownOpen(p.page), true);
      // while the list is open the name has no hover text, which would cover the list's first entry
      assert.equal(await hoverText(), null);
      await p.page.mouse.click(100, 200);
      assert.equal(await dropdownOpen(p.page), false);
      assert.equal(await hoverText(), "Default");
    } finally {
      await p.close();
    }
  });

  for (const [button, nativeName, presets, current, shown] of [
    ["#preset-next", "selectNextPreset", ["A", "B", "C"], "A", "B"],
    ["#preset-prev", "selectPreviousPreset", ["A", "B", "C"], "A", "C"],
    ["#preset-next", "selectNextPreset", [], "", "Default"]
  ]) {
    it(`${button} shows what ${nativeName} returns (${shown})`, async () => {
      const p = await openPage(env, { state: { presets, currentPreset: current } });
      try {
        await p.page.click(button);
        await settle(p.page);
        assert.equal((await calls(p.page, nativeName)).length, 1);
        assert.equal(await text(p.page, "#preset-name-display"), shown);
      } finally {
        await p.close();
      }
    });
  }

  for (const [button, nativeName, dialog] of [
    ["#preset-save", "savePresetWithDialog", "savePreset"],
    ["#preset-load", "loadPresetFromFile", "loadPreset"]
  ]) {
    it(`${button}: a cancelled dialog changes nothing; a chosen name is shown and the list refreshed`, async () => {
      const p = await openPage(env, { state: { currentPreset: "Glass Rain" }, hold: [nativeName] });
      try {
        const listCalls = (await calls(p.page, "getPresetList")).length;
        const hoverText = await p.page.getAttribute(button, "title");
        assert.ok(hoverText);
        await p.page.click(button);
        await settle(p.page);
        // while its dialog is open the button has no hover text, which would stay over the page
        assert.equal(await p.page.getAttribute(button, "title"), null);
        await p.page.evaluate((n) => window.__fake.release(n), nativeName);
        await settle(p.page);
        assert.equal(await p.page.getAttribute(button, "title"), hoverText);
        assert.equal((await calls(p.page, nativeName)).length, 1);
        assert.equal(await text(p.page, "#preset-name-display"), "Glass Rain");
        assert.equal((await calls(p.page, "getPresetList")).length, listCalls);

        await p.page.evaluate((d) => { window.__fake.state.dialogs[d] = "My Pad"; }, dialog);
        await p.page.click(button);
        await settle(p.page);
        // a save says so for a moment before the name shows
        await p.page.waitForFunction(() => document.getElementById("preset-name-display").textContent === "My Pad");
        assert.equal((await calls(p.page, "getPresetList")).length, listCalls + 1);
      } finally {
        await p.close();
      }
    });
  }
});

describe("voice counter", () => {
  it("shows the count read at load, then the voices in use the editor tells, not the keys held", async () => {
    const p = await openPage(env, { state: { voiceCount: 3 } });
    const q = await openPage(env, { state: { voiceCount: 5 }, hold: ["getVoiceCount"] });
    try {
      assert.equal(await text(p.page, ".voice-display"), "Voices: 3/32");
      await sendEvent(p.page, "voiceCountChanged", 27);
      assert.equal(await text(p.page, ".voice-display"), "Voices: 27/32");
      // keys let go while their strings ring on: the lights go out, the count stays
      await sendHeldNotes(p.page, [[60, 1]]);
      await sendHeldNotes(p.page, []);
      assert.equal(await text(p.page, ".voice-display"), "Voices: 27/32");
      await sendEvent(p.page, "voiceCountChanged", 0);
      assert.equal(await text(p.page, ".voice-display"), "Voices: 0/32");
      assert.equal((await calls(p.page, "getVoiceCount")).length, 1, "asked once, never polled");

      // a late answer to the start-up question does not undo what the editor has said since
      await sendEvent(q.page, "voiceCountChanged", 1);
      await q.page.evaluate(() => window.__fake.release("getVoiceCount"));
      await settle(q.page);
      assert.equal(await text(q.page, ".voice-display"), "Voices: 1/32");
    } finally {
      await p.close();
      await q.close();
    }
  });
});

describe("master volume", () => {
  let p;
  before(async () => { p = await openPage(env); });
  after(async () => { await p.close(); });

  it("shows the default as '0.0 dB'", async () => {
    assert.equal(await text(p.page, "#masterVolumeValue"), "0.0 dB");
  });

  it("round-trips a value as one gesture", async () => {
    const mark = await markLog(p.page);
    await setRange(p.page, "masterVolume", (60 - 12.3) / 66);
    assert.ok(Math.abs(await plain(p.page, "masterVolume") - -12.3) < 1e-4);
    assert.equal(await text(p.page, "#masterVolumeValue"), "-12.3 dB");
    assert.ok(isOneGesture(await logSince(p.page, mark, "masterVolume")));
  });

  for (const [value, shown] of [[-60, "-60.0 dB"], [6, "6.0 dB"], [-0.1, "-0.1 dB"]]) {
    it(`follows a host change to ${value} dB`, async () => {
      await hostSet(p.page, "masterVolume", value);
      assert.equal(await text(p.page, "#masterVolumeValue"), shown);
    });
  }

  it("resets to 0 dB on double-click, as one gesture", async () => {
    await hostSet(p.page, "masterVolume", -30);
    const mark = await markLog(p.page);
    await p.page.dblclick("#masterVolume");
    await settle(p.page);
    assert.equal(await plain(p.page, "masterVolume"), 0);
    assert.equal(await text(p.page, "#masterVolumeValue"), "0.0 dB");
    const log = await logSince(p.page, mark, "masterVolume");
    assert.equal(log.at(-1).what, "end");
    assert.deepEqual((await protocolState(p.page)).open, []);
  });
});

describe("keyboard", () => {
  it("has 14 white and 10 black keys for notes 48 to 71, black keys at width / 14 x k - 7 px", async () => {
    const p = await openPage(env);
    try {
      const keys = await p.page.evaluate(() => {
        const area = document.getElementById("keyboard-viz");
        const width = area.clientWidth;
        const white = [...area.querySelectorAll(".white-key")].map((k) => [Number(k.dataset.note), k.textContent]);
        const black = [...area.querySelectorAll(".black-key")].map((k) => [Number(k.dataset.note), k.offsetLeft, k.offsetWidth, k.offsetHeight]);
        return { width, white, black };
      });
      assert.deepEqual(keys.white, [[48, "C3"], [50, "D"], [52, "E"], [53, "F"], [55, "G"], [57, "A"], [59, "B"],
        [60, "C4"], [62, "D"], [64, "E"], [65, "F"], [67, "G"], [69, "A"], [71, "B"]]);
      const ks = [1, 2, 4, 5, 6, 8, 9, 11, 12, 13];
      assert.deepEqual(keys.black.map((k) => k[0]), [49, 51, 54, 56, 58, 61, 63, 66, 68, 70]);
      keys.black.forEach(([, left, w, h], i) => {
        assert.ok(Math.abs(left - (keys.width / 14 * ks[i] - 7)) <= 1, `black key ${i} at ${left}`);
        assert.deepEqual([w, h], [14, 28]);
      });
    } finally {
      await p.close();
    }
  });

  it("mouse-down on C4 plays note 60 at 0.8 once; leaving the key releases it once", async () => {
    const p = await openPage(env);
    try {
      const box = await p.page.locator('[data-note="60"]').boundingBox();
      await p.page.mouse.move(box.x + box.width / 2, box.y + box.height - 5);
      await p.page.mouse.down();
      await p.page.dispatchEvent('[data-note="60"]', "mousedown");   // a second press while held
      await settle(p.page);
      assert.deepEqual(await calls(p.page, "triggerNoteOn"), [[60, 0.8]]);
      assert.ok(await p.page.evaluate(() => document.querySelector('[data-note="60"]').classList.contains("pressed")));

      await p.page.mouse.move(box.x + box.width / 2, box.y - 40);   // off the key, button still down
      await p.page.mouse.up();
      await settle(p.page);
      assert.deepEqual(await calls(p.page, "triggerNoteOff"), [[60]]);
      assert.ok(!await p.page.evaluate(() => document.querySelector('[data-note="60"]').classList.contains("pressed")));
    } finally {
      await p.close();
    }
  });

  it("mouse-up on a black key releases it; dragging across keys plays nothing new", async () => {
    const p = await openPage(env);
    try {
      const black = await p.page.locator('[data-note="61"]').boundingBox();
      await p.page.mouse.move(black.x + 7, black.y + 10);
      await p.page.mouse.down();
      await p.page.mouse.up();
      const white = await p.page.locator('[data-note="64"]').boundingBox();
      await p.page.mouse.move(white.x + white.width / 2, white.y + 35);
      await p.page.mouse.down();
      await p.page.mouse.move(white.x + white.width * 1.5, white.y + 35, { steps: 4 });   // onto F4
      await p.page.mouse.up();
      await settle(p.page);
      assert.deepEqual(await calls(p.page, "triggerNoteOn"), [[61, 0.8], [64, 0.8]]);
      assert.deepEqual(await calls(p.page, "triggerNoteOff"), [[61], [64]]);
    } finally {
      await p.close();
    }
  });

  it("losing the window's focus releases a held key", async () => {
    const p = await openPage(env);
    try {
      const box = await p.page.locator('[data-note="48"]').boundingBox();
      await p.page.mouse.move(box.x + box.width / 2, box.y + 35);
      await p.page.mouse.down();
      await p.page.evaluate(() => window.dispatchEvent(new Event("blur")));
      await settle(p.page);
      assert.deepEqual(await calls(p.page, "triggerNoteOff"), [[48]]);
      await p.page.mouse.up();
      await settle(p.page);
      assert.deepEqual(await calls(p.page, "triggerNoteOff"), [[48]]);
    } finally {
      await p.close();
    }
  });
});
