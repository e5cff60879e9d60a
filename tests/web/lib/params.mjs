// The instrument's parameters as the page's relays see them: id, kind, range, default (plain value)
// and the relay kind the editor creates for it (null: no relay).
const INTERVALS = ["Minor 2nd", "Major 2nd", "Minor 3rd", "Major 3rd", "Perfect 4th", "Tritone", "Perfect 5th",
  "Minor 6th", "Major 6th", "Minor 7th", "Major 7th", "Octave", "Octave + 5th", "2 Octaves", "2.5 Octaves",
  "3 Octaves", "Custom"];
const SYNC = ["Off", "1/32", "1/16", "1/16D", "1/8T", "1/8", "1/8D", "1/4T", "1/4", "1/4D", "1/2", "1/2D",
  "1 Bar", "2 Bars", "4 Bars"];
const SHAPES = ["Linear", "Accelerate", "Decelerate", "S-Curve"];
const DIRECTIONS = ["Up to Note", "Down to Note"];
const NOTE_NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"];
export const KEYSWITCH_NAMES = Array.from({ length: 48 }, (_, i) => NOTE_NAMES[i % 12] + (Math.floor(i / 12) - 1));

const f = (id, start, end, interval, def, skew = 1) => ({ id, kind: "float", start, end, interval, skew, def, relay: "slider" });
const c = (id, choices, def) => ({ id, kind: "choice", choices, def, relay: "combo" });
const b = (id) => ({ id, kind: "bool", def: 0, relay: "toggle" });

export const PARAMS = [
  f("masterVolume", -60, 6, 0.1, 0),
  c("stringMaterial", ["Gut", "Nylon", "Wire", "Carbon", "Metal Alloy", "Glass", "Crystal", "Energy"], 1),
  f("brightness", 0, 1, 0.01, 0.5),
  f("timbre", 0, 1, 0.01, 0.7),
  f("decayTime", 0.1, 20, 0.1, 5.0, 0.4),
  f("bodySize", 0, 1, 0.01, 0.5),
  f("bodyResonance", 0, 1, 0.01, 0.6),
  c("woodType", ["Spruce", "Maple", "Exotic", "Synthetic"], 0),
  f("sympatheticAmount", 0, 1, 0.01, 0.3),
  f("pluckPosition", 0, 1, 0.01, 0.5),
  f("fingerHardness", 0, 1, 0.01, 0.5),
  c("technique", ["Normal", "Harmonic", "Muted", "Pr\u00e8s de la table"], 0),
  b("freeToggle"),
  b("scaleToggle"),
  c("freeKeyswitchNote", KEYSWITCH_NAMES, 12),
  c("scaleKeyswitchNote", KEYSWITCH_NAMES, 14),
  c("freeShape", SHAPES, 3),
  c("freeInterval", INTERVALS, 11),
  c("freeDirection", DIRECTIONS, 0),
  f("freeCustomSemitones", 1, 48, 1, 12),
  c("glissandoScale", ["Major", "Minor", "Pentatonic", "Custom"], 0),
  c("glissandoTonic", NOTE_NAMES, 0),
  f("glissandoSpeed", 4, 30, 0.1, 12, 0.5),
  c("glissandoShape", SHAPES, 3),
  c("glissandoInterval", INTERVALS, 11),
  f("glissandoCustomSemitones", 1, 48, 1, 12),
  c("glissandoDirection", DIRECTIONS, 0),
  f("glissandoHumanize", 0, 1, 0.01, 0.3),
  f("glissandoTime", 0.01, 0.5, 0.001, 0.05, 0.5),
  c("freeTempoSync", SYNC, 0),
  c("scaleTempoSync", SYNC, 0),
  f("glissandoExcitation", 0, 1, 0.01, 0.6),
  f("glissandoVelStart", 0, 1, 0.01, 0.5),
  f("glissandoVelEnd", 0, 1, 0.01, 0.7),
  f("masterTune", 400, 480, 0.1, 440),
  f("pitchBendRange", 1, 48, 1, 2),
  c("tuningMode", ["12-TET", "Custom", "MTS-ESP"], 0),
  f("octaveStretch", 0.95, 1.25, 0.01, 1.0),
  { ...c("temperamentPreset", ["Equal 12-TET", "Pythagorean", "Zarlino", "Meantone (1/4)", "Werckmeister III",
    "Kirnberger III", "Vallotti", "Well Tempered", "Just Intonation", "Bohlen-Pierce", "Custom"], 0), relay: null },
  f("stringTension", 0, 1, 0.01, 0.5),
  f("stringGauge", 0, 1, 0.01, 0.5),
  f("stringLength", 0, 1, 0.01, 0.5),
  f("stringStiffness", 0, 1, 0.01, 0.2),
  f("attackNoise", 0, 1, 0.01, 0.5),
  f("sympatheticQ", 0.1, 20, 0.1, 5.0, 0.5),
  f("bodyModeSpread", -1, 1, 0.01, 0),
  f("bridgeBrightness", 0, 1, 0.01, 0.5),
  f("humanize", 0, 1, 0.01, 0),
  b("chorusBypass"),
  f("chorusRate", 0.1, 10, 0.01, 1.0),
  f("chorusDepth", 0, 1, 0.01, 0.5),
  f("chorusMix", 0, 1, 0.01, 0),
  b("delayBypass"),
  f("delayTime", 0.001, 2, 0.001, 0.375),
  f("delayFeedback", 0, 0.95, 0.01, 0.3),
  c("delayMode", ["Normal", "PingPong"], 0),
  f("delayMix", 0, 1, 0.01, 0),
  b("eqBypass"),
  f("eqLowGain", -12, 12, 0.1, 0),
  f("eqMidGain", -12, 12, 0.1, 0),
  f("eqMidFreq", 200, 8000, 1, 1000),
  f("eqHighGain", -12, 12, 0.1, 0),
  { ...f("stringCrosstalk", 0, 1, 0.01, 0.2), relay: null },
  b("reverbBypass"),
  f("reverbSize", 0, 1, 0.01, 0.5),
  f("reverbDamp", 0, 1, 0.01, 0.5),
  f("reverbPredelay", 0, 200, 1, 20),
  f("reverbMix", 0, 1, 0.01, 0)
];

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
