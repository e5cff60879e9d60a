#include "effects/ReverbStage.h"
#include "EffectsSupport.h"

#include <gtest/gtest.h>

#include <functional>

namespace kvelisto
{

using namespace effects_test;

namespace
{
// Output of an impulse on channel 0 only, run after enough silence for the mixer to settle.
juce::AudioBuffer<float> impulseResponse (double rate, int channels, float preDelayMs, float mix, int length)
{
    ReverbStage stage;
    stage.prepare (makeSpec (rate, 512, channels));
    stage.setRoomSize (0.5f);
    stage.setDamping (0.5f);
    stage.setPreDelayMs (preDelayMs);
    stage.setMix (mix);

    auto settle = silence (channels, (int) (0.1 * rate));
    runInBlocks (stage, settle);

    auto buffer = silence (channels, length);
    buffer.setSample (0, 0, 1.0f);
    runInBlocks (stage, buffer);
    return buffer;
}
} // namespace

TEST (EffectsReverb, PreDelayShiftsOnlyTheWetPathByItsLengthInSamples)
{
    struct Case
    {
        double rate;
        int channels;
        float preDelayMs;
        int shift;
    };
    const Case cases[] = {
        { 48000.0, 2, 20.0f, 960 },
        { 48000.0, 1, 20.0f, 960 },
        { 44100.0, 2, 20.0f, 882 },
        { 192000.0, 2, 200.0f, ReverbStage::maxPreDelaySamples }, // 38400 asked, limited
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::Message() << c.rate << " Hz, " << c.channels << " ch, " << c.preDelayMs << " ms");
        const int length = c.shift + (int) (0.2 * c.rate);
        const auto direct = impulseResponse (c.rate, c.channels, 0.0f, 1.0f, length);
        const auto delayed = impulseResponse (c.rate, c.channels, c.preDelayMs, 1.0f, length);

        for (int ch = 0; ch < c.channels; ++ch)
        {
            const auto* a = direct.getReadPointer (ch);
            const auto* b = delayed.getReadPointer (ch);
            const int firstDirect = firstAbove (a, 0, length, 1.0e-6f);
            const int firstDelayed = firstAbove (b, 0, length, 1.0e-6f);
            ASSERT_GE (firstDirect, 0);
            EXPECT_NEAR (firstDelayed - firstDirect, c.shift, 2);

            // The whole wet response is the undelayed one moved by the pre-delay.
            const float peak = direct.getMagnitude (ch, 0, length);
            float worst = 0.0f;
            for (int n = 0; n + c.shift < length; ++n)
                worst = juce::jmax (worst, std::abs (b[n + c.shift] - a[n]));
            EXPECT_LT (worst, 1.0e-3f * peak);
        }
    }
}

TEST (EffectsReverb, DryPathIsUndelayedAndUnfiltered)
{
    ReverbStage stage;
    stage.prepare (makeSpec (48000.0, 480, 2));
    stage.setPreDelayMs (20.0f);
    stage.setMix (0.5f);

    auto settle = silence (2, 4800);
    runInBlocks (stage, settle, 480);

    const auto input = noise (2, 960, 11);
    auto buffer = input;
    runInBlocks (stage, buffer, 480);

    // The wet path is silent for at least the pre-delay, so this is the dry half alone.
    for (int c = 0; c < 2; ++c)
        for (int i = 0; i < 960; ++i)
            ASSERT_FLOAT_EQ (buffer.getSample (c, i), 0.5f * input.getSample (c, i)) << c << ", " << i;
}

TEST (EffectsReverb, SettingsReachTheReverbAndMixerOnlyWhenTheyChange)
{
    ReverbStage stage;
    stage.prepare (makeSpec (48000.0, 256, 2));
    auto block = silence (2, 256);
    juce::dsp::AudioBlock<float> audio (block);

    struct Step
    {
        const char* what;
        std::function<void()> change;
        int reverbUpdates;
        int mixUpdates;
    };
    const Step steps[] = {
        { "first block applies the defaults", [] {}, 1, 1 },
        { "same values again", [] {}, 1, 1 },
        { "room size set to its own value", [&]
          { stage.setRoomSize (0.5f); },
          1, 1 },
        { "room size moved", [&]
          { stage.setRoomSize (0.7f); },
          2, 1 },
        { "damping moved", [&]
          { stage.setDamping (0.2f); },
          3, 1 },
        { "pre-delay moved", [&]
          { stage.setPreDelayMs (50.0f); },
          3, 1 },
        { "mix moved", [&]
          { stage.setMix (0.3f); },
          3, 2 },
        { "mix 0.3 again", [&]
          { stage.setMix (0.3f); },
          3, 2 },
        { "mix beyond the range", [&]
          { stage.setMix (1.5f); },
          3, 3 },
        { "mix 1.5 again", [&]
          { stage.setMix (1.5f); },
          3, 3 },
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        const int reverbBefore = stage.getReverbParameterUpdateCount();
        const int mixBefore = stage.getMixUpdateCount();
        step.change(); // the setters only store
        EXPECT_EQ (stage.getReverbParameterUpdateCount(), reverbBefore);
        EXPECT_EQ (stage.getMixUpdateCount(), mixBefore);
        stage.process (juce::dsp::ProcessContextReplacing<float> (audio));
        EXPECT_EQ (stage.getReverbParameterUpdateCount(), step.reverbUpdates);
        EXPECT_EQ (stage.getMixUpdateCount(), step.mixUpdates);
    }
}

TEST (EffectsReverb, MixAboveOneActsAsFullyWet)
{
    ReverbStage full, beyond;
    for (auto* stage : { &full, &beyond })
        stage->prepare (makeSpec (48000.0, 512, 2));
    full.setMix (1.0f);
    beyond.setMix (1.5f);

    auto a = noise (2, 24000, 3);
    auto b = a;
    runInBlocks (full, a);
    runInBlocks (beyond, b);

    EXPECT_EQ (maxAbsDifference (a, b), 0.0f);
    EXPECT_TRUE (allFinite (b));
    EXPECT_LT (b.getMagnitude (0, 23000, 1000), 10.0f);
}

TEST (EffectsReverb, FreshStageLeaksNoDrySoundThroughTheWetPath)
{
    // Fully wet from a fresh start: the mixer fades from dry to wet along a straight line, and
    // before the reverb's first reflections its wet path must add nothing to a steady input.
    ReverbStage stage;
    stage.prepare (makeSpec (48000.0, 512, 2));
    stage.setMix (1.0f);

    auto buffer = silence (2, 1200);
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 1.0f, 1200);
    runInBlocks (stage, buffer);

    const auto* x = buffer.getReadPointer (0);
    EXPECT_LT (x[1199], 0.6f); // the fade is under way
    for (int n = 1; n + 1 < 1200; ++n)
        ASSERT_NEAR (x[n + 1] - 2.0f * x[n] + x[n - 1], 0.0f, 1.0e-6f) << n;
}

} // namespace kvelisto

namespace kvelisto
{

// What enters the room loses its constant part first: a constant offset into the largest room,
// fully wet, leaves nothing constant (at size 1 the combs would hold it 50 times over).
TEST (EffectsReverb, TheRoomHoldsNoOffset)
{
    ReverbStage stage;
    stage.prepare (effects_test::makeSpec (48000.0, 512, 2));
    stage.setRoomSize (1.0f);
    stage.setDamping (0.0f);
    stage.setMix (1.0f);
    auto buffer = effects_test::silence (2, 10 * 48000);
    for (int c = 0; c < 2; ++c)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.01f, buffer.getNumSamples());
    effects_test::runInBlocks (stage, buffer);
    for (int c = 0; c < 2; ++c)
    {
        const double offset = effects_test::sum (buffer.getReadPointer (c), 9 * 48000, 48000) / 48000.0;
        EXPECT_LT (std::abs (offset), 1.0e-5) << "channel " << c;
    }
}

// A larger room rings longer, not louder: the wet level keeps the combs' energy gain in check,
// and is 1 only where it stays below the limit anyway.
TEST (EffectsReverb, TheWetLevelFollowsTheCombsEnergy)
{
    double previous = 2.0;
    for (int i = 0; i <= 20; ++i)
    {
        const float size = 0.05f * (float) i;
        const float wet = ReverbStage::wetLevelFor (size);
        const float f = ReverbStage::combFeedbackFor (size);
        EXPECT_LE (wet * wet / (1.0f - f * f), ReverbStage::maxWetEnergyGain * 1.0001f) << size;
        EXPECT_LE (wet, 1.0f) << size;
        EXPECT_LE (wet, previous) << size;
        previous = wet;
    }
    EXPECT_NEAR (ReverbStage::combFeedbackFor (1.0f), 0.98f, 1.0e-6f);
    EXPECT_NEAR (ReverbStage::combFeedbackFor (0.0f), 0.7f, 1.0e-6f);
}

} // namespace kvelisto
