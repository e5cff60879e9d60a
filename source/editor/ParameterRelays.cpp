/*
 * Turns a fixed list of parameter specs into relay rows, choosing each relay's kind from the
 * parameter's kind and keeping its default. It also builds the object of defaults that the page
 * reads at start-up. A Relay owns exactly one JUCE web relay of its row's kind and adds that
 * relay's options to the web view's options. An Attachment then binds the relay to its parameter
 * by checking which of the relay's three pointers is set.
 */
#include "editor/ParameterRelays.h"
#include "parameters/Parameters.h"

namespace kvelisto
{

namespace ParameterRelays
{
namespace
{
Kind relayKindOf (params::Kind kind)
{
    // A floating parameter becomes a slider and a choice becomes a combo box; a toggle, or any
    // other kind, becomes a toggle button.
    switch (kind)
    {
        case params::Kind::floating: return Kind::slider;
        // clang-format off
        case params::Kind::choice:   return Kind::comboBox;
        case params::Kind::toggle:   break;
            // clang-format on
    }
    return Kind::toggleButton;
}
} // namespace

const std::vector<Row>& getTable()
{
    namespace ID = params::ID;
    // The page's order, in which the relays are created, handed to the web view and attached.
    static const params::Spec* const relayed[] = {
        &ID::masterVolume, &ID::brightness, &ID::timbre, &ID::decayTime, &ID::bodySize, &ID::bodyResonance,
        &ID::sympatheticAmount, &ID::pluckPosition, &ID::fingerHardness, &ID::stringTension,
        &ID::stringGauge, &ID::stringLength, &ID::stringStiffness, &ID::masterTune, &ID::pitchBendRange,
        &ID::octaveStretch, &ID::attackNoise, &ID::sympatheticQ, &ID::bodyModeSpread, &ID::bridgeBrightness,
        &ID::humanize, &ID::glissandoSpeed, &ID::glissandoCustomSemitones, &ID::glissandoHumanize,
        &ID::glissandoTime, &ID::glissandoExcitation, &ID::glissandoVelStart, &ID::glissandoVelEnd,
        &ID::stringMaterial, &ID::woodType, &ID::technique, &ID::glissandoScale, &ID::glissandoShape,
        &ID::glissandoTonic, &ID::glissandoInterval, &ID::glissandoDirection, &ID::tuningMode,
        &ID::freeToggle, &ID::scaleToggle, &ID::freeShape, &ID::freeInterval, &ID::freeDirection,
        &ID::freeKeyswitchNote, &ID::scaleKeyswitchNote, &ID::freeCustomSemitones, &ID::freeTempoSync,
        &ID::scaleTempoSync, &ID::chorusRate, &ID::chorusDepth, &ID::chorusMix, &ID::delayTime,
        &ID::delayFeedback, &ID::delayMix, &ID::eqLowGain, &ID::eqMidGain, &ID::eqMidFreq, &ID::eqHighGain,
        &ID::reverbSize, &ID::reverbDamp, &ID::reverbPredelay, &ID::reverbMix, &ID::delayMode,
        &ID::chorusBypass, &ID::delayBypass, &ID::eqBypass, &ID::reverbBypass
    };

    // Built once, on the first call, copying each spec's id, kind and default in the list's order.
    static const std::vector<Row> table = []
    {
        std::vector<Row> rows;
        for (const auto* spec : relayed)
            rows.push_back ({ spec->id, relayKindOf (spec->kind), spec->defaultValue });
        return rows;
    }();
    return table;
}

juce::var getDefaults()
{
    auto* object = new juce::DynamicObject();
    // Through the float's own shortest text, so that 0.7f reaches the page as 0.7.
    for (const auto& row : getTable())
        object->setProperty (row.parameterId, juce::String (row.defaultValue).getDoubleValue());
    return juce::var (object);
}

Relay::Relay (const Row& r) : row (r)
{
    // Exactly one relay is made, and the other two pointers stay null; addTo and Attachment tell
    // the kind apart by that.
    switch (row.kind)
    {
        // clang-format off
        case Kind::slider:       sliderRelay = std::make_unique<juce::WebSliderRelay> (row.parameterId); break;
        case Kind::comboBox:     comboBoxRelay = std::make_unique<juce::WebComboBoxRelay> (row.parameterId); break;
        // clang-format on
        case Kind::toggleButton: toggleRelay = std::make_unique<juce::WebToggleButtonRelay> (row.parameterId); break;
    }
}

juce::WebBrowserComponent::Options Relay::addTo (const juce::WebBrowserComponent::Options& options)
{
    // Checked in order slider, then combo box; since exactly one relay exists, toggleRelay is set
    // when the last line is reached.
    if (sliderRelay != nullptr)
        return options.withOptionsFrom (*sliderRelay);

    if (comboBoxRelay != nullptr)
        return options.withOptionsFrom (*comboBoxRelay);

    return options.withOptionsFrom (*toggleRelay);
}

Attachment::Attachment (juce::RangedAudioParameter& parameter, Relay& relay)
{
    // The attachment of the matching kind is made, with no undo manager passed; if no relay were
    // set, no attachment would be created.
    if (auto* s = relay.slider())
        sliderAttachment = std::make_unique<juce::WebSliderParameterAttachment> (parameter, *s, nullptr);
    else if (auto* c = relay.comboBox())
        comboBoxAttachment = std::make_unique<juce::WebComboBoxParameterAttachment> (parameter, *c, nullptr);
    else if (auto* t = relay.toggleButton())
        toggleAttachment = std::make_unique<juce::WebToggleButtonParameterAttachment> (parameter, *t, nullptr);
}
} // namespace ParameterRelays

} // namespace kvelisto
