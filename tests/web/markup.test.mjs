// Texts that come from files or the plug-in are shown literally: markup in a preset name, a scale
// name or a library description never becomes part of the page.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { useEnvironment, openPage, settle, switchTab, protocolState } from "./lib/harness.mjs";

const env = useEnvironment({ before, after });

const FIXTURES = [
  "<img src=x onerror=window.__pwned=1>",
  "<script>window.__pwned=2</script>Pad",
  "\"><svg onload=window.__pwned=3>",
  "Strings &amp; <b>Bells</b>",
  "<!-- comment -->Harp"
];

const safe = async (page) => {
  assert.equal(await page.evaluate(() => window.__pwned), undefined);
  assert.equal(await page.evaluate(() => document.querySelectorAll("#plugin-container img").length), 1);   // the overlay only
  assert.equal(await page.evaluate(() => document.querySelectorAll("#plugin-container b, #plugin-container script").length), 0);
  assert.equal(await page.evaluate(() => document.querySelectorAll("#plugin-container svg").length),
    await page.evaluate(() => 1 + document.querySelectorAll(".knob-svg").length));
  assert.deepEqual(await protocolState(page), { errors: [], open: [], csp: [] });
};

for (const fixture of FIXTURES) {
  describe(`the text ${JSON.stringify(fixture)}`, () => {
    it("as the current preset and in the preset list", async () => {
      const p = await openPage(env, { state: { presets: ["Default", fixture], currentPreset: fixture } });
      try {
        assert.equal(await p.page.textContent("#preset-name-display"), fixture);
        await p.page.click("#preset-name-display");
        await settle(p.page);
        const items = await p.page.evaluate(() => [...document.querySelectorAll("#preset-dropdown .preset-item")].map((e) => [e.textContent, e.className]));
        assert.deepEqual(items, [["Default", "preset-item"], [fixture, "preset-item current"]]);
        await safe(p.page);
      } finally {
        await p.close();
      }
    });

    it("as a preset name returned by a dialog", async () => {
      const p = await openPage(env, { state: { dialogs: { loadPreset: fixture } } });
      try {
        await p.page.click("#preset-load");
        await settle(p.page);
        assert.equal(await p.page.textContent("#preset-name-display"), fixture);
        await safe(p.page);
      } finally {
        await p.close();
      }
    });

    it("as the tuning's name at start-up and after a Scala load", async () => {
      const p = await openPage(env, { values: { tuningMode: 1 }, state: { scaleName: fixture, dialogs: { scl: { name: fixture + " 2", intervals: [0, 500, 1200] } } } });
      try {
        assert.equal(await p.page.textContent("#scale-name-display"), fixture);
        await switchTab(p.page, "tuning");
        await p.page.click("#btn-load-scl");
        await settle(p.page);
        assert.equal(await p.page.textContent("#scale-name-display"), fixture + " 2");
        await safe(p.page);
      } finally {
        await p.close();
      }
    });

    it("as a library entry's name, category and description", async () => {
      const library = [{ id: "x/1", name: fixture, category: fixture, description: fixture, pitches: [0, 700], period: 1200 }];
      const p = await openPage(env, { state: { library } });
      try {
        await switchTab(p.page, "tuning");
        await p.page.click("#library-header");
        await settle(p.page);
        await p.page.hover("#library-list .library-item");
        const item = await p.page.evaluate(() => {
          const e = document.querySelector("#library-list .library-item");
          return [e.children.length, ...[...e.children].map((c) => c.textContent)];
        });
        assert.deepEqual(item, [3, fixture, fixture + " \u2022 2 notes", fixture]);
        await p.page.click("#library-list .library-item");
        await settle(p.page);
        assert.equal(await p.page.textContent("#scale-name-display"), fixture);
        await safe(p.page);
      } finally {
        await p.close();
      }
    });
  });
}
