// TECHNIQUES tab: glissando and free-glissando sliders and lists, on/off buttons, keyswitch
// lists, the rules that show a control only where it applies, and the scale-degree toggles.
import * as Juce from "./juce/index.js";
import { byId, NOTE_NAMES, callNative } from "./shared.js";
import { bindSlider, bindSelect, comboStates } from "./controls.js";

export const TECHNIQUE_SLIDERS = [
  "glissandoSpeed", "glissandoCustomSemitones", "glissandoHumanize", "glissandoVelStart",
  "glissandoVelEnd", "glissandoExcitation", "glissandoTime"
];

export const TECHNIQUE_LISTS = [
  "glissandoScale", "glissandoTonic", "glissandoShape", "glissandoInterval", "glissandoDirection",
  "freeShape", "freeInterval", "freeDirection", "freeTempoSync", "scaleTempoSync"
];

// ======================================================================
// On/off buttons, keyswitch lists, visibility rules
// ======================================================================
function bindOnOffButton(paramId, buttonId) {
  try {
    const button = byId(buttonId);
    const state = Juce.getToggleState(paramId);
    const show = () => {
      const on = state.getValue() === true;
      button.textContent = on ? "ON" : "OFF";
      button.classList.toggle("active", on);
    };
    state.valueChangedEvent.addListener(show);
    button.addEventListener("click", () => {
      state.setValue(!(state.getValue() === true));
      show();
    });
    show();
  } catch (e) {
    console.error("[Toggle] Failed to bind " + paramId + ":", e);
  }
}

function bindKeyswitchList(id) {
  try {
    const select = byId(id);
    select.replaceChildren();
    for (let i = 0; i < 48; ++i) {
      const option = document.createElement("option");
      option.value = String(i);
      option.textContent = NOTE_NAMES[i % 12] + (Math.floor(i / 12) - 1);
      select.append(option);
    }
    comboStates[id] = bindSelect(id, Juce.getComboBoxState(id));
  } catch (e) {
    console.error("[Keyswitch] Failed to bind " + id + ":", e);
  }
}

function visibilityRule(selectId, groupId, isShown) {
  const select = byId(selectId);
  const group = byId(groupId);
  if (!select || !group) return;
  const apply = () => group.classList.toggle("hidden", !isShown(parseInt(select.value, 10)));
  select.addEventListener("change", apply);
  const state = comboStates[selectId];
  if (state) {
    state.valueChangedEvent.addListener(() => {
      select.value = String(state.getChoiceIndex());
      apply();
    });
  }
  apply();
}

function updateDegreesVisibility() {
  byId("customDegreeToggles").classList.toggle("hidden", byId("glissandoScale").value !== "3");
}

function bindVisibilityRules() {
  visibilityRule("freeInterval", "freeCustomSemitonesGroup", (i) => i === 16);
  visibilityRule("glissandoInterval", "glissandoCustomSemitonesGroup", (i) => i === 16);
  visibilityRule("freeTempoSync", "freeTimeGroup", (i) => i === 0);
  visibilityRule("scaleTempoSync", "scaleSpeedGroup", (i) => i === 0);
  byId("glissandoScale").addEventListener("change", updateDegreesVisibility);
  comboStates.glissandoScale?.valueChangedEvent.addListener(updateDegreesVisibility);
  updateDegreesVisibility();
}

// The buttons, keyswitch lists and visibility rules, then the free glissando's custom interval
// (its text follows the slider as it moves).
export function bindTechniqueControls() {
  bindOnOffButton("freeToggle", "freeToggleBtn");
  bindOnOffButton("scaleToggle", "scaleToggleBtn");
  bindKeyswitchList("freeKeyswitchNote");
  bindKeyswitchList("scaleKeyswitchNote");
  bindVisibilityRules();
  try {
    bindSlider("freeCustomSemitones", { immediateText: true });
  } catch (e) {
    console.error("[Slider] Failed to bind freeCustomSemitones:", e);
  }
}

// ======================================================================
// Degree toggles
// ======================================================================
const MASK_BITS = 64;
const degrees = {
  low: 0xFFFFFFFF,
  high: 0xFFFFFFFF,
  count: 12,
  ready: false   // false until both start-up calls have answered
};

function degreeBit(d) {
  const bit = d % MASK_BITS;   // the voices use bit (degree mod 64) for degrees past the mask
  return bit < 32 ? { half: "low", mask: (1 << bit) >>> 0 } : { half: "high", mask: (1 << (bit - 32)) >>> 0 };
}

function degreeIsOn(d) {
  const { half, mask } = degreeBit(d);
  return (degrees[half] & mask) !== 0;
}

function sendDegreeMask() {
  callNative("setGlissCustomDegrees", degrees.low >>> 0, degrees.high >>> 0);
}

function styleDegreeButtons() {
  for (const button of byId("degreeButtonContainer").children)
    button.classList.toggle("active", degreeIsOn(Number(button.dataset.degree)));
}

function buildDegreeButtons() {
  const container = byId("degreeButtonContainer");
  container.replaceChildren();
  for (let d = 0; d < degrees.count; ++d) {
    const button = document.createElement("button");
    button.type = "button";
    button.className = "degree-btn";
    button.dataset.degree = String(d);
    button.textContent = String(d + 1);
    button.addEventListener("click", () => {
      const { half, mask } = degreeBit(d);
      degrees[half] = (degrees[half] ^ mask) >>> 0;
      sendDegreeMask();
      styleDegreeButtons();
    });
    container.append(button);
  }
  styleDegreeButtons();
}

function applyScaleRule() {
  const select = byId("glissandoScale");
  const notTwelve = degrees.count !== 12;
  for (let i = 0; i < 3; ++i) {
    const option = select.options[i];
    const base = option.textContent.replace(/ \(N\/A\)$/, "");
    option.textContent = notTwelve ? base + " (N/A)" : base;
    option.disabled = notTwelve;
  }
  if (notTwelve && parseInt(select.value, 10) < 3) {
    select.value = "3";
    comboStates.glissandoScale?.setChoiceIndex(3);
  }
  updateDegreesVisibility();
}

export async function startDegreeToggles() {
  window.__JUCE__.backend.addEventListener("scaleDegreeCountChanged", (n) => {
    // Until the saved mask and count have arrived, an event says nothing new and must not reset the mask.
    if (!degrees.ready) return;
    if (typeof n !== "number" || !(n > 0) || n === degrees.count) return;
    degrees.count = Math.floor(n);
    degrees.low = 0xFFFFFFFF;
    degrees.high = 0xFFFFFFFF;
    sendDegreeMask();
    buildDegreeButtons();
    applyScaleRule();
  });

  try {
    const mask = await callNative("getGlissCustomDegrees");
    if (mask && typeof mask.low === "number") {
      degrees.low = mask.low >>> 0;
      if (typeof mask.high === "number") degrees.high = mask.high >>> 0;
    }
    const count = await callNative("getScaleDegreeCount");
    if (typeof count === "number" && count > 0) degrees.count = Math.floor(count);
  } catch (e) {
    console.warn("[Degrees] Init failed:", e);
  }
  degrees.ready = true;
  buildDegreeButtons();
  applyScaleRule();
}
