// TECHNIQUES tab: glissando and free-glissando sliders and lists, on/off buttons, keyswitch
// lists, the rules that show a control only where it applies, and the scale-degree toggles.
import * as Juce from "./juce/index.js";
import { byId, callNative } from "./shared.js";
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
// A short note beside a section header, for something the user's action did elsewhere; it
// stays until the next click or key anywhere.
function sectionNote(button, text) {
  const header = button.closest(".section-header");
  let note = header.querySelector(".section-note");
  if (!note) {
    note = document.createElement("span");
    note.className = "section-note";
    note.setAttribute("role", "status");
    header.append(note);
  }
  note.textContent = text;
  const clear = () => {
    note.textContent = "";
    document.removeEventListener("pointerdown", clear, true);
    document.removeEventListener("keydown", clear, true);
  };
  document.addEventListener("pointerdown", clear, true);
  document.addEventListener("keydown", clear, true);
}

// The two glissando modes take turns: the processor switches the other one off, and the page says so.
const OTHER_MODE = { freeToggle: ["scaleToggle", "Scale-Locked Glissando"], scaleToggle: ["freeToggle", "Free Glissando"] };

function bindOnOffButton(paramId, buttonId) {
  try {
    const button = byId(buttonId);
    const state = Juce.getToggleState(paramId);
    const title = button.closest(".section-header").firstChild.textContent.trim();
    const show = () => {
      const on = state.getValue() === true;
      button.textContent = on ? "ON" : "OFF";
      button.classList.toggle("active", on);
      button.setAttribute("aria-label", title + " " + button.textContent);
    };
    state.valueChangedEvent.addListener(show);
    button.addEventListener("click", () => {
      const turningOn = !(state.getValue() === true);
      const [otherId, otherName] = OTHER_MODE[paramId];
      const other = Juce.getToggleState(otherId);
      const otherWasOn = other.getValue() === true;
      state.setValue(turningOn);
      show();
      if (turningOn && otherWasOn) sectionNote(button, otherName + " switched off: one glissando at a time");
    });
    show();
  } catch (e) {
    console.error("[Toggle] Failed to bind " + paramId + ":", e);
  }
}

function bindKeyswitchList(id) {
  try {
    comboStates[id] = bindSelect(id, Juce.getComboBoxState(id));
  } catch (e) {
    console.error("[Keyswitch] Failed to bind " + id + ":", e);
  }
}

// A timing group replaced by the tempo: a stand-in of the same size takes its place, so that
// nothing after it moves under the pointer, and says what the timing is now.
function syncedStandIn(group, select) {
  const standIn = document.createElement("div");
  standIn.className = "control-group synced-group hidden";
  standIn.id = group.id + "Synced";
  const label = document.createElement("span");
  label.className = "control-label";
  label.textContent = group.querySelector("label").textContent;
  const value = document.createElement("span");
  value.className = "synced-text";
  standIn.append(label, value);
  group.after(standIn);
  return (synced) => {
    standIn.classList.toggle("hidden", !synced);
    value.textContent = synced ? "Synced: " + select.options[select.selectedIndex].textContent : "";
  };
}

function visibilityRule(selectId, groupId, isShown, { standIn = false } = {}) {
  const select = byId(selectId);
  const group = byId(groupId);
  if (!select || !group) return;
  const showStandIn = standIn ? syncedStandIn(group, select) : null;
  const apply = () => {
    if (select.selectedIndex < 0) return;   // the list's choices have not arrived yet
    const shown = isShown(parseInt(select.value, 10));
    group.classList.toggle("hidden", !shown);
    if (showStandIn) showStandIn(!shown);
  };
  select.addEventListener("change", apply);
  const state = comboStates[selectId];
  if (state) {
    const follow = () => {
      if (select.options.length > 0) select.value = String(state.getChoiceIndex());
      apply();
    };
    state.valueChangedEvent.addListener(follow);
    state.propertiesChangedEvent.addListener(follow);
  }
  apply();
}

function updateDegreesVisibility() {
  byId("customDegreeToggles").classList.toggle("hidden", byId("glissandoScale").value !== "3");
}

function bindVisibilityRules() {
  visibilityRule("freeInterval", "freeCustomSemitonesGroup", (i) => i === 16);
  visibilityRule("glissandoInterval", "glissandoCustomSemitonesGroup", (i) => i === 16);
  visibilityRule("freeTempoSync", "freeTimeGroup", (i) => i === 0, { standIn: true });
  visibilityRule("scaleTempoSync", "scaleSpeedGroup", (i) => i === 0, { standIn: true });
  byId("glissandoScale").addEventListener("change", updateDegreesVisibility);
  comboStates.glissandoScale?.valueChangedEvent.addListener(updateDegreesVisibility);
  // A list (re)built from its relay's choices has lost the marks of the scale rule.
  comboStates.glissandoScale?.propertiesChangedEvent.addListener(() => { if (degrees.ready) applyScaleRule(); });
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
  for (const button of byId("degreeButtonContainer").children) {
    const on = degreeIsOn(Number(button.dataset.degree));
    button.classList.toggle("active", on);
    button.setAttribute("aria-pressed", String(on));
  }
}

// Says, under the buttons, that a new scale size put every degree back on.
function showDegreeNote(text) {
  let note = byId("degreeNote");
  if (!note) {
    note = document.createElement("div");
    note.id = "degreeNote";
    note.className = "degree-note";
    note.setAttribute("role", "status");
    byId("customDegreeToggles").append(note);
  }
  note.textContent = text;
  note.hidden = !text;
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
    button.setAttribute("aria-label", "Degree " + (d + 1));
    button.addEventListener("click", () => {
      showDegreeNote("");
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
  // Until the list's choices have arrived there is nothing to mark; their arrival applies it.
  if (select.options.length < 4) return;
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

// A new number of degrees. The plug-in puts every degree back on when the number changes, and
// says so first when that undid a choice (customDegreesReset); the note says what happened.
function showDegreeCount(n, { reset = false } = {}) {
  degrees.count = Math.floor(n);
  if (reset) {
    degrees.low = 0xFFFFFFFF;
    degrees.high = 0xFFFFFFFF;
  }
  showDegreeNote(reset ? "The scale now has " + degrees.count + " degrees: every degree is on again" : "");
  buildDegreeButtons();
  applyScaleRule();
}

export async function startDegreeToggles() {
  // Until the saved mask and count have arrived, an event says nothing new: start-up reads both.
  const usable = (n) => degrees.ready && typeof n === "number" && n > 0;
  window.__JUCE__.backend.addEventListener("customDegreesReset", (n) => {
    if (usable(n)) showDegreeCount(n, { reset: true });
  });
  window.__JUCE__.backend.addEventListener("scaleDegreeCountChanged", (n) => {
    if (usable(n) && Math.floor(n) !== degrees.count) showDegreeCount(n);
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
