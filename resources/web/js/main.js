// The page's start-up, and what lies outside the tabs: the tab bar and its overlay, the header's
// voice counter and preset bar, the footer keyboard and the tooltips. It publishes the front-end
// library on window and listens to what the plug-in tells the page by itself.
import * as Juce from "./juce/index.js";
import { byId, callNative, failureReason } from "./shared.js";
import { bindSliders, bindDropdowns } from "./controls.js";
import { SOUND_SLIDERS, SOUND_LISTS } from "./sound.js";
import { TECHNIQUE_SLIDERS, TECHNIQUE_LISTS, bindTechniqueControls, startDegreeToggles } from "./techniques.js";
import {
  setScaleName, showTuningError, loadIntervals, rebuildIntervalList, updateVisualisation, setTuningModeChoice,
  refreshTuning, tuningChanged, syncTonicFromProcessor, showHeldNotes, bindTuningControls, startTuning
} from "./tuning.js";

// ======================================================================
// Tabs and overlay
// ======================================================================
const OVERLAY_POSITIONS = { sound: "", techniques: "techniques-position", tuning: "tuning-position", effects: "effects-position" };

function bindTabs() {
  const overlay = byId("botanicalOverlay");
  const tabs = [...document.querySelectorAll(".tab")];
  for (const tab of tabs) {
    // Left and Right step through the tabs as well as Tab does.
    tab.addEventListener("keydown", (e) => {
      const step = { ArrowLeft: -1, ArrowRight: 1 }[e.key];
      if (!step) return;
      e.preventDefault();
      const next = tabs[(tabs.indexOf(tab) + step + tabs.length) % tabs.length];
      next.focus();
      next.click();
    });
    tab.addEventListener("click", () => {
      const name = tab.dataset.tab;
      for (const other of tabs) {
        other.classList.toggle("active", other === tab);
        other.setAttribute("aria-selected", String(other === tab));
      }
      for (const panel of document.querySelectorAll(".tab-content")) panel.classList.toggle("active", panel.id === name + "-tab");
      overlay.className = "botanical-overlay";
      if (OVERLAY_POSITIONS[name]) overlay.classList.add(OVERLAY_POSITIONS[name]);
      // views drawn while the tab was hidden had no room to measure
      if (name === "tuning" && window.tuningPage) window.tuningPage.updateVisualisation();
    });
  }
}

// ======================================================================
// Header: voice counter and preset bar
// ======================================================================
// The count of voices in use (held, or ringing on released): asked for once at start-up, then
// told by the plug-in whenever it changes. The text is written only when the number changes.
function startVoiceCounter() {
  const display = byId("voiceCount");
  let toldByPlugin = false;
  const show = (count) => {
    const text = String(count);
    if (display.textContent !== text) display.textContent = text;
  };
  callNative("getVoiceCount")
    .then((count) => { if (!toldByPlugin && typeof count === "number") show(count); })
    .catch(() => { /* the count stays until the plug-in tells it */ });
  return (count) => {
    toldByPlugin = true;
    show(count);
  };
}

// list: every preset name, in the plug-in's order; user: the names of the user's own presets.
const presets = { list: [], user: new Set(), name: "Default", messageTimer: 0, messageUntilAction: false };

// The name shows whole in its tooltip when the header has to shorten it.
function showPresetName(name) {
  presets.name = name ? String(name) : "Default";
  clearTimeout(presets.messageTimer);
  presets.messageUntilAction = false;
  const display = byId("preset-name-display");
  display.classList.remove("message", "done");
  display.textContent = presets.name;
  showNameTooltip();
}

// The name's hover text (the whole name, where the header shortens it) is there only while the
// list is closed: open, the list lies where the text would cover its first entry.
function showNameTooltip() {
  const display = byId("preset-name-display");
  if (byId("preset-dropdown").classList.contains("open")) display.removeAttribute("title");
  else display.title = display.textContent;
}

// A message where the preset name stands: a failure until the user's next action, a success
// for a moment; then the name again.
function showPresetMessage(text, isError) {
  const display = byId("preset-name-display");
  clearTimeout(presets.messageTimer);
  display.classList.add("message");
  display.classList.toggle("done", !isError);
  display.textContent = text;
  showNameTooltip();
  presets.messageUntilAction = isError;
  if (!isError) presets.messageTimer = setTimeout(() => showPresetName(presets.name), 1500);
}

document.addEventListener("pointerdown", () => {
  if (presets.messageUntilAction) showPresetName(presets.name);
}, true);

// Asked with true, the plug-in answers {name, user} per preset; a plug-in that answers plain names
// only lists them all as factory presets.
async function refreshPresetList() {
  try {
    const list = await callNative("getPresetList", true);
    if (Array.isArray(list)) {
      const entries = list.map((e) => (e !== null && typeof e === "object" ? { name: String(e.name ?? ""), user: e.user === true } : { name: String(e), user: false }));
      presets.list = entries.map((e) => e.name);
      presets.user = new Set(entries.filter((e) => e.user).map((e) => e.name));
    }
  } catch (e) {
    console.error("[Presets] Failed to load list:", e);
  }
}

function fillPresetDropdown() {
  const dropdown = byId("preset-dropdown");
  const current = presets.name;
  dropdown.replaceChildren();
  if (presets.list.length === 0) {
    const empty = document.createElement("div");
    empty.className = "preset-item empty";
    empty.textContent = "No presets available";
    dropdown.append(empty);
    return;
  }
  // The user's own presets first, then the factory's, each under its header.
  for (const [title, names] of [["User", presets.list.filter((n) => presets.user.has(n))], ["Factory", presets.list.filter((n) => !presets.user.has(n))]]) {
    if (names.length === 0) continue;
    const header = document.createElement("div");
    header.className = "preset-list-header";
    header.textContent = title;
    dropdown.append(header);
    for (const name of names) {
      const item = document.createElement("div");
      item.className = "preset-item" + (name === current ? " current" : "");
      item.textContent = name;
      item.tabIndex = 0;
      item.setAttribute("role", "button");
      item.setAttribute("aria-label", name + " (" + title.toLowerCase() + " preset)");
      if (name === current) item.setAttribute("aria-current", "true");
      const choose = async (e) => {
        e.stopPropagation();
        hidePresetDropdown(e.type === "keydown");
        try {
          await callNative("loadPreset", name);
          showPresetName(name);
        } catch (err) {
          console.error("[Presets] Failed to load:", err);
        }
      };
      item.addEventListener("click", choose);
      item.addEventListener("keydown", (e) => {
        if (e.key === "Enter" || e.key === " ") {
          e.preventDefault();
          choose(e);
        }
      });
      dropdown.append(item);
    }
  }
}

// Closing from the keyboard puts the focus back on the name, where the list was opened.
function hidePresetDropdown(refocus = false) {
  const dropdown = byId("preset-dropdown");
  if (!dropdown.classList.contains("open")) return;
  dropdown.classList.remove("open");
  byId("preset-name-button").setAttribute("aria-expanded", "false");
  showNameTooltip();
  if (refocus) byId("preset-name-button").focus();
}

// A button that opens a dialog has no hover text while its dialog is open: the text would stay
// over the page all that time.
function bindPresetButton(id, nativeName, failText, onName, opensDialog = false) {
  const button = byId(id);
  const hoverText = button.title;
  button.addEventListener("click", async (e) => {
    e.stopPropagation();
    if (opensDialog) button.removeAttribute("title");
    try {
      onName(await callNative(nativeName));
    } catch (err) {
      console.error(failText, err);
    } finally {
      if (opensDialog) button.title = hoverText;
    }
  });
}

function startPresetBar() {
  const dropdown = byId("preset-dropdown");

  const nameButton = byId("preset-name-button");
  nameButton.addEventListener("click", async (e) => {
    e.stopPropagation();
    if (dropdown.classList.contains("open")) {
      hidePresetDropdown();
      return;
    }
    const fromKeyboard = e.detail === 0;
    await refreshPresetList();
    fillPresetDropdown();
    dropdown.classList.add("open");
    nameButton.setAttribute("aria-expanded", "true");
    showNameTooltip();
    if (fromKeyboard) (dropdown.querySelector(".preset-item.current") ?? dropdown.querySelector(".preset-item"))?.focus();
  });
  dropdown.addEventListener("click", (e) => e.stopPropagation());
  document.addEventListener("click", () => hidePresetDropdown());
  // Up and Down walk the list, Escape closes it; leaving it with Tab closes it too.
  dropdown.addEventListener("keydown", (e) => {
    const items = [...dropdown.querySelectorAll(".preset-item[tabindex]")];
    const at = items.indexOf(document.activeElement);
    if (e.key === "Escape") {
      e.preventDefault();
      hidePresetDropdown(true);
    } else if ((e.key === "ArrowDown" || e.key === "ArrowUp") && items.length > 0) {
      e.preventDefault();
      items[Math.min(items.length - 1, Math.max(0, at + (e.key === "ArrowDown" ? 1 : -1)))].focus();
    }
  });
  dropdown.addEventListener("focusout", (e) => {
    if (e.relatedTarget && !dropdown.contains(e.relatedTarget) && e.relatedTarget !== nameButton) hidePresetDropdown();
  });

  bindPresetButton("preset-prev", "selectPreviousPreset", "[Presets] Prev failed:", showPresetName);
  bindPresetButton("preset-next", "selectNextPreset", "[Presets] Next failed:", showPresetName);
  const afterDialog = (failedText, doneText) => (name) => {
    const reason = failureReason(name);
    if (reason !== null) {
      showPresetMessage(failedText + reason, true);
      return;
    }
    if (!name) return;   // dialog cancelled
    showPresetName(name);
    if (doneText) showPresetMessage(doneText + name, false);
    refreshPresetList();
  };
  bindPresetButton("preset-save", "savePresetWithDialog", "[Presets] Save failed:", afterDialog("Not saved: ", "Saved "), true);
  bindPresetButton("preset-load", "loadPresetFromFile", "[Presets] Load failed:", afterDialog("Not loaded: ", ""), true);

  (async () => {
    await refreshPresetList();
    try {
      showPresetName(await callNative("getCurrentPreset"));
    } catch (e) {
      console.error("[Presets] Failed to get current preset:", e);
    }
  })();
}

// ======================================================================
// Footer keyboard
// ======================================================================
function bindKeyboard() {
  const held = new Set();
  const release = (key) => {
    key.classList.remove("pressed");
    const note = Number(key.dataset.note);
    if (!held.has(note)) return;
    held.delete(note);
    callNative("triggerNoteOff", note).catch((e) => console.warn("[Keyboard] Note off failed:", e));
  };
  const keys = document.querySelectorAll("#keyboard-viz .key");
  for (const key of keys) {
    key.addEventListener("mousedown", (e) => {
      e.preventDefault();
      key.classList.add("pressed");
      const note = Number(key.dataset.note);
      if (held.has(note)) return;
      held.add(note);
      callNative("triggerNoteOn", note, 0.8).catch((err) => console.error("[Keyboard] Note on failed:", err));
    });
    key.addEventListener("mouseup", () => release(key));
    key.addEventListener("mouseleave", () => release(key));
    // Space or Return holds a focused key as the mouse button does; leaving the key releases it.
    key.addEventListener("keydown", (e) => {
      if (e.key !== " " && e.key !== "Enter") return;
      e.preventDefault();
      if (e.repeat) return;
      key.dispatchEvent(new MouseEvent("mousedown", { bubbles: true, cancelable: true }));
    });
    key.addEventListener("keyup", (e) => {
      if (e.key === " " || e.key === "Enter") release(key);
    });
    key.addEventListener("blur", () => release(key));
  }
  // A button released outside the window would otherwise leave its note sounding.
  window.addEventListener("blur", () => { for (const key of keys) release(key); });
}

// ======================================================================
// Tooltips
// ======================================================================
function startTooltips() {
  const container = byId("plugin-container");
  const box = byId("tooltip");
  const toggle = byId("tooltip-toggle");
  let enabled = false;
  let changedByUser = false;
  let current = null;

  const hide = () => {
    box.classList.remove("visible");
    current = null;
  };
  const apply = () => {
    toggle.classList.toggle("active", enabled);
    toggle.setAttribute("aria-pressed", String(enabled));
    container.classList.toggle("tooltips-enabled", enabled);
    if (!enabled) hide();
  };
  const show = (element) => {
    current = element;
    box.textContent = element.dataset.tooltip;
    const c = container.getBoundingClientRect();
    const e = element.getBoundingClientRect();
    const originX = c.left + container.clientLeft;
    const originY = c.top + container.clientTop;
    const width = box.offsetWidth;
    const height = box.offsetHeight;
    let left = e.left - originX + e.width / 2 - width / 2;
    left = Math.max(10, Math.min(left, container.clientWidth - width - 10));
    let top = e.top - originY - height - 8;
    if (top < 0) top = e.bottom - originY + 8;
    box.style.left = left + "px";
    box.style.top = top + "px";
    box.classList.add("visible");
  };

  toggle.addEventListener("click", () => {
    enabled = !enabled;
    changedByUser = true;
    apply();
    if (window.JuceAPI) callNative("setTooltipsEnabled", enabled).catch(() => {});
  });
  container.addEventListener("mouseover", (e) => {
    if (!enabled) return;
    const element = e.target.closest("[data-tooltip]");
    if (element && element !== current) show(element);
  });
  container.addEventListener("focusin", (e) => {
    if (!enabled || !e.target.matches(":focus-visible")) return;
    const element = e.target.closest("[data-tooltip]");
    if (element && element !== current) show(element);
    else if (!element) hide();
  });
  container.addEventListener("mouseout", (e) => {
    if (!current) return;
    if (e.relatedTarget && current.contains(e.relatedTarget)) return;
    const from = e.target.closest("[data-tooltip]");
    if (from === current) hide();
  });

  // The stored setting, handed over by the plug-in once the page listens; asked for too. Either
  // may arrive after the user has switched the tooltips already: the user's choice, which the
  // plug-in has stored since, stands.
  const restore = (value) => {
    if (changedByUser) return;
    enabled = !!value;
    apply();
  };
  callNative("getTooltipsEnabled")
    .then((stored) => {
      if (!changedByUser && typeof stored === "boolean") {
        enabled = stored;
        apply();
      }
    })
    .catch(() => {});
  return restore;
}

// ======================================================================
// What the plug-in tells the page by itself
// ======================================================================
// One event per kind of news, sent only when that news has changed (and all of it again once
// the page has loaded), never polled for: the tonic, any other change of the tuning, the held
// notes (lit in the TUNING views), the voices in use (counted in the header) and the stored
// tooltip setting. The number of scale degrees is heard by the TECHNIQUES tab itself.
function listenToPlugin({ showVoiceCount, restoreTooltips }) {
  const backend = window.__JUCE__.backend;
  backend.addEventListener("tonicChanged", (tonic) => syncTonicFromProcessor(tonic));
  backend.addEventListener("tuningChanged", () => tuningChanged());
  backend.addEventListener("heldNotesChanged", (held) => showHeldNotes(held));
  backend.addEventListener("voiceCountChanged", (count) => {
    if (Number.isInteger(count) && count >= 0) showVoiceCount(count);
  });
  backend.addEventListener("tooltipsRestored", (enabled) => restoreTooltips(enabled));
  // Now the page hears what it is told: the plug-in tells it everything again.
  backend.emitEvent("pageListening", true);
}

// ======================================================================
// Drops
// ======================================================================
// Nothing is dropped on the page: a file or a link let go over the window would otherwise be
// opened in its place. The pointer says so while it drags over the page.
function refuseDrops() {
  for (const type of ["dragenter", "dragover"]) {
    window.addEventListener(type, (e) => {
      e.preventDefault();
      if (e.dataTransfer) e.dataTransfer.dropEffect = "none";
    });
  }
  window.addEventListener("drop", (e) => e.preventDefault());
}

// ======================================================================
// Tab goes round the page
// ======================================================================
// The editor is all its window holds: Tab from the page's last control goes on to its first, and
// Shift+Tab from the first to the last, rather than out of the page to a stop where nothing shows.
function tabStops() {
  return [...document.querySelectorAll("a[href], button, input, select, textarea, [tabindex]")]
    .filter((el) => el.tabIndex >= 0 && !el.disabled && el.getClientRects().length > 0
      && getComputedStyle(el).visibility !== "hidden");
}

function keepTabInPage() {
  document.addEventListener("keydown", (e) => {
    if (e.key !== "Tab" || e.altKey || e.ctrlKey || e.metaKey || e.defaultPrevented) return;
    const stops = tabStops();
    if (stops.length === 0) return;
    const [first, last] = [stops[0], stops[stops.length - 1]];
    const wrapTo = e.shiftKey ? (document.activeElement === first ? last : null) : (document.activeElement === last ? first : null);
    if (!wrapTo) return;
    e.preventDefault();
    wrapTo.focus();
  });
}

// ======================================================================
// Start-up
// ======================================================================
window.JuceAPI = Juce;
refuseDrops();
keepTabInPage();
bindTabs();
bindSliders([...SOUND_SLIDERS, ...TECHNIQUE_SLIDERS, "masterVolume"]);
bindDropdowns([...SOUND_LISTS, ...TECHNIQUE_LISTS]);
bindTechniqueControls();
startDegreeToggles();
const showVoiceCount = startVoiceCounter();
startPresetBar();

window.tuningPage = {
  setScaleName, showTuningError, loadIntervals, rebuildIntervalList, updateVisualisation,
  setTuningModeChoice, refresh: refreshTuning
};
bindTuningControls(Juce);

bindKeyboard();
const restoreTooltips = startTooltips();
listenToPlugin({ showVoiceCount, restoreTooltips });
startTuning();
