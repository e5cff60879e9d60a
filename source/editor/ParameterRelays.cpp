#include "editor/ParameterRelays.h"

namespace ParameterRelays
{
const std::vector<Row>& getTable()
{
    using K = Kind;
    static const std::vector<Row> table {
        { "masterVolume", K::slider },
        { "brightness", K::slider },
        { "timbre", K::slider },
        { "decayTime", K::slider },
        { "bodySize", K::slider },
        { "bodyResonance", K::slider },
        { "sympatheticAmount", K::slider },
        { "pluckPosition", K::slider },
        { "fingerHardness", K::slider },
        { "stringTension", K::slider },
        { "stringGauge", K::slider },
        { "stringLength", K::slider },
        { "stringStiffness", K::slider },
        { "masterTune", K::slider },
        { "pitchBendRange", K::slider },
        { "octaveStretch", K::slider },
        { "attackNoise", K::slider },
        { "sympatheticQ", K::slider },
        { "bodyModeSpread", K::slider },
        { "bridgeBrightness", K::slider },
        { "humanize", K::slider },
        { "glissandoSpeed", K::slider },
        { "glissandoCustomSemitones", K::slider },
        { "glissandoHumanize", K::slider },
        { "glissandoTime", K::slider },
        { "glissandoExcitation", K::slider },
        { "glissandoVelStart", K::slider },
        { "glissandoVelEnd", K::slider },
        { "stringMaterial", K::comboBox },
        { "woodType", K::comboBox },
        { "technique", K::comboBox },
        { "glissandoScale", K::comboBox },
        { "glissandoShape", K::comboBox },
        { "glissandoTonic", K::comboBox },
        { "glissandoInterval", K::comboBox },
        { "glissandoDirection", K::comboBox },
        { "tuningMode", K::comboBox },
        { "freeToggle", K::toggleButton },
        { "scaleToggle", K::toggleButton },
        { "freeShape", K::comboBox },
        { "freeInterval", K::comboBox },
        { "freeDirection", K::comboBox },
        { "freeKeyswitchNote", K::comboBox },
        { "scaleKeyswitchNote", K::comboBox },
        { "freeCustomSemitones", K::slider },
        { "freeTempoSync", K::comboBox },
        { "scaleTempoSync", K::comboBox },
        { "chorusRate", K::slider },
        { "chorusDepth", K::slider },
        { "chorusMix", K::slider },
        { "delayTime", K::slider },
        { "delayFeedback", K::slider },
        { "delayMix", K::slider },
        { "eqLowGain", K::slider },
        { "eqMidGain", K::slider },
        { "eqMidFreq", K::slider },
        { "eqHighGain", K::slider },
        { "reverbSize", K::slider },
        { "reverbDamp", K::slider },
        { "reverbPredelay", K::slider },
        { "reverbMix", K::slider },
        { "delayMode", K::comboBox },
        { "chorusBypass", K::toggleButton },
        { "delayBypass", K::toggleButton },
        { "eqBypass", K::toggleButton },
        { "reverbBypass", K::toggleButton },
    };
    return table;
}

Relay::Relay (const Row& r) : row (r)
{
    switch (row.kind)
    {
        case Kind::slider:       sliderRelay = std::make_unique<juce::WebSliderRelay> (row.parameterId); break;
        case Kind::comboBox:     comboBoxRelay = std::make_unique<juce::WebComboBoxRelay> (row.parameterId); break;
        case Kind::toggleButton: toggleRelay = std::make_unique<juce::WebToggleButtonRelay> (row.parameterId); break;
    }
}

juce::WebBrowserComponent::Options Relay::addTo (const juce::WebBrowserComponent::Options& options)
{
    if (sliderRelay != nullptr)
        return options.withOptionsFrom (*sliderRelay);

    if (comboBoxRelay != nullptr)
        return options.withOptionsFrom (*comboBoxRelay);

    return options.withOptionsFrom (*toggleRelay);
}

Attachment::Attachment (juce::RangedAudioParameter& parameter, Relay& relay)
{
    if (auto* s = relay.slider())
        sliderAttachment = std::make_unique<juce::WebSliderParameterAttachment> (parameter, *s, nullptr);
    else if (auto* c = relay.comboBox())
        comboBoxAttachment = std::make_unique<juce::WebComboBoxParameterAttachment> (parameter, *c, nullptr);
    else if (auto* t = relay.toggleButton())
        toggleAttachment = std::make_unique<juce::WebToggleButtonParameterAttachment> (parameter, *t, nullptr);
}
} // namespace ParameterRelays
