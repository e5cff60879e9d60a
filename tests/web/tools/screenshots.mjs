// Pictures of the page in chromium at 700 x 450 against the fake back end: the four tabs and the
// five TUNING views (a held C major triad lights the Circle and Polar views and fills True Keys).
//
//   node tools/screenshots.mjs <out-dir> <prefix> [device-scale]
import { mkdirSync } from "node:fs";
import path from "node:path";
import { startServer, launchBrowser, openPage, settle, switchTab, sendHeldNotes } from "../lib/harness.mjs";

const [outDir = "../../build/artifacts", prefix = "page", scale = "1"] = process.argv.slice(2);
mkdirSync(outDir, { recursive: true });

const env = { server: await startServer(), browser: await launchBrowser({ deviceScaleFactor: Number(scale) }) };
try {
  const p = await openPage(env);
  const shot = async (name, which = p) => {
    await settle(which.page);
    const file = path.join(outDir, `${prefix}-${name}.png`);
    await which.page.screenshot({ path: file });
    console.log("wrote " + file);
  };
  for (const tab of ["sound", "techniques", "tuning", "effects"]) {
    await switchTab(p.page, tab);
    await shot("tab-" + tab);
  }
  await switchTab(p.page, "tuning");
  const triad = [[60, 0.8, 261.6256], [64, 0.8, 329.6276], [67, 0.8, 391.9954]];
  await sendHeldNotes(p.page, triad);
  for (const mode of ["circle", "polar", "matrix", "truekeys", "rotation"]) {
    await p.page.click(`.viz-mode-btn[data-mode="${mode}"]`);
    await sendHeldNotes(p.page, []);
    await sendHeldNotes(p.page, triad);
    await shot("view-" + mode);
  }
  await p.close();

  // The states the page says something in: custom degrees, a long preset name, a refused
  // Scala file, a refused generator field.
  const long = "Celestial Harp over Glass Rain at Midnight - ".repeat(3).slice(0, 128);
  const q = await openPage(env, {
    values: { glissandoScale: 3 },
    state: { mask: { low: 0b101010101010, high: 0 }, currentPreset: long, dialogs: { scl: { error: "line 4: 7 notes announced, 5 given" } } }
  });
  await switchTab(q.page, "techniques");
  await shot("state-degrees-long-name", q);
  await switchTab(q.page, "tuning");
  await q.page.click("#btn-load-scl");
  await q.page.click("#generator-header");
  await q.page.fill("#gen-divisions", "100");
  await q.page.click("#btn-generate");
  await shot("state-refusals", q);
  await q.close();
} finally {
  await env.browser.close();
  await env.server.close();
}
