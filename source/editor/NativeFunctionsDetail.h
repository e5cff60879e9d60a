/*
 * Declares the natives that the NativeFunctions table points at, plus the two helpers they share.
 * Immediate natives take the context pointer and the page's arguments and return nothing to
 * refuse; invoke turns that into the entry's failure answer. The pointer is null for natives whose
 * table row holds no context, so those must not dereference it. Dialog natives get a live context
 * by reference and only describe the dialog and its result step; invoke opens it.
 */
#pragma once

// The natives themselves, shared between the files that define them and the table.

#include "editor/NativeFunctions.h"

namespace kvelisto
{

// A forward declaration is enough, since presetManagerOf only returns a pointer.
class PresetManager;

namespace NativeFunctions::detail
{
// The processor's preset manager.
PresetManager* presetManagerOf (KVelistoAudioProcessor& processor);

// A JSON string literal: the text in double quotes with quotes, backslashes and control
// characters escaped; every other character is kept (a cent sign stays a cent sign).
juce::String jsonQuoted (const juce::String& text);

// ---- Part of the table: general natives
std::optional<juce::var> getVoiceCount (Context*, const Arguments&);
// Both take the preset name in args[0]; their table rows require one argument.
std::optional<juce::var> savePreset (Context*, const Arguments&);
std::optional<juce::var> loadPreset (Context*, const Arguments&);
std::optional<juce::var> getPresetList (Context*, const Arguments&);
std::optional<juce::var> getCurrentPreset (Context*, const Arguments&);
std::optional<juce::var> selectNextPreset (Context*, const Arguments&);
std::optional<juce::var> selectPreviousPreset (Context*, const Arguments&);
std::optional<juce::var> setTooltipsEnabled (Context*, const Arguments&);
std::optional<juce::var> getTooltipsEnabled (Context*, const Arguments&);
// The note is clamped to 0..127; the second argument is the velocity, clamped to 0..1.
std::optional<juce::var> triggerNoteOn (Context*, const Arguments&);
std::optional<juce::var> triggerNoteOff (Context*, const Arguments&);
std::optional<juce::var> setGlissCustomDegrees (Context*, const Arguments&);
std::optional<juce::var> getGlissCustomDegrees (Context*, const Arguments&);

// ---- tuning natives
std::optional<juce::var> getTuningIntervals (Context*, const Arguments&);
std::optional<juce::var> setTuningIntervals (Context*, const Arguments&);
std::optional<juce::var> getTuningName (Context*, const Arguments&);
std::optional<juce::var> setTonicNote (Context*, const Arguments&);
std::optional<juce::var> setSingleInterval (Context*, const Arguments&);
std::optional<juce::var> setSingleIntervalEncoded (Context*, const Arguments&);
std::optional<juce::var> getTonicNote (Context*, const Arguments&);
std::optional<juce::var> setTemperamentPreset (Context*, const Arguments&);
std::optional<juce::var> getTemperamentPreset (Context*, const Arguments&);
std::optional<juce::var> getOctaveStretch (Context*, const Arguments&);
std::optional<juce::var> setOctaveStretch (Context*, const Arguments&);
// The three generators have no context in the table, so they receive a null pointer, and a refusal
// answers the text "[]".
std::optional<juce::var> generateEDO (Context*, const Arguments&);
std::optional<juce::var> generateHarmonicSeries (Context*, const Arguments&);
std::optional<juce::var> generateRank2 (Context*, const Arguments&);
std::optional<juce::var> applyGeneratedScale (Context*, const Arguments&);
// This list and the categories below also run without context and get a null pointer.
std::optional<juce::var> getEmbeddedTuningList (Context*, const Arguments&);
std::optional<juce::var> loadEmbeddedTuning (Context*, const Arguments&);
std::optional<juce::var> getEmbeddedTuningCategories (Context*, const Arguments&);
std::optional<juce::var> getScaleDegreeCount (Context*, const Arguments&);

// ---- file-dialog natives
std::optional<DialogPlan> savePresetWithDialog (Context&);
std::optional<DialogPlan> loadPresetFromFile (Context&);
std::optional<DialogPlan> loadScalaFile (Context&);
std::optional<DialogPlan> loadKBMFile (Context&);
std::optional<DialogPlan> saveScalaFile (Context&);
std::optional<DialogPlan> saveKBMFile (Context&);
std::optional<DialogPlan> exportTuningHTML (Context&);
} // namespace NativeFunctions::detail

} // namespace kvelisto
