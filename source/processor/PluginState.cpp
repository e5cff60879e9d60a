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
        {
            setGlissCustomDegrees (*fields->glissCustomDegrees);
            // They belong to the restored tuning, whatever its size.
            forgetScaleSize();
        }
    }

    tuningController.endStateRestore();
}

bool KVelistoAudioProcessor::followScaleSize (int degreeCount) noexcept
{
    if (degreeCount <= 0)
        return false;

    const auto chosenFor = degreesChosenFor.exchange (degreeCount, std::memory_order_acq_rel);
    if (chosenFor == 0 || chosenFor == degreeCount)
        return false;

    constexpr auto everyDegree = ~std::uint64_t { 0 };
    return engine.exchangeGlissCustomDegrees (everyDegree) != everyDegree;
}

} // namespace kvelisto
