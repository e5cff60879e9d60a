// TUNING tab controls: interval list and editing, tonic, reference knob, stretch, files,
// generator and library.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import {
  useEnvironment, openPage, settle, calls, text, hostSet, plain, normalised, switchTab, markLog, logSince,
  isOneGesture, protocolState, sendEvent, callNames, tick
} from "./lib/harness.mjs";

const env = useEnvironment({ before, after });
const edo = (n, period = 1200) => Array.from({ length: n + 1 }, (_, i) => i * period / n);
const NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"];

const intervalRows = (page) => page.evaluate(() =>
  [...document.querySelectorAll("#interval-list .interval-row")].map((row) => {
    const [label, field, deviation] = row.children;
    return {
      label: label.textContent, value: field.value, placeholder: field.placeholder, disabled: field.disabled,
      deviation: deviation.textContent, cls: deviation.className
    };
  }));

async function openTuning(options) {
  const p = await openPage(env, options);
  await switchTab(p.page, "tuning");
  return p;
}

async function typeCents(page, degree, value, commit = "Tab") {
  const field = page.locator(`.interval-cents[data-index="${degree}"]`);
  await field.fill(value);
  await field.press(commit);
  await settle(page);
}

describe("interval list", () => {
  it("at load: 12 rows C to B, cents 0 to 1100, no deviations, and the default readouts", async () => {
    const p = await openTuning();
    try {
      assert.equal(await text(p.page, ".interval-header"), "Intervals (12 notes)");
      assert.deepEqual(await intervalRows(p.page), NAMES.map((name, i) => ({
        label: name, value: i === 0 ? "0" : (i * 100).toFixed(1), placeholder: String(i * 100), disabled: i === 0,
        deviation: "", cls: "deviation"
      })));
      assert.equal(await text(p.page, "#scale-name-display"), "12-TET Standard");
      assert.equal(await text(p.page, "#ref-pitch-value"), "440.0 Hz");
      assert.equal(await text(p.page, "#octave-stretch-value"), "1.00");
      assert.equal(await text(p.page, "#tonic-display"), "C");
      assert.equal(await p.page.getAttribute(".tonic-selector", "title"), "Change tonic note (transposes instrument)");
    } finally {
      await p.close();
    }
  });

  // [tuning mode, cents of degree 7 and 11, expected deviation texts and classes]
  for (const [mode, c7, c11, dev7, dev11] of [
    [0, 701.955, 1099.7, ["+2.0", "deviation sharp"], ["", "deviation"]],
    [1, 701.955, 1099.7, ["+2.0", "deviation sharp"], ["-0.3", "deviation pure"]],
    [1, 698, 1100, ["-2.0", "deviation flat"], ["+0.0", "deviation pure"]],
    [0, 700.4, 1100.5, ["", "deviation"], ["+0.5", "deviation pure"]]
  ]) {
    it(`deviations in mode ${mode} for ${c7} and ${c11} cents: ${dev7[0] || "none"}, ${dev11[0] || "none"}`, async () => {
      const intervals = edo(12);
      intervals[7] = c7;
      intervals[11] = c11;
      const p = await openTuning({ state: { intervals }, values: { tuningMode: mode } });
      try {
        const rows = await intervalRows(p.page);
        assert.deepEqual([rows[7].deviation, rows[7].cls], dev7);
        assert.deepEqual([rows[11].deviation, rows[11].cls], dev11);
      } finally {
        await p.close();
      }
    });
  }

  it("typing 702.4 into degree 7 sends 70702 and shows 'Custom'", async () => {
    const p = await openTuning();
    try {
      await typeCents(p.page, 7, "702.4");
      assert.deepEqual(await calls(p.page, "setSingleIntervalEncoded"), [[70702]]);
      assert.equal(await text(p.page, "#scale-name-display"), "Custom");
      assert.equal(await plain(p.page, "tuningMode"), 1);
      const rows = await intervalRows(p.page);   // rebuilt when the mode change arrived
      assert.deepEqual([rows[7].value, rows[7].deviation, rows[7].cls], ["702.4", "+2.4", "deviation sharp"]);
      assert.deepEqual(await p.page.evaluate(() => window.__fake.state.intervals[7]), 702);
    } finally {
      await p.close();
    }
  });

  it("Enter commits an edit once", async () => {
    const p = await openTuning();
    try {
      await typeCents(p.page, 4, "386.3", "Enter");
      assert.deepEqual(await calls(p.page, "setSingleIntervalEncoded"), [[40386]]);
    } finally {
      await p.close();
    }
  });

  for (const typed of ["1300", "abc", "-5", ""]) {
    it(`typing "${typed}" sends nothing and keeps the typed text`, async () => {
      const p = await openTuning();
      try {
        await typeCents(p.page, 3, typed);
        assert.deepEqual(await calls(p.page, "setSingleIntervalEncoded"), []);
        assert.equal(await p.page.inputValue('.interval-cents[data-index="3"]'), typed);
        assert.equal(await text(p.page, "#scale-name-display"), "12-TET Standard");
      } finally {
        await p.close();
      }
    });
  }

  it("an edit made in Custom mode renames the scale Custom: it is no longer the scale named", async () => {
    const p = await openTuning({ values: { tuningMode: 1 }, state: { scaleName: "Werckmeister" } });
    try {
      assert.equal(await text(p.page, "#scale-name-display"), "Werckmeister");
      await typeCents(p.page, 2, "204");
      assert.equal(await text(p.page, "#scale-name-display"), "Custom");
      assert.deepEqual(await calls(p.page, "setSingleIntervalEncoded"), [[20204]]);
      await tick(p.page);
      assert.equal(await text(p.page, "#scale-name-display"), "Custom");
    } finally {
      await p.close();
    }
  });
});

describe("tonic", () => {
  for (const [arrow, start, sent, shown] of [["#tonic-down", 0, 11, "B"], ["#tonic-up", 0, 1, "C#"], ["#tonic-up", 11, 0, "C"]]) {
    it(`${arrow} from ${NAMES[start]} sends ${sent} and shows ${shown}`, async () => {
      const p = await openTuning({ state: { tonic: start } });
      try {
        await p.page.click(arrow);
        await settle(p.page);
        assert.deepEqual(await calls(p.page, "setTonicNote"), [[sent]]);
        assert.equal(await text(p.page, "#tonic-display"), shown);
        assert.equal((await intervalRows(p.page))[0].label, shown);
      } finally {
        await p.close();
      }
    });
  }

  it("a tonic change from the plug-in is taken over without rebuilding the list", async () => {
    const p = await openTuning();
    try {
      const before = (await calls(p.page, "getTonicNote")).length;
      await sendEvent(p.page, "tonicChanged", 4);
      assert.equal(await text(p.page, "#tonic-display"), "E");
      assert.equal(await p.page.evaluate(() => document.querySelector("#circle-labels text").textContent), "E");
      assert.equal((await calls(p.page, "getTonicNote")).length, before);
      for (const bad of [12, -1, 2.5, "3", null])
        await sendEvent(p.page, "tonicChanged", bad);
      assert.equal(await text(p.page, "#tonic-display"), "E");
    } finally {
      await p.close();
    }
  });

  it("a 19-note list labels degrees by number and explains the tonic as a transposition", async () => {
    const p = await openTuning({ state: { intervals: edo(19) }, values: { tuningMode: 1 } });
    try {
      const rows = await intervalRows(p.page);
      assert.deepEqual(rows.map((r) => r.label), Array.from({ length: 19 }, (_, i) => String(i)));
      assert.equal(await p.page.getAttribute(".tonic-selector", "title"), "Transpose by semitones (shifts scale anchor point)");
    } finally {
      await p.close();
    }
  });
});

describe("A4 reference knob", () => {
  it("dragging up 100 px from 440 Hz sets 480 Hz in one gesture; double-click returns to 440 Hz", async () => {
    const p = await openTuning();
    try {
      const box = await p.page.locator("#ref-pitch-knob").boundingBox();
      const mark = await markLog(p.page);
      await p.page.mouse.move(box.x + 30, box.y + 30);
      await p.page.mouse.down();
      await p.page.mouse.move(box.x + 30, box.y - 70, { steps: 10 });
      await p.page.mouse.up();
      await settle(p.page);
      assert.equal(await normalised(p.page, "masterTune"), 1);
      assert.equal(await text(p.page, "#ref-pitch-value"), "480.0 Hz");
      assert.ok(isOneGesture(await logSince(p.page, mark, "masterTune")));
      assert.match(await p.page.evaluate(() => document.getElementById("ref-pitch-indicator").style.transform), /rotate\(135deg\)/);

      await p.page.dblclick("#ref-pitch-knob");
      await settle(p.page);
      assert.equal(await plain(p.page, "masterTune"), 440);
      assert.equal(await text(p.page, "#ref-pitch-value"), "440.0 Hz");
      assert.deepEqual(await protocolState(p.page), { errors: [], open: [], csp: [] });
    } finally {
      await p.close();
    }
  });

  it("dragging down past the end clamps at 400 Hz; a blur ends the drag", async () => {
    const p = await openTuning();
    try {
      const box = await p.page.locator("#ref-pitch-knob").boundingBox();
      await p.page.mouse.move(box.x + 30, box.y + 30);
      await p.page.mouse.down();
      await p.page.mouse.move(box.x + 30, box.y + 330, { steps: 5 });
      await settle(p.page);
      assert.deepEqual((await protocolState(p.page)).open, ["masterTune"]);
      await p.page.evaluate(() => window.dispatchEvent(new Event("blur")));
      await settle(p.page);
      assert.deepEqual((await protocolState(p.page)).open, []);
      await p.page.mouse.up();
      assert.equal(await plain(p.page, "masterTune"), 400);
      assert.equal(await text(p.page, "#ref-pitch-value"), "400.0 Hz");
    } finally {
      await p.close();
    }
  });

  it("follows a host change to 415 Hz", async () => {
    const p = await openTuning();
    try {
      await hostSet(p.page, "masterTune", 415);
      assert.equal(await text(p.page, "#ref-pitch-value"), "415.0 Hz");
      assert.match(await p.page.evaluate(() => document.getElementById("ref-pitch-indicator").style.transform), /rotate\(-84\.375deg\)/);
    } finally {
      await p.close();
    }
  });
});

describe("octave stretch", () => {
  it("reads the stretch at start-up and sends moves of the input", async () => {
    const p = await openTuning({ state: { stretch: 1.05 } });
    try {
      assert.equal(await text(p.page, "#octave-stretch-value"), "1.05");
      await p.page.evaluate(() => {
        const input = document.getElementById("octave-stretch");
        input.value = "1.1";
        input.dispatchEvent(new Event("input", { bubbles: true }));
      });
      await settle(p.page);
      assert.equal(await text(p.page, "#octave-stretch-value"), "1.10");
      assert.deepEqual(await calls(p.page, "setOctaveStretch"), [[1.1]]);
    } finally {
      await p.close();
    }
  });
});

describe("Scala, keyboard-mapping and HTML files", () => {
  it("a cancelled Scala dialog changes nothing", async () => {
    const p = await openTuning();
    try {
      const before = await callNames(p.page);
      await p.page.click("#btn-load-scl");
      await settle(p.page);
      const after = (await callNames(p.page)).slice(before.length).filter((n) => n !== "getVoiceCount");
      assert.deepEqual(after, ["loadScalaFile"]);
      assert.equal(await text(p.page, "#scale-name-display"), "12-TET Standard");
      assert.equal(await plain(p.page, "tuningMode"), 0);
    } finally {
      await p.close();
    }
  });

  it("a loaded Scala file shows its name and intervals, and the mode becomes Custom", async () => {
    const scl = { name: "Pelog 7", intervals: [0, 120, 270, 540, 670, 785, 950, 1200] };
    const p = await openTuning({ state: { dialogs: { scl } } });
    try {
      await p.page.click("#btn-load-scl");
      await settle(p.page);
      assert.equal(await text(p.page, "#scale-name-display"), "Pelog 7");
      assert.equal(await text(p.page, ".interval-header"), "Intervals (7 notes)");
      assert.deepEqual((await intervalRows(p.page)).map((r) => r.value), ["0", "120.0", "270.0", "540.0", "670.0", "785.0", "950.0"]);
      assert.equal(await plain(p.page, "tuningMode"), 1);
      assert.equal(await p.page.evaluate(() => document.querySelectorAll("#circle-lines line").length), 7);
    } finally {
      await p.close();
    }
  });

  // [button, dialog, answer, console text]
  for (const [button, dialog, answer, logged] of [
    ["#btn-load-kbm", "kbm", true, "[Tuning] Loaded KBM file"],
    ["#btn-save-scl", "saveScl", "Pelog 7.scl", "[Tuning] Saved SCL: Pelog 7.scl"],
    ["#btn-save-kbm", "saveKbm", "Pelog 7.kbm", "[Tuning] Saved KBM: Pelog 7.kbm"],
    ["#btn-export-html", "exportHtml", "Pelog 7.html", "[Tuning] Exported HTML: Pelog 7.html"]
  ]) {
    it(`${button} logs "${logged}" on success and nothing on cancel`, async () => {
      const p = await openTuning();
      try {
        await p.page.click(button);
        await settle(p.page);
        assert.ok(!p.log.console.some((m) => m.text.startsWith("[Tuning]")));
        await p.page.evaluate(([d, a]) => { window.__fake.state.dialogs[d] = a; }, [dialog, answer]);
        await p.page.click(button);
        await settle(p.page);
        assert.ok(p.log.console.some((m) => m.type === "log" && m.text === logged), JSON.stringify(p.log.console));
        assert.equal(await text(p.page, "#scale-name-display"), "12-TET Standard");
      } finally {
        await p.close();
      }
    });
  }
});

describe("scale generator", () => {
  // [type, inputs to set, native, arguments, scale name]
  for (const [type, inputs, nativeName, args, name, rows] of [
    ["edo", {}, "generateEDO", [19, 1200], "19-EDO", 19],
    ["edo", { "gen-period": "1902" }, "generateEDO", [19, 1902], "19-EDO (1902\u00A2)", 19],
    ["edo", { "gen-divisions": "31", "gen-period": "1200.05" }, "generateEDO", [31, 1200.05], "31-EDO", 31],
    ["harmonic", {}, "generateHarmonicSeries", [8, 16], "Harmonics 8-16", 8],
    ["rank2", {}, "generateRank2", [696.6, 1200, 12], "Rank-2 (696.6\u00A2, 12 notes)", 12],
    ["rank2", { "gen-generator": "701.955", "gen-count": "7" }, "generateRank2", [701.955, 1200, 7], "Rank-2 (702.0\u00A2, 7 notes)", 7]
  ]) {
    it(`${type} ${JSON.stringify(inputs)} calls ${nativeName}(${args.join(", ")}) and names the scale "${name}"`, async () => {
      const p = await openTuning();
      try {
        await p.page.click("#generator-header");
        await p.page.selectOption("#generator-type", type);
        for (const [id, value] of Object.entries(inputs)) await p.page.fill("#" + id, value);
        await p.page.click("#btn-generate");
        await settle(p.page);
        assert.deepEqual(await calls(p.page, nativeName), [args]);
        const applied = await calls(p.page, "applyGeneratedScale");
        assert.equal(applied.length, 1);
        assert.equal(applied[0][1], name);
        assert.equal(applied[0][0], await p.page.evaluate(() => window.__fake.answers.find((a) => a.name.startsWith("generate")).result));
        assert.equal(await text(p.page, "#scale-name-display"), name);
        assert.equal(await text(p.page, ".interval-header"), `Intervals (${rows} notes)`);
      } finally {
        await p.close();
      }
    });
  }

  it("choosing a type shows its inputs at their initial values", async () => {
    const p = await openTuning();
    try {
      await p.page.click("#generator-header");
      const inputs = () => p.page.evaluate(() => [...document.querySelectorAll("#generator-inputs input")].map((i) =>
        [i.id, i.value, i.min, i.max, i.step]));
      assert.deepEqual(await inputs(), [["gen-divisions", "19", "5", "53", ""], ["gen-period", "1200", "100", "2400", "1"]]);
      await p.page.fill("#gen-divisions", "22");
      await p.page.selectOption("#generator-type", "rank2");
      assert.deepEqual(await inputs(), [["gen-generator", "696.6", "1", "1199", "0.1"], ["gen-r2-period", "1200", "100", "2400", ""],
        ["gen-count", "12", "3", "31", ""]]);
      await p.page.selectOption("#generator-type", "edo");
      assert.equal(await p.page.inputValue("#gen-divisions"), "19");
    } finally {
      await p.close();
    }
  });

  it("a refused scale logs '[Generator] Failed to apply scale' and changes nothing", async () => {
    const p = await openTuning();
    try {
      await p.page.evaluate(() => { window.__fake.natives.applyGeneratedScale[2] = () => false; });
      await p.page.click("#generator-header");
      await p.page.click("#btn-generate");
      await settle(p.page);
      assert.ok(p.log.console.some((m) => m.text === "[Generator] Failed to apply scale"));
      assert.equal(await text(p.page, "#scale-name-display"), "12-TET Standard");
    } finally {
      await p.close();
    }
  });
});

describe("tuning library", () => {
  const items = (page) => page.evaluate(() => [...document.querySelectorAll("#library-list .library-item")].map((i) => ({
    name: i.querySelector(".library-name").textContent,
    info: i.querySelector(".library-info").textContent,
    selected: i.classList.contains("selected")
  })));

  it("fetches the list once, on first opening", async () => {
    const p = await openTuning();
    try {
      for (let k = 0; k < 3; ++k) await p.page.click("#library-header");
      await settle(p.page);
      assert.equal((await calls(p.page, "getEmbeddedTuningList")).length, 1);
      assert.equal((await items(p.page)).length, 6);
    } finally {
      await p.close();
    }
  });

  it("filtered to Non-Octave it shows only those entries, with their period", async () => {
    const p = await openTuning();
    try {
      await p.page.click("#library-header");
      await settle(p.page);
      await p.page.selectOption("#library-filter", "Non-Octave");
      assert.deepEqual(await items(p.page), [{ name: "Bohlen-Pierce (Equal)", info: "Non-Octave \u2022 13 notes (1902\u00A2 period)", selected: false }]);
      await p.page.selectOption("#library-filter", "Equal Divisions");
      assert.deepEqual((await items(p.page)).map((i) => i.info), ["Equal Divisions \u2022 19 notes", "Equal Divisions \u2022 31 notes"]);
    } finally {
      await p.close();
    }
  });

  it("shows an entry's description only while the pointer is over it", async () => {
    const p = await openTuning();
    try {
      await p.page.click("#library-header");
      await settle(p.page);
      const description = p.page.locator("#library-list .library-item:nth-child(3) .library-description");
      assert.equal(await description.isVisible(), false);
      await p.page.hover("#library-list .library-item:nth-child(3)");
      assert.equal(await description.isVisible(), true);
      assert.equal(await description.textContent(), "19 equal steps per octave.");
    } finally {
      await p.close();
    }
  });

  it("loading 19-EDO shows 19 rows numbered 0 to 18 measured against 19 equal steps", async () => {
    const p = await openTuning();
    try {
      await p.page.click("#library-header");
      await settle(p.page);
      await p.page.click("#library-list .library-item:nth-child(3)");
      await settle(p.page);
      assert.deepEqual(await calls(p.page, "loadEmbeddedTuning"), [["edo/19"]]);
      assert.deepEqual((await items(p.page)).map((i) => i.selected), [false, false, true, false, false, false]);
      assert.equal(await text(p.page, "#scale-name-display"), "19-EDO");
      assert.equal(await text(p.page, ".interval-header"), "Intervals (19 notes)");
      const rows = await intervalRows(p.page);
      assert.deepEqual(rows.map((r) => r.label), Array.from({ length: 19 }, (_, i) => String(i)));
      assert.deepEqual(rows.map((r) => r.placeholder), Array.from({ length: 19 }, (_, i) => String(Math.round(i * 1200 / 19))));
      assert.ok(rows.every((r) => r.deviation === "+0.0" && r.cls === "deviation pure"), JSON.stringify(rows));

      // A re-render keeps the mark on the scale that is installed.
      await p.page.selectOption("#library-filter", "Equal Divisions");
      assert.deepEqual((await items(p.page)).map((i) => i.selected), [true, false]);
    } finally {
      await p.close();
    }
  });

  it("an unknown entry logs '[Library] Failed to load tuning:' and changes nothing", async () => {
    const p = await openTuning();
    try {
      await p.page.click("#library-header");
      await settle(p.page);
      await p.page.evaluate(() => { window.__fake.state.library = window.__fake.state.library.slice(1); });
      await p.page.click("#library-list .library-item:nth-child(1)");
      await settle(p.page);
      assert.ok(p.log.console.some((m) => m.text.startsWith("[Library] Failed to load tuning:") && m.text.includes("historical/young1799")));
      assert.equal(await text(p.page, "#scale-name-display"), "12-TET Standard");
    } finally {
      await p.close();
    }
  });

  it("a list that is not valid JSON logs '[Library] Failed to load tunings:' and shows nothing", async () => {
    const p = await openTuning({ state: { library: "[{\"id\":\"x\",\"description\":\"say \"hi\"\"}]" } });
    try {
      await p.page.click("#library-header");
      await settle(p.page);
      assert.ok(p.log.console.some((m) => m.text.startsWith("[Library] Failed to load tunings:")));
      assert.equal((await items(p.page)).length, 0);
    } finally {
      await p.close();
    }
  });
});
