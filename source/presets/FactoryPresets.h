#pragma once

#include <juce_core/juce_core.h>

#include <map>
#include <vector>

namespace kvelisto
{

class PresetManager;

// One factory sound: normalised values by parameter id (kept in id order, which is also the
// order of the file) and a custom state that is void for every preset we ship.
struct FactoryPreset
{
    juce::String name;
    std::map<juce::String, float> parameters;
    juce::var customState;
};

namespace FactoryPresetSet
{
// Bump whenever a factory preset changes: every installation rewrites its set once.
inline constexpr const char* version = "2.0.1";
inline constexpr const char* markerFileName = ".version";
inline constexpr int numPresets = 48;
} // namespace FactoryPresetSet

// index / (count - 1), in single precision: the normalised value of a choice.
float normalisedChoiceValue (int index, int count);

// The 48 factory presets, six per string material, in their catalogue order.
std::vector<FactoryPreset> createFactoryPresets();

// Brings the Factory folder up to the current set unless its marker already names it. Safe
// when several plug-in instances prepare at once, in one process or in several.
void FactoryPresetInstaller (PresetManager& presetManager);

} // namespace kvelisto
