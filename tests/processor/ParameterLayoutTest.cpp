#include <gtest/gtest.h>

#include "processor/PluginProcessor.h"

#include <cmath>

namespace
{
struct Row
{
    const char* id;
    const char* name;
    char type; // 'f' float, 'c' choice, 's' switch
    float start, end, interval, skew;
    float defaultPlain;
    const char* label;
    int numChoices;
    const char* firstChoice;
    const char* lastChoice;
};

// The whole layout, in host order. Stored presets and saved projects depend on every number here.
const Row rows[] = {
    { "masterVolume", "Master Volume", 'f', -60, 6, 0.1f, 1, 0, "dB", 0, "", "" },
    { "stringMaterial", "String Material", 'c', 0, 7, 1, 1, 1, "", 8, "Gut", "Energy" },
    { "brightness", "Brightness", 'f', 0, 1, 0.01f, 1, 0.5f, "", 0, "", "" },
    { "timbre", "Timbre", 'f', 0, 1, 0.01f, 1, 0.7f, "", 0, "", "" },
    { "decayTime", "Decay Time", 'f', 0.1f, 20, 0.1f, 0.4f, 5, "s", 0, "", "" },
    { "bodySize", "Body Size", 'f', 0, 1, 0.01f, 1, 0.5f, "", 0, "", "" },
    { "bodyResonance", "Body Resonance", 'f', 0, 1, 0.01f, 1, 0.6f, "", 0, "", "" },
    { "woodType", "Wood Type", 'c', 0, 3, 1, 1, 0, "", 4, "Spruce", "Synthetic" },
    { "sympatheticAmount", "Sympathetic Resonance", 'f', 0, 1, 0.01f, 1, 0.3f, "", 0, "", "" },
    { "pluckPosition", "Pluck Position", 'f', 0, 1, 0.01f, 1, 0.5f, "", 0, "", "" },
    { "fingerHardness", "Finger Hardness", 'f', 0, 1, 0.01f, 1, 0.5f, "", 0, "", "" },
    { "technique", "Technique", 'c', 0, 3, 1, 1, 0, "", 4, "Normal", "Pr\xc3\xa8s de la table" },
    { "freeToggle", "Free Glissando", 's', 0, 1, 1, 1, 0, "", 0, "", "" },
    { "scaleToggle", "Scale-Locked Glissando", 's', 0, 1, 1, 1, 0, "", 0, "", "" },
    { "freeKeyswitchNote", "Free Keyswitch Note", 'c', 0, 47, 1, 1, 12, "", 48, "C-1", "B2" },
    { "scaleKeyswitchNote", "Scale Keyswitch Note", 'c', 0, 47, 1, 1, 14, "", 48, "C-1", "B2" },
    { "freeShape", "Free Gliss Shape", 'c', 0, 3, 1, 1, 3, "", 4, "Linear", "S-Curve" },
    { "freeInterval", "Free Gliss Interval", 'c', 0, 16, 1, 1, 11, "", 17, "Minor 2nd", "Custom" },
    { "freeDirection", "Free Gliss Direction", 'c', 0, 1, 1, 1, 0, "", 2, "Up to Note", "Down to Note" },
    { "freeCustomSemitones", "Free Custom Semitones", 'f', 1, 48, 1, 1, 12, "st", 0, "", "" },
    { "glissandoScale", "Glissando Scale", 'c', 0, 3, 1, 1, 0, "", 4, "Major", "Custom" },
    { "glissandoTonic", "Glissando Tonic", 'c', 0, 11, 1, 1, 0, "", 12, "C", "B" },
    { "glissandoSpeed", "Glissando Speed", 'f', 4, 30, 0.1f, 0.5f, 12, "n/s", 0, "", "" },
    { "glissandoShape", "Glissando Shape", 'c', 0, 3, 1, 1, 3, "", 4, "Linear", "S-Curve" },
    { "glissandoInterval", "Glissando Interval", 'c', 0, 16, 1, 1, 11, "", 17, "Minor 2nd", "Custom" },
    { "glissandoCustomSemitones", "Glissando Custom Semitones", 'f', 1, 48, 1, 1, 12, "st", 0, "", "" },
    { "glissandoDirection", "Glissando Direction", 'c', 0, 1, 1, 1, 0, "", 2, "Up to Note", "Down to Note" },
    { "glissandoHumanize", "Glissando Humanize", 'f', 0, 1, 0.01f, 1, 0.3f, "", 0, "", "" },
    { "glissandoTime", "Glissando Time", 'f', 0.01f, 0.5f, 0.001f, 0.5f, 0.05f, "s", 0, "", "" },
    { "freeTempoSync", "Free Tempo Sync", 'c', 0, 14, 1, 1, 0, "", 15, "Off", "4 Bars" },
    { "scaleTempoSync", "Scale Tempo Sync", 'c', 0, 14, 1, 1, 0, "", 15, "Off", "4 Bars" },
    { "glissandoExcitation", "Gliss Softness", 'f', 0, 1, 0.01f, 1, 0.6f, "", 0, "", "" },
    { "glissandoVelStart", "Gliss Vel Start", 'f', 0, 1, 0.01f, 1, 0.5f, "", 0, "", "" },
    { "glissandoVelEnd", "Gliss Vel End", 'f', 0, 1, 0.01f, 1, 0.7f, "", 0, "", "" },
    { "masterTune", "Master Tune", 'f', 400, 480, 0.1f, 1, 440, "Hz", 0, "", "" },
    { "pitchBendRange", "Pitch Bend Range", 'f', 1, 48, 1, 1, 2, "st", 0, "", "" },
    { "tuningMode", "Tuning Mode", 'c', 0, 2, 1, 1, 0, "", 3, "12-TET", "MTS-ESP" },
    { "octaveStretch", "Octave Stretch", 'f', 0.95f, 1.25f, 0.01f, 1, 1, "", 0, "", "" },
    { "temperamentPreset", "Temperament Preset", 'c', 0, 10, 1, 1, 0, "", 11, "Equal 12-TET", "Custom" },
    { "stringTension", "String Tension", 'f', 0, 1, 0.01f, 1, 0.5f, "", 0, "", "" },
    { "stringGauge", "String Gauge", 'f', 0, 1, 0.01f, 1, 0.5f, "", 0, "", "" },
    { "stringLength", "String Length", 'f', 0, 1, 0.01f, 1, 0.5f, "", 0, "", "" },
    { "stringStiffness", "String Stiffness", 'f', 0, 1, 0.01f, 1, 0.2f, "", 0, "", "" },
    { "attackNoise", "Attack Noise", 'f', 0, 1, 0.01f, 1, 0.5f, "", 0, "", "" },
    { "sympatheticQ", "Sympathetic Sharpness", 'f', 0.1f, 20, 0.1f, 0.5f, 5, "", 0, "", "" },
    { "bodyModeSpread", "Body Mode Spread", 'f', -1, 1, 0.01f, 1, 0, "", 0, "", "" },
    { "bridgeBrightness", "Bridge Brightness", 'f', 0, 1, 0.01f, 1, 0.5f, "", 0, "", "" },
    { "humanize", "Humanize", 'f', 0, 1, 0.01f, 1, 0, "", 0, "", "" },
    { "chorusBypass", "Chorus Bypass", 's', 0, 1, 1, 1, 0, "", 0, "", "" },
    { "chorusRate", "Chorus Rate", 'f', 0.1f, 10, 0.01f, 1, 1, "Hz", 0, "", "" },
    { "chorusDepth", "Chorus Depth", 'f', 0, 1, 0.01f, 1, 0.5f, "", 0, "", "" },
    { "chorusMix", "Chorus Mix", 'f', 0, 1, 0.01f, 1, 0, "", 0, "", "" },
    { "delayBypass", "Delay Bypass", 's', 0, 1, 1, 1, 0, "", 0, "", "" },
    { "delayTime", "Delay Time", 'f', 0.001f, 2, 0.001f, 1, 0.375f, "s", 0, "", "" },
    { "delayFeedback", "Delay Feedback", 'f', 0, 0.95f, 0.01f, 1, 0.3f, "", 0, "", "" },
    { "delayMode", "Delay Mode", 'c', 0, 1, 1, 1, 0, "", 2, "Normal", "PingPong" },
    { "delayMix", "Delay Mix", 'f', 0, 1, 0.01f, 1, 0, "", 0, "", "" },
    { "eqBypass", "EQ Bypass", 's', 0, 1, 1, 1, 0, "", 0, "", "" },
    { "eqLowGain", "EQ Low Gain", 'f', -12, 12, 0.1f, 1, 0, "dB", 0, "", "" },
    { "eqMidGain", "EQ Mid Gain", 'f', -12, 12, 0.1f, 1, 0, "dB", 0, "", "" },
    { "eqMidFreq", "EQ Mid Freq", 'f', 200, 8000, 1, 1, 1000, "Hz", 0, "", "" },
    { "eqHighGain", "EQ High Gain", 'f', -12, 12, 0.1f, 1, 0, "dB", 0, "", "" },
    { "stringCrosstalk", "String Crosstalk", 'f', 0, 1, 0.01f, 1, 0.2f, "", 0, "", "" },
    { "reverbBypass", "Reverb Bypass", 's', 0, 1, 1, 1, 0, "", 0, "", "" },
    { "reverbSize", "Reverb Size", 'f', 0, 1, 0.01f, 1, 0.5f, "", 0, "", "" },
    { "reverbDamp", "Reverb Damping", 'f', 0, 1, 0.01f, 1, 0.5f, "", 0, "", "" },
    { "reverbPredelay", "Reverb Pre-delay", 'f', 0, 200, 1, 1, 20, "ms", 0, "", "" },
    { "reverbMix", "Reverb Mix", 'f', 0, 1, 0.01f, 1, 0, "", 0, "", "" },
};
} // namespace

TEST (ParameterLayout, EveryRowMatchesTheTableInHostOrder)
{
    KVelistoAudioProcessor processor;
    const auto& params = processor.getParameters();
    ASSERT_EQ (params.size(), 68);
    ASSERT_EQ (std::size (rows), 68u);

    int floats = 0, choices = 0, switches = 0;
    for (int i = 0; i < 68; ++i)
    {
        const auto& row = rows[i];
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
        EXPECT_FLOAT_EQ (raw->load(), row.defaultPlain);

        if (row.type == 'f')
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
        else if (row.type == 'c')
        {
            ++choices;
            auto* p = dynamic_cast<juce::AudioParameterChoice*> (withId);
            ASSERT_NE (p, nullptr);
            ASSERT_EQ (p->choices.size(), row.numChoices);
            EXPECT_EQ (p->choices[0], juce::String (juce::CharPointer_UTF8 (row.firstChoice)));
            EXPECT_EQ (p->choices[row.numChoices - 1], juce::String (juce::CharPointer_UTF8 (row.lastChoice)));
            EXPECT_EQ (p->getIndex(), (int) row.defaultPlain);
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
