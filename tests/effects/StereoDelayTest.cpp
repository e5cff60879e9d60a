#include "effects/StereoDelay.h"
#include "EffectsSupport.h"

#include <gtest/gtest.h>

namespace kvelisto
{

using namespace effects_test;

namespace
{
constexpr double rate = 48000.0;
constexpr int delay = 24000; // 0.5 s at 48 kHz

// An impulse on the left only, after the mixer has settled on a fully wet mix.
juce::AudioBuffer<float> echoesOfLeftImpulse (int pingPong, int numEchoes)
{
    StereoDelay stage;
    stage.prepare (makeSpec (rate, 512, 2));
    stage.setDelaySeconds (0.5f);
    stage.setFeedback (0.3f);
    stage.setPingPong (pingPong);
    stage.setMix (1.0f);

    auto buffer = silence (2, delay * (numEchoes + 1) + 512);
    buffer.setSample (0, 0, 1.0f);
    runInBlocks (stage, buffer);
    return buffer;
}

// Level (the echo's magnitude at 500 Hz, where neither the fed-back low-pass nor the offset
// blocker takes anything) and top-octave content relative to it.
struct Echo
{
    double level;
    double brightness;
    double energyLeft;
    double energyRight;
};

Echo measureEcho (const juce::AudioBuffer<float>& buffer, int k)
{
    const int start = k * delay - 8;
    const int length = 4000;
    const auto* left = buffer.getReadPointer (0);
    const auto* right = buffer.getReadPointer (1);
    const bool onLeft = energy (left, start, length) >= energy (right, start, length);
    const auto* side = onLeft ? left : right;
    const double level = magnitudeAt (side, start, length, 500.0, rate);
    return { level, magnitudeAt (side, start, length, 12000.0, rate) / level,
             energy (left, start, length), energy (right, start, length) };
}
} // namespace

TEST (EffectsDelay, NormalModeEchoesRepeatOnTheirSideEachAThirdAsLoudAndDarker)
{
    const auto buffer = echoesOfLeftImpulse (0, 4);
    const auto* left = buffer.getReadPointer (0);

    // Nothing between the dry impulse (faded out by the mixer's ramp) and the first echo,
    // which is the raw line output: exactly one delay time late and unfiltered.
    EXPECT_EQ (firstAbove (left, 1, buffer.getNumSamples(), 1.0e-6f), delay);
    EXPECT_NEAR (left[delay], 1.0f, 1.0e-5f);
    EXPECT_EQ (firstAbove (left, delay + 1, buffer.getNumSamples(), 1.0e-3f), 2 * delay);
    EXPECT_EQ (buffer.getMagnitude (1, 0, buffer.getNumSamples()), 0.0f);

    auto previous = measureEcho (buffer, 1);
    EXPECT_NEAR (previous.level, 1.0, 1.0e-4);

    for (int k = 2; k <= 4; ++k)
    {
        SCOPED_TRACE (k);
        const auto echo = measureEcho (buffer, k);
        // What the fed-back echoes lost of their constant part trails them, under 1e-3 of the
        // impulse; the echo itself starts one delay after the one before.
        const int sounds = firstAbove (left, (k - 1) * delay + 200, buffer.getNumSamples(), 1.0e-3f);
        EXPECT_GE (sounds, k * delay);
        EXPECT_LE (sounds, k * delay + 4);
        EXPECT_NEAR (echo.level / previous.level, 0.3, 0.003);
        EXPECT_LT (echo.brightness, 0.7 * previous.brightness);
        previous = echo;
    }
}

TEST (EffectsDelay, PingPongEchoesAlternateLeftRightLeft)
{
    const auto buffer = echoesOfLeftImpulse (1, 4);

    const bool expectedLeft[] = { true, false, true, false };
    for (int k = 1; k <= 4; ++k)
    {
        SCOPED_TRACE (k);
        const auto echo = measureEcho (buffer, k);
        const auto loud = expectedLeft[k - 1] ? echo.energyLeft : echo.energyRight;
        const auto quiet = expectedLeft[k - 1] ? echo.energyRight : echo.energyLeft;
        EXPECT_GT (loud, 0.0);
        EXPECT_LT (quiet, 1.0e-12 * loud);
        EXPECT_NEAR (std::abs (echo.level), std::pow (0.3, k - 1), 1.0e-3 * std::pow (0.3, k - 1));
    }
}

TEST (EffectsDelay, TwoSecondsAt192kHzIsLimitedToTheLine)
{
    StereoDelay stage;
    stage.prepare (makeSpec (192000.0, 1024, 2));
    EXPECT_FLOAT_EQ (stage.getDelaySamples(), 0.375f * 192000.0f);

    stage.setDelaySeconds (2.0f);
    stage.setFeedback (0.95f);
    stage.setMix (1.0f);

    auto buffer = silence (2, 2 * StereoDelay::maxDelaySamples + 4096);
    buffer.setSample (0, 0, 1.0f);
    buffer.setSample (1, 0, 1.0f);
    runInBlocks (stage, buffer, 1024);

    ASSERT_TRUE (allFinite (buffer));
    for (int channel = 0; channel < 2; ++channel)
    {
        const auto* x = buffer.getReadPointer (channel);
        EXPECT_EQ (firstAbove (x, 1, buffer.getNumSamples(), 1.0e-6f), StereoDelay::maxDelaySamples);
        EXPECT_NEAR (x[StereoDelay::maxDelaySamples], 1.0f, 1.0e-5f);
        EXPECT_EQ (firstAbove (x, StereoDelay::maxDelaySamples + 100, buffer.getNumSamples(), 1.0e-3f),
                   2 * StereoDelay::maxDelaySamples);
    }
}

TEST (EffectsDelay, MonoBlockCarriesWhatEachStereoSideCarriesForTheSameInput)
{
    for (int pingPong : { 0, 1 })
    {
        SCOPED_TRACE (pingPong);
        StereoDelay mono, stereo;
        mono.prepare (makeSpec (rate, 256, 1));
        stereo.prepare (makeSpec (rate, 256, 2));
        for (auto* stage : { &mono, &stereo })
        {
            stage->setDelaySeconds (0.0123f); // fractional: the interpolation is exercised too
            stage->setFeedback (0.6f);
            stage->setPingPong (pingPong);
            stage->setMix (0.5f);
        }

        auto monoBuffer = noise (1, 8000, 7);
        juce::AudioBuffer<float> stereoBuffer (2, 8000);
        stereoBuffer.copyFrom (0, 0, monoBuffer, 0, 0, 8000);
        stereoBuffer.copyFrom (1, 0, monoBuffer, 0, 0, 8000);

        runInBlocks (mono, monoBuffer, 256);
        runInBlocks (stereo, stereoBuffer, 256);

        for (int i = 0; i < 8000; ++i)
        {
            ASSERT_EQ (monoBuffer.getSample (0, i), stereoBuffer.getSample (0, i)) << i;
            ASSERT_EQ (monoBuffer.getSample (0, i), stereoBuffer.getSample (1, i)) << i;
        }
    }
}

TEST (EffectsDelay, FeedbackCutoffStaysBelowNyquistAtLowRatesAndTheLoopDecays)
{
    struct Case
    {
        double sampleRate;
        float cutoff;
    };
    for (const auto& c : { Case { 48000.0, 8000.0f }, Case { 22050.0, 8000.0f }, Case { 16000.0, 7200.0f }, Case { 8000.0, 3600.0f } })
    {
        SCOPED_TRACE (c.sampleRate);
        StereoDelay stage;
        stage.prepare (makeSpec (c.sampleRate, 512, 2));
        EXPECT_FLOAT_EQ (stage.getFeedbackCutoffHz(), c.cutoff);

        const int delaySamples = 100;
        stage.setDelaySeconds ((float) (delaySamples / c.sampleRate));
        stage.setFeedback (0.95f);
        stage.setMix (1.0f);

        auto buffer = silence (2, 3000 + 200 * delaySamples);
        buffer.setSample (0, 3000, 1.0f);
        runInBlocks (stage, buffer);

        ASSERT_TRUE (allFinite (buffer));
        // After 150 round trips the echo is below 0.95^150 (about 5e-4) of the impulse.
        EXPECT_LT (buffer.getMagnitude (0, 3000 + 150 * delaySamples, 40 * delaySamples), 5.0e-4f);
    }
}

} // namespace kvelisto

namespace kvelisto
{

// A constant offset in the sound is not piled up by echoes coming back at 0.95 (which would
// multiply it by 20): the fed-back signal loses its constant part, so fully wet the echoes carry
// the offset once and then let it go.
TEST (EffectsDelay, FeedbackDoesNotPileUpAnOffset)
{
    for (int pingPong : { 0, 1 })
    {
        StereoDelay stage;
        stage.prepare (effects_test::makeSpec (rate, 512, 2));
        stage.setDelaySeconds (0.05f);
        stage.setFeedback (0.95f);
        stage.setPingPong (pingPong);
        stage.setMix (1.0f);
        auto buffer = effects_test::silence (2, 10 * (int) rate);
        for (int c = 0; c < 2; ++c)
            juce::FloatVectorOperations::fill (buffer.getWritePointer (c), 0.01f, buffer.getNumSamples());
        effects_test::runInBlocks (stage, buffer);
        // The last second: the offset once, nothing built on it.
        const double offset = effects_test::sum (buffer.getReadPointer (0), 9 * (int) rate, (int) rate) / rate;
        EXPECT_NEAR (offset, 0.01, 0.0005) << "ping-pong " << pingPong;
        EXPECT_LT (buffer.getMagnitude (0, 9 * (int) rate, (int) rate), 0.0105f) << "ping-pong " << pingPong;
    }
}

} // namespace kvelisto
