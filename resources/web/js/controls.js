// The sliders and lists of the SOUND and TECHNIQUES tabs and the footer's volume: each bound to
// its parameter relay, with its value text and double-click default.
import * as Juce from "./juce/index.js";
import { byId, clamp01, fixed, normalisedOf, sendAsGesture, trackPointerDrag } from "./shared.js";

// ======================================================================
// Parameter ranges
// ======================================================================
// Parameter ranges for value texts and double-click defaults: [start, end, interval, skew, default].
const SLIDER_PARAMS = {
  masterVolume: [-60, 6, 0.1, 1, 0],
  brightness: [0, 1, 0.01, 1, 0.5],
  timbre: [0, 1, 0.01, 1, 0.7],
  decayTime: [0.1, 20, 0.1, 0.4, 5],
  bodySize: [0, 1, 0.01, 1, 0.5],
  bodyResonance: [0, 1, 0.01, 1, 0.6],
  sympatheticAmount: [0, 1, 0.01, 1, 0.3],
  pluckPosition: [0, 1, 0.01, 1, 0.5],
  fingerHardness: [0, 1, 0.01, 1, 0.5],
  stringTension: [0, 1, 0.01, 1, 0.5],
  stringGauge: [0, 1, 0.01, 1, 0.5],
  stringLength: [0, 1, 0.01, 1, 0.5],
  stringStiffness: [0, 1, 0.01, 1, 0.2],
  attackNoise: [0, 1, 0.01, 1, 0.5],
  sympatheticQ: [0.1, 20, 0.1, 0.5, 5],
  bodyModeSpread: [-1, 1, 0.01, 1, 0],
  bridgeBrightness: [0, 1, 0.01, 1, 0.5],
  humanize: [0, 1, 0.01, 1, 0],
  glissandoSpeed: [4, 30, 0.1, 0.5, 12],
  glissandoCustomSemitones: [1, 48, 1, 1, 12],
  freeCustomSemitones: [1, 48, 1, 1, 12],
  glissandoHumanize: [0, 1, 0.01, 1, 0.3],
  glissandoTime: [0.01, 0.5, 0.001, 0.5, 0.05],
  glissandoExcitation: [0, 1, 0.01, 1, 0.6],
  glissandoVelStart: [0, 1, 0.01, 1, 0.5],
  glissandoVelEnd: [0, 1, 0.01, 1, 0.7],
  masterTune: [400, 480, 0.1, 1, 440]
};

// Real value of a normalised value, on the parameter's own grid (the host only ever holds grid values).
function realValue(id, v) {
  const [start, end, interval, skew] = SLIDER_PARAMS[id];
  const raw = start + (end - start) * Math.pow(clamp01(v), 1 / skew);
  const snapped = start + interval * Math.round((raw - start) / interval);
  return Math.min(end, Math.max(start, snapped));
}

function defaultNormalised(id) {
  const [start, end, , skew, def] = SLIDER_PARAMS[id];
  return Math.pow((def - start) / (end - start), skew);
}


// ======================================================================
// Value texts
// ======================================================================
const percent = (v) => Math.round(v * 100) + "%";
const FORMATS = {
  masterVolume: (v) => fixed(realValue("masterVolume", v), 1) + " dB",
  decayTime: (v) => {
    const r = realValue("decayTime", v);
    return r < 1 ? Math.round(r * 1000) + "ms" : fixed(r, 1) + "s";
  },
  bodyModeSpread: (v) => String(Math.round((v - 0.5) * 200) || 0) + "%",
  sympatheticQ: (v) => "Q " + fixed(realValue("sympatheticQ", v), 1),
  glissandoTime: (v) => Math.round(realValue("glissandoTime", v) * 1000) + " ms",
  glissandoSpeed: (v) => fixed(realValue("glissandoSpeed", v), 1) + " n/s",
  glissandoCustomSemitones: (v) => Math.round(1 + 47 * v) + " st",
  freeCustomSemitones: (v) => Math.round(1 + 47 * v) + " st"
};
const formatFor = (id) => FORMATS[id] || percent;

// ======================================================================
// Control bindings
// ======================================================================
export function bindSlider(id, { immediateText = false } = {}) {
  const input = byId(id);
  const text = byId(id + "Value");
  if (!input || !text) return null;
  const state = Juce.getSliderState(id);
  if (!state || !state.valueChangedEvent) return null;

  const format = formatFor(id);
  input.min = "0";
  input.max = "1";
  input.step = "0.001";

  const show = () => {
    const v = normalisedOf(state);
    input.value = String(v);
    text.textContent = format(v);
  };
  state.valueChangedEvent.addListener(show);

  const drag = trackPointerDrag(input, {
    onStart: () => state.sliderDragStarted(),
    onEnd: () => state.sliderDragEnded()
  });

  input.addEventListener("input", () => {
    const v = parseFloat(input.value);
    if (drag.isActive()) state.setNormalisedValue(v);
    else sendAsGesture(state, v);   // keyboard steps and other changes outside a drag
    if (immediateText) text.textContent = format(v);
  });

  input.addEventListener("dblclick", () => {
    drag.end();
    sendAsGesture(state, defaultNormalised(id));
  });

  show();
  return state;
}

export function bindSliders(ids) {
  for (const id of ids) {
    try {
      bindSlider(id);
    } catch (e) {
      console.error("Slider binding failed for " + id + ":", e);
    }
  }
}

export function bindSelect(id, state) {
  const select = byId(id);
  const show = () => { select.value = String(state.getChoiceIndex()); };
  state.valueChangedEvent.addListener(show);
  select.addEventListener("change", () => state.setChoiceIndex(parseInt(select.value, 10)));
  show();
  return state;
}

export const comboStates = {};

export function bindDropdowns(ids) {
  for (const id of ids) {
    try {
      if (!byId(id)) continue;
      comboStates[id] = bindSelect(id, Juce.getComboBoxState(id));
    } catch (e) {
      console.error("[Dropdown] Failed to bind " + id + ":", e);
    }
  }
}
