#pragma once

#include "tuning/TuningEngine.h"

#include <juce_core/juce_core.h>

namespace juce { class AudioProcessorValueTreeState; }

/**
    The tuning as a key/value object (a juce::var holding a juce::DynamicObject), stored in
    user presets and in the saved plug-in state. Keys in this order: "intervals" (array of
    cents), "scaleName", "tonic", "presetIndex", "octaveStretch", "tuningMode", and, only while
    a keyboard mapping is loaded, "keyboardMapping" (an object with "mapSize", "firstNote",
    "lastNote", "middleNote", "referenceNote", "referenceFrequency", "octaveDegree" and
    "mappingEntries"). Readers that don't know a key ignore it.
*/

/** Captures the engine's tuning. Message thread or the host's state thread. */
juce::var buildTuningState (const TuningEngine& engine);

/** The same with another tuning mode (0, 1 or 2) than the engine's own, for a mode that the
    engine has yet to take from the processor's parameter. */
juce::var buildTuningState (const TuningEngine& engine, int tuningMode);

/** Applies a state built by buildTuningState (or any subset of its keys). Returns false and
    changes nothing when the value is not an object. When `parameters` is given, its
    "tuningMode" parameter is set to the applied mode through setValueNotifyingHost so that the
    processor's next block pushes the same mode. A state that carries an "intervals" array but
    no "keyboardMapping" removes a loaded mapping (a whole tuning saved without one has none).
    Never call on the audio thread. */
bool applyTuningState (TuningEngine& engine, const juce::var& state,
                       juce::AudioProcessorValueTreeState* parameters = nullptr);

/** The keyboard-mapping object of a state, and back (nullopt for anything invalid). */
juce::var keyboardMappingToVar (const KeyboardMapping& mapping);
std::optional<KeyboardMapping> keyboardMappingFromVar (const juce::var& value);
