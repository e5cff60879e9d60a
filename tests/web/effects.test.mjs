// EFFECTS tab: knobs (drawing, drag, wheel, typed values), the delay-mode list and the bypass buttons.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  useEnvironment, openPage, settle, text, hostSet, plain, normalised, switchTab, markLog, logSince, isOneGesture,
  protocolState, selectOption
} from "./lib/harness.mjs";
import { PARAM, toNormalised } from "./lib/params.mjs";

const env = useEnvironment({ before, after });
const SWEEP = 2 * Math.PI * 18 * 0.75;

async function openEffects(options) {
  const p = await openPage(env, options);
  await switchTab(p.page, "effects");
  return p;
}

const vine = (page, id) => page.evaluate((i) => {
  const v = document.getElementById(i + "Vine");
  return { visible: v.getAttribute("visibility") !== "hidden", length: parseFloat(v.getAttribute("stroke-dasharray")) };
}, id);

async function knobCentre(page, id) {
  const box = await page.locator(`#${id}Knob`).boundingBox();
  return { x: box.x + box.width / 2, y: box.y + box.height / 2 };
}

// [id, label, default text, host plain, its text]
const KNOBS = [
  ["chorusRate", "Rate", "1.00 Hz", 10, "10.00 Hz"],
  ["chorusDepth", "Depth", "50%", 0.33, "33%"],
  ["chorusMix", "Mix", "0%", 1, "100%"],
  ["delayTime", "Time", "375 ms", 2, "2000 ms"],
  ["delayFeedback", "Feedback", "30%", 0.95, "95%"],
  ["delayMix", "Mix", "0%", 0.5, "50%"],
  ["eqLowGain", "Low", "0.0 dB", -12, "-12.0 dB"],
  ["eqMidGain", "Mid", "0.0 dB", 3.5, "3.5 dB"],
  ["eqMidFreq", "Mid Freq", "1000 Hz", 8000, "8000 Hz"],
  ["eqHighGain", "High", "0.0 dB", -0.1, "-0.1 dB"],
  ["reverbSize", "Size", "50%", 0.8, "80%"],
  ["reverbDamp", "Damp", "50%", 0.1, "10%"],
  ["reverbPredelay", "Pre-dly", "20 ms", 200, "200 ms"],
  ["reverbMix", "Mix", "0%", 0.25, "25%"]
];

describe("knobs", () => {
  let p;
  before(async () => { p = await openEffects(); });
  after(async () => {
    assert.deepEqual(await protocolState(p.page), { errors: [], open: [], csp: [] });
    assert.deepEqual(p.errors(), []);
    await p.close();
  });

  it("are built in section order with their labels", async () => {
    const rows = await p.page.evaluate(() => ["chorus-knobs", "delay-knobs", "eq-knobs", "reverb-knobs"].map((row) =>
      [...document.getElementById(row).children].map((c) => c.querySelector(".knob-label").textContent)));
    assert.deepEqual(rows, [["Rate", "Depth", "Mix"], ["Time", "Feedback", "Mode", "Mix"], ["Low", "Mid", "Mid Freq", "High"],
      ["Size", "Damp", "Pre-dly", "Mix"]]);
  });

  for (const [id, , defaultText, hostPlain, hostText] of KNOBS) {
    it(`${id}: shows ${defaultText} at the default and ${hostText} after a host change`, async () => {
      assert.equal(await text(p.page, `#${id}Value`), defaultText);
      await hostSet(p.page, id, hostPlain);
      assert.equal(await text(p.page, `#${id}Value`), hostText);
      const drawn = await vine(p.page, id);
      assert.ok(Math.abs(drawn.length - toNormalised(PARAM[id], hostPlain) * SWEEP) < 1e-3, JSON.stringify(drawn));
    });

    it(`${id}: double-click on the knob returns it to ${defaultText} as one gesture`, async () => {
      const c = await knobCentre(p.page, id);
      const mark = await markLog(p.page);
      await p.page.mouse.dblclick(c.x, c.y);
      await settle(p.page);
      assert.equal(await text(p.page, `#${id}Value`), defaultText);
      assert.ok(Math.abs(await plain(p.page, id) - PARAM[id].def) < 1e-6);
      const log = (await logSince(p.page, mark, id)).filter((e) => e.source === "page");
      assert.deepEqual(log.map((e) => e.what), ["begin", "end", "begin", "end", "begin", "set", "end"]);
    });
  }

  // The sweep on screen: where the vine starts and ends, as clock positions around the knob's centre.
  it("the sweep runs clockwise from 7:30 through 12 to 4:30: a centred EQ gain points up", async () => {
    const clock = (id) => p.page.evaluate((knobId) => {
      const vine = document.getElementById(knobId + "Vine");
      const box = document.getElementById(knobId + "Knob").getBoundingClientRect();
      const [cx, cy] = [box.left + box.width / 2, box.top + box.height / 2];
      const dash = parseFloat(vine.getAttribute("stroke-dasharray"));
      const at = (length) => {
        const q = vine.getPointAtLength(length);
        const p = new DOMPoint(q.x, q.y).matrixTransform(vine.getScreenCTM());
        // hours on a clock face: 12 up, 3 right
        return Math.round(((Math.atan2(p.x - cx, cy - p.y) / (2 * Math.PI) * 12) + 12) % 12 * 2) / 2;
      };
      return [at(0), at(dash)];
    }, id);
    await hostSet(p.page, "eqMidGain", 0);
    assert.deepEqual(await clock("eqMidGain"), [7.5, 0]);
    await hostSet(p.page, "eqMidGain", 12);
    assert.deepEqual(await clock("eqMidGain"), [7.5, 4.5]);
    await hostSet(p.page, "eqMidGain", -4);
    assert.deepEqual(await clock("eqMidGain"), [7.5, 10.5]);
    await hostSet(p.page, "eqMidGain", 0);
  });

  it("a knob at 0 shows no vine; at 1 the whole 270 degree sweep", async () => {
    await hostSet(p.page, "reverbMix", 0);
    assert.equal((await vine(p.page, "reverbMix")).visible, false);
    await hostSet(p.page, "reverbMix", 1);
    const full = await vine(p.page, "reverbMix");
    assert.equal(full.visible, true);
    assert.ok(Math.abs(full.length - SWEEP) < 1e-3);
  });

  it("the delay mode reads Normal, sends PingPong and follows the host", async () => {
    assert.equal(await p.page.inputValue("#delayModeSelect"), "0");
    await selectOption(p.page, "delayModeSelect", 1);
    assert.equal(await plain(p.page, "delayMode"), 1);
    await hostSet(p.page, "delayMode", 0);
    assert.equal(await p.page.inputValue("#delayModeSelect"), "0");
  });
});

describe("knob drag and wheel", () => {
  it("dragging up raises the value by 0.005 per pixel, as one gesture", async () => {
    const p = await openEffects();
    try {
      const c = await knobCentre(p.page, "eqMidFreq");
      const mark = await markLog(p.page);
      await p.page.mouse.move(c.x, c.y);
      await p.page.mouse.down();
      await p.page.mouse.move(c.x, c.y - 40, { steps: 8 });
      await p.page.mouse.up();
      await settle(p.page);
      const expected = 800 / 7800 + 0.2;
      assert.ok(Math.abs(await normalised(p.page, "eqMidFreq") - expected) < 0.0002, String(await normalised(p.page, "eqMidFreq")));
      const log = await logSince(p.page, mark, "eqMidFreq");
      assert.ok(isOneGesture(log));
      assert.ok(log.filter((e) => e.what === "set").length >= 4);
    } finally {
      await p.close();
    }
  });

  it("past an end the value is clamped and moving back starts from that end", async () => {
    const p = await openEffects();
    try {
      const c = await knobCentre(p.page, "chorusDepth");
      await p.page.mouse.move(c.x, c.y);
      await p.page.mouse.down();
      await p.page.mouse.move(c.x, c.y - 150, { steps: 6 });
      await p.page.mouse.move(c.x, c.y - 130, { steps: 2 });
      await p.page.mouse.up();
      await settle(p.page);
      assert.equal(await text(p.page, "#chorusDepthValue"), "90%");
    } finally {
      await p.close();
    }
  });

  for (const [how, endDrag] of [
    ["window blur", (page) => page.evaluate(() => window.dispatchEvent(new Event("blur")))],
    ["pointer cancel", (page) => page.evaluate(() => document.getElementById("reverbSizeKnob")
      .dispatchEvent(new PointerEvent("pointercancel", { bubbles: true, pointerId: 1 })))]
  ]) {
    it(`a drag ends on ${how}`, async () => {
      const p = await openEffects();
      try {
        const c = await knobCentre(p.page, "reverbSize");
        await p.page.mouse.move(c.x, c.y);
        await p.page.mouse.down();
        await p.page.mouse.move(c.x, c.y - 10, { steps: 2 });
        await settle(p.page);
        assert.deepEqual((await protocolState(p.page)).open, ["reverbSize"]);
        await endDrag(p.page);
        await settle(p.page);
        assert.deepEqual((await protocolState(p.page)).open, []);
        await p.page.mouse.move(c.x, c.y - 60, { steps: 2 });
        await p.page.mouse.up();
        await settle(p.page);
        assert.equal(await text(p.page, "#reverbSizeValue"), "55%");
        assert.deepEqual(await protocolState(p.page), { errors: [], open: [], csp: [] });
      } finally {
        await p.close();
      }
    });
  }

  for (const [delta, shown] of [[-100, "52%"], [100, "48%"]]) {
    it(`one wheel step ${delta < 0 ? "up" : "down"} on Depth at 50% gives ${shown}, as one gesture, without scrolling`, async () => {
      const p = await openEffects();
      try {
        const c = await knobCentre(p.page, "chorusDepth");
        const mark = await markLog(p.page);
        await p.page.mouse.move(c.x, c.y);
        await p.page.mouse.wheel(0, delta);
        await settle(p.page);
        assert.equal(await text(p.page, "#chorusDepthValue"), shown);
        assert.ok(isOneGesture(await logSince(p.page, mark, "chorusDepth")));
        assert.equal(await p.page.evaluate(() => document.getElementById("effects-tab").scrollTop), 0);
      } finally {
        await p.close();
      }
    });
  }

  it("double-clicking a knob returns it to its default, as one gesture", async () => {
    const p = await openEffects({ values: { delayTime: 1.2 } });
    try {
      assert.equal(await text(p.page, "#delayTimeValue"), "1200 ms");
      const c = await knobCentre(p.page, "delayTime");
      await p.page.mouse.dblclick(c.x, c.y);
      await settle(p.page);
      assert.equal(await text(p.page, "#delayTimeValue"), "375 ms");
      assert.ok(Math.abs(await plain(p.page, "delayTime") - 0.375) < 1e-6);
      assert.deepEqual(await protocolState(p.page), { errors: [], open: [], csp: [] });
    } finally {
      await p.close();
    }
  });
});

describe("typed values", () => {
  async function typeInto(page, id, value, key = "Enter") {
    await page.dblclick(`#${id}Value`);
    const field = page.locator(`#${id}Value input`);
    await field.fill(value);
    if (key === "blur") await page.mouse.click(350, 20);
    else await field.press(key);
    await settle(page);
  }

  it("double-click opens a field with the value without its unit, selected", async () => {
    const p = await openEffects();
    try {
      await p.page.dblclick("#eqMidFreqValue");
      const field = await p.page.evaluate(() => {
        const input = document.querySelector("#eqMidFreqValue input");
        return { value: input.value, selected: input.value.substring(input.selectionStart, input.selectionEnd), focused: document.activeElement === input };
      });
      assert.deepEqual(field, { value: "1000", selected: "1000", focused: true });
    } finally {
      await p.close();
    }
  });

  // [knob, typed, how, expected normalised (null: unchanged), text afterwards]
  for (const [id, typed, how, expected, shown] of [
    ["eqMidFreq", "5000", "Enter", (5000 - 200) / 7800, "5000 Hz"],
    ["eqMidFreq", "99999", "Enter", 1, "8000 Hz"],
    ["eqMidFreq", "-4", "Enter", 0, "200 Hz"],
    ["eqMidFreq", "abc", "Enter", null, "1000 Hz"],
    ["eqMidFreq", "5000", "Escape", null, "1000 Hz"],
    ["eqLowGain", "-6.5", "blur", 5.5 / 24, "-6.5 dB"],
    ["chorusRate", "2.5", "Enter", 2.4 / 9.9, "2.50 Hz"],
    ["delayTime", "500", "Enter", 499 / 1999, "500 ms"]
  ]) {
    it(`${id}: "${typed}" + ${how} ${expected === null ? "changes nothing" : "sets " + expected.toFixed(4)} and shows ${shown}`, async () => {
      const p = await openEffects();
      try {
        const before = await normalised(p.page, id);
        const mark = await markLog(p.page);
        await typeInto(p.page, id, typed, how);
        const after = await normalised(p.page, id);
        if (expected === null) {
          assert.equal(after, before);
          assert.deepEqual(await logSince(p.page, mark, id), []);
        } else {
          assert.ok(Math.abs(after - expected) < 1e-5, `${after}`);
          assert.ok(isOneGesture(await logSince(p.page, mark, id)));
        }
        assert.equal(await text(p.page, `#${id}Value`), shown);
        assert.equal(await p.page.locator(`#${id}Value input`).count(), 0);
      } finally {
        await p.close();
      }
    });
  }
});

describe("bypass buttons", () => {
  const look = (page, section) => page.evaluate((s) => {
    const sec = document.getElementById(s + "Section");
    const btn = document.getElementById(s + "BypassBtn");
    const knobs = document.getElementById(s + "-knobs");
    return {
      button: btn.textContent, buttonBypassed: btn.classList.contains("bypassed"), sectionBypassed: sec.classList.contains("bypassed"),
      // the drawings dim; the labels and values stay legible
      opacity: getComputedStyle(knobs.querySelector(".knob-svg")).opacity, pointer: getComputedStyle(knobs).pointerEvents
    };
  }, section);
  const running = { button: "On", buttonBypassed: false, sectionBypassed: false, opacity: "1", pointer: "auto" };
  const bypassed = { button: "Off", buttonBypassed: true, sectionBypassed: true, opacity: "0.35", pointer: "none" };

  it("all read On at the defaults", async () => {
    const p = await openEffects();
    try {
      for (const s of ["chorus", "delay", "eq", "reverb"]) assert.deepEqual(await look(p.page, s), running, s);
    } finally {
      await p.close();
    }
  });

  for (const section of ["chorus", "delay", "eq", "reverb"]) {
    it(`${section}: clicking On bypasses it and dims its knobs; clicking Off brings it back`, async () => {
      const p = await openEffects();
      try {
        await p.page.click(`#${section}BypassBtn`);
        await settle(p.page);
        assert.equal(await plain(p.page, section + "Bypass"), 1);
        assert.deepEqual(await look(p.page, section), bypassed);
        await p.page.click(`#${section}BypassBtn`);
        await settle(p.page);
        assert.equal(await plain(p.page, section + "Bypass"), 0);
        assert.deepEqual(await look(p.page, section), running);
      } finally {
        await p.close();
      }
    });
  }

  it("a host change of chorusBypass does the same, and bypassed knobs ignore the mouse", async () => {
    const p = await openEffects();
    try {
      await hostSet(p.page, "chorusBypass", 1);
      assert.deepEqual(await look(p.page, "chorus"), bypassed);
      const c = await knobCentre(p.page, "chorusDepth");
      await p.page.mouse.move(c.x, c.y);
      await p.page.mouse.wheel(0, -100);
      await settle(p.page);
      assert.equal(await text(p.page, "#chorusDepthValue"), "50%");
      await hostSet(p.page, "chorusBypass", 0);
      assert.deepEqual(await look(p.page, "chorus"), running);
    } finally {
      await p.close();
    }
  });
});
