// SOUND tab: string, body and resonance sliders and the material, wood and technique lists. The
// start-up binds them (in this order, before the TECHNIQUES tab's) with the shared control bindings.

export const SOUND_SLIDERS = [
  "brightness", "timbre", "decayTime", "attackNoise", "humanize",
  "stringTension", "stringGauge", "stringLength", "stringStiffness",
  "bodySize", "bodyResonance", "bodyModeSpread", "bridgeBrightness",
  "pluckPosition", "fingerHardness", "sympatheticAmount", "sympatheticQ"
];

export const SOUND_LISTS = ["stringMaterial", "woodType", "technique"];
