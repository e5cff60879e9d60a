#include <gtest/gtest.h>

#include "processor/PluginProcessor.h"
#include "support/ExpectedParameters.h"

#include <cmath>
#include <cstring>

namespace kvelisto
{

// The whole layout, in host order, against the reference table of the specified parameters.
// Stored presets and saved projects depend on every number there.
TEST (ParameterLayout, EveryRowMatchesTheTableInHostOrder)
{
    using kvtest::ParamKind;
    KVelistoAudioProcessor processor;
    const auto& params = processor.getParameters();
    const auto& rows = kvtest::expectedParameters();
    ASSERT_EQ (params.size(), 68);
    ASSERT_EQ (rows.size(), 68u);

    int floats = 0, choices = 0, switches = 0;
    for (int i = 0; i < 68; ++i)
    {
        const auto& row = rows[(size_t) i];
        SCOPED_TRACE (row.id);
        auto* withId = dynamic_cast<juce::AudioProcessorParameterWithID*> (params[i]);
        ASSERT_NE (withId, nullptr);
        EXPECT_EQ (withId->getParameterID(), row.id);
        EXPECT_EQ (withId->getVersionHint(), 1);
        EXPECT_EQ (withId->getName (100), juce::String (juce::CharPointer_UTF8 (row.name)));
        EXPECT_EQ (withId->getLabel(), row.label);
        EXPECT_TRUE (withId->isAutomatable());
        EXPECT_FALSE (withId->isMetaParameter());

        const auto* raw = processor.getParameterState().getRawParameterValue (row.id);
        ASSERT_NE (raw, nullptr);
        EXPECT_FLOAT_EQ (raw->load(), row.defaultValue);

        if (row.kind == ParamKind::floating)
        {
            ++floats;
            auto* p = dynamic_cast<juce::AudioParameterFloat*> (withId);
            ASSERT_NE (p, nullptr);
            EXPECT_FLOAT_EQ (p->range.start, row.start);
            EXPECT_FLOAT_EQ (p->range.end, row.end);
            EXPECT_FLOAT_EQ (p->range.interval, row.interval);
            EXPECT_FLOAT_EQ (p->range.skew, row.skew);
            EXPECT_FALSE (p->range.symmetricSkew);
        }
        else if (row.kind == ParamKind::choice)
        {
            ++choices;
            auto* p = dynamic_cast<juce::AudioParameterChoice*> (withId);
            ASSERT_NE (p, nullptr);
            ASSERT_EQ ((size_t) p->choices.size(), row.choices.size());
            for (int c = 0; c < p->choices.size(); ++c)
                EXPECT_EQ (p->choices[c], juce::String (juce::CharPointer_UTF8 (row.choices[(size_t) c].c_str())));
            EXPECT_EQ (p->getIndex(), (int) row.defaultValue);
        }
        else
        {
            ++switches;
            auto* p = dynamic_cast<juce::AudioParameterBool*> (withId);
            ASSERT_NE (p, nullptr);
            EXPECT_FALSE (p->get());
        }
    }
    EXPECT_EQ (floats, 44);
    EXPECT_EQ (choices, 18);
    EXPECT_EQ (switches, 6);
}

TEST (ParameterLayout, NormalisedValuesFollowRangesAndSkews)
{
    KVelistoAudioProcessor processor;
    auto& state = processor.getParameterState();

    struct Case
    {
        const char* id;
        float plain;
        double normalised;
    };
    const Case cases[] = {
        { "masterVolume", 0.0f, 60.0 / 66.0 },
        { "decayTime", 5.0f, std::pow ((5.0 - 0.1) / 19.9, 0.4) },
        { "glissandoSpeed", 12.0f, std::pow (8.0 / 26.0, 0.5) },
        { "glissandoTime", 0.05f, std::pow (0.04 / 0.49, 0.5) },
        { "sympatheticQ", 5.0f, std::pow (4.9 / 19.9, 0.5) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        auto* p = state.getParameter (c.id);
        EXPECT_NEAR (p->getValue(), c.normalised, 1e-5);
        EXPECT_NEAR (p->convertFrom0to1 ((float) c.normalised), c.plain, 1e-4);
    }

    struct ChoiceCase
    {
        const char* id;
        float normalised;
        float plain;
        const char* text;
    };
    const ChoiceCase choiceCases[] = {
        { "stringMaterial", 1.0f / 7.0f, 1.0f, "Nylon" },
        { "technique", 1.0f / 3.0f, 1.0f, "Harmonic" },
        { "delayMode", 1.0f, 1.0f, "PingPong" },
        { "freeKeyswitchNote", 12.0f / 47.0f, 12.0f, "C0" },
        { "scaleKeyswitchNote", 14.0f / 47.0f, 14.0f, "D0" },
        { "scaleKeyswitchNote", 1.0f, 47.0f, "B2" },
        { "freeToggle", 0.5f, 1.0f, "On" },
    };
    for (const auto& c : choiceCases)
    {
        SCOPED_TRACE (c.id);
        auto* p = state.getParameter (c.id);
        p->setValueNotifyingHost (c.normalised);
        EXPECT_FLOAT_EQ (state.getRawParameterValue (c.id)->load(), c.plain);
        EXPECT_EQ (p->getCurrentValueAsText(), c.text);
    }

    // Values set by the host snap to the interval.
    auto* tune = state.getParameter ("masterTune");
    tune->setValueNotifyingHost (tune->convertTo0to1 (440.04f));
    EXPECT_FLOAT_EQ (state.getRawParameterValue ("masterTune")->load(), 440.0f);
}

// The voices' settings start at their own defaults (what a voice without an instrument plays,
// and what the voice tests play); at the instrument's defaults the parameters give the same.
TEST (ParameterLayout, VoiceSettingsDefaultsAreTheDeclaredDefaults)
{
    KVelistoAudioProcessor processor;
    processor.prepareToPlay (48000.0, 256);
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    // All members are 4-byte floats and ints (no padding), slot by slot. A choice index read as
    // a float is zero or subnormal and must match exactly; a float may differ in its last bits
    // where the parameter snapped its default to its interval (0.2 as 20 steps of 0.01).
    static_assert (sizeof (VoiceSettings) == 32 * 4);
    const VoiceSettings defaults;
    const auto& filled = processor.getEngine().getVoiceSettings();
    for (size_t i = 0; i < sizeof (VoiceSettings); i += 4)
    {
        float a, b;
        std::memcpy (&a, reinterpret_cast<const char*> (&filled) + i, 4);
        std::memcpy (&b, reinterpret_cast<const char*> (&defaults) + i, 4);
        if (std::fpclassify (b) == FP_NORMAL)
            EXPECT_FLOAT_EQ (a, b) << "member at byte " << i;
        else
            EXPECT_EQ (std::memcmp (&a, &b, 4), 0) << "member at byte " << i;
    }
}

} // namespace kvelisto
