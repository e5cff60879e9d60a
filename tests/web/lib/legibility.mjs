// Legibility of what the page shows, measured as the user sees it: each text's size as drawn and
// its contrast (WCAG) against the pixels behind it. The page draws on paper, a picture and
// translucent panels, so the background is taken from a picture of the page with every text made
// transparent, under each text's own glyph boxes: the darkest 5 % of those pixels for dark text
// (the lightest for light text) stand for its background.
import fs from "node:fs";
import path from "node:path";
import zlib from "node:zlib";
import { fileURLToPath } from "node:url";

const here = path.dirname(fileURLToPath(import.meta.url));
export const PROBES = fs.readFileSync(path.join(here, "page-probes.js"), "utf8");
export const probe = (page, call) => page.evaluate(`(${PROBES}).${call}`);

// The decorative brand texts may stay as they are.
export const DECORATIVE = ["div.title", "div.brand", "h1.title"];
export const MIN_SIZE = 9;
export const MIN_CONTRAST = 4.5;

// 8-bit RGB or RGBA, not interlaced: what the browser's screenshots are.
export function decodePng(buffer) {
  let offset = 8;
  let width = 0, height = 0, channels = 0;
  const data = [];
  while (offset < buffer.length) {
    const length = buffer.readUInt32BE(offset);
    const type = buffer.toString("ascii", offset + 4, offset + 8);
    const body = buffer.subarray(offset + 8, offset + 8 + length);
    if (type === "IHDR") {
      width = body.readUInt32BE(0);
      height = body.readUInt32BE(4);
      if (body[8] !== 8 || body[12] !== 0) throw new Error("unsupported PNG");
      channels = { 2: 3, 6: 4 }[body[9]];
      if (!channels) throw new Error("unsupported PNG colour type " + body[9]);
    } else if (type === "IDAT") {
      data.push(body);
    } else if (type === "IEND") {
      break;
    }
    offset += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(data));
  const stride = width * channels;
  const out = Buffer.alloc(width * height * 4);
  let previous = Buffer.alloc(stride);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = Buffer.from(raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1)));
    for (let i = 0; i < stride; ++i) {
      const a = i >= channels ? line[i - channels] : 0;
      const b = previous[i];
      const c = i >= channels ? previous[i - channels] : 0;
      let add = 0;
      if (filter === 1) add = a;
      else if (filter === 2) add = b;
      else if (filter === 3) add = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        add = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      line[i] = (line[i] + add) & 255;
    }
    for (let x = 0; x < width; ++x) {
      for (let k = 0; k < 3; ++k) out[(y * width + x) * 4 + k] = line[x * channels + k];
      out[(y * width + x) * 4 + 3] = channels === 4 ? line[x * channels + 3] : 255;
    }
    previous = line;
  }
  return { width, height, data: out };
}

const channel = (x) => {
  const s = x / 255;
  return s <= 0.03928 ? s / 12.92 : Math.pow((s + 0.055) / 1.055, 2.4);
};
export const luminance = ([r, g, b]) => 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
export const ratio = (a, b) => (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
const over = (top, bottom) => [0, 1, 2].map((i) => top[i] * top[3] + bottom[i] * (1 - top[3]));

// Contrast of one listed text against the picture behind it.
export function contrastOf(item, picture) {
  const pixels = [];
  for (const r of item.rects) {
    for (let y = Math.max(0, Math.floor(r.top)); y < Math.min(picture.height, Math.ceil(r.bottom)); ++y) {
      for (let x = Math.max(0, Math.floor(r.left)); x < Math.min(picture.width, Math.ceil(r.right)); ++x) {
        const i = (y * picture.width + x) * 4;
        pixels.push([picture.data[i], picture.data[i + 1], picture.data[i + 2]]);
      }
    }
  }
  if (pixels.length === 0) return null;
  pixels.sort((p, q) => luminance(p) - luminance(q));
  const median = pixels[pixels.length >> 1];
  const darkText = luminance(over(item.colour, median)) < luminance(median);
  const k = Math.floor((pixels.length - 1) * 0.05);
  const back = darkText ? pixels[k] : pixels[pixels.length - 1 - k];
  return ratio(luminance(over(item.colour, back)), luminance(back));
}

// Every text shown in the page's present state, each scrolling box stepped through its range
// (top, middle, end), measured; a text seen at several positions keeps its worst figures.
export async function measureTexts(page) {
  await page.mouse.move(1, 1);
  const scrollers = await page.evaluate(() => {
    const list = [...document.querySelectorAll("#plugin-container *")].filter((e) => {
      const s = getComputedStyle(e);
      return (/(auto|scroll)/.test(s.overflowY) && e.scrollHeight > e.clientHeight + 1)
        || (/(auto|scroll)/.test(s.overflowX) && e.scrollWidth > e.clientWidth + 1);
    });
    window.__kvScrollers = list;
    return list.length;
  });
  const found = new Map();
  const positions = scrollers > 0 ? [0, 0.5, 1] : [0];
  for (const at of positions) {
    await page.evaluate((f) => {
      for (const e of window.__kvScrollers) {
        e.scrollTop = f * (e.scrollHeight - e.clientHeight);
        e.scrollLeft = f * (e.scrollWidth - e.clientWidth);
      }
    }, at);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve))));
    const items = await probe(page, "texts()");
    await probe(page, "hideTexts(true)");
    const picture = decodePng(await page.screenshot({ animations: "disabled" }));
    await probe(page, "hideTexts(false)");
    for (const item of items) {
      const contrast = contrastOf(item, picture);
      if (contrast === null) continue;
      const key = item.name + "|" + item.text;
      const known = found.get(key);
      if (!known || contrast < known.contrast || item.size < known.size)
        found.set(key, { name: item.name, text: item.text, size: Math.min(item.size, known?.size ?? Infinity),
          contrast: Math.min(contrast, known?.contrast ?? Infinity) });
    }
  }
  await page.evaluate(() => { for (const e of window.__kvScrollers) { e.scrollTop = 0; e.scrollLeft = 0; } });
  return [...found.values()];
}

// Texts drawn into a canvas: the drawing calls are recorded by a wrapper the test installs.
export const CANVAS_RECORDER = `(() => {
  const fill = CanvasRenderingContext2D.prototype.fillText;
  window.__kvCanvasTexts = [];
  CanvasRenderingContext2D.prototype.fillText = function (text, x, y, ...rest) {
    window.__kvCanvasTexts.push({ text: String(text), font: this.font, colour: String(this.fillStyle) });
    return fill.call(this, text, x, y, ...rest);
  };
})();`;

// The smallest and the least contrasted of a state's texts, and the ones under the bars.
export function summarise(items) {
  const informative = items.filter((i) => !DECORATIVE.some((d) => i.name.endsWith(d) || i.name.includes(d + " ")));
  const smallest = informative.reduce((a, b) => (b.size < a.size ? b : a), informative[0]);
  const faintest = informative.reduce((a, b) => (b.contrast < a.contrast ? b : a), informative[0]);
  const failures = informative.filter((i) => i.size < MIN_SIZE - 0.01 || i.contrast < MIN_CONTRAST)
    .map((i) => `${i.name} "${i.text}" ${i.size.toFixed(1)} px ${i.contrast.toFixed(2)}:1`);
  return { count: informative.length, smallest, faintest, failures };
}
