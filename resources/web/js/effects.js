// EFFECTS tab: builds the knobs, the delay-mode list (its entries from its relay) and the bypass buttons, and binds each one to
// its parameter relay. Everything is built once, when the document has been parsed.
import * as Juce from "./juce/index.js";
import { byId, clamp01, defaultNormalised, fixed, svg, normalisedOf, sendAsGesture, stepWithKey } from "./shared.js";
import { bindSelect } from "./controls.js";

const KNOB_RADIUS = 18;
const SWEEP_LENGTH = 2 * Math.PI * KNOB_RADIUS * 0.75;   // 270 degrees of the circle
const FULL_LENGTH = 2 * Math.PI * KNOB_RADIUS;
const DRAG_PER_PIXEL = 0.005;                             // 200 px span the whole range
const WHEEL_STEP = 0.02;

const integer = (x) => fixed(x, 0);

// id, label, display scale (units shown per unit of the parameter), number format, unit, tooltip
const SECTIONS = [
  {
    row: "chorus-knobs",
    title: "Chorus",
    knobs: [
      ["chorusRate", "Rate", 1, (x) => fixed(x, 2), " Hz", "Chorus Rate: How fast the chorus sweeps. Slow rates give a gentle shimmer; fast rates a vibrato-like wobble."],
      ["chorusDepth", "Depth", 100, integer, "%", "Chorus Depth: How far the chorus sweeps the pitch. Higher values widen and detune the sound more."],
      ["chorusMix", "Mix", 100, integer, "%", "Chorus Mix: The share of the chorused signal in the output. 0% leaves the string dry."]
    ]
  },
  {
    row: "delay-knobs",
    title: "Delay",
    knobs: [
      ["delayTime", "Time", 1000, integer, " ms", "Delay Time: The time between the note and its first echo."],
      ["delayFeedback", "Feedback", 100, integer, "%", "Delay Feedback: How much of each echo returns for the next. Higher values give longer trails of echoes."],
      "delayMode",
      ["delayMix", "Mix", 100, integer, "%", "Delay Mix: The share of the echoes in the output. 0% leaves the string dry."]
    ]
  },
  {
    row: "eq-knobs",
    title: "EQ",
    knobs: [
      ["eqLowGain", "Low", 1, (x) => fixed(x, 1), " dB", "EQ Low: Boosts or cuts the low end of the sound."],
      ["eqMidGain", "Mid", 1, (x) => fixed(x, 1), " dB", "EQ Mid: Boosts or cuts the band around Mid Freq."],
      ["eqMidFreq", "Mid Freq", 1, integer, " Hz", "EQ Mid Freq: The centre of the band the Mid knob boosts or cuts."],
      ["eqHighGain", "High", 1, (x) => fixed(x, 1), " dB", "EQ High: Boosts or cuts the high end of the sound."]
    ]
  },
  {
    row: "reverb-knobs",
    title: "Reverb",
    knobs: [
      ["reverbSize", "Size", 100, integer, "%", "Reverb Size: The size of the room. Larger rooms ring longer."],
      ["reverbDamp", "Damp", 100, integer, "%", "Reverb Damp: How quickly the room absorbs high frequencies. Higher values give a darker, softer tail."],
      ["reverbPredelay", "Pre-dly", 1, integer, " ms", "Reverb Pre-delay: The gap between the note and the start of the reverb. A little pre-delay keeps the pluck clear."],
      ["reverbMix", "Mix", 100, integer, "%", "Reverb Mix: The share of the reverb in the output. 0% leaves the string dry."]
    ]
  }
];
const MODE_TOOLTIP = "Delay Mode: Normal repeats the echoes in place; PingPong bounces them between left and right.";
const BYPASS_TOOLTIP = (title) => title + " On/Off: Switches the " + title.toLowerCase() + " in or out. While it is off its settings are kept but not heard.";

const BYPASSES = [
  ["chorusBypass", "chorusBypassBtn", "chorusSection", "Chorus"],
  ["delayBypass", "delayBypassBtn", "delaySection", "Delay"],
  ["eqBypass", "eqBypassBtn", "eqSection", "EQ"],
  ["reverbBypass", "reverbBypassBtn", "reverbSection", "Reverb"]
];

// ---------------------------------------------------------------------------------------------
// The drawing is what the keyboard reaches: a slider named by its section and label.
function createKnob(parent, title, [id, label, scale, format, unit, tooltip]) {
  const column = document.createElement("div");
  column.className = "knob";
  column.dataset.tooltip = tooltip;

  const drawing = svg("svg", {
    id: id + "Knob", class: "knob-svg", width: 44, height: 44, viewBox: "0 0 44 44",
    tabindex: 0, role: "slider", "aria-label": title + " " + label
  });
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
  column.dataset.tooltip = MODE_TOOLTIP;
  const label = document.createElement("label");
  label.className = "knob-label";
  label.htmlFor = "delayModeSelect";
  label.textContent = "Mode";
  const select = document.createElement("select");
  select.id = "delayModeSelect";
  select.className = "fx-dropdown";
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
  const shown = knob.format(lo + v * (hi - lo));
  if (!knob.editing) knob.value.textContent = shown + knob.unit;
  knob.drawing.setAttribute("aria-valuemin", String(lo));
  knob.drawing.setAttribute("aria-valuemax", String(hi));
  knob.drawing.setAttribute("aria-valuenow", shown);
  knob.drawing.setAttribute("aria-valuetext", shown + knob.unit);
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

  field.setAttribute("aria-label", knob.drawing.getAttribute("aria-label"));
  const finish = (commit, returnFocus) => {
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
    if (returnFocus) knob.drawing.focus();
  };

  field.addEventListener("keydown", (e) => {
    if (e.key === "Enter") finish(true, true);
    else if (e.key === "Escape") finish(false, true);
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
    // No text selection or native drag starts here; the knob takes the keyboard itself, so that
    // arrows and Page keys move it after a click.
    e.preventDefault();
    drawing.focus({ preventScroll: true });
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
    const v = defaultNormalised(knob.id, state.properties);
    if (v !== null) sendAsGesture(state, v);
  });

  // Arrows, Page keys, Home and End move it; Return opens the value for typing.
  drawing.addEventListener("keydown", (e) => {
    if (drag.active) return;
    if (e.key === "Enter") {
      e.preventDefault();
      startEdit(knob);
      return;
    }
    stepWithKey(e, state);
  });

  knob.value.addEventListener("dblclick", () => startEdit(knob));
  displayKnob(knob);
}

function bindModeList(select) {
  bindSelect("delayMode", Juce.getComboBoxState("delayMode"), select);
}

function bindBypass([paramId, buttonId, sectionId, title]) {
  const button = byId(buttonId);
  const section = byId(sectionId);
  const state = Juce.getToggleState(paramId);
  button.dataset.tooltip = BYPASS_TOOLTIP(title);
  // A bypassed section's controls take neither the mouse nor the keyboard.
  const controls = () => section.querySelectorAll(".knob-svg, .fx-dropdown");
  const show = () => {
    const bypassed = state.getValue() === true;
    button.textContent = bypassed ? "Off" : "On";
    button.setAttribute("aria-label", title + " " + button.textContent);
    for (const control of controls()) {
      control.setAttribute("tabindex", bypassed ? "-1" : "0");
      if (bypassed) control.setAttribute("aria-disabled", "true");
      else control.removeAttribute("aria-disabled");
    }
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
      else knobs.push(createKnob(row, section.title, item));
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
