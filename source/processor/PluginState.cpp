#include "processor/PluginProcessor.h"

#include "presets/PluginStateData.h"
#include "presets/PresetManager.h"

namespace kvelisto
{

void KVelistoAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    PluginStateData::ProcessorFields fields;
    fields.directTonic = getTuningEngine().getTonic();
    fields.tooltipsEnabled = tooltipsEnabled.load (std::memory_order_acquire);
    fields.glissCustomDegrees = glissCustomDegrees.load (std::memory_order_acquire);

    PluginStateData::save (getPresetManager(), fields, destData);
}

void KVelistoAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Meanwhile the blocks leave the tuning mode to the restored tuning state.
    tuningController.beginStateRestore();

    if (const auto fields = PluginStateData::restore (getPresetManager(), data, sizeInBytes))
    {
        // After the tuning state, so that the saved tonic wins over the one inside it.
        if (fields->directTonic)
            tuningController.setTonic (*fields->directTonic);

        if (fields->tooltipsEnabled)
            tooltipsEnabled.store (*fields->tooltipsEnabled, std::memory_order_release);

        if (fields->glissCustomDegrees)
            glissCustomDegrees.store (*fields->glissCustomDegrees, std::memory_order_release);
    }

    tuningController.endStateRestore();
}

} // namespace kvelisto
