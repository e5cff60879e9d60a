// SOUND tab: 17 sliders and 3 dropdowns with their value texts, and a real pointer drag.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { useEnvironment, openPage, settle, markLog, logSince, isOneGesture, protocolState, calls } from "./lib/harness.mjs";
import { sliderSuite, dropdownSuite } from "./lib/suites.mjs";

const env = useEnvironment({ before, after });

sliderSuite(env, "SOUND sliders", "sound", [
  ["brightness", "50%", [0.25, "25%"], [0.8, "80%"]],
  ["timbre", "70%", [0.33, "33%"], [1, "100%"]],
  ["decayTime", "5.0s", [0.9, "900ms"], [1.0, "1.0s"], [0.1, "100ms"], [20, "20.0s"]],
  ["attackNoise", "50%", [0.07, "7%"], [0, "0%"]],
  ["humanize", "0%", [0.5, "50%"], [0.99, "99%"]],
  ["stringTension", "50%", [0.6, "60%"], [0.1, "10%"]],
  ["stringGauge", "50%", [0.4, "40%"], [0.9, "90%"]],
  ["stringLength", "50%", [0.75, "75%"], [0.2, "20%"]],
  ["stringStiffness", "20%", [0.55, "55%"], [1, "100%"]],
  ["bodySize", "50%", [0.45, "45%"], [0.05, "5%"]],
  ["bodyResonance", "60%", [0.15, "15%"], [0.95, "95%"]],
  ["bodyModeSpread", "0%", [-0.25, "-25%"], [-1, "-100%"], [1, "100%"]],
  ["bridgeBrightness", "50%", [0.65, "65%"], [0.35, "35%"]],
  ["pluckPosition", "50%", [0.12, "12%"], [0.88, "88%"]],
  ["fingerHardness", "50%", [0.72, "72%"], [0.28, "28%"]],
  ["sympatheticAmount", "30%", [0.8, "80%"], [0, "0%"]],
  ["sympatheticQ", "Q 5.0", [12.3, "Q 12.3"], [0.1, "Q 0.1"], [20, "Q 20.0"]]
]);

dropdownSuite(env, "SOUND dropdowns", "sound", [
  ["stringMaterial", "Nylon", [4, "Metal Alloy"], [7, "Energy"]],
  ["woodType", "Spruce", [2, "Exotic"], [3, "Synthetic"]],
  ["technique", "Normal", [1, "Harmonic"], [3, "Pres de la table"]]
]);

describe("slider drags", () => {
  const thumb = async (page, id) => {
    const box = await page.locator("#" + id).boundingBox();
    const v = await page.evaluate((i) => Number(document.getElementById(i).value), id);
    return { x: box.x + 7 + v * (box.width - 14), y: box.y + box.height / 2 };
  };

  it("a pointer drag is one gesture of several changes", async () => {
    const p = await openPage(env);
    try {
      const start = await thumb(p.page, "brightness");
      const mark = await markLog(p.page);
      await p.page.mouse.move(start.x, start.y);
      await p.page.mouse.down();
      await p.page.mouse.move(start.x + 30, start.y, { steps: 6 });
      await p.page.mouse.up();
      await settle(p.page);
      const log = await logSince(p.page, mark, "brightness");
      assert.ok(isOneGesture(log), JSON.stringify(log));
      assert.ok(log.filter((e) => e.what === "set").length >= 2);
      assert.deepEqual(await protocolState(p.page), { errors: [], open: [], csp: [] });
    } finally {
      await p.close();
    }
  });

  for (const [how, endDrag] of [
    ["window blur", (page) => page.evaluate(() => window.dispatchEvent(new Event("blur")))],
    ["pointer cancel", (page) => page.evaluate(() => document.getElementById("brightness")
      .dispatchEvent(new PointerEvent("pointercancel", { bubbles: true, pointerId: 1 })))]
  ]) {
    it(`a drag ends on ${how} and the host is never left touched`, async () => {
      const p = await openPage(env);
      try {
        const start = await thumb(p.page, "brightness");
        await p.page.mouse.move(start.x, start.y);
        await p.page.mouse.down();
        await p.page.mouse.move(start.x + 20, start.y, { steps: 3 });
        await settle(p.page);
        assert.deepEqual((await protocolState(p.page)).open, ["brightness"]);
        await endDrag(p.page);
        await settle(p.page);
        assert.deepEqual((await protocolState(p.page)).open, []);
        await p.page.mouse.up();
        await settle(p.page);
        assert.deepEqual(await protocolState(p.page), { errors: [], open: [], csp: [] });
      } finally {
        await p.close();
      }
    });
  }

  it("the SOUND tab calls no native function of its own", async () => {
    const p = await openPage(env);
    try {
      const before = (await p.page.evaluate(() => window.__fake.calls.length));
      await p.page.selectOption("#technique", "2");
      await p.page.dblclick("#timbre");
      await settle(p.page);
      const names = await p.page.evaluate((n) => window.__fake.calls.slice(n).map((c) => c.name), before);
      assert.deepEqual(names.filter((n) => n !== "getVoiceCount"), []);
      assert.equal((await calls(p.page, "setTooltipsEnabled")).length, 0);
    } finally {
      await p.close();
    }
  });
});
