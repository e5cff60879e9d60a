// The instrument's parameters as the page's relays see them: id, kind, range, default (plain value)
// and the relay kind the editor creates for it (null: no relay). The values are the reference table
// the C++ tests compare against too (tests/support/parameters.json).
import fs from "node:fs";

const TABLE = JSON.parse(fs.readFileSync(new URL("../../support/parameters.json", import.meta.url), "utf8"));
const RELAY_OF_KIND = { float: "slider", choice: "combo", bool: "toggle" };
const choicesOf = (row) => (typeof row.choices === "string" ? TABLE.choiceLists[row.choices] : row.choices);

export const KEYSWITCH_NAMES = TABLE.choiceLists.keyswitchNotes;

export const PARAMS = TABLE.parameters.map((row) => {
  const p = { id: row.id, kind: row.kind, def: row.default, relay: row.relayed === false ? null : RELAY_OF_KIND[row.kind] };
  if (row.kind === "float") Object.assign(p, { start: row.start, end: row.end, interval: row.interval, skew: row.skew });
  if (row.kind === "choice") p.choices = choicesOf(row);
  return p;
});

export const PARAM = Object.fromEntries(PARAMS.map((p) => [p.id, p]));

// The 39 native functions the editor registers.
export const NATIVE_FUNCTIONS = [
  "getVoiceCount", "savePreset", "loadPreset", "getPresetList", "getCurrentPreset", "selectNextPreset",
  "selectPreviousPreset", "savePresetWithDialog", "loadPresetFromFile", "getTuningIntervals", "setTuningIntervals",
  "getTuningName", "setTonicNote", "setSingleInterval", "setSingleIntervalEncoded", "getTonicNote", "loadScalaFile",
  "loadKBMFile", "saveScalaFile", "saveKBMFile", "setTemperamentPreset", "getTemperamentPreset", "getOctaveStretch",
  "setOctaveStretch", "generateEDO", "generateHarmonicSeries", "generateRank2", "applyGeneratedScale",
  "getEmbeddedTuningList", "loadEmbeddedTuning", "getEmbeddedTuningCategories", "exportTuningHTML",
  "setTooltipsEnabled", "getTooltipsEnabled", "triggerNoteOn", "triggerNoteOff", "setGlissCustomDegrees",
  "getGlissCustomDegrees", "getScaleDegreeCount"
];

// NormalisableRange arithmetic as the framework does it (used by the tests' expectations).
export function toNormalised(p, plain) {
  if (p.kind === "choice") return plain / (p.choices.length - 1);
  if (p.kind === "bool") return plain >= 0.5 ? 1 : 0;
  const proportion = Math.min(1, Math.max(0, (plain - p.start) / (p.end - p.start)));
  return p.skew === 1 ? proportion : Math.pow(proportion, p.skew);
}
