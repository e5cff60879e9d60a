#pragma once

#include "tuning/TuningEngine.h"

#include <juce_core/juce_core.h>

#include <optional>

namespace kvelisto
{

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

/** The same with another tuning mode than the engine's own, for a mode that the engine has yet
    to take from the processor's parameter. */
juce::var buildTuningState (const TuningEngine& engine, TuningMode tuningMode);

/** What applying a state did: nothing at all when the value was not an object (false), and
    the tuning mode it set, if it carried one: the plug-in moves its own "tuningMode"
    parameter there, so that its next block pushes the same mode. */
struct AppliedTuningState
{
    bool applied = false;
    std::optional<TuningMode> tuningMode;

    explicit operator bool() const noexcept { return applied; }
};

/** Applies a state built by buildTuningState (or any subset of its keys); changes nothing when
    the value is not an object. A state that carries an "intervals" array but no
    "keyboardMapping" removes a loaded mapping (a whole tuning saved without one has none).
    Never call on the audio thread. */
AppliedTuningState applyTuningState (TuningEngine& engine, const juce::var& state);

/** The keyboard-mapping object of a state, and back (nullopt for anything invalid). */
juce::var keyboardMappingToVar (const KeyboardMapping& mapping);
std::optional<KeyboardMapping> keyboardMappingFromVar (const juce::var& value);

} // namespace kvelisto
