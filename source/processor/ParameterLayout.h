#pragma once

#include <juce_core/juce_core.h>

// Choice lists shared by several parameters, and by the page and the presets that name them.
namespace kv::params
{
juce::StringArray stringMaterials();
juce::StringArray intervalChoices();    // 17 entries, the last is "Custom"
juce::StringArray tempoSyncChoices();   // 15 entries, "Off" first
juce::StringArray keyswitchNoteNames(); // 48 entries, MIDI notes 0..47
juce::StringArray temperamentChoices(); // 11 entries, "Custom" last

constexpr int numParameters = 68;
} // namespace kv::params
