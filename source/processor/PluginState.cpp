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
    fields.glissCustomDegrees = getGlissCustomDegrees();

    PluginStateData::save (getPresetManager(), fields, destData);
}

void KVelistoAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    // Meanwhile the blocks leave the tuning mode and the custom degrees to the restored state.
    tuningController.beginStateRestore();
    std::optional<std::uint64_t> restoredDegrees;
    const juce::ScopeGuard endRestore { [&]
                                        { tuningController.endStateRestore (restoredDegrees); } };

    if (const auto fields = PluginStateData::restore (getPresetManager(), data, sizeInBytes))
    {
        // After the tuning state, so that the saved tonic wins over the one inside it.
        if (fields->directTonic)
            tuningController.setTonic (*fields->directTonic);

        if (fields->tooltipsEnabled)
            tooltipsEnabled.store (*fields->tooltipsEnabled, std::memory_order_release);

        // They belong to the restored tuning, whatever its size.
        restoredDegrees = fields->glissCustomDegrees;
    }
}

} // namespace kvelisto
