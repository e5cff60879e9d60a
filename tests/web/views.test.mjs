// TUNING visualisations: Circle (with note flashes), Polar, Matrix, True Keys and Rotation.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { useEnvironment, openPage, settle, switchTab, sendHeldNotes, tick } from "./lib/harness.mjs";
import { probe } from "./lib/legibility.mjs";

const env = useEnvironment({ before, after });
const edo = (n, period = 1200) => Array.from({ length: n + 1 }, (_, i) => i * period / n);
const GREEN = "#6B8E4E";

async function openViews(options) {
  const p = await openPage(env, options);
  await switchTab(p.page, "tuning");
  return p;
}

// The editor reports the whole set of held voices whenever it changes; these keep that set for
// each page: a note struck joins it, a note that ends leaves it.
const voicesOf = new WeakMap();
const voices = (page) => voicesOf.get(page) ?? voicesOf.set(page, []).get(page);
const on = (page, note, velocity) => {
  voices(page).push([note, Number(velocity.toFixed(3))]);
  return sendHeldNotes(page, voices(page));
};
const off = (page, note) => {
  const at = voices(page).findIndex(([n]) => n === note);
  if (at >= 0) voices(page).splice(at, 1);
  return sendHeldNotes(page, voices(page));
};
const held = (page, notes, frequencies) => {
  voicesOf.set(page, notes.map((n, i) => [n, 1, Number(frequencies[i].toFixed(4))]));
  return sendHeldNotes(page, voices(page));
};

const lines = (page) => page.evaluate(() => [...document.querySelectorAll("#circle-lines line")].map((l) =>
  [l.getAttribute("stroke"), Number(l.getAttribute("stroke-width"))]));
const litLines = async (page) => (await lines(page)).map((l, i) => [i, ...l]).filter(([, stroke]) => stroke !== GREEN);
const selectView = async (page, mode) => {
  await page.click(`.viz-mode-btn[data-mode="${mode}"]`);
  await settle(page);
};

describe("Circle view", () => {
  it("draws one line per degree, clockwise from the top by cents, with the degree labels", async () => {
    const p = await openViews();
    try {
      const drawn = await p.page.evaluate(() => ({
        lines: [...document.querySelectorAll("#circle-lines line")].map((l) => ["x1", "y1", "x2", "y2"].map((a) => Number(l.getAttribute(a)).toFixed(2))),
        labels: [...document.querySelectorAll("#circle-labels text")].map((t) => [t.textContent, t.getAttribute("font-size")])
      }));
      assert.equal(drawn.lines.length, 12);
      assert.deepEqual(drawn.lines[0], ["94.00", "81.00", "94.00", "21.00"]);   // straight up
      assert.deepEqual(drawn.lines[3], ["107.00", "94.00", "167.00", "94.00"]); // 300 cents: to the right
      assert.deepEqual(drawn.labels.map((l) => l[0]), ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]);
      assert.ok(drawn.labels.every((l) => l[1] === "9"));
      assert.deepEqual(await lines(p.page), Array(12).fill([GREEN, 2]));
    } finally {
      await p.close();
    }
  });

  it("12-TET, tonic C: note 62 at full velocity lights line 2 red until both of its notes are off", async () => {
    const p = await openViews();
    try {
      await on(p.page, 62, 1.0);
      assert.deepEqual(await litLines(p.page), [[2, "rgb(220, 0, 0)", 4]]);
      await on(p.page, 74, 0.5);
      assert.deepEqual(await litLines(p.page), [[2, "rgb(220, 0, 0)", 4]]);
      await off(p.page, 62);
      assert.deepEqual(await litLines(p.page), [[2, "rgb(220, 0, 0)", 4]]);
      await off(p.page, 74);
      assert.deepEqual(await litLines(p.page), []);
      assert.deepEqual((await lines(p.page))[2], [GREEN, 2]);
    } finally {
      await p.close();
    }
  });

  it("a softer note is a darker red, and an entry's velocity only rises while it lives", async () => {
    const p = await openViews();
    try {
      await on(p.page, 64, 0.5);
      assert.deepEqual(await litLines(p.page), [[4, "rgb(170, 20, 20)", 4]]);
      await on(p.page, 76, 0.2);
      assert.deepEqual(await litLines(p.page), [[4, "rgb(170, 20, 20)", 4]]);
      await on(p.page, 52, 0.9);
      assert.deepEqual(await litLines(p.page), [[4, "rgb(210, 4, 4)", 4]]);
      for (const n of [64, 76, 52]) await off(p.page, n);
      await on(p.page, 64, 0.0);
      assert.deepEqual(await litLines(p.page), [[4, "rgb(120, 40, 40)", 4]]);
    } finally {
      await p.close();
    }
  });

  // [intervals, tonic, note, line]
  for (const [label, intervals, tonic, note, line] of [
    ["12 notes, tonic D: note 62", edo(12), 2, 62, 0],
    ["12 notes, tonic D: note 61", edo(12), 2, 61, 11],
    ["19 notes, tonic 0: note 60", edo(19), 0, 60, 0],
    ["19 notes, tonic 0: note 79", edo(19), 0, 79, 0],
    ["19 notes, tonic 0: note 59", edo(19), 0, 59, 18],
    ["19 notes, tonic 3: note 63", edo(19), 3, 63, 0],
    ["7 notes, tonic 0: note 48", [0, 200, 400, 500, 700, 900, 1100, 1200], 0, 48, 2]
  ]) {
    it(`${label} lights line ${line}`, async () => {
      const p = await openViews({ state: { intervals, tonic } });
      try {
        await on(p.page, note, 1);
        assert.deepEqual((await litLines(p.page)).map((l) => l[0]), [line]);
      } finally {
        await p.close();
      }
    });
  }

  it("a note-off for a note never reported changes nothing", async () => {
    const p = await openViews();
    try {
      await on(p.page, 60, 1);
      await off(p.page, 67);
      assert.deepEqual((await litLines(p.page)).map((l) => l[0]), [0]);
      await off(p.page, 60);
      await off(p.page, 60);
      await on(p.page, 60, 1);
      assert.deepEqual((await litLines(p.page)).map((l) => l[0]), [0]);
    } finally {
      await p.close();
    }
  });

  it("notes played on the page keyboard light their degree through the editor's timer", async () => {
    const p = await openViews();
    try {
      const key = await p.page.locator('[data-note="64"]').boundingBox();
      await p.page.mouse.move(key.x + key.width / 2, key.y + 35);
      await p.page.mouse.down();
      await settle(p.page);
      await tick(p.page);
      assert.deepEqual(await litLines(p.page), [[4, "rgb(200, 8, 8)", 4]]);
      await p.page.mouse.up();
      await settle(p.page);
      await tick(p.page);
      assert.deepEqual(await litLines(p.page), []);
    } finally {
      await p.close();
    }
  });

  it("held notes stay lit through every redraw: a view switch, a new tonic, a tuning heard after them", async () => {
    const p = await openViews();
    try {
      await on(p.page, 60, 1);
      await on(p.page, 64, 0.5);
      await on(p.page, 67, 1);
      const chord = [[0, "rgb(220, 0, 0)", 4], [4, "rgb(170, 20, 20)", 4], [7, "rgb(220, 0, 0)", 4]];
      assert.deepEqual(await litLines(p.page), chord);
      await selectView(p.page, "polar");
      await selectView(p.page, "circle");
      assert.deepEqual(await litLines(p.page), chord);
      // tonic D: the same keys are now degrees 10, 2 and 5
      await p.page.click("#tonic-up");
      await p.page.click("#tonic-up");
      await settle(p.page);
      assert.deepEqual((await litLines(p.page)).map((l) => l[0]), [2, 5, 10]);
    } finally {
      await p.close();
    }
    // A page that hears of the held notes before it has read the tuning (an editor reopened over
    // a held chord) lights them once the circle is drawn.
    const q = await openPage(env, { hold: ["getTuningIntervals"], waitForStartup: false });
    try {
      await q.page.waitForFunction(() => window.tuningPage && window.__fake);
      await held(q.page, [60, 64, 67], [261.6256, 329.6276, 391.9954]);
      await q.page.evaluate(() => window.__fake.release("getTuningIntervals"));
      await q.page.waitForFunction(() => document.querySelectorAll("#circle-lines line").length === 12);
      await settle(q.page);
      await switchTab(q.page, "tuning");
      assert.deepEqual((await litLines(q.page)).map((l) => l[0]), [0, 4, 7]);
    } finally {
      await q.close();
    }
  });

  // [degrees, line width, labels drawn, label size]: every label legible, none over another
  for (const [n, width, labels, size] of [[12, 2, 12, "9"], [19, 2, 19, "9"], [22, 1, 22, "9"], [31, 1, 16, "9"]]) {
    it(`${n} degrees: lines ${width} wide, ${labels} labels at size ${size}`, async () => {
      const p = await openViews({ state: { intervals: edo(n) } });
      try {
        const drawn = await p.page.evaluate(() => ({
          widths: [...new Set([...document.querySelectorAll("#circle-lines line")].map((l) => l.getAttribute("stroke-width")))],
          labels: [...document.querySelectorAll("#circle-labels text")].map((t) => [t.textContent, t.getAttribute("font-size")])
        }));
        assert.deepEqual(drawn.widths, [String(width)]);
        assert.equal(drawn.labels.length, labels);
        assert.ok(drawn.labels.every((l) => l[1] === size));
        if (n > 24) assert.deepEqual(drawn.labels.map((l) => l[0]), Array.from({ length: labels }, (_, i) => String(2 * i)));
        const overlaps = await p.page.evaluate(() => {
          const boxes = [...document.querySelectorAll("#circle-labels text")].map((t) => [t.textContent, t.getBBox()]);
          return boxes.flatMap(([a, p], i) => boxes.slice(i + 1).filter(([, q]) => p.x < q.x + q.width && q.x < p.x + p.width
            && p.y < q.y + q.height && q.y < p.y + p.height).map(([b]) => a + "/" + b));
        });
        assert.deepEqual(overlaps, []);
      } finally {
        await p.close();
      }
    });
  }
});

describe("Polar view", () => {
  const pixel = (page, x, y) => page.evaluate(([px, py]) =>
    [...document.getElementById("polar-canvas").getContext("2d").getImageData(px, py, 1, 1).data].slice(0, 3), [x, y]);

  it("draws a green node per degree, gold for a degree sounding when it is drawn", async () => {
    const p = await openViews();
    try {
      await on(p.page, 62, 1);
      await selectView(p.page, "polar");
      // Degree 2 (200 cents) sits at angle 2/12 of a turn from the top, 200/1200 of the way from
      // the inner ring (radius 28) to the rim (68).
      const nodeOf = (i, cents) => {
        const a = i / 12 * 2 * Math.PI - Math.PI / 2;
        const r = 28 + cents / 1200 * 40;
        return [Math.round(90 + r * Math.cos(a)), Math.round(90 + r * Math.sin(a))];
      };
      assert.deepEqual(await pixel(p.page, ...nodeOf(2, 200)), [255, 215, 0]);
      assert.deepEqual(await pixel(p.page, ...nodeOf(5, 500)), [107, 142, 78]);
      assert.deepEqual(await pixel(p.page, ...nodeOf(9, 900)), [107, 142, 78]);
    } finally {
      await p.close();
    }
  });
  // [degrees, labels drawn]: no label covers another label or a node, no node another node
  for (const [n, labels] of [[12, 12], [19, 19], [31, 16]]) {
    it(`${n} degrees: ${labels} labels, nothing drawn over anything else`, async () => {
      const p = await openPage(env, { state: { intervals: edo(n) } });
      try {
        await probe(p.page, "recordWheel()");
        await switchTab(p.page, "tuning");
        await selectView(p.page, "polar");
        assert.deepEqual(await probe(p.page, "wheelClashes()"), { nodes: n, labels, clash: [] });
      } finally {
        await p.close();
      }
    });
  }
});

describe("Matrix view", () => {
  const matrix = (page) => page.evaluate(() => {
    const rows = [...document.querySelectorAll("#matrix-view tr")];
    return rows.map((r) => [...r.children].map((c) => ({ text: c.textContent, cls: c.className, title: c.querySelector("span")?.title })));
  });

  it("12-TET: headers are the degree names, cells the intervals with the consonance tints", async () => {
    const p = await openViews();
    try {
      await selectView(p.page, "matrix");
      const m = await matrix(p.page);
      assert.equal(m.length, 13);
      assert.deepEqual(m[0].map((c) => c.text), ["", "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]);
      const fromC = m[1];
      assert.equal(fromC[0].text, "C");
      assert.deepEqual([fromC[1].text, fromC[1].cls], ["0", "unison"]);
      assert.deepEqual([fromC[8].text, fromC[8].cls, fromC[8].title], ["700", "tint-medium", "700.0\u00A2"]);
      assert.deepEqual([fromC[6].text, fromC[6].cls], ["500", "tint-medium"]);
      assert.deepEqual([fromC[5].text, fromC[5].cls], ["400", "tint-small"]);
      assert.deepEqual([fromC[4].text, fromC[4].cls], ["300", ""]);
      const fromG = m[8];
      assert.deepEqual([fromG[1].text, fromG[1].cls], ["500", "tint-medium"]);   // wraps past the octave
    } finally {
      await p.close();
    }
  });
});

describe("True Keys view", () => {
  const rows = (page) => page.evaluate(() => {
    const hint = document.querySelector("#truekeys-view .truekeys-hint");
    if (hint) return hint.textContent;
    return [...document.querySelectorAll("#truekeys-view .truekeys-row")].map((r) =>
      [r.querySelector(".truekeys-notes").textContent, r.querySelector(".truekeys-cents").textContent, r.classList.contains("total")]);
  });
  const f = (n) => 440 * Math.pow(2, (n - 69) / 12);

  it("lists the intervals between held notes, with a total span for three or more", async () => {
    const p = await openViews();
    try {
      await selectView(p.page, "truekeys");
      assert.equal(await rows(p.page), "Hold 2+ notes to see intervals");
      await held(p.page, [60], [f(60)]);
      assert.equal(await rows(p.page), "Hold 2+ notes to see intervals");
      await held(p.page, [67, 60], [f(67), f(60)]);
      assert.deepEqual(await rows(p.page), [["C4 \u2192 G4 (P5)", "700.0\u00A2", false]]);
      await held(p.page, [60, 64, 67], [f(60), f(64), f(67)]);
      assert.deepEqual(await rows(p.page), [
        ["C4 \u2192 E4 (M3)", "400.0\u00A2", false],
        ["E4 \u2192 G4 (m3)", "300.0\u00A2", false],
        ["Total span", "700.0\u00A2", true]
      ]);
      await held(p.page, [], []);
      assert.equal(await rows(p.page), "Hold 2+ notes to see intervals");
    } finally {
      await p.close();
    }
  });

  it("names an interval only within 15 cents of its centre", async () => {
    const p = await openViews();
    try {
      await selectView(p.page, "truekeys");
      const c4 = f(60);
      await held(p.page, [60, 63, 72], [c4, c4 * Math.pow(2, 386.3 / 1200), c4 * Math.pow(2, 1214 / 1200)]);
      assert.deepEqual(await rows(p.page), [
        ["C4 \u2192 D#4 (M3)", "386.3\u00A2", false],
        ["D#4 \u2192 C5", "827.7\u00A2", false],
        ["Total span", "1214.0\u00A2", true]
      ]);
    } finally {
      await p.close();
    }
  });

  it("stores held notes while hidden and shows them when selected", async () => {
    const p = await openViews();
    try {
      await held(p.page, [48, 60], [f(48), f(60)]);
      assert.equal(await p.page.evaluate(() => document.querySelectorAll("#truekeys-view .truekeys-row").length), 0);
      await selectView(p.page, "truekeys");
      assert.deepEqual(await rows(p.page), [["C3 \u2192 C4 (P8)", "1200.0\u00A2", false]]);
    } finally {
      await p.close();
    }
  });
});

describe("Rotation view", () => {
  const table = (page) => page.evaluate(() =>
    [...document.querySelectorAll("#rotation-view tr")].map((r) => [...r.children].map((c) => c.textContent)));
  const tints = (page, row) => page.evaluate((k) =>
    [...[...document.querySelectorAll("#rotation-view tr")][k].querySelectorAll("td")].map((c) => c.className), row);

  it("a 7-degree scale: the row of degree 0 reads -, 200, 200, 100, 200, 200, 200", async () => {
    const p = await openViews({ state: { intervals: [0, 200, 400, 500, 700, 900, 1100, 1200] } });
    try {
      await selectView(p.page, "rotation");
      const t = await table(p.page);
      assert.deepEqual(t[0], ["Mode", "1", "2", "3", "4", "5", "6", "7"]);
      assert.deepEqual(t[1], ["0", "-", "200", "200", "100", "200", "200", "200"]);
      assert.deepEqual(t[3], ["2", "-", "100", "200", "200", "200", "100", "200"]);
      assert.deepEqual(await tints(p.page, 1), ["", "tint-medium", "tint-medium", "tint-medium", "tint-medium", "tint-medium", "tint-medium"]);
    } finally {
      await p.close();
    }
  });

  it("12-TET: every step cell reads 100", async () => {
    const p = await openViews();
    try {
      await selectView(p.page, "rotation");
      const t = await table(p.page);
      assert.equal(t.length, 13);
      for (const row of t.slice(1)) assert.deepEqual(row.slice(1), ["-", ...Array(11).fill("100")]);
    } finally {
      await p.close();
    }
  });

  it("steps below 100 cents are blue, below 250 green, the rest orange", async () => {
    const p = await openViews({ state: { intervals: [0, 50, 299.9, 700, 1200] } });
    try {
      await selectView(p.page, "rotation");
      assert.deepEqual((await table(p.page))[1], ["0", "-", "50", "250", "400"]);
      assert.deepEqual(await tints(p.page, 1), ["", "tint-small", "tint-medium", "tint-large"]);
    } finally {
      await p.close();
    }
  });
});

describe("large scales", () => {
  for (const mode of ["matrix", "rotation"]) {
    it(`${mode}: a 2000-degree scale draws 64 degrees with a note, quickly`, async () => {
      const p = await openViews({ state: { intervals: edo(2000) } });
      try {
        const started = Date.now();
        await selectView(p.page, mode);
        const elapsed = Date.now() - started;
        const shape = await p.page.evaluate((m) => ({
          note: document.querySelector(`#${m}-view .viz-note`)?.textContent,
          rows: document.querySelectorAll(`#${m}-view tr`).length,
          columns: document.querySelector(`#${m}-view tr`).children.length
        }), mode);
        assert.deepEqual(shape, { note: "Showing the first 64 of 2000 degrees", rows: 65, columns: 65 });
        assert.ok(elapsed < 5000, `${elapsed} ms`);
      } finally {
        await p.close();
      }
    });
  }

  it("64 degrees exactly are drawn whole, without a note", async () => {
    const p = await openViews({ state: { intervals: edo(64) } });
    try {
      await selectView(p.page, "matrix");
      assert.equal(await p.page.evaluate(() => document.querySelector("#matrix-view .viz-note")), null);
      assert.equal(await p.page.evaluate(() => document.querySelectorAll("#matrix-view tr").length), 65);
    } finally {
      await p.close();
    }
  });
});
