// The page as a musician meets it at 700 x 450: highlights that clear, generator fields that say
// what they take, a TUNING tab that follows every tuning change, failures that say why, nothing
// under the footer, views that fit, a header on one line, legible controls.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import {
  useEnvironment, openPage, settle, calls, text, hostSet, switchTab, sendEvent, sendHeldNotes, tick, protocolState, launchBrowser
} from "./lib/harness.mjs";

const env = useEnvironment({ before, after });
const here = path.dirname(fileURLToPath(import.meta.url));
const PROBES = fs.readFileSync(path.join(here, "lib/page-probes.js"), "utf8");
const probe = (page, call) => page.evaluate(`(${PROBES}).${call}`);
const edo = (n, period = 1200) => Array.from({ length: n + 1 }, (_, i) => i * period / n);
const hz = (n) => Number((440 * Math.pow(2, (n - 69) / 12)).toFixed(4));

async function openTuning(options) {
  const p = await openPage(env, options);
  await switchTab(p.page, "tuning");
  return p;
}

const litLines = (page) => page.evaluate(() =>
  [...document.querySelectorAll("#circle-lines line")].flatMap((l, k) => l.getAttribute("stroke-width") === "4" ? [k] : []));

// Gold pixels in the Polar view: a node drawn lit.
const goldPixels = (page) => page.evaluate(() => {
  const c = document.getElementById("polar-canvas");
  const d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data;
  let n = 0;
  for (let i = 0; i < d.length; i += 4) if (d[i] > 240 && d[i + 1] > 200 && d[i + 1] < 230 && d[i + 2] < 40) n += 1;
  return n;
});

describe("a highlight clears with its note", () => {
  // [what changes while E4 (64) is held, how, the line lit then], in 12-TET with the tonic on C:
  // E4 lights degree 4; with the tonic on D, E is degree 2 (the line named E).
  for (const [change, act, litWhileHeld] of [
    ["the tonic moves to D (the editor)", (page) => sendEvent(page, "tonicChanged", 2), [2]],
    ["the tonic moves to D (arrow)", (page) => page.evaluate(() => {
      document.getElementById("tonic-up").click();
      document.getElementById("tonic-up").click();
    }), [2]],
    ["the tuning changes to 19-EDO", async (page) => {
      await page.evaluate((intervals) => { window.__fake.state.intervals = intervals; window.__fake.state.scaleName = "19-EDO"; }, edo(19));
      await sendEvent(page, "tuningChanged", true);
    }, [4]]
  ]) {
    it(`hold E4, ${change}, release E4: nothing stays lit in Circle or Polar`, async () => {
      const p = await openTuning();
      try {
        await sendHeldNotes(p.page, [[64, 1, hz(64)]]);
        assert.deepEqual(await litLines(p.page), [4]);
        await act(p.page);
        await settle(p.page);
        // the lines redrawn for the new tonic or tuning light the held note where it now falls
        assert.deepEqual(await litLines(p.page), litWhileHeld);
        await sendHeldNotes(p.page, []);
        assert.deepEqual(await litLines(p.page), []);
        await p.page.click('.viz-mode-btn[data-mode="polar"]');
        assert.equal(await goldPixels(p.page), 0);
      } finally {
        await p.close();
      }
    });
  }

  it("a note that leaves the held set goes dark at once, however it ended, across a tonic change", async () => {
    const p = await openTuning();
    try {
      await sendHeldNotes(p.page, [[64, 1, hz(64)], [67, 1, hz(67)]]);
      assert.deepEqual(await litLines(p.page), [4, 7]);
      await sendHeldNotes(p.page, [[67, 1, hz(67)]]);   // E4 ended without a note-off (all notes off)
      assert.deepEqual(await litLines(p.page), [7]);
      await sendEvent(p.page, "tonicChanged", 2);
      await sendHeldNotes(p.page, []);
      assert.deepEqual(await litLines(p.page), []);
      await p.page.click('.viz-mode-btn[data-mode="polar"]');
      assert.equal(await goldPixels(p.page), 0);
    } finally {
      await p.close();
    }
  });

  it("a note played on the page keyboard lights and clears through the editor's timer across a tonic change", async () => {
    const p = await openTuning({ state: { tonic: 0 } });
    try {
      const key = await p.page.locator('#keyboard-viz [data-note="64"]').boundingBox();
      await p.page.mouse.move(key.x + key.width / 2, key.y + key.height - 4);
      await p.page.mouse.down();
      await settle(p.page);
      await tick(p.page);
      assert.deepEqual(await litLines(p.page), [4]);
      await p.page.evaluate(() => { window.__fake.state.tonic = 2; });
      await tick(p.page);
      await p.page.mouse.up();
      await settle(p.page);
      await tick(p.page);
      assert.deepEqual(await litLines(p.page), []);
      assert.equal(await p.page.evaluate(() => document.getElementById("tonic-display").textContent), "D");
    } finally {
      await p.close();
    }
  });
});

describe("scale generator: refusals and names", () => {
  // [type, inputs, refused field (or null), message, native, name]
  for (const [type, inputs, field, message, name] of [
    ["edo", { "gen-divisions": "100" }, "gen-divisions", "Divisions: a whole number from 5 to 53", null],
    ["edo", { "gen-divisions": "19.5" }, "gen-divisions", "Divisions: a whole number from 5 to 53", null],
    ["edo", { "gen-period": "" }, "gen-period", "Period is empty: a number from 100 to 2400", null],
    ["edo", { "gen-period": "50" }, "gen-period", "Period: a number from 100 to 2400", null],
    ["harmonic", { "gen-start": "", "gen-end": "16" }, "gen-start", "Start Harmonic is empty: a whole number from 1 to 32", null],
    ["harmonic", { "gen-start": "16", "gen-end": "8" }, "gen-end", "End Harmonic must be above Start Harmonic (16)", null],
    ["harmonic", { "gen-end": "65" }, "gen-end", "End Harmonic: a whole number from 2 to 64", null],
    ["rank2", { "gen-generator": "1200" }, "gen-generator", "Generator: a number from 1 to 1199", null],
    ["rank2", { "gen-generator": "1000", "gen-r2-period": "1000" }, "gen-generator", "Generator must be at least 1\u00A2 below the period (1000\u00A2)", null],
    ["rank2", { "gen-count": "2" }, "gen-count", "Notes: a whole number from 3 to 31", null],
    ["edo", { "gen-divisions": "53", "gen-period": "1901.955" }, null, "", "53-EDO (1902\u00A2)"],
    ["rank2", { "gen-r2-period": "1902" }, null, "", "Rank-2 (696.6\u00A2, 12 notes, 1902\u00A2 period)"]
  ]) {
    const what = field ? `refuses ${JSON.stringify(inputs)} next to ${field}` : `names ${JSON.stringify(inputs)} "${name}"`;
    it(`${type}: ${what}`, async () => {
      const p = await openTuning();
      try {
        await p.page.click("#generator-header");
        await p.page.selectOption("#generator-type", type);
        for (const [id, value] of Object.entries(inputs)) await p.page.fill("#" + id, value);
        await p.page.click("#btn-generate");
        await settle(p.page);
        const shown = await p.page.evaluate(() => [...document.querySelectorAll(".generator-message")]
          .filter((m) => !m.hidden).map((m) => [m.id, m.textContent]));
        if (field) {
          assert.deepEqual(shown, [[field + "-message", message]]);
          assert.equal(await p.page.evaluate((id) => document.getElementById(id).classList.contains("invalid"), field), true);
          assert.deepEqual(await calls(p.page, "applyGeneratedScale"), []);
          assert.equal(await text(p.page, "#scale-name-display"), "12-TET Standard");
          // Editing the field takes the message away.
          await p.page.fill("#" + field, "7");
          assert.equal(await p.page.evaluate((id) => document.getElementById(id + "-message").hidden, field), true);
        } else {
          assert.deepEqual(shown, []);
          assert.equal((await calls(p.page, "applyGeneratedScale"))[0][1], name);
          assert.equal(await text(p.page, "#scale-name-display"), name);
        }
      } finally {
        await p.close();
      }
    });
  }

  it("a rank-2 generator that closes early is named with the notes it made", async () => {
    const p = await openTuning();
    try {
      await p.page.evaluate(() => { window.__fake.natives.generateRank2[2] = () => "[0.000000,600.000000,1200.000000]"; });
      await p.page.click("#generator-header");
      await p.page.selectOption("#generator-type", "rank2");
      await p.page.fill("#gen-generator", "600");
      await p.page.click("#btn-generate");
      await settle(p.page);
      assert.equal(await text(p.page, "#scale-name-display"), "Rank-2 (600.0\u00A2, 2 notes)");
      assert.equal(await text(p.page, ".interval-header"), "Intervals (2 notes)");
    } finally {
      await p.close();
    }
  });
});

describe("the TUNING tab follows the tuning", () => {
  it("after a preset load changes the tuning, the editor's signal brings the new intervals and name", async () => {
    const p = await openTuning();
    try {
      await tick(p.page);
      // what a preset with 19-EDO does to the plug-in
      await p.page.evaluate((list) => {
        Object.assign(window.__fake.state, { intervals: list, scaleName: "19-EDO", engineMode: 1, currentPreset: "Nineteen" });
      }, edo(19));
      await tick(p.page);
      assert.equal(await text(p.page, ".interval-header"), "Intervals (19 notes)");
      assert.equal(await text(p.page, "#scale-name-display"), "19-EDO");
      assert.equal(await p.page.evaluate(() => document.querySelectorAll("#circle-lines line").length), 19);
      // nothing more without a change
      const before = (await calls(p.page, "getTuningIntervals")).length;
      await tick(p.page);
      assert.equal((await calls(p.page, "getTuningIntervals")).length, before);
    } finally {
      await p.close();
    }
  });

  it("the refresh that follows an edit keeps the user in the next field", async () => {
    const p = await openTuning({ values: { tuningMode: 1 }, state: { scaleName: "Custom" } });
    try {
      await tick(p.page);
      const field = p.page.locator('.interval-cents[data-index="7"]');
      await field.fill("702");
      await field.press("Tab");
      await settle(p.page);
      await tick(p.page);
      assert.ok((await calls(p.page, "getTuningIntervals")).length >= 2, "no refresh happened");
      assert.equal(await p.page.evaluate(() => document.activeElement.dataset.index), "8");
      assert.equal(await p.page.inputValue('.interval-cents[data-index="7"]'), "702.0");

      // Return takes the value and keeps the field: the next Tab goes on to the next interval
      const nine = p.page.locator('.interval-cents[data-index="9"]');
      await nine.fill("905");
      await nine.press("Enter");
      await settle(p.page);
      await tick(p.page);
      assert.deepEqual((await calls(p.page, "setSingleIntervalEncoded")).at(-1), [9 * 10000 + 905]);
      assert.equal(await p.page.evaluate(() => document.activeElement.dataset.index), "9");
      await p.page.keyboard.press("Tab");
      assert.equal(await p.page.evaluate(() => document.activeElement.dataset.index), "10");
    } finally {
      await p.close();
    }
  });

  it("a stretch changed elsewhere is shown", async () => {
    const p = await openTuning();
    try {
      await tick(p.page);
      await p.page.evaluate(() => { window.__fake.state.stretch = 1.1; });
      await tick(p.page);
      assert.equal(await text(p.page, "#octave-stretch-value"), "1.10");
    } finally {
      await p.close();
    }
  });
});

describe("failures say why", () => {
  // [button, dialog, refusal, where, shown]
  for (const [button, dialog, where, shown] of [
    ["#btn-load-scl", "scl", "#scale-name-display", "Scala file refused: line 3: 7 notes announced, 5 given"],
    ["#btn-load-kbm", "kbm", "#scale-name-display", "Keyboard mapping refused: line 3: 7 notes announced, 5 given"],
    ["#btn-save-scl", "saveScl", "#file-status", "Not saved: line 3: 7 notes announced, 5 given"],
    ["#btn-save-kbm", "saveKbm", "#file-status", "Not saved: line 3: 7 notes announced, 5 given"],
    ["#btn-export-html", "exportHtml", "#file-status", "Not saved: line 3: 7 notes announced, 5 given"],
    ["#preset-save", "savePreset", "#preset-name-display", "Not saved: line 3: 7 notes announced, 5 given"],
    ["#preset-load", "loadPreset", "#preset-name-display", "Not loaded: line 3: 7 notes announced, 5 given"]
  ]) {
    it(`${button}: a refused file shows "${shown}" in ${where}`, async () => {
      const p = await openTuning({ state: { dialogs: { [dialog]: { error: "line 3: 7 notes announced, 5 given" } } } });
      try {
        await p.page.click(button);
        await settle(p.page);
        assert.equal(await text(p.page, where), shown);
        assert.equal(await p.page.getAttribute(where, "title"), shown);
        assert.equal(await p.page.evaluate((w) => getComputedStyle(document.querySelector(w)).color, where), "rgb(139, 26, 26)");
        if (where === "#scale-name-display") {
          // until the tuning next changes, whatever else the user does
          await p.page.click("#tab-tuning");
          await tick(p.page);
          assert.equal(await text(p.page, where), shown);
          await p.page.evaluate(() => { window.__fake.state.intervals = [0, 500, 1200]; window.__fake.state.engineMode = 1; window.__fake.state.scaleName = "Fourths"; });
          await tick(p.page);
          assert.equal(await text(p.page, where), "Fourths");
        } else {
          // until the next action
          await p.page.click("#tab-tuning");
          assert.notEqual(await text(p.page, where), shown);
        }
        assert.deepEqual(await protocolState(p.page), { errors: [], open: [], csp: [] });
      } finally {
        await p.close();
      }
    });
  }

  it("a save that worked says so, briefly", async () => {
    const p = await openTuning({ state: { dialogs: { saveScl: "Pelog 7.scl" } } });
    try {
      await p.page.click("#btn-save-scl");
      await settle(p.page);
      assert.equal(await text(p.page, "#file-status"), "Saved Pelog 7.scl");
      await p.page.waitForFunction(() => document.getElementById("file-status").textContent === "", null, { timeout: 5000 });
    } finally {
      await p.close();
    }
  });
});

describe("layout at 700 x 450", () => {
  // [tab, set-up before measuring]
  const openBoth = async (page) => {
    await page.click("#library-header");
    await page.click("#generator-header");
    await settle(page);
  };
  const allGroups = async (page) => {
    for (const [id, v] of [["freeInterval", 16], ["glissandoInterval", 16], ["glissandoScale", 3]]) await hostSet(page, id, v);
  };
  for (const [tab, prepare, least] of [
    ["sound", null, 20], ["techniques", allGroups, 40], ["tuning", null, 25], ["tuning", openBoth, 35], ["effects", null, 30]
  ]) {
    it(`${tab}${prepare ? " (" + prepare.name + ")" : ""}: every control can be reached and none lies under the footer`, async () => {
      const p = await openPage(env);
      try {
        await switchTab(p.page, tab);
        if (prepare) await prepare(p.page);
        const { checked, problems } = await probe(p.page, "layout()");
        assert.deepEqual(problems, []);
        assert.ok(checked >= least, `only ${checked} controls checked`);
        // a tab that scrolls has a bar to find and drag; SOUND needs none: its last row shows whole
        const bar = await p.page.evaluate(() => {
          const t = document.querySelector(".tab-content.active");
          return { scrolls: t.scrollHeight > t.clientHeight, width: t.offsetWidth - t.clientWidth };
        });
        if (bar.scrolls) assert.ok(bar.width >= 10, `a ${bar.width} px scroll bar`);
        if (tab === "sound") {
          const sound = await probe(p.page, "soundTab()");
          assert.equal(sound.scrolls, 0, JSON.stringify(sound));
          assert.ok(sound.lowest <= sound.footer - 4, JSON.stringify(sound));
        }
      } finally {
        await p.close();
      }
    });
  }

  for (const section of ["generator", "library"]) {
    it(`opening the ${section} section brings its content into view`, async () => {
      const p = await openTuning();
      try {
        await p.page.click(`#${section}-header`);
        await settle(p.page);
        const [content, panel] = await p.page.evaluate((s) => [
          document.querySelector(`#${s}-section .panel-section-content`).getBoundingClientRect().toJSON(),
          document.getElementById("tuning-tab").getBoundingClientRect().toJSON()], section);
        assert.ok(content.bottom <= panel.bottom + 0.5 && content.top >= panel.top - 0.5, JSON.stringify({ content, panel }));
      } finally {
        await p.close();
      }
    });
  }

  // [view, degrees]: tables that fit at 9 px show whole, without a scroll bar
  for (const [mode, n] of [["matrix", 12], ["rotation", 12], ["rotation", 19]]) {
    it(`${mode} at ${n} degrees fits the view with every column and no scroll bar`, async () => {
      const p = await openTuning({ state: { intervals: edo(n) }, values: { tuningMode: n === 12 ? 0 : 1 } });
      try {
        await p.page.click(`.viz-mode-btn[data-mode="${mode}"]`);
        const fit = await probe(p.page, `tableFits("${mode}-view")`);
        assert.deepEqual([fit.columns, fit.rows, fit.fits, fit.scrollBars], [n, n, true, 0], JSON.stringify(fit));
        assert.equal((await probe(p.page, `tableScrolls("${mode}-view")`)).smallest, 9);
      } finally {
        await p.close();
      }
    });
  }

  // larger ones scroll inside the view, legible, their headers in sight
  for (const [mode, n] of [["matrix", 19], ["matrix", 64], ["rotation", 64]]) {
    it(`${mode} at ${n} degrees scrolls inside the view at 9 px with its header row and degree column in sight`, async () => {
      const p = await openTuning({ state: { intervals: edo(n) }, values: { tuningMode: 1 } });
      try {
        await p.page.click(`.viz-mode-btn[data-mode="${mode}"]`);
        const shown = await probe(p.page, `tableScrolls("${mode}-view")`);
        // at 19 degrees it scrolls sideways only, every row in sight above the bar
        assert.deepEqual(shown, { columns: n, rows: n, scrolls: true, allRowsShown: n === 19, inView: true, farCornerShown: true,
          headerShown: true, labelsShown: true, smallest: 9 });
        assert.equal(await p.page.evaluate((m) => document.querySelector(`#${m}-view .viz-fit`).tabIndex, mode), 0);
        // beside it, the interval list: its header whole, its rows and deviations within its width
        if (n === 19) assert.deepEqual(await probe(p.page, "intervalList()"), { headerWhole: true, sideways: false, deviationsCut: 0, rows: 19 });
      } finally {
        await p.close();
      }
    });
  }

  it("a 128-character preset name keeps the header on one line, shortened, whole in its tooltip", async () => {
    const long = ("Celestial Harp over Glass Rain at Midnight - ").repeat(3).slice(0, 128);
    const p = await openPage(env, { state: { currentPreset: long, presets: ["Default", long] } });
    try {
      assert.equal(long.length, 128);
      assert.deepEqual(await probe(p.page, "headerOnOneLine()"), { inside: true, oneRow: true, nameClipped: true,
        nameHeight: await p.page.evaluate(() => document.getElementById("preset-name-display").getBoundingClientRect().height) });
      assert.equal(await p.page.getAttribute("#preset-name-display", "title"), long);
      assert.equal(await text(p.page, "#preset-name-display"), long);
      assert.ok(await p.page.evaluate(() => document.getElementById("preset-name-display").getBoundingClientRect().height) < 16);
    } finally {
      await p.close();
    }
  });
});

describe("legibility", () => {
  it("degree buttons: text at least 4.5:1 on and off, on and off far apart", async () => {
    const p = await openPage(env, { values: { glissandoScale: 3 }, state: { mask: { low: 0b101010101010, high: 0 } } });
    try {
      await switchTab(p.page, "techniques");
      const { on, off, apart } = await probe(p.page, "degreeButtons()");
      assert.ok(on >= 4.5, `on ${on}`);
      assert.ok(off >= 4.5, `off ${off}`);
      assert.ok(apart >= 3, `on and off backgrounds ${apart}:1 apart`);
    } finally {
      await p.close();
    }
  });

  it("Circle labels stay inside the ring", async () => {
    for (const n of [12, 19, 31]) {
      const p = await openTuning({ state: { intervals: edo(n) }, values: { tuningMode: n === 12 ? 0 : 1 } });
      try {
        const outside = await p.page.evaluate(() => [...document.querySelectorAll("#circle-labels text")].filter((t) => {
          const b = t.getBBox();
          return [[b.x, b.y], [b.x + b.width, b.y], [b.x, b.y + b.height], [b.x + b.width, b.y + b.height]]
            .some(([x, y]) => Math.hypot(x - 94, y - 94) > 88 - 0.75);
        }).map((t) => t.textContent));
        assert.deepEqual(outside, [], `${n} degrees`);
      } finally {
        await p.close();
      }
    }
  });

  it("the delay Mode list looks like a list: it draws the drop-down triangle", async () => {
    const p = await openPage(env);
    try {
      await switchTab(p.page, "effects");
      const style = await p.page.evaluate(() => {
        const s = getComputedStyle(document.getElementById("delayModeSelect"));
        return { image: s.backgroundImage, right: parseFloat(s.paddingRight) };
      });
      assert.match(style.image, /linear-gradient\(45deg/);
      assert.ok(style.right >= 14, `room for the triangle: ${style.right} px`);
    } finally {
      await p.close();
    }
  });

  it("key labels are at least 8 px and fully opaque", async () => {
    const p = await openPage(env);
    try {
      const labels = await p.page.evaluate(() => [...document.querySelectorAll(".key-label")].map((l) => {
        const s = getComputedStyle(l);
        return [parseFloat(s.fontSize), Number(s.opacity)];
      }));
      assert.equal(labels.length, 14);
      assert.ok(labels.every(([size, opacity]) => size >= 8 && opacity === 1), JSON.stringify(labels));
    } finally {
      await p.close();
    }
  });

  it("the page's face is a serif with Times New Roman's metrics everywhere, and the Polar canvas uses it", async () => {
    const p = await openTuning();
    try {
      const family = await p.page.evaluate(() => getComputedStyle(document.body).fontFamily);
      assert.match(family, /^"Times New Roman", "Liberation Serif", Tinos, Times, serif$/);
      assert.equal(await p.page.evaluate(() => document.fonts.check("10px 'Liberation Serif'")), true);
      await p.page.click('.viz-mode-btn[data-mode="polar"]');
      assert.equal(await p.page.evaluate(() => document.getElementById("polar-canvas").getContext("2d").font),
        "10px \"Times New Roman\", \"Liberation Serif\", Tinos, Times, serif");
      await switchTab(p.page, "sound");
      console.log("font metrics " + JSON.stringify(await probe(p.page, "fontMetrics()")));
    } finally {
      await p.close();
    }
  });

  it("at a device pixel ratio of 2 the Polar canvas holds twice the pixels at the same size", async () => {
    const browser = await launchBrowser({ deviceScaleFactor: 2 });
    try {
      const p = await openPage({ server: env.server, browser });
      await switchTab(p.page, "tuning");
      await p.page.click('.viz-mode-btn[data-mode="polar"]');
      const size = await p.page.evaluate(() => {
        const c = document.getElementById("polar-canvas");
        const r = c.getBoundingClientRect();
        return [c.width, c.height, r.width, r.height];
      });
      assert.deepEqual(size, [360, 360, 180, 180]);
      await p.close();
    } finally {
      await browser.close();
    }
  });
});
