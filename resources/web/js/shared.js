// Constants and helpers every part of the page uses, and the bridge to the plug-in's native
// functions. It imports nothing, so that the TUNING tab's file buttons, which load it, work (and
// say the bridge is not ready) before the front-end library has arrived.

export const byId = (id) => document.getElementById(id);
export const NOTE_NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"];
const SVG_NS = "http://www.w3.org/2000/svg";

export const clamp01 = (v) => Math.min(1, Math.max(0, v));

// toFixed without a "-0.0" for values that round to zero from below.
export function fixed(x, decimals) {
  const s = Number(x).toFixed(decimals);
  return /^-0(\.0*)?$/.test(s) ? s.slice(1) : s;
}

export function svg(tag, attributes) {
  const element = document.createElementNS(SVG_NS, tag);
  for (const [key, value] of Object.entries(attributes)) element.setAttribute(key, String(value));
  return element;
}

// The start-up module publishes the front-end library as window.JuceAPI (null until then).
export function callNative(name, ...args) {
  return window.JuceAPI.getNativeFunction(name)(...args);
}

// A dialog native that failed answers {"error": reason}; a cancel answers nothing.
export function failureReason(result) {
  if (result === null || typeof result !== "object" || Array.isArray(result) || !("error" in result)) return null;
  const reason = String(result.error ?? "").trim();
  return reason || "Failed";
}

// The library computes the normalised value from a single-precision value that can lie a hair
// outside the range (0.01 arrives as 0.00999999977), and a skewed range then gives NaN.
export function normalisedOf(state) {
  const v = state.getNormalisedValue();
  return Number.isNaN(v) ? 0 : clamp01(v);
}

// One-shot changes are wrapped in a gesture so that the host sees a complete touch.
export function sendAsGesture(state, v) {
  state.sliderDragStarted();
  state.setNormalisedValue(clamp01(v));
  state.sliderDragEnded();
}

// A parameter's real value for a normalised value, on its grid, and back (the range as the
// relay sent it: start, end, interval, skew).
export function realOf({ start, end, interval, skew }, v) {
  const raw = start + (end - start) * Math.pow(clamp01(v), 1 / (skew || 1));
  const snapped = interval > 0 ? start + interval * Math.round((raw - start) / interval) : raw;
  return Math.min(end, Math.max(start, snapped));
}
export function normalisedFor({ start, end, skew }, x) {
  return clamp01(Math.pow(clamp01((x - start) / (end - start)), skew || 1));
}

// A parameter's default as a normalised value, for the double-click that restores it (null when
// the plug-in did not give it): the relays send ranges but not defaults, so the plug-in hands
// every default over once, before the page loads, as plain values by parameter id.
export function defaultNormalised(id, range) {
  const defaults = window.__JUCE__?.initialisationData?.parameterDefaults?.[0];
  const plain = defaults ? defaults[id] : undefined;
  return typeof plain === "number" ? normalisedFor(range, plain) : null;
}

// The keys that move a slider or a knob: an arrow 1 % (or one step of the parameter's grid
// where that is coarser, so that every press moves it), a Page key 10 %, Home and End to the
// ends. The new normalised value, or null for any other key.
const FINE = { ArrowUp: 1, ArrowRight: 1, ArrowDown: -1, ArrowLeft: -1 };
const COARSE = { PageUp: 1, PageDown: -1 };
export function steppedValue(key, v, range) {
  if (key === "Home") return 0;
  if (key === "End") return 1;
  const direction = FINE[key] ?? COARSE[key];
  if (direction === undefined) return null;
  let next = clamp01(v + direction * (key in FINE ? 0.01 : 0.1));
  if (range && range.interval > 0 && range.end > range.start) {
    const now = realOf(range, v);
    if (realOf(range, next) === now) next = normalisedFor(range, now + direction * range.interval);
  }
  return next;
}

// Keyboard steps on an element bound to a slider state: each press is one complete gesture.
// Returns true when the key was one of them.
// A step lands on the parameter's grid, beside where it aimed when the grid does not divide the
// step (1 % of the EQ's 24 dB aims at 0.24 dB and lands on 0.2 dB). The next press goes on from
// that aim, while the value is still where the last press landed, so that the presses keep the
// pace of 1 % (or 10 %) each instead of losing the rest every time.
const keyAims = new WeakMap();
export function stepWithKey(e, state) {
  if (e.altKey || e.ctrlKey || e.metaKey) return false;
  const now = normalisedOf(state);
  const aim = keyAims.get(state);
  const from = aim && Math.abs(aim.landed - now) < 1e-9 ? aim.target : now;
  const next = steppedValue(e.key, from, state.properties);
  if (next === null) return false;
  e.preventDefault();
  sendAsGesture(state, next);
  keyAims.set(state, { target: next, landed: normalisedOf(state) });
  return true;
}

// A pointer drag on an element, captured so that its end is never missed: it ends on pointer-up,
// pointer-cancel, lost capture and window blur, whichever comes first, and ends exactly once.
// Range inputs are not captured: WebKitGTK stops moving a captured range thumb, and the input
// follows the pointer by itself; the window then hears their pointer-up instead.
export function trackPointerDrag(element, { onStart, onMove, onEnd }) {
  const isRange = element instanceof HTMLInputElement && element.type === "range";
  let active = false;
  let pointerId = null;

  function end() {
    if (!active) return;
    active = false;
    const id = pointerId;
    pointerId = null;
    try {
      if (id !== null && element.hasPointerCapture(id)) element.releasePointerCapture(id);
    } catch (e) { /* capture already gone */ }
    onEnd();
  }

  element.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    end();
    active = true;
    pointerId = e.pointerId;
    if (!isRange) {
      try { element.setPointerCapture(e.pointerId); } catch (err) { /* not capturable */ }
    }
    onStart(e);
  });
  if (onMove) element.addEventListener("pointermove", (e) => { if (active) onMove(e); });
  element.addEventListener("pointerup", end);
  element.addEventListener("pointercancel", end);
  element.addEventListener("lostpointercapture", end);
  if (isRange) {
    const endOwnPointer = (e) => { if (e.pointerId === pointerId) end(); };
    window.addEventListener("pointerup", endOwnPointer);
    window.addEventListener("pointercancel", endOwnPointer);
  }
  window.addEventListener("blur", end);

  return { isActive: () => active, end };
}
