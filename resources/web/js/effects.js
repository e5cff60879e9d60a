// EFFECTS tab: builds the knobs, the delay-mode list and the bypass buttons, and binds each one to
// its parameter relay. Everything is built once, when the document has been parsed.
import * as Juce from "./juce/index.js";
import { byId, clamp01, fixed, svg, normalisedOf, sendAsGesture } from "./shared.js";

const KNOB_RADIUS = 18;
const SWEEP_LENGTH = 2 * Math.PI * KNOB_RADIUS * 0.75;   // 270 degrees of the circle
const FULL_LENGTH = 2 * Math.PI * KNOB_RADIUS;
const DRAG_PER_PIXEL = 0.005;                             // 200 px span the whole range
const WHEEL_STEP = 0.02;

const integer = (x) => fixed(x, 0);

// id, label, display scale (units shown per unit of the parameter), number format, unit
const SECTIONS = [
  {
    row: "chorus-knobs",
    knobs: [
      ["chorusRate", "Rate", 1, (x) => fixed(x, 2), " Hz"],
      ["chorusDepth", "Depth", 100, integer, "%"],
      ["chorusMix", "Mix", 100, integer, "%"]
    ]
  },
  {
    row: "delay-knobs",
    knobs: [
      ["delayTime", "Time", 1000, integer, " ms"],
      ["delayFeedback", "Feedback", 100, integer, "%"],
      "delayMode",
      ["delayMix", "Mix", 100, integer, "%"]
    ]
  },
  {
    row: "eq-knobs",
    knobs: [
      ["eqLowGain", "Low", 1, (x) => fixed(x, 1), " dB"],
      ["eqMidGain", "Mid", 1, (x) => fixed(x, 1), " dB"],
      ["eqMidFreq", "Mid Freq", 1, integer, " Hz"],
      ["eqHighGain", "High", 1, (x) => fixed(x, 1), " dB"]
    ]
  },
  {
    row: "reverb-knobs",
    knobs: [
      ["reverbSize", "Size", 100, integer, "%"],
      ["reverbDamp", "Damp", 100, integer, "%"],
      ["reverbPredelay", "Pre-dly", 1, integer, " ms"],
      ["reverbMix", "Mix", 100, integer, "%"]
    ]
  }
];

// Defaults in the units shown, for the double-click reset of a knob: the relays send each
// parameter's range but not its default.
const DEFAULTS = {
  chorusRate: 1, chorusDepth: 50, chorusMix: 0,
  delayTime: 375, delayFeedback: 30, delayMix: 0,
  eqLowGain: 0, eqMidGain: 0, eqMidFreq: 1000, eqHighGain: 0,
  reverbSize: 50, reverbDamp: 50, reverbPredelay: 20, reverbMix: 0
};

const BYPASSES = [
  ["chorusBypass", "chorusBypassBtn", "chorusSection"],
  ["delayBypass", "delayBypassBtn", "delaySection"],
  ["eqBypass", "eqBypassBtn", "eqSection"],
  ["reverbBypass", "reverbBypassBtn", "reverbSection"]
];

// ---------------------------------------------------------------------------------------------
function createKnob(parent, [id, label, scale, format, unit]) {
  const column = document.createElement("div");
  column.className = "knob";

  const drawing = svg("svg", { id: id + "Knob", class: "knob-svg", width: 44, height: 44, viewBox: "0 0 44 44" });
  drawing.append(
    svg("circle", { cx: 22, cy: 22, r: KNOB_RADIUS, fill: "none", stroke: "rgba(139,115,85,0.3)", "stroke-width": 2 }),
    svg("circle", {
      id: id + "Vine", cx: 22, cy: 22, r: KNOB_RADIUS, fill: "none", stroke: "#6B8E23",
      "stroke-width": 3, "stroke-linecap": "round", "stroke-dasharray": "0 " + FULL_LENGTH, visibility: "hidden"
    })
  );

  const labelElement = document.createElement("div");
  labelElement.className = "knob-label";
  labelElement.textContent = label;

  const value = document.createElement("div");
  value.id = id + "Value";
  value.className = "knob-value";
  value.title = "Double-click to edit";

  column.append(drawing, labelElement, value);
  parent.append(column);

  return { id, scale, format, unit, drawing, vine: drawing.lastChild, value, state: null, editing: false };
}

function createModeList(parent) {
  const column = document.createElement("div");
  column.className = "fx-mode";
  const label = document.createElement("div");
  label.className = "knob-label";
  label.textContent = "Mode";
  const select = document.createElement("select");
  select.id = "delayModeSelect";
  select.className = "fx-dropdown";
  ["Normal", "PingPong"].forEach((text, index) => {
    const option = document.createElement("option");
    option.value = String(index);
    option.textContent = text;
    select.append(option);
  });
  column.append(label, select);
  parent.append(column);
  return select;
}

// The knob's range in the units shown: its parameter's range as the relay sent it, scaled.
function shownRange(knob) {
  const { start, end } = knob.state.properties;
  return { lo: start * knob.scale, hi: end * knob.scale };
}

// ---------------------------------------------------------------------------------------------
function displayKnob(knob) {
  const v = normalisedOf(knob.state);
  // A zero-length dash with round caps would still paint a dot, so an empty vine is hidden.
  knob.vine.setAttribute("stroke-dasharray", (v * SWEEP_LENGTH) + " " + FULL_LENGTH);
  knob.vine.setAttribute("visibility", v > 0 ? "visible" : "hidden");
  const { lo, hi } = shownRange(knob);
  if (!knob.editing) knob.value.textContent = knob.format(lo + v * (hi - lo)) + knob.unit;
}

const drag = { active: false, knob: null, lastY: 0, value: 0, pointerId: null };

function endDrag() {
  if (!drag.active) return;
  const { knob, pointerId } = drag;
  drag.active = false;
  drag.knob = null;
  drag.pointerId = null;
  try {
    if (pointerId !== null && knob.drawing.hasPointerCapture(pointerId)) knob.drawing.releasePointerCapture(pointerId);
  } catch (e) { /* capture already gone */ }
  knob.state.sliderDragEnded();
}

function startEdit(knob) {
  if (knob.editing) return;
  knob.editing = true;
  const v = normalisedOf(knob.state);
  const field = document.createElement("input");
  field.type = "text";
  field.className = "knob-edit";
  const { lo, hi } = shownRange(knob);
  field.value = knob.format(lo + v * (hi - lo));
  knob.value.replaceChildren(field);

  const finish = (commit) => {
    if (!knob.editing) return;
    knob.editing = false;
    if (commit) {
      const x = parseFloat(field.value.trim());
      if (Number.isFinite(x)) {
        const clamped = Math.min(hi, Math.max(lo, x));
        sendAsGesture(knob.state, (clamped - lo) / (hi - lo));
      }
    }
    knob.value.replaceChildren();
    displayKnob(knob);
  };

  field.addEventListener("keydown", (e) => {
    if (e.key === "Enter") finish(true);
    else if (e.key === "Escape") finish(false);
    e.stopPropagation();
  });
  field.addEventListener("blur", () => finish(true));
  field.addEventListener("dblclick", (e) => e.stopPropagation());
  field.focus();
  field.select();
}

function bindKnob(knob) {
  const { drawing, state } = knob;
  state.valueChangedEvent.addListener(() => displayKnob(knob));

  drawing.addEventListener("pointerdown", (e) => {
    if (e.button !== 0) return;
    endDrag();
    e.preventDefault();
    drag.active = true;
    drag.knob = knob;
    drag.lastY = e.clientY;
    drag.value = normalisedOf(state);
    drag.pointerId = e.pointerId;
    try { drawing.setPointerCapture(e.pointerId); } catch (err) { /* not capturable */ }
    state.sliderDragStarted();
  });
  drawing.addEventListener("pointermove", (e) => {
    if (!drag.active || drag.knob !== knob) return;
    drag.value = clamp01(drag.value + (drag.lastY - e.clientY) * DRAG_PER_PIXEL);
    drag.lastY = e.clientY;
    state.setNormalisedValue(drag.value);
  });
  drawing.addEventListener("pointerup", endDrag);
  drawing.addEventListener("pointercancel", endDrag);
  drawing.addEventListener("lostpointercapture", endDrag);

  drawing.addEventListener("wheel", (e) => {
    e.preventDefault();
    if (e.deltaY === 0) return;
    const v = normalisedOf(state) + (e.deltaY < 0 ? WHEEL_STEP : -WHEEL_STEP);
    sendAsGesture(state, v);
  }, { passive: false });

  drawing.addEventListener("dblclick", () => {
    endDrag();
    const { lo, hi } = shownRange(knob);
    sendAsGesture(state, (DEFAULTS[knob.id] - lo) / (hi - lo));
  });

  knob.value.addEventListener("dblclick", () => startEdit(knob));
  displayKnob(knob);
}

function bindModeList(select) {
  const state = Juce.getComboBoxState("delayMode");
  const show = () => { select.value = String(state.getChoiceIndex()); };
  state.valueChangedEvent.addListener(show);
  select.addEventListener("change", () => state.setChoiceIndex(parseInt(select.value, 10)));
  show();
}

function bindBypass([paramId, buttonId, sectionId]) {
  const button = byId(buttonId);
  const section = byId(sectionId);
  const state = Juce.getToggleState(paramId);
  const show = () => {
    const bypassed = state.getValue() === true;
    button.textContent = bypassed ? "Off" : "On";
    button.classList.toggle("bypassed", bypassed);
    section.classList.toggle("bypassed", bypassed);
  };
  state.valueChangedEvent.addListener(show);
  button.addEventListener("click", () => state.setValue(!(state.getValue() === true)));
  show();
}

// ---------------------------------------------------------------------------------------------
function buildEffects() {
  const knobs = [];
  let modeSelect = null;
  for (const section of SECTIONS) {
    const row = byId(section.row);
    for (const item of section.knobs) {
      if (item === "delayMode") modeSelect = createModeList(row);
      else knobs.push(createKnob(row, item));
    }
  }

  for (const knob of knobs) knob.state = Juce.getSliderState(knob.id);

  for (const knob of knobs) {
    if (!knob.state || !knob.state.valueChangedEvent) {
      console.error("Failed to get slider state for " + knob.id);
      continue;
    }
    bindKnob(knob);
  }

  bindModeList(modeSelect);
  BYPASSES.forEach(bindBypass);
  window.addEventListener("blur", endDrag);
}

document.addEventListener("DOMContentLoaded", () => {
  try {
    buildEffects();
  } catch (e) {
    console.error("Failed to initialize effects:", e);
  }
});
