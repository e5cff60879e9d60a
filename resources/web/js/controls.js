// The sliders and lists of the SOUND and TECHNIQUES tabs and the footer's volume: each bound to
// its parameter relay, with its value text and double-click default.
import * as Juce from "./juce/index.js";
import { byId, defaultNormalised, fixed, normalisedOf, realOf, sendAsGesture, stepWithKey, trackPointerDrag } from "./shared.js";

// Real value of a normalised value, on the parameter's own grid (the host only ever holds grid
// values). `range`: the slider state's properties, as its relay sent them.
const realValue = realOf;


// ======================================================================
// Value texts
// ======================================================================
const percent = (v) => Math.round(v * 100) + "%";
const FORMATS = {
  masterVolume: (v, range) => fixed(realValue(range, v), 1) + " dB",
  decayTime: (v, range) => {
    const r = realValue(range, v);
    return r < 1 ? Math.round(r * 1000) + "ms" : fixed(r, 1) + "s";
  },
  bodyModeSpread: (v) => String(Math.round((v - 0.5) * 200) || 0) + "%",
  sympatheticQ: (v, range) => "Q " + fixed(realValue(range, v), 1),
  glissandoTime: (v, range) => Math.round(realValue(range, v) * 1000) + " ms",
  glissandoSpeed: (v, range) => fixed(realValue(range, v), 1) + " n/s",
  glissandoCustomSemitones: (v, range) => realValue(range, v) + " st",
  freeCustomSemitones: (v, range) => realValue(range, v) + " st"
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
    text.textContent = format(v, state.properties);
    input.setAttribute("aria-valuetext", text.textContent);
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
    if (immediateText) text.textContent = format(v, state.properties);
  });

  // The browser's own steps are a thousandth of the range; these are the page's.
  input.addEventListener("keydown", (e) => {
    if (!drag.isActive()) stepWithKey(e, state);
  });

  input.addEventListener("dblclick", () => {
    drag.end();
    const v = defaultNormalised(id, state.properties);
    if (v !== null) sendAsGesture(state, v);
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

// The page writes this one name without its accent.
const SHOWN_AS = { "Pr\u00e8s de la table": "Pres de la table" };

// A list's entries are its relay's choices, as the relay sends them when the page asks for its
// state (which may be before or after this binding). Until they are there the list is empty and
// shows nothing.
export function bindSelect(id, state, select = byId(id)) {
  const fill = () => {
    const options = state.properties.choices.map((choice, index) => {
      const option = document.createElement("option");
      option.value = String(index);
      option.textContent = SHOWN_AS[choice] ?? choice;
      return option;
    });
    select.replaceChildren(...options);
  };
  const show = () => {
    if (select.options.length > 0) select.value = String(state.getChoiceIndex());
  };
  state.propertiesChangedEvent.addListener(() => {
    fill();
    show();
  });
  state.valueChangedEvent.addListener(show);
  select.addEventListener("change", () => state.setChoiceIndex(parseInt(select.value, 10)));
  fill();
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
