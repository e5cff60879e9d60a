// Page shell: loading, start-up calls, bridge functions, tabs, tooltips and the security policy.
import { describe, it, before, after } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import {
  useEnvironment, openPage, settle, callNames, calls, text, protocolState, sendEvent, sendHeldNotes, tick, switchTab,
  picturesPresent, pluginRoutes
} from "./lib/harness.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const env = useEnvironment({ before, after });

describe("loading", () => {
  it("loads with no page error, console error or warning, and no policy violation", async () => {
    const p = await openPage(env);
    try {
      assert.deepEqual(p.errors(), []);
      assert.deepEqual(p.warnings(), []);
      assert.deepEqual(await protocolState(p.page), { errors: [], open: [], csp: [] });
      assert.equal(await p.page.title(), "KelvatreVelisto");
      assert.equal(await p.page.evaluate(() => document.documentElement.lang), "en");
    } finally {
      await p.close();
    }
  });

  it("asks only for the files the plug-in serves", async () => {
    const before = env.server.requests.length;
    const p = await openPage(env, { path: "/index.html" });
    try {
      const asked = env.server.requests.slice(before).filter((u) => u !== "/favicon.ico").sort();
      assert.deepEqual(asked, ["/css/page.css", "/images/botanical_overlay.png", "/images/paper1.jpg", "/index.html",
        "/js/controls.js", "/js/effects.js", "/js/juce/check_native_interop.js", "/js/juce/index.js", "/js/main.js",
        "/js/shared.js", "/js/sound.js", "/js/techniques.js", "/js/tuning.js"]);
    } finally {
      await p.close();
    }
  });

  // Followed from index.html through its attributes, the stylesheet's url()s and each script's
  // imports; the plug-in's route table must serve every one of them, each with the type its kind
  // needs (a module or stylesheet of another type is refused), and serve nothing else.
  it("every file the page refers to is served by the plug-in with its type, and loads within the policy", async () => {
    const routes = pluginRoutes();
    const TYPES = { html: "text/html", css: "text/css", js: "text/javascript", jpg: "image/jpeg", png: "image/png" };
    const REFERENCES = {
      html: [/\s(?:src|href)="([^"]+)"/g],
      css: [/url\(\s*["']?([^"')\s]+)/g, /@import\s+["']([^"']+)/g],
      js: [/^\s*import\s*(?:[^"';]*?\sfrom\s*)?["']([^"']+)["']/gm, /\bimport\(\s*["']([^"']+)["']/g]
    };
    const referenced = new Set();
    const follow = (urlPath) => {
      if (referenced.has(urlPath)) return;
      referenced.add(urlPath);
      assert.ok(routes[urlPath], urlPath + " is referenced but the plug-in does not serve it");
      const kind = path.extname(urlPath).slice(1);
      assert.equal(routes[urlPath][1], TYPES[kind], urlPath + " is served with the wrong type");
      const text = REFERENCES[kind] ? fs.readFileSync(routes[urlPath][0], "utf8") : "";
      for (const pattern of REFERENCES[kind] ?? []) {
        for (const [, reference] of text.matchAll(pattern)) {
          const url = new URL(reference, "http://page.invalid" + urlPath);
          assert.equal(url.origin, "http://page.invalid", urlPath + " refers to another origin: " + reference);
          follow(url.pathname);
        }
      }
    };
    follow("/index.html");
    assert.deepEqual([...referenced].sort(), Object.keys(routes).filter((p) => p !== "/").sort(),
      "the plug-in serves exactly the files the page refers to");

    const p = await openPage(env);
    try {
      const sheets = await p.page.evaluate(() => [...document.styleSheets].map((s) => [new URL(s.href).pathname, s.cssRules.length > 0]));
      assert.deepEqual(sheets, [["/css/page.css", true]]);
      assert.deepEqual(await protocolState(p.page), { errors: [], open: [], csp: [] });
      assert.deepEqual(p.errors(), []);
      assert.deepEqual(p.warnings(), []);
    } finally {
      await p.close();
    }
  });

  it("the committed page files are CRLF text with a policy that matches their inline blocks", () => {
    execFileSync(process.execPath, [path.join(here, "tools/page-files.mjs"), "--check"], { stdio: "pipe" });
  });

  it("the pictures served are the real ones", { skip: !picturesPresent() && "pictures not made yet" }, async () => {
    const p = await openPage(env);
    try {
      const sizes = await p.page.evaluate(() => {
        const img = document.getElementById("botanicalOverlay");
        return [img.naturalWidth, img.naturalHeight];
      });
      assert.deepEqual(sizes, [399, 672]);
    } finally {
      await p.close();
    }
  });
});

describe("start-up calls", () => {
  it("sends the first calls in order and continues each chain as its answer arrives", async () => {
    const p = await openPage(env);
    try {
      const names = await callNames(p.page);
      assert.deepEqual(names.slice(0, 5),
        ["getGlissCustomDegrees", "getVoiceCount", "getPresetList", "getTooltipsEnabled", "getTuningIntervals"]);
      const at = (name, from = 0) => names.indexOf(name, from);
      assert.ok(at("getScaleDegreeCount") > at("getGlissCustomDegrees"));
      assert.ok(at("getCurrentPreset") > at("getPresetList"));

      // Tuning chain: intervals, tonic (intervals came), name, tonic, stretch, tonic.
      const tuning = names.filter((n) => ["getTuningIntervals", "getTuningName", "getOctaveStretch", "getTonicNote"].includes(n));
      const order = ["getTuningIntervals", "getTonicNote", "getTuningName", "getTonicNote", "getOctaveStretch", "getTonicNote"];
      let k = 0;
      for (const n of tuning) if (n === order[k]) k += 1;
      assert.equal(k, order.length, "tuning chain out of order: " + tuning.join(", "));
      assert.equal(names.filter((n) => n === "getTuningIntervals").length, 1);
    } finally {
      await p.close();
    }
  });

  it("says once that it listens, hears every event the editor sends, offers no functions, and takes no drop", async () => {
    const p = await openPage(env);
    try {
      assert.equal(await p.page.evaluate(() => window.__fake.pageListening), 1);
      await tick(p.page);
      for (const [name, payload] of [
        ["tonicChanged", 0],
        ["tooltipsRestored", false],
        ["scaleDegreeCountChanged", 12],
        ["tuningChanged", true],
        ["voiceCountChanged", 3],
        ["heldNotesChanged", { notes: [60, 64], velocities: [0.787, 0.8], frequencies: [261.6256, 329.6276] }],
        ["heldNotesChanged", { notes: [], velocities: [], frequencies: [] }]
      ]) await sendEvent(p.page, name, payload);
      assert.deepEqual(await p.page.evaluate(() => ["restoreTooltipState", "syncTonicFromProcessor", "setNoteActive",
        "setNoteInactive", "updateHeldNotes", "tuningChanged"].filter((n) => n in window)), []);
      assert.deepEqual(p.errors(), []);

      // A file or a link let go over the page, wherever: refused (no drop effect) and not opened.
      const drops = await p.page.evaluate(() => ["tab-sound", "interval-list", "chorusRateKnob", "voiceCount"].map((id) => {
        const data = new DataTransfer();
        data.setData("text/uri-list", "file:///tmp/19-edo.scl");
        const at = document.getElementById(id);
        const events = ["dragenter", "dragover", "drop"].map((type) => {
          const e = new DragEvent(type, { bubbles: true, cancelable: true, dataTransfer: data });
          at.dispatchEvent(e);
          return type + " " + (e.defaultPrevented ? "refused" : "open") + (type === "drop" ? "" : " " + data.dropEffect);
        });
        return id + ": " + events.join(", ");
      }));
      for (const line of drops) assert.match(line, /: dragenter refused none, dragover refused none, drop refused$/);
    } finally {
      await p.close();
    }
  });

  it("an idle page rests: no call, no rewritten text, no running animation", async () => {
    const p = await openPage(env);
    try {
      await tick(p.page);
      await sendHeldNotes(p.page, [[60, 0.8]]);
      await settle(p.page);
      await p.page.waitForTimeout(600);   // the last transitions end
      const quiet = await p.page.evaluate(async () => {
        const callsBefore = window.__fake.calls.length;
        let mutations = 0;
        const observer = new MutationObserver((list) => { mutations += list.length; });
        observer.observe(document.body, { subtree: true, childList: true, attributes: true, characterData: true });
        await new Promise((r) => setTimeout(r, 1500));
        observer.disconnect();
        return { calls: window.__fake.calls.length - callsBefore, mutations,
                 animations: document.getAnimations().filter((a) => a.playState === "running").length };
      });
      assert.deepEqual(quiet, { calls: 0, mutations: 0, animations: 0 });
    } finally {
      await p.close();
    }
  });
});

describe("tabs", () => {
  let p;
  before(async () => { p = await openPage(env); });
  after(async () => { await p.close(); });

  const overlay = () => p.page.evaluate(() => {
    const s = getComputedStyle(document.getElementById("botanicalOverlay"));
    return { right: s.right, opacity: Number(s.opacity).toFixed(2), cls: document.getElementById("botanicalOverlay").className };
  });
  const shown = () => p.page.evaluate(() => ({
    tabs: [...document.querySelectorAll(".tab.active")].map((t) => t.id),
    panels: [...document.querySelectorAll(".tab-content")].filter((e) => getComputedStyle(e).display !== "none").map((e) => e.id)
  }));

  it("shows SOUND at load with the overlay at -30 px and opacity 0.25", async () => {
    assert.deepEqual(await shown(), { tabs: ["tab-sound"], panels: ["sound-tab"] });
    assert.deepEqual(await overlay(), { right: "-30px", opacity: "0.25", cls: "botanical-overlay" });
  });

  for (const [name, cls, right, opacity] of [
    ["techniques", "botanical-overlay techniques-position", "-80px", "0.20"],
    ["tuning", "botanical-overlay tuning-position", "-130px", "0.15"],
    ["effects", "botanical-overlay effects-position", "-180px", "0.12"],
    ["sound", "botanical-overlay", "-30px", "0.25"]
  ]) {
    it(`clicking ${name.toUpperCase()} shows its panel and moves the overlay to ${right}, ${opacity}`, async () => {
      await switchTab(p.page, name);
      assert.deepEqual(await shown(), { tabs: ["tab-" + name], panels: [name + "-tab"] });
      await p.page.waitForTimeout(550);   // the 0.4 s move
      assert.deepEqual(await overlay(), { right, opacity, cls });
    });
  }
});

describe("tooltips", () => {
  const tooltip = (page) => page.evaluate(() => {
    const box = document.getElementById("tooltip");
    const r = box.getBoundingClientRect();
    return { visible: getComputedStyle(box).visibility === "visible", text: box.textContent, top: r.top, bottom: r.bottom, left: r.left, right: r.right };
  });
  const rect = (page, selector) => page.evaluate((s) => document.querySelector(s).getBoundingClientRect().toJSON(), selector);

  it("shows nothing while off; shows the group's text above it while on", async () => {
    const p = await openPage(env);
    try {
      await p.page.hover("#brightness");
      assert.equal((await tooltip(p.page)).visible, false);

      await p.page.click("#tooltip-toggle");
      await settle(p.page);
      assert.deepEqual(await calls(p.page, "setTooltipsEnabled"), [[true]]);
      await p.page.hover("#timbre");
      await p.page.hover("#brightness");
      await p.page.waitForTimeout(200);
      const tip = await tooltip(p.page);
      const group = await rect(p.page, "#sound-tab .control-group");
      assert.equal(tip.visible, true);
      assert.match(tip.text, /^Brightness: Controls the high-frequency content/);
      assert.ok(Math.abs(tip.bottom - (group.top - 8)) < 1.5, `tooltip bottom ${tip.bottom}, group top ${group.top}`);
      assert.ok(tip.left >= 3 + 10 - 0.5, "kept 10 px inside the container");
      assert.ok(await p.page.evaluate(() => document.getElementById("plugin-container").classList.contains("tooltips-enabled")));

      await p.page.mouse.move(350, 5);
      assert.equal((await tooltip(p.page)).visible, false);
    } finally {
      await p.close();
    }
  });

  it("places the box below a control near the top", async () => {
    const p = await openPage(env, { state: { tooltips: true } });
    try {
      await switchTab(p.page, "tuning");
      // Open both sections, so that the panel scrolls far enough...
      await p.page.click("#library-header");
      await p.page.click("#generator-header");
      await settle(p.page);
      // ...to bring the A4 reference up to the panel's top edge.
      await p.page.evaluate(() => {
        const panel = document.getElementById("tuning-tab");
        const section = document.querySelector(".ref-section");
        // (a little past it: the box, three lines tall, must not fit above)
        panel.scrollTop += section.getBoundingClientRect().top - panel.getBoundingClientRect().top + 20;
      });
      const knob = await rect(p.page, "#ref-pitch-knob");
      await p.page.mouse.move(knob.x + knob.width / 2, knob.y + knob.height / 2);
      await p.page.waitForTimeout(200);
      const tip = await tooltip(p.page);
      const section = await rect(p.page, ".ref-section");
      assert.ok(section.top < 3 + 70 + 10, "the section sits at the panel's top edge");
      assert.equal(tip.visible, true);
      assert.match(tip.text, /^A4 Reference: The concert pitch/);
      assert.ok(Math.abs(tip.top - (section.bottom + 8)) < 1.5, `tooltip top ${tip.top}, section bottom ${section.bottom}`);
    } finally {
      await p.close();
    }
  });

  it("clicking ? twice sends true then false and leaves tooltips off", async () => {
    const p = await openPage(env);
    try {
      await p.page.click("#tooltip-toggle");
      await p.page.click("#tooltip-toggle");
      await settle(p.page);
      assert.deepEqual(await calls(p.page, "setTooltipsEnabled"), [[true], [false]]);
      assert.equal(await p.page.evaluate(() => document.getElementById("tooltip-toggle").classList.contains("active")), false);
    } finally {
      await p.close();
    }
  });

  it("shows the stored setting from start-up without being told by the timer", async () => {
    const p = await openPage(env, { state: { tooltips: true } });
    try {
      assert.deepEqual(await p.page.evaluate(() => [
        document.getElementById("tooltip-toggle").classList.contains("active"),
        document.getElementById("plugin-container").classList.contains("tooltips-enabled")]), [true, true]);
      assert.deepEqual(await calls(p.page, "setTooltipsEnabled"), []);
    } finally {
      await p.close();
    }
  });

  it("a user's click before the stored setting arrives is not undone by it", async () => {
    const p = await openPage(env, { state: { tooltips: false }, hold: ["getTooltipsEnabled"] });
    try {
      await p.page.click("#tooltip-toggle");
      await p.page.evaluate(() => window.__fake.release("getTooltipsEnabled"));
      await settle(p.page);
      assert.equal(await p.page.evaluate(() => document.getElementById("tooltip-toggle").classList.contains("active")), true);
    } finally {
      await p.close();
    }
  });

  it("the editor's tooltipsRestored switches tooltips without calling back", async () => {
    const p = await openPage(env);
    try {
      await sendEvent(p.page, "tooltipsRestored", true);
      assert.equal(await p.page.evaluate(() => document.getElementById("tooltip-toggle").classList.contains("active")), true);
      await sendEvent(p.page, "tooltipsRestored", false);
      assert.equal(await p.page.evaluate(() => document.getElementById("tooltip-toggle").classList.contains("active")), false);
      assert.deepEqual(await calls(p.page, "setTooltipsEnabled"), []);
      // a hand-over that comes after the user has switched them (it was read before) changes nothing
      await p.page.click("#tooltip-toggle");
      await sendEvent(p.page, "tooltipsRestored", false);
      assert.equal(await p.page.evaluate(() => document.getElementById("tooltip-toggle").classList.contains("active")), true);
      assert.deepEqual(await calls(p.page, "setTooltipsEnabled"), [[true]]);
    } finally {
      await p.close();
    }
  });
});

describe("before the front-end library has loaded", () => {
  for (const [button, area] of [["#btn-load-scl", "Tuning"], ["#btn-save-kbm", "Tuning"], ["#btn-generate", "Generator"]]) {
    it(`${button} logs "[${area}] JUCE not ready" and calls nothing`, async () => {
      const open = env.server.gate("/js/juce/index.js");
      const p = await openPage(env, { waitForStartup: false, waitUntil: "commit" });
      try {
        await p.page.waitForSelector(button, { state: "attached" });
        await p.page.waitForFunction(() => window.JuceAPI === null);
        await p.page.evaluate((s) => document.querySelector(s).click(), button);
        open();
        await p.page.waitForFunction(() => window.tuningPage !== undefined);
        await settle(p.page);
        assert.ok(p.log.console.some((m) => m.text === `[${area}] JUCE not ready`));
        const names = await callNames(p.page);
        assert.ok(!names.some((n) => /File|exportTuning|generate|applyGenerated/.test(n)), names.join(", "));
      } finally {
        open();
        await p.close();
      }
    });
  }
});

describe("content security policy", () => {
  it("blocks inline event handlers and scripts that do not belong to the page", async () => {
    const p = await openPage(env);
    try {
      await p.page.evaluate(() => {
        const holder = document.createElement("div");
        holder.innerHTML = "<img src=\"/no-such-picture\" onerror=\"window.__pwned = 1\">";
        document.body.append(holder);
        const s = document.createElement("script");
        s.textContent = "window.__pwned = 2";
        document.body.append(s);
      });
      await p.page.waitForTimeout(300);
      assert.equal(await p.page.evaluate(() => window.__pwned), undefined);
      const violations = (await protocolState(p.page)).csp.map((v) => v.directive);
      assert.ok(violations.some((d) => d.startsWith("script-src")), violations.join(", "));
    } finally {
      await p.close();
    }
  });

  it("the policy allows nothing from elsewhere", async () => {
    const p = await openPage(env);
    try {
      const policy = await p.page.evaluate(() => document.querySelector("meta[http-equiv='Content-Security-Policy']").content);
      assert.match(policy, /^default-src 'none';/);
      assert.doesNotMatch(policy, /unsafe-inline|unsafe-eval|\*|data:|http:/);
      assert.equal(await text(p.page, "title"), "KelvatreVelisto");
    } finally {
      await p.close();
    }
  });
});
