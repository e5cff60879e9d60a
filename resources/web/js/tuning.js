// TUNING tab: the page's copy of the tuning, the interval list, tonic and reference knob, the
// visualisations, and (at the end) the file buttons, scale generator and tuning library.
//
// The page loads this module on its own, ahead of the front-end library, as well as through the
// start-up: the file, generator and library handlers are installed as soon as the document has
// been parsed, and each one checks that the bridge is ready first.
import { byId, NOTE_NAMES, clamp01, defaultNormalised, fixed, svg, callNative, failureReason, normalisedOf, sendAsGesture, stepWithKey, trackPointerDrag } from "./shared.js";

// ======================================================================
// Page copy of the tuning, interval list, tonic, reference knob
// ======================================================================
const tuning = {
  intervals: Array.from({ length: 12 }, (_, i) => i * 100),
  tonic: 0,
  mode: 0
};
let tuningModeState = null;

function degreeLabel(i, n) {
  return n === 12 ? NOTE_NAMES[(i + tuning.tonic) % 12] : String(i);
}

export function setScaleName(name) {
  const box = byId("scale-name-display");
  box.classList.remove("error");
  box.textContent = name ? String(name) : "12-TET Standard";
  box.title = box.textContent;
  markInstalledEntry();
}

// A refused file's reason stands where the scale name does, until the tuning next changes.
export function showTuningError(reason) {
  const box = byId("scale-name-display");
  box.classList.add("error");
  box.textContent = String(reason);
  box.title = box.textContent;
}

export async function loadIntervals() {
  try {
    const result = await callNative("getTuningIntervals");
    if (Array.isArray(result) && result.length > 0) {
      tuning.intervals = result.slice(0, -1).map(Number);
      await rebuildIntervalList();
      updateVisualisation();
    }
  } catch (e) {
    console.warn("[Tuning] Failed to load intervals:", e);
  }
}

async function fetchScaleName() {
  try {
    setScaleName(await callNative("getTuningName"));
  } catch (e) {
    setScaleName("");
  }
}

// A refused edit says why under its field and keeps the typed text there, until the field is
// edited again or the list is rebuilt.
function markInterval(field, message) {
  field.classList.toggle("invalid", message !== null);
  field.setAttribute("aria-invalid", String(message !== null));
  const id = "interval-message-" + field.dataset.index;
  byId(id)?.remove();
  field.removeAttribute("aria-describedby");
  if (message === null) return;
  const line = document.createElement("div");
  line.className = "interval-message";
  line.id = id;
  line.setAttribute("role", "alert");
  line.textContent = message;
  field.closest(".interval-row").after(line);
  field.setAttribute("aria-describedby", id);
}

function commitInterval(field, index, text) {
  const typed = String(text).trim();
  const x = /^[+-]?(\d+\.?\d*|\.\d+)$/.test(typed) ? Number(typed) : NaN;
  if (!Number.isFinite(x) || x < 0 || x > 1200) {
    const shown = typed.length > 12 ? typed.slice(0, 12) + "\u2026" : typed;
    markInterval(field, (typed === "" ? "Empty" : Number.isFinite(x) ? shown + " is out of range" : "\u201C" + shown + "\u201D is not a number")
      + ": cents from 0 to 1200");
    return;
  }
  markInterval(field, null);
  tuning.intervals[index] = x;
  // An edited scale is no longer the one it was named after.
  tuning.mode = 1;
  if (byId("scale-name-display").textContent !== "Custom") setScaleName("Custom");
  updateVisualisation();
  callNative("setSingleIntervalEncoded", index * 10000 + Math.round(x))
    .catch((e) => console.error("[Tuning] Failed to set interval:", e));
}

function renderIntervalList() {
  const list = byId("interval-list");
  const n = tuning.intervals.length;
  // A rebuild (the tuning changed, perhaps by this very edit) keeps the list where it was
  // scrolled and the field the user is in.
  const scrolled = list.scrollTop;
  const active = document.activeElement;
  const focusedIndex = active && active.classList.contains("interval-cents") && list.contains(active) ? active.dataset.index : null;
  list.replaceChildren();

  const header = document.createElement("div");
  header.className = "interval-header";
  header.textContent = "Intervals (" + n + " notes)";
  list.append(header);

  const tonicRow = document.createElement("div");
  tonicRow.className = "tonic-selector";
  tonicRow.title = n === 12 ? "Change tonic note (transposes instrument)" : "Transpose by semitones (shifts scale anchor point)";
  const down = document.createElement("button");
  down.type = "button";
  down.id = "tonic-down";
  down.className = "tonic-arrow";
  down.title = "Previous note";
  down.setAttribute("aria-label", "Previous tonic note");
  down.textContent = "\u25C0";
  const label = document.createElement("span");
  label.textContent = "Tonic:";
  const display = document.createElement("span");
  display.id = "tonic-display";
  display.setAttribute("aria-live", "polite");
  display.textContent = NOTE_NAMES[tuning.tonic];
  const up = document.createElement("button");
  up.type = "button";
  up.id = "tonic-up";
  up.className = "tonic-arrow";
  up.title = "Next note";
  up.setAttribute("aria-label", "Next tonic note");
  up.textContent = "\u25B6";
  down.addEventListener("click", () => stepTonic(-1));
  up.addEventListener("click", () => stepTonic(1));
  tonicRow.append(down, label, display, up);
  list.append(tonicRow);

  for (let i = 0; i < n; ++i) {
    const cents = tuning.intervals[i];
    const equal = i * 1200 / n;
    const row = document.createElement("div");
    row.className = "interval-row";

    const degree = document.createElement("span");
    degree.className = "interval-label";
    degree.textContent = degreeLabel(i, n);

    const field = document.createElement("input");
    field.type = "text";
    field.className = "interval-cents";
    field.dataset.index = String(i);
    field.value = i === 0 ? "0" : fixed(cents, 1);
    field.placeholder = String(Math.round(equal));
    field.setAttribute("aria-label", "Degree " + degreeLabel(i, n) + " in cents");
    if (i === 0) {
      field.disabled = true;
    } else {
      field.addEventListener("change", () => commitInterval(field, i, field.value));
      field.addEventListener("input", () => { if (field.classList.contains("invalid")) markInterval(field, null); });
      // Return takes the value as leaving the field would, and the field keeps the keyboard: the
      // next Tab goes on to the next interval.
      field.addEventListener("keydown", (e) => {
        if (e.key !== "Enter") return;
        e.preventDefault();
        field.blur();
        field.focus({ preventScroll: true });
        field.select();
      });
    }

    const deviation = document.createElement("span");
    const d = cents - equal;
    if (tuning.mode !== 0 || Math.abs(d) >= 0.5) {
      const shown = fixed(d, 1);
      deviation.className = "deviation " + (Math.abs(d) < 1 ? "pure" : d > 0 ? "sharp" : "flat");
      deviation.textContent = (shown.startsWith("-") ? "" : "+") + shown;
      deviation.title = "Deviation from equal temperament";
    } else {
      deviation.className = "deviation";
    }

    row.append(degree, field, deviation);
    list.append(row);
  }
  list.scrollTop = scrolled;
  if (focusedIndex !== null) {
    const field = list.querySelector('.interval-cents[data-index="' + focusedIndex + '"]');
    if (field && !field.disabled) {
      field.focus({ preventScroll: true });
      field.select();
    }
  }
}

export async function rebuildIntervalList() {
  try {
    const tonic = await callNative("getTonicNote");
    if (Number.isInteger(tonic) && tonic >= 0 && tonic <= 11) tuning.tonic = tonic;
  } catch (e) {
    console.warn("[Tuning] Could not fetch tonic, using cached value");
  }
  renderIntervalList();
}

async function stepTonic(direction) {
  tuning.tonic = (tuning.tonic + (direction < 0 ? 11 : 1)) % 12;
  try {
    await callNative("setTonicNote", tuning.tonic);
  } catch (e) {
    console.error("[Tuning] Failed to set tonic:", e);
  }
  const display = byId("tonic-display");
  if (display) display.textContent = NOTE_NAMES[tuning.tonic];
  updateVisualisation();
  await rebuildIntervalList();
}

export function syncTonicFromProcessor(t) {
  if (!Number.isInteger(t) || t < 0 || t > 11 || t === tuning.tonic) return;
  tuning.tonic = t;
  const display = byId("tonic-display");
  if (display) display.textContent = NOTE_NAMES[t];
  updateVisualisation();
}

export function setTuningModeChoice(index) {
  tuning.mode = index;
  tuningModeState?.setChoiceIndex(index);
}

export async function refreshTuning() {
  await loadIntervals();
  await fetchScaleName();
  await rebuildIntervalList();
  updateVisualisation();
}

// The editor says the tuning changed, whoever changed it (a preset, the host, another page
// control): read it all again. Calls that come while a refresh runs make one more refresh.
const tuningRefresh = { running: false, again: false };
export async function tuningChanged() {
  if (tuningRefresh.running) {
    tuningRefresh.again = true;
    return;
  }
  tuningRefresh.running = true;
  try {
    do {
      tuningRefresh.again = false;
      await refreshTuning();
      // A stretch being dragged is not pulled back under the pointer.
      if (document.activeElement !== byId("octave-stretch")) await readOctaveStretch();
    } while (tuningRefresh.again);
  } finally {
    tuningRefresh.running = false;
  }
}

function bindTuningMode(Juce) {
  tuningModeState = Juce.getComboBoxState("tuningMode");
  tuning.mode = tuningModeState.getChoiceIndex();
  tuningModeState.valueChangedEvent.addListener(() => {
    tuning.mode = tuningModeState.getChoiceIndex();
    rebuildIntervalList();
  });
}

function bindReferenceKnob(Juce) {
  const knob = byId("ref-pitch-knob");
  const indicator = byId("ref-pitch-indicator");
  const valueText = byId("ref-pitch-value");
  const state = Juce.getSliderState("masterTune");

  const show = (v) => {
    const { start, end } = state.properties;
    knob.setAttribute("aria-valuemin", String(start));
    knob.setAttribute("aria-valuemax", String(end));
    indicator.style.transform = "rotate(" + (-135 + 270 * v) + "deg)";
    valueText.textContent = fixed(start + (end - start) * v, 1) + " Hz";
    knob.setAttribute("aria-valuenow", fixed(start + (end - start) * v, 1));
    knob.setAttribute("aria-valuetext", valueText.textContent);
  };
  state.valueChangedEvent.addListener(() => show(normalisedOf(state)));
  state.propertiesChangedEvent.addListener(() => show(normalisedOf(state)));

  let startY = 0;
  let startV = 0;
  trackPointerDrag(knob, {
    onStart: (e) => {
      // no text selection starts here; the knob takes the keyboard itself, for arrows and Page keys
      e.preventDefault();
      knob.focus({ preventScroll: true });
      startY = e.clientY;
      startV = normalisedOf(state);
      state.sliderDragStarted();
    },
    onMove: (e) => {
      const v = clamp01(startV + (startY - e.clientY) * 0.005);
      state.setNormalisedValue(v);
      show(v);
    },
    onEnd: () => state.sliderDragEnded()
  });
  knob.addEventListener("dblclick", () => {
    const v = defaultNormalised("masterTune", state.properties);
    if (v === null) return;
    sendAsGesture(state, v);
    show(v);
  });
  knob.addEventListener("keydown", (e) => stepWithKey(e, state));
  show(normalisedOf(state));
}

// The slider's range and step are the parameter's, as its relay sends them (whenever that
// arrives); the value itself goes through the tuning natives, which keep the engine in step.
function bindOctaveStretch(Juce) {
  const input = byId("octave-stretch");
  const text = byId("octave-stretch-value");
  const state = Juce.getSliderState("octaveStretch");
  const takeRange = () => {
    const { start, end, interval } = state.properties;
    if (!(end > start)) return;
    input.min = String(start);
    input.max = String(end);
    input.step = interval > 0 ? String(interval) : "any";
  };
  takeRange();
  state.propertiesChangedEvent.addListener(() => {
    takeRange();
    // A value read before the range arrived was held to the element's own range.
    readOctaveStretch();
  });
  input.addEventListener("input", () => {
    const value = parseFloat(input.value);
    text.textContent = value.toFixed(2);
    if (window.JuceAPI) {
      callNative("setOctaveStretch", value).catch((e) => console.error("[Tuning] Set octave stretch failed:", e));
    }
  });
}

// The view buttons, the reference knob, the tuning mode and the octave stretch.
export function bindTuningControls(Juce) {
  for (const button of document.querySelectorAll(".viz-mode-btn")) button.addEventListener("click", () => selectVizMode(button.dataset.mode));
  bindReferenceKnob(Juce);
  bindTuningMode(Juce);
  bindOctaveStretch(Juce);
}

async function readOctaveStretch() {
  try {
    const value = await callNative("getOctaveStretch");
    if (typeof value === "number" && Number.isFinite(value)) {
      byId("octave-stretch").value = String(value);
      byId("octave-stretch-value").textContent = value.toFixed(2);
    }
  } catch (e) {
    console.warn("[Tuning] Failed to get octave stretch:", e);
  }
}

export async function startTuning() {
  await loadIntervals();
  await fetchScaleName();
  try {
    const tonic = await callNative("getTonicNote");
    tuning.tonic = Number.isInteger(tonic) && tonic >= 0 && tonic <= 11 ? tonic : 0;
  } catch (e) {
    console.warn("[Tuning] Could not fetch tonic, using cached value");
  }
  await readOctaveStretch();
  await rebuildIntervalList();
  updateVisualisation();
}

// ======================================================================
// Visualisations
// ======================================================================
const MAX_TABLE_DEGREES = 64;   // the matrix and mode table grow with the square of the degree count
const viz = {
  mode: "circle",
  lit: new Map(),      // scale degree -> the highest velocity a held note on it was struck at
  heldNotes: [],       // one entry per voice whose key is held, as the plug-in reports them
  heldVelocities: [],
  heldFrequencies: []
};

const GREEN = "#6B8E4E";

function lineWidthFor(n) {
  return n > 19 ? 1 : 2;
}

function drawCircle() {
  const lines = byId("circle-lines");
  const labels = byId("circle-labels");
  lines.replaceChildren();
  labels.replaceChildren();
  const n = tuning.intervals.length;
  for (let i = 0; i < n; ++i) {
    const a = tuning.intervals[i] / 1200 * 2 * Math.PI - Math.PI / 2;
    const cos = Math.cos(a);
    const sin = Math.sin(a);
    lines.append(svg("line", {
      x1: 94 + 13 * cos, y1: 94 + 13 * sin, x2: 94 + 73 * cos, y2: 94 + 73 * sin,
      stroke: GREEN, "stroke-width": lineWidthFor(n), "stroke-linecap": "round"
    }));
    if (n > 24 && i % 2 !== 0) continue;
    // centred on the point in both directions, so that no label reaches the outer ring
    const label = svg("text", {
      x: 94 + 80 * cos, y: 94 + 80 * sin, "text-anchor": "middle", "dominant-baseline": "central",
      fill: "#3C2F2F", "font-size": 9
    });
    label.textContent = degreeLabel(i, n);
    labels.append(label);
    // Pulled in as far as the label's own size needs to clear the ring (0.75 is half its stroke).
    const box = label.getBBox();
    if (box.width > 0) {
      const r = Math.min(80, 88 - 0.75 - 0.25 - Math.hypot(box.width, box.height) / 2);
      label.setAttribute("x", String(94 + r * cos));
      label.setAttribute("y", String(94 + r * sin));
    }
  }
  // the lines are new: the held notes light them again
  relight();
}

function degreeOfNote(note) {
  const n = tuning.intervals.length;
  if (!Number.isFinite(note) || n <= 0) return -1;
  if (n === 12) return ((note % 12) - tuning.tonic + 12) % 12;
  return (((note - (60 + tuning.tonic)) % n) + n) % n;
}

// The lights are a picture of the held notes in the tuning shown: each degree a held note falls
// on, at the highest velocity it has been struck at while it stays lit. Worked out afresh from
// the held notes whenever they, the tuning or the drawing change, so a redrawn circle, a new
// tonic or a page that heard of the notes before its tuning shows exactly what is held.
function relight() {
  const before = viz.lit;
  viz.lit = new Map();
  viz.heldNotes.forEach((note, i) => {
    const k = degreeOfNote(Number(note));
    if (k < 0) return;
    const v = Number(viz.heldVelocities[i] ?? 1) || 0;
    viz.lit.set(k, Math.max(v, viz.lit.get(k) ?? 0, before.get(k) ?? 0));
  });
  const lines = byId("circle-lines").children;
  const width = String(lineWidthFor(tuning.intervals.length));
  for (let k = 0; k < lines.length; ++k) {
    const v = viz.lit.get(k);
    const stroke = v === undefined ? GREEN
      : "rgb(" + Math.round(120 + 100 * v) + ", " + Math.round(40 - 40 * v) + ", " + Math.round(40 - 40 * v) + ")";
    if (lines[k].getAttribute("stroke") !== stroke) lines[k].setAttribute("stroke", stroke);
    const w = v === undefined ? width : "4";
    if (lines[k].getAttribute("stroke-width") !== w) lines[k].setAttribute("stroke-width", w);
  }
}

// The canvas holds device pixels (sharp on a 2x screen) and is drawn in 180-unit CSS pixels.
// A web view that zooms the page to the window's scale keeps devicePixelRatio at the screen's
// own and draws each CSS pixel on outer/inner device pixels: both count.
function devicePixelsPerCssPixel() {
  const zoom = window.outerWidth > 0 && window.innerWidth > 0 ? window.outerWidth / window.innerWidth : 1;
  const ratio = (window.devicePixelRatio || 1) * zoom;
  return Math.max(1, Math.min(4, Math.round(ratio * 4) / 4));
}

function polarContext() {
  const canvas = byId("polar-canvas");
  const ratio = devicePixelsPerCssPixel();
  const size = Math.round(180 * ratio);
  if (canvas.width !== size || canvas.height !== size) {
    canvas.width = size;
    canvas.height = size;
  }
  canvas.style.width = "180px";
  canvas.style.height = "180px";
  const ctx = canvas.getContext("2d");
  ctx.setTransform(size / 180, 0, 0, size / 180, 0, 0);
  return ctx;
}

const pageFontFamily = () => getComputedStyle(document.body).fontFamily;

// Each degree sits at its index's turn of the wheel, as far out as its cents go: from an inner
// ring at 0 cents to the rim at 1200, so that the first degrees, a few cents apart, do not pile
// up on the centre. The nodes are as large as the inner ring has room for side by side, and each
// label stands just outside its node, its box clear of it, within the drawing.
const POLAR_RIM = 68;
const POLAR_INNER = 28;
const polarRadius = (cents) => POLAR_INNER + cents / 1200 * (POLAR_RIM - POLAR_INNER);
const polarNodeRadius = (n) => Math.max(2, Math.min(6, 0.8 * Math.PI * POLAR_INNER / Math.max(1, n)));

function drawPolar() {
  const ctx = polarContext();
  const cx = 90, cy = 90, R = POLAR_RIM;
  ctx.clearRect(0, 0, 180, 180);

  ctx.beginPath();
  ctx.arc(cx, cy, R, 0, 2 * Math.PI);
  ctx.fillStyle = "rgba(235,217,199,0.4)";
  ctx.fill();

  ctx.strokeStyle = "rgba(139,115,85,0.25)";
  ctx.lineWidth = 0.5;
  for (let c = 0; c <= 1200; c += 200) {
    ctx.beginPath();
    ctx.arc(cx, cy, polarRadius(c), 0, 2 * Math.PI);
    ctx.stroke();
  }
  ctx.beginPath();
  ctx.arc(cx, cy, R, 0, 2 * Math.PI);
  ctx.strokeStyle = "#8B7355";
  ctx.lineWidth = 1.5;
  ctx.stroke();
  ctx.beginPath();
  ctx.arc(cx, cy, 3, 0, 2 * Math.PI);
  ctx.fillStyle = "#3C2F2F";
  ctx.fill();

  relight();
  const n = tuning.intervals.length;
  const node = polarNodeRadius(n);
  const fontSize = n > 12 ? 9 : 10;
  ctx.textAlign = "center";
  ctx.textBaseline = "middle";
  ctx.font = fontSize + "px " + pageFontFamily();
  for (let i = 0; i < n; ++i) {
    const a = i / n * 2 * Math.PI - Math.PI / 2;
    const r = polarRadius(Math.min(1200, Math.max(0, tuning.intervals[i])));
    const x = cx + r * Math.cos(a);
    const y = cy + r * Math.sin(a);
    const lit = viz.lit.has(i);
    ctx.beginPath();
    ctx.arc(x, y, lit ? node + 2 : node, 0, 2 * Math.PI);
    ctx.fillStyle = lit ? "#FFD700" : GREEN;
    ctx.fill();
    ctx.lineWidth = lit ? 2 : 1;
    ctx.strokeStyle = lit ? "#B8860B" : "#3C2F2F";
    ctx.stroke();
    // beyond 24 degrees every other one is named, as on the circle
    if (n > 24 && i % 2 !== 0) continue;
    const label = degreeLabel(i, n);
    const reach = Math.abs(Math.cos(a)) * ctx.measureText(label).width / 2 + Math.abs(Math.sin(a)) * fontSize * 0.4;
    const labelAt = r + (lit ? node + 2 : node) + 2 + reach;
    ctx.fillStyle = "#3C2F2F";
    ctx.fillText(label, cx + labelAt * Math.cos(a), cy + labelAt * Math.sin(a));
  }
}

function cell(tag, text, className, title) {
  const element = document.createElement(tag);
  if (className) element.className = className;
  if (title !== undefined) element.title = title;
  element.textContent = text;
  return element;
}

function tableViewShell(view, n) {
  view.replaceChildren();
  const shown = Math.min(n, MAX_TABLE_DEGREES);
  if (n > MAX_TABLE_DEGREES) {
    view.append(cell("div", "Showing the first " + MAX_TABLE_DEGREES + " of " + n + " degrees", "viz-note"));
  }
  const scroller = cell("div", "", "viz-fit");
  view.append(scroller);
  return { shown, scroller };
}

// The table keeps its text legible: it gets the room the view has and, where it needs more,
// scrolls inside it (the keyboard can reach it then), its header row and degree column staying
// in sight. The hover texts give each cell's exact value.
function fitTable(view, holder, table) {
  const note = view.querySelector(".viz-note");
  const roomW = view.clientWidth;
  const roomH = view.clientHeight - (note ? note.offsetHeight + 3 : 0);
  holder.style.maxWidth = roomW + "px";
  holder.style.maxHeight = roomH + "px";
  const scrolls = table.offsetWidth > roomW || table.offsetHeight > roomH;
  if (scrolls) {
    holder.tabIndex = 0;
    holder.setAttribute("role", "region");
    holder.setAttribute("aria-label", view.id === "matrix-view" ? "Interval matrix" : "Modes");
  } else {
    holder.removeAttribute("tabindex");
    holder.removeAttribute("role");
    holder.removeAttribute("aria-label");
  }
}

function drawMatrix() {
  const view = byId("matrix-view");
  const c = tuning.intervals;
  const n = c.length;
  const { shown, scroller } = tableViewShell(view, n);
  const table = cell("table", "", "matrix-table");
  const head = document.createElement("tr");
  head.append(cell("td", "", "corner"));
  for (let j = 0; j < shown; ++j) head.append(cell("th", degreeLabel(j, n)));
  table.append(head);
  for (let from = 0; from < shown; ++from) {
    const row = document.createElement("tr");
    row.append(cell("th", degreeLabel(from, n)));
    for (let to = 0; to < shown; ++to) {
      let x = c[to] - c[from];
      if (x < 0) x += 1200;
      let tint = "";
      if (x === 0) tint = "unison";
      else if (Math.abs(x - 700) < 20 || Math.abs(x - 500) < 20) tint = "tint-medium";
      else if (Math.abs(x - 400) < 20) tint = "tint-small";
      const td = cell("td", "", tint);
      td.append(cell("span", String(Math.round(x)), "cell-value", fixed(x, 1) + "\u00A2"));
      row.append(td);
    }
    table.append(row);
  }
  scroller.append(table);
  fitTable(view, scroller, table);
}

function drawRotation() {
  const view = byId("rotation-view");
  const c = tuning.intervals;
  const n = c.length;
  const { shown, scroller } = tableViewShell(view, n);
  const table = cell("table", "", "rotation-table");
  const head = document.createElement("tr");
  head.append(cell("th", "Mode"));
  for (let t = 0; t < shown; ++t) head.append(cell("th", String(t + 1)));
  table.append(head);
  for (let s = 0; s < shown; ++s) {
    const row = document.createElement("tr");
    row.append(cell("th", degreeLabel(s, n), "mode-label"));
    for (let t = 0; t < shown; ++t) {
      if (t === 0) {
        row.append(cell("td", "-"));
        continue;
      }
      const d = (s + t) % n;
      const p = (s + t - 1) % n;
      const cd = c[d] + (d < s ? 1200 : 0);
      const cp = c[p] + (p < s ? 1200 : 0);
      const step = cd - cp;
      const tint = step < 100 ? "tint-small" : step < 250 ? "tint-medium" : "tint-large";
      const td = cell("td", "", tint);
      td.append(cell("span", String(Math.round(step)), "cell-value", fixed(step, 1) + "\u00A2"));
      row.append(td);
    }
    table.append(row);
  }
  scroller.append(table);
  fitTable(view, scroller, table);
}

const INTERVAL_NAMES = [
  [100, "(m2)"], [200, "(M2)"], [300, "(m3)"], [400, "(M3)"], [500, "(P4)"], [600, "(TT)"],
  [700, "(P5)"], [800, "(m6)"], [900, "(M6)"], [1000, "(m7)"], [1100, "(M7)"], [1200, "(P8)"]
];

const noteName = (n) => NOTE_NAMES[((n % 12) + 12) % 12] + Math.floor(n / 12 - 1);

function trueKeysRow(notesText, cents, total) {
  const row = cell("div", "", "truekeys-row" + (total ? " total" : ""));
  row.append(cell("span", notesText, "truekeys-notes"), cell("span", fixed(cents, 1) + "\u00A2", "truekeys-cents"));
  return row;
}

function drawTrueKeys() {
  const view = byId("truekeys-view");
  view.replaceChildren();
  const count = Math.min(viz.heldNotes.length, viz.heldFrequencies.length);
  const pairs = [];
  for (let i = 0; i < count; ++i) {
    const note = Number(viz.heldNotes[i]);
    const frequency = Number(viz.heldFrequencies[i]);
    if (Number.isFinite(note) && Number.isFinite(frequency) && frequency > 0) pairs.push({ note, frequency });
  }
  if (pairs.length < 2) {
    view.append(cell("div", "Hold 2+ notes to see intervals", "truekeys-hint"));
    return;
  }
  pairs.sort((a, b) => a.note - b.note);
  const list = cell("div", "", "truekeys-list");
  for (let i = 1; i < pairs.length; ++i) {
    const lower = pairs[i - 1];
    const upper = pairs[i];
    const cents = 1200 * Math.log2(upper.frequency / lower.frequency);
    const name = INTERVAL_NAMES.find(([centre]) => Math.abs(cents - centre) < 15)?.[1] ?? "";
    list.append(trueKeysRow(noteName(lower.note) + " \u2192 " + noteName(upper.note) + (name ? " " + name : ""), cents, false));
  }
  if (pairs.length > 2) {
    const span = 1200 * Math.log2(pairs[pairs.length - 1].frequency / pairs[0].frequency);
    list.append(trueKeysRow("Total span", span, true));
  }
  view.append(list);
}

const VIEW_DRAWERS = { circle: drawCircle, polar: drawPolar, matrix: drawMatrix, truekeys: drawTrueKeys, rotation: drawRotation };

export function updateVisualisation() {
  VIEW_DRAWERS[viz.mode]();
}

function selectVizMode(mode) {
  if (!VIEW_DRAWERS[mode]) return;
  viz.mode = mode;
  for (const button of document.querySelectorAll(".viz-mode-btn")) button.classList.toggle("active", button.dataset.mode === mode);
  for (const view of document.querySelectorAll(".viz-view")) view.classList.toggle("active", view.id === mode + "-view");
  updateVisualisation();
}

// The plug-in's held notes, whenever they change: {notes, velocities, frequencies}, one entry
// per voice whose key is held. The circle lights their degrees; True Keys shows the new set.
export function showHeldNotes(held) {
  const list = (key) => (held && Array.isArray(held[key]) ? held[key].map(Number) : []);
  viz.heldNotes = list("notes");
  viz.heldVelocities = list("velocities");
  viz.heldFrequencies = list("frequencies");
  relight();
  if (viz.mode === "truekeys") drawTrueKeys();
}

// ======================================================================
// Scala, keyboard-mapping and HTML files
// ======================================================================
// Until the start-up publishes the front-end library, these buttons find none and say so.
window.JuceAPI = null;

function bridgeReady(area) {
  if (!window.JuceAPI || !window.tuningPage) {
    console.warn("[" + area + "] JUCE not ready");
    return false;
  }
  return true;
}

// One line under the file buttons: a save that worked says so for a moment; a failure stays
// until the user does something else.
const fileStatus = { timer: 0, clearOnNextAction: false };

function showFileStatus(text, isError) {
  const line = byId("file-status");
  clearTimeout(fileStatus.timer);
  line.textContent = text;
  line.title = text;
  line.classList.toggle("error", isError);
  fileStatus.clearOnNextAction = isError;
  if (!isError) fileStatus.timer = setTimeout(() => { line.textContent = ""; line.title = ""; }, 2500);
}

document.addEventListener("pointerdown", () => {
  if (!fileStatus.clearOnNextAction) return;
  fileStatus.clearOnNextAction = false;
  const line = byId("file-status");
  line.textContent = "";
  line.title = "";
  line.classList.remove("error");
}, true);

async function loadScala() {
  if (!bridgeReady("Tuning")) return;
  try {
    const name = await callNative("loadScalaFile");
    const reason = failureReason(name);
    if (reason !== null) {
      window.tuningPage.showTuningError("Scala file refused: " + reason);
      return;
    }
    if (!name) return;
    const page = window.tuningPage;
    page.setScaleName(String(name));
    await page.loadIntervals();
    page.setTuningModeChoice(1);
    await page.rebuildIntervalList();
    page.updateVisualisation();
  } catch (e) {
    console.error("[Tuning] Load SCL failed:", e);
  }
}

async function loadKbm() {
  if (!bridgeReady("Tuning")) return;
  try {
    const ok = await callNative("loadKBMFile");
    const reason = failureReason(ok);
    if (reason !== null) {
      window.tuningPage.showTuningError("Keyboard mapping refused: " + reason);
      return;
    }
    if (ok) {
      console.log("[Tuning] Loaded KBM file");
      showFileStatus("Keyboard mapping loaded", false);
    }
  } catch (e) {
    console.error("[Tuning] Load KBM failed:", e);
  }
}

function saver(nativeName, doneText, failText) {
  return async function () {
    if (!bridgeReady("Tuning")) return;
    try {
      const fileName = await callNative(nativeName);
      const reason = failureReason(fileName);
      if (reason !== null) {
        showFileStatus("Not saved: " + reason, true);
        return;
      }
      if (fileName) {
        console.log(doneText, String(fileName));
        showFileStatus("Saved " + String(fileName), false);
      }
    } catch (e) {
      console.error(failText, e);
    }
  };
}

byId("btn-load-scl").addEventListener("click", loadScala);
byId("btn-load-kbm").addEventListener("click", loadKbm);
byId("btn-save-scl").addEventListener("click", saver("saveScalaFile", "[Tuning] Saved SCL:", "[Tuning] Save SCL failed:"));
byId("btn-save-kbm").addEventListener("click", saver("saveKBMFile", "[Tuning] Saved KBM:", "[Tuning] Save KBM failed:"));
byId("btn-export-html").addEventListener("click", saver("exportTuningHTML", "[Tuning] Exported HTML:", "[Tuning] Export HTML failed:"));

// ======================================================================
// Scale generator
// ======================================================================
// whole: the field takes whole numbers only. The limits are the ones the spin arrows offer;
// the generators would clamp anything beyond them and install a scale other than the one named.
const GENERATOR_ROWS = {
  edo: [
    { label: "Divisions", id: "gen-divisions", value: "19", min: "5", max: "53", whole: true },
    { label: "Period (\u00A2)", id: "gen-period", value: "1200", min: "100", max: "2400", step: "1" }
  ],
  harmonic: [
    { label: "Start Harmonic", id: "gen-start", value: "8", min: "1", max: "32", whole: true },
    { label: "End Harmonic", id: "gen-end", value: "16", min: "2", max: "64", whole: true }
  ],
  rank2: [
    { label: "Generator (\u00A2)", id: "gen-generator", value: "696.6", min: "1", max: "1199", step: "0.1" },
    { label: "Period (\u00A2)", id: "gen-r2-period", value: "1200", min: "100", max: "2400" },
    { label: "Notes", id: "gen-count", value: "12", min: "3", max: "31", whole: true }
  ]
};

function showGeneratorRows(type) {
  const rows = GENERATOR_ROWS[type] || GENERATOR_ROWS.edo;
  const holder = byId("generator-inputs");
  holder.replaceChildren();
  for (const row of rows) {
    const line = document.createElement("div");
    line.className = "generator-row";
    const label = document.createElement("label");
    label.htmlFor = row.id;
    label.textContent = row.label;
    const input = document.createElement("input");
    input.type = "number";
    input.id = row.id;
    input.value = row.value;
    input.min = row.min;
    input.max = row.max;
    if (row.step) input.step = row.step;
    const message = document.createElement("div");
    message.className = "generator-message";
    message.id = row.id + "-message";
    message.setAttribute("role", "alert");
    message.hidden = true;
    input.setAttribute("aria-describedby", message.id);
    line.append(label, input);
    holder.append(line, message);
    input.addEventListener("input", () => markField(row.id, null));
  }
}

const rowOf = (id) => Object.values(GENERATOR_ROWS).flat().find((r) => r.id === id);
const bareLabel = (row) => row.label.replace(/ \(\u00A2\)$/, "");

function markField(id, message) {
  const input = byId(id);
  const line = byId(id + "-message");
  if (!input || !line) return;
  input.classList.toggle("invalid", message !== null);
  input.setAttribute("aria-invalid", String(message !== null));
  line.hidden = message === null;
  line.textContent = message ?? "";
}

// The field's number, or null after marking the field with what it takes.
// A number field holding text that is no number reads as empty: its validity tells the two apart.
function readField(id) {
  const row = rowOf(id);
  const input = byId(id);
  const text = input.value.trim();
  const notANumber = input.validity?.badInput === true;
  const x = text === "" ? NaN : Number(text);
  const min = Number(row.min);
  const max = Number(row.max);
  if (!Number.isFinite(x) || x < min || x > max || (row.whole && !Number.isInteger(x))) {
    markField(id, bareLabel(row) + (notANumber ? " is not a number: " : text === "" ? " is empty: " : ": ")
      + (row.whole ? "a whole number" : "a number") + " from " + row.min + " to " + row.max);
    return null;
  }
  markField(id, null);
  return x;
}

// The inputs of the chosen type, checked, or null when any is refused (each refused field
// says why and what it takes).
function readGeneratorInputs(type) {
  const ids = GENERATOR_ROWS[type].map((r) => r.id);
  const values = ids.map(readField);
  if (values.some((v) => v === null)) return null;
  if (type === "harmonic" && values[1] <= values[0]) {
    markField("gen-end", "End Harmonic must be above Start Harmonic (" + values[0] + ")");
    return null;
  }
  if (type === "rank2" && values[0] > values[1] - 1) {
    markField("gen-generator", "Generator must be at least 1\u00A2 below the period (" + values[1] + "\u00A2)");
    return null;
  }
  return values;
}

// Degrees of a generator's answer (its list ends with the period), or 0.
function degreesIn(text) {
  try {
    const list = JSON.parse(String(text));
    return Array.isArray(list) ? Math.max(0, list.length - 1) : 0;
  } catch (e) {
    return 0;
  }
}

async function generate() {
  if (!bridgeReady("Generator")) return;
  try {
    const type = GENERATOR_ROWS[byId("generator-type").value] ? byId("generator-type").value : "edo";
    const values = readGeneratorInputs(type);
    if (values === null) return;
    let text;
    let name;
    if (type === "harmonic") {
      const [s, e] = values;
      text = await callNative("generateHarmonicSeries", s, e);
      name = "Harmonics " + s + "-" + e;
    } else if (type === "rank2") {
      const [g, p, c] = values;
      text = await callNative("generateRank2", g, p, c);
      // Generators that meet after fewer steps make fewer notes: name what is installed.
      const made = degreesIn(text) || c;
      name = "Rank-2 (" + g.toFixed(1) + "\u00A2, " + made + " notes"
        + (Math.abs(p - 1200) > 0.1 ? ", " + Math.round(p) + "\u00A2 period" : "") + ")";
    } else {
      const [d, p] = values;
      text = await callNative("generateEDO", d, p);
      name = d + "-EDO" + (Math.abs(p - 1200) > 0.1 ? " (" + Math.round(p) + "\u00A2)" : "");
    }
    const applied = await callNative("applyGeneratedScale", text, name);
    if (applied === true) {
      window.tuningPage.setScaleName(name);
      await window.tuningPage.refresh();
    } else {
      console.error("[Generator] Failed to apply scale");
    }
  } catch (e) {
    console.error("[Generator] Generate failed:", e);
  }
}

// A section that opens brings its content into view: near the bottom of the tab it would
// otherwise open below the visible part.
function toggleSection(section) {
  const opening = !section.classList.contains("open");
  section.classList.toggle("open", opening);
  section.querySelector(".panel-section-header").setAttribute("aria-expanded", String(opening));
  if (opening) revealInPanel(section);
  return opening;
}

// Scrolls the tab panel (and only it) so that the element shows whole, or from its top when
// it is taller than the panel.
function revealInPanel(element) {
  const panel = element.closest(".tab-content");
  if (!panel) return;
  const p = panel.getBoundingClientRect();
  const r = element.getBoundingClientRect();
  const margin = 4;
  if (r.bottom > p.bottom - margin) panel.scrollTop += Math.min(r.bottom - p.bottom + margin, r.top - p.top - margin);
  else if (r.top < p.top + margin) panel.scrollTop -= p.top + margin - r.top;
}

byId("generator-header").addEventListener("click", () => toggleSection(byId("generator-section")));
// More rows may push the Generate button below the visible part: the section is brought back into view.
byId("generator-type").addEventListener("change", (e) => {
  showGeneratorRows(e.target.value);
  revealInPanel(byId("generator-section"));
});
byId("btn-generate").addEventListener("click", generate);
showGeneratorRows("edo");

// ======================================================================
// Tuning library
// ======================================================================
let library = [];
let libraryFilter = "all";

function periodOf(entry) {
  const p = Number(entry.period);
  return Number.isFinite(p) ? p : 1200;
}

function renderLibrary() {
  const list = byId("library-list");
  list.replaceChildren();
  for (const entry of library) {
    if (libraryFilter !== "all" && entry.category !== libraryFilter) continue;

    const item = document.createElement("div");
    item.className = "library-item";
    item.dataset.id = entry.id;

    const name = document.createElement("div");
    name.className = "library-name";
    name.textContent = entry.name;

    const info = document.createElement("div");
    info.className = "library-info";
    const period = periodOf(entry);
    info.textContent = entry.category + " \u2022 " + entry.noteCount + " notes"
      + (period !== 1200 ? " (" + Math.round(period) + "\u00A2 period)" : "");

    const description = document.createElement("div");
    description.className = "library-description";
    description.textContent = entry.description;

    item.append(name, info, description);
    item.tabIndex = 0;
    item.setAttribute("role", "button");
    item.addEventListener("click", () => loadLibraryEntry(entry));
    item.addEventListener("keydown", (e) => {
      if (e.key !== "Enter" && e.key !== " ") return;
      e.preventDefault();
      loadLibraryEntry(entry);
    });
    list.append(item);
  }
  markInstalledEntry();
}

// The entry marked is the scale that is installed: the one whose name the scale name shows,
// with as many notes; after anything else is installed, none.
function markInstalledEntry() {
  const list = byId("library-list");
  if (!list) return;
  const shown = byId("scale-name-display").textContent;
  const notes = tuning.intervals.length;
  for (const item of list.children) {
    const entry = library.find((e) => e.id === item.dataset.id);
    const installed = !!entry && entry.name === shown && entry.noteCount === notes;
    item.classList.toggle("selected", installed);
    if (installed) item.setAttribute("aria-current", "true");
    else item.removeAttribute("aria-current");
  }
}

// Library texts come from the plug-in and are shown as plain text only.
function parseLibrary(raw) {
  const parsed = typeof raw === "string" ? JSON.parse(raw) : raw;
  if (!Array.isArray(parsed)) return [];
  return parsed
    .filter((e) => e !== null && typeof e === "object")
    .map((e) => ({
      id: String(e.id ?? ""),
      name: String(e.name ?? ""),
      category: String(e.category ?? ""),
      description: String(e.description ?? ""),
      noteCount: Number(e.noteCount) || 0,
      period: e.period
    }));
}

async function fetchLibrary() {
  try {
    library = parseLibrary(await callNative("getEmbeddedTuningList"));
    renderLibrary();
    if (byId("library-section").classList.contains("open")) revealInPanel(byId("library-section"));
  } catch (e) {
    console.error("[Library] Failed to load tunings:", e);
  }
}

async function loadLibraryEntry(entry) {
  if (!bridgeReady("Library")) return;
  try {
    const ok = await callNative("loadEmbeddedTuning", entry.id);
    if (ok === true) {
      window.tuningPage.setScaleName(entry.name);
      await window.tuningPage.refresh();
    } else {
      console.error("[Library] Failed to load tuning:", entry.id);
    }
  } catch (e) {
    console.error("[Library] Load failed:", e);
  }
}

byId("library-header").addEventListener("click", () => {
  const opening = toggleSection(byId("library-section"));
  if (opening && library.length === 0 && bridgeReady("Library")) fetchLibrary();
});
byId("library-filter").addEventListener("change", (e) => {
  libraryFilter = e.target.value;
  renderLibrary();
});
