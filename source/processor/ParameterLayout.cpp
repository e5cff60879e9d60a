/*
 * Turns each entry of params::all into a host parameter and adds it to the layout in list order,
 * all sharing params::versionHint: floating specs become float parameters, choice specs choice
 * parameters, and anything else a bool.
 */
#include "parameters/Parameters.h"
#include "processor/PluginProcessor.h"

namespace kvelisto
{

namespace
{
std::unique_ptr<juce::RangedAudioParameter> makeParameter (const params::Spec& spec)
{
    using params::Kind;
    const juce::ParameterID id { spec.id, params::versionHint };

    switch (spec.kind)
    {
        case Kind::floating:
            return std::make_unique<juce::AudioParameterFloat> (
                id, spec.name, juce::NormalisableRange<float> (spec.start, spec.end, spec.interval, spec.skew),
                spec.defaultValue, juce::AudioParameterFloatAttributes().withLabel (spec.label));
        case Kind::choice:
            // The default value is truncated to the choice index, so 2.7 gives choice 2.
            return std::make_unique<juce::AudioParameterChoice> (id, spec.name, spec.choices(), (int) spec.defaultValue);
        case Kind::toggle:
            break;
    }
    // Toggles reach here; the default is on from 0.5 upward, so 1.0 gives true and 0.4 false.
    return std::make_unique<juce::AudioParameterBool> (id, spec.name, spec.defaultValue >= 0.5f);
}
} // namespace

juce::AudioProcessorValueTreeState::ParameterLayout KVelistoAudioProcessor::createParameterLayout()
{
    juce::AudioProcessorValueTreeState::ParameterLayout layout;
    for (const auto* spec : params::all)
        layout.add (makeParameter (*spec));
    return layout;
}

} // namespace kvelisto
