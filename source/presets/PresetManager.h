#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "presets/FactoryPresets.h"

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace kvelisto
{

// Stores and recalls whole sounds as one-line JSON files under
// <home>/Library/<plug-in name>/Presets/{Factory,User}, keeps the current preset's name and
// builds and reads the XML part of the plug-in state.
class PresetManager
{
public:
    using CustomStateGetter = std::function<juce::var()>;
    using CustomStateSetter = std::function<void (const juce::var&)>;

    static constexpr int maxPresetNameLength = 128;

    PresetManager (juce::AudioProcessorValueTreeState& parameterState,
                   const juce::String& pluginName,
                   const juce::String& initialPresetName = "Default");

    void setCustomStateCallbacks (CustomStateGetter getter, CustomStateSetter setter);

    //==============================================================================
    juce::File getPresetsFolder() const;
    juce::File getFactoryPresetsFolder() const;
    juce::File getUserPresetsFolder() const;
    const juce::String& getPluginName() const noexcept { return pluginName; }

    // A name becomes a file name and nothing else: it must not be empty (after trimming), longer
    // than maxPresetNameLength, ".", "..", start with ".", hold a path separator, a control
    // character or one of : * ? " < > |, or be a name Windows reserves for devices.
    static bool isValidPresetName (const juce::String& name);

    bool isFactoryPreset (const juce::String& name) const;

    //==============================================================================
    juce::var createPresetData() const;
    bool applyPresetData (const juce::var& data);

    bool savePreset (const juce::String& name);
    bool loadPreset (const juce::String& name);
    bool loadPresetFromFile (const juce::File& file);

    juce::StringArray getPresetList() const;
    juce::String getNextPresetName() const;
    juce::String getPreviousPresetName() const;

    // The name crosses threads (editor on the message thread, host state calls on another).
    juce::String getCurrentPresetName() const;
    void setCurrentPresetName (const juce::String& name);

    //==============================================================================
    // The parameter tree as XML with the custom state as the last "CustomState" child and the
    // root attribute "currentPreset"; nothing when the tree gives no XML.
    std::unique_ptr<juce::XmlElement> getState() const;
    // Applies parameters (when the root is the parameter tree), custom state and preset name.
    void setState (const juce::XmlElement* xml);

    //==============================================================================
    // The exact one-line text of a factory preset file.
    juce::String createFactoryPresetText (const FactoryPreset& preset) const;
    // Writes every record into folder as <name>.json and logs the count. True only when every
    // file was written completely.
    bool writeFactoryPresets (const std::vector<FactoryPreset>& presets, const juce::File& folder) const;

private:
    juce::String getNeighbourPresetName (int step) const;
    juce::AudioProcessorValueTreeState& parameterState;
    const juce::String pluginName;

    mutable std::mutex nameLock;
    juce::String currentPresetName;

    CustomStateGetter customStateGetter;
    CustomStateSetter customStateSetter;

    juce::File presetFileIn (const juce::File& folder, const juce::String& name) const;
    bool applyParsedPreset (const juce::var& data);

    JUCE_DECLARE_NON_COPYABLE (PresetManager)
};

} // namespace kvelisto
