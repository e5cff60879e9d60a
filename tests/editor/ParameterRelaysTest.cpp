#include <gtest/gtest.h>

#include "editor/ParameterRelays.h"
#include "processor/PluginProcessor.h"

#include <algorithm>
#include <cmath>
#include <set>

namespace kvelisto
{

// The relay table and the parameter layout are fixed together: every row must name a parameter
// of the right kind, and only the two parameters the page doesn't reach are left out.
TEST (ParameterRelays, TableCoversEveryParameterButTwoWithTheMatchingKind)
{
    KVelistoAudioProcessor processor;
    auto& state = processor.getParameterState();
    const auto& table = ParameterRelays::getTable();

    ASSERT_EQ (table.size(), 66u);

    std::set<juce::String> relayed;
    int sliders = 0, combos = 0, toggles = 0;

    for (const auto& row : table)
    {
        SCOPED_TRACE (row.parameterId);
        EXPECT_TRUE (relayed.insert (row.parameterId).second) << "listed twice";

        auto* parameter = state.getParameter (row.parameterId);
        ASSERT_NE (parameter, nullptr);

        switch (row.kind)
        {
            case ParameterRelays::Kind::slider:
                ++sliders;
                EXPECT_NE (dynamic_cast<juce::AudioParameterFloat*> (parameter), nullptr);
                break;
            case ParameterRelays::Kind::comboBox:
                ++combos;
                EXPECT_NE (dynamic_cast<juce::AudioParameterChoice*> (parameter), nullptr);
                break;
            case ParameterRelays::Kind::toggleButton:
                ++toggles;
                EXPECT_NE (dynamic_cast<juce::AudioParameterBool*> (parameter), nullptr);
                break;
        }
    }

    EXPECT_EQ (sliders, 43);
    EXPECT_EQ (combos, 17);
    EXPECT_EQ (toggles, 6);

    juce::StringArray notRelayed;
    for (auto* p : processor.getParameters())
        if (auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (p))
            if (relayed.count (withId->getParameterID()) == 0)
                notRelayed.add (withId->getParameterID());

    notRelayed.sort (false);
    EXPECT_EQ (notRelayed.joinIntoString (","), "stringCrosstalk,temperamentPreset");

    // Order: the first and the last rows, and where the kinds change.
    EXPECT_STREQ (table.front().parameterId, "masterVolume");
    EXPECT_STREQ (table[28].parameterId, "stringMaterial");
    EXPECT_STREQ (table[37].parameterId, "freeToggle");
    EXPECT_STREQ (table.back().parameterId, "reverbBypass");
}

TEST (ParameterRelays, EachRelayIsNamedAfterItsParameter)
{
    for (const auto& row : ParameterRelays::getTable())
    {
        ParameterRelays::Relay relay (row);
        const auto options = relay.addTo (juce::WebBrowserComponent::Options {});

        // The relay registers its name with the page as initialisation data.
        bool found = false;
        for (const auto& [key, value] : options.getInitialisationData())
            found = found || value.toString() == row.parameterId;

        EXPECT_TRUE (found) << row.parameterId;
    }
}

// The page's double-click restores these: each relayed parameter's own default, plain, and
// written as its shortest decimal (0.7, not 0.699999988) so that the page computes with it as typed.
TEST (ParameterRelays, DefaultsAreEachRelayedParametersPlainDefault)
{
    KVelistoAudioProcessor processor;
    auto& state = processor.getParameterState();
    const auto defaults = ParameterRelays::getDefaults();
    auto* object = defaults.getDynamicObject();
    ASSERT_NE (object, nullptr);
    EXPECT_EQ (object->getProperties().size(), (int) ParameterRelays::getTable().size());

    for (const auto& row : ParameterRelays::getTable())
    {
        SCOPED_TRACE (row.parameterId);
        ASSERT_TRUE (object->hasProperty (row.parameterId));
        auto* parameter = state.getParameter (row.parameterId);
        ASSERT_NE (parameter, nullptr);
        const auto expected = parameter->convertFrom0to1 (parameter->getDefaultValue());
        const auto sent = (double) object->getProperty (row.parameterId);
        EXPECT_NEAR (sent, expected, 1e-6 * std::max (1.0, std::abs ((double) expected)));
        EXPECT_EQ ((float) sent, row.defaultValue);
    }

    // As the page reads it: plain decimals.
    const auto text = juce::JSON::toString (defaults, juce::JSON::FormatOptions {}.withSpacing (juce::JSON::Spacing::none));
    EXPECT_TRUE (text.contains ("\"timbre\":0.7,")) << text;
    EXPECT_TRUE (text.contains ("\"delayTime\":0.375,")) << text;
    EXPECT_TRUE (text.contains ("\"freeKeyswitchNote\":12.0,")) << text;
}

} // namespace kvelisto
