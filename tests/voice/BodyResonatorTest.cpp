#include "voice/BodyResonator.h"

#include "support/AllocationCounter.h"
#include "support/Analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kvelisto
{

namespace
{
constexpr double sr = 44100.0;

BodyResonator makeBody (float size, int wood, float amount, float spread, double rate = sr)
{
    BodyResonator body;
    body.setBody (size, wood, amount);
    body.setModeSpread (spread);
    body.prepare (rate);
    body.applyPendingSettings();
    return body;
}

std::vector<float> impulseResponse (BodyResonator& body, int length)
{
    std::vector<float> y ((size_t) length);
    for (int n = 0; n < length; ++n)
        y[(size_t) n] = body.processSample (n == 0 ? 1.0f : 0.0f);
    return y;
}
} // namespace

TEST (BodyModes, FrequenciesFollowSizeAndSpread)
{
    struct Case
    {
        float size;
        float spread;
        double rate;
        float expected[5];
    };
    const Case cases[] = {
        { 0.5f, 0.0f, 44100.0, { 375.0f, 500.0f, 750.0f, 1125.0f, 1500.0f } },
        { 1.0f, 1.0f, 44100.0, { 105.0f, 170.0f, 300.0f, 517.5f, 780.0f } },
        { 0.0f, 1.0f, 44100.0, { 420.0f, 680.0f, 1200.0f, 2070.0f, 3120.0f } },
        { 0.0f, -1.0f, 44100.0, { 780.0f, 920.0f, 1200.0f, 1530.0f, 1680.0f } },
        { 0.0f, 0.0f, 4000.0, { 600.0f, 800.0f, 1200.0f, 1800.0f, 1800.0f } }, // 0.45 x the rate
    };

    for (const auto& c : cases)
    {
        auto body = makeBody (c.size, 0, 0.6f, c.spread, c.rate);
        for (int i = 0; i < 5; ++i)
            EXPECT_NEAR (body.getModeFrequency (i), c.expected[i], 1e-4f * c.expected[i])
                << "size " << c.size << " spread " << c.spread << " mode " << i;
    }

    // Mode 2 stays put whatever the spread.
    for (float spread : { -1.0f, -0.3f, 0.0f, 0.7f, 1.0f })
        EXPECT_NEAR (makeBody (1.0f, 0, 0.6f, spread).getModeFrequency (2), 300.0f, 1e-3f);
}

TEST (BodyModes, WoodTableLevelsQAndGain)
{
    struct Case
    {
        int wood;
        float q;
        float gain;
        float levels[5];
    };
    const Case cases[] = {
        { 0, 3.0f, 3.5f, { 1.0f, 0.85f, 0.7f, 0.55f, 0.4f } },
        { 1, 2.5f, 2.8f, { 1.2f, 1.02f, 0.56f, 0.44f, 0.32f } },
        { 2, 4.0f, 4.5f, { 0.9f, 0.765f, 0.91f, 0.715f, 0.36f } },
        { 3, 5.0f, 5.5f, { 0.7f, 0.595f, 0.49f, 0.715f, 0.52f } },
        { 9, 3.0f, 3.5f, { 1.0f, 0.85f, 0.7f, 0.55f, 0.4f } }, // unknown wood: "Spruce"
        { -1, 3.0f, 3.5f, { 1.0f, 0.85f, 0.7f, 0.55f, 0.4f } },
    };

    for (const auto& c : cases)
    {
        EXPECT_FLOAT_EQ (BodyResonator::modeQ (c.wood), c.q);
        EXPECT_FLOAT_EQ (BodyResonator::modeGainFactor (c.wood), c.gain);
        auto body = makeBody (0.5f, c.wood, 0.6f, 0.0f);
        for (int i = 0; i < 5; ++i)
        {
            EXPECT_NEAR (BodyResonator::modeLevel (i, c.wood), c.levels[i], 1e-6f);
            EXPECT_NEAR (body.getLevel (i), c.levels[i], 1e-6f);
        }
    }
}

TEST (BodyModes, ImpulseResponsePeaksAtTheModeFrequencies)
{
    // Spread 1 keeps the modes apart enough for each to show its own peak.
    struct Case
    {
        float size;
        float spread;
        int wood;
    };
    const Case cases[] = { { 0.5f, 0.0f, 3 }, { 0.0f, 1.0f, 2 }, { 1.0f, 1.0f, 0 }, { 0.5f, 0.0f, 0 } };

    for (const auto& c : cases)
    {
        auto body = makeBody (c.size, c.wood, 1.0f, c.spread);
        const auto ir = impulseResponse (body, 1 << 15);

        const int fftSize = 1 << 17;
        const auto mags = kvtest::analysis::magnitudeSpectrum (ir, 0, ir.size(), (size_t) fftSize);
        const double binHz = sr / fftSize;

        for (int i = 0; i < 5; ++i)
        {
            const double f = body.getModeFrequency (i);
            // The strongest local maximum of the response within a third of an octave.
            double bestHz = 0.0, bestMag = 0.0;
            for (size_t k = (size_t) (f * 0.8 / binHz); k <= (size_t) (f * 1.25 / binHz); ++k)
                if (mags[k] > mags[k - 1] && mags[k] >= mags[k + 1] && mags[k] > bestMag)
                {
                    bestMag = mags[k];
                    bestHz = (double) k * binHz;
                }
            EXPECT_NEAR (bestHz / f, 1.0, 0.02) << "size " << c.size << " spread " << c.spread
                                                << " wood " << c.wood << " mode " << i << " at " << f;
        }
    }
}

TEST (BodyLatch, SizeSpreadAndWoodThresholds)
{
    auto body = makeBody (0.5f, 0, 0.6f, 0.0f);
    ASSERT_FALSE (body.hasPendingSettings());

    body.setBody (0.5005f, 0, 0.6f); // within 0.001: ignored
    EXPECT_FALSE (body.hasPendingSettings());
    body.setBody (0.502f, 0, 0.6f); // beyond: latched
    EXPECT_TRUE (body.hasPendingSettings());
    EXPECT_FLOAT_EQ (body.getSize(), 0.5f); // not yet in force
    body.processSample (0.0f);
    EXPECT_FALSE (body.hasPendingSettings());
    EXPECT_FLOAT_EQ (body.getSize(), 0.502f);

    body.setModeSpread (0.009f); // below 0.01: ignored
    EXPECT_FALSE (body.hasPendingSettings());
    body.setModeSpread (0.01f); // 0.01 or more: latched
    EXPECT_TRUE (body.hasPendingSettings());
    body.processSample (0.0f);
    EXPECT_FLOAT_EQ (body.getSpread(), 0.01f);

    body.setBody (0.502f, 2, 0.6f); // wood alone
    EXPECT_TRUE (body.hasPendingSettings());
    body.applyPendingSettings();
    EXPECT_EQ (body.getWoodType(), 2);

    // A slow sweep takes effect each time it has moved beyond the threshold from the latched value.
    int latches = 0;
    for (int step = 1; step <= 100; ++step)
    {
        body.setBody (0.502f + 0.0004f * (float) step, 2, 0.6f);
        if (body.hasPendingSettings())
        {
            ++latches;
            body.processSample (0.0f);
        }
    }
    // 0.04 in steps of 0.0004: every third step is more than 0.001 away from the last latch.
    EXPECT_GE (latches, 32);
    EXPECT_LE (latches, 34);

    body.setBody (5.0f, 2, 3.0f); // clamped
    body.applyPendingSettings();
    EXPECT_FLOAT_EQ (body.getSize(), 1.0f);
    EXPECT_FLOAT_EQ (body.getAmount(), 1.0f);
}

TEST (BodyLatch, AWoodChangeWhileSoundingGlidesOver30ms)
{
    // Sharpness, strength and balance move from one wood to the other over 30 ms; before the
    // first sample after prepare() nothing sounded, so a wood is taken as it is.
    auto body = makeBody (0.5f, 0, 0.6f, 0.0f, 48000.0);
    juce::Random r (7);
    for (int n = 0; n < 1000; ++n)
        body.processSample (r.nextFloat() - 0.5f);

    body.setBody (0.5f, 3, 0.6f);
    const float spruce = BodyResonator::modeLevel (4, 0), synthetic = BodyResonator::modeLevel (4, 3);
    std::vector<float> level;
    for (int n = 0; n < 1439; ++n)
    {
        body.processSample (r.nextFloat() - 0.5f);
        level.push_back (body.getLevel (4));
    }

    EXPECT_TRUE (body.isMoving());
    body.processSample (0.0f);
    EXPECT_FALSE (body.isMoving());
    EXPECT_EQ (body.getWoodType(), 3);
    EXPECT_FLOAT_EQ (body.getLevel (4), synthetic);

    // At a fifth, a half and four fifths of the way: that share of the way, within a step.
    const float step = (float) BodyResonator::woodGlideStep / 1440.0f * (synthetic - spruce);
    for (const double share : { 0.2, 0.5, 0.8 })
    {
        const auto n = (size_t) (share * 1440.0);
        EXPECT_NEAR (level[n], spruce + (float) share * (synthetic - spruce), 1.01f * step) << share;
    }

    // Prepared again, a wood given before the first sample is in force at once.
    body.setBody (0.5f, 1, 0.6f);
    body.prepare (48000.0);
    body.processSample (0.0f);
    EXPECT_FLOAT_EQ (body.getLevel (0), BodyResonator::modeLevel (0, 1));
    EXPECT_FALSE (body.isMoving());
}

TEST (BodyMix, AmountZeroPassesTheSignalUnchanged)
{
    // Also when the amount is set to 0 after prepare() but before the first sample (a host that
    // prepares and then sends the project's settings): nothing sounded yet to glide from.
    auto setBefore = makeBody (0.3f, 1, 0.0f, 0.4f);
    auto setAfterPrepare = makeBody (0.3f, 1, 0.6f, 0.4f);
    setAfterPrepare.setBody (0.3f, 1, 0.0f);
    for (auto* body : { &setBefore, &setAfterPrepare })
    {
        juce::Random r (3);
        for (int n = 0; n < 20000; ++n)
        {
            const float x = 2.0f * r.nextFloat() - 1.0f;
            ASSERT_EQ (body->processSample (x), x) << n;
        }
    }
}

TEST (BodyMix, FarFromTheModesTheBodyAddsAtMostSixDecibels)
{
    // At DC every peaking filter passes 1: 1 - 0.6 a + 0.7 a x the levels' sum (3.5 for "Spruce",
    // 3.65 for wood 2, 3.02 for wood 3), and the body keeps at most twice the dry signal of it.
    struct Case
    {
        int wood;
        float amount, expected;
    };
    const Case cases[] = {
        { 0, 0.0f, 1.0f },
        { 0, 0.3f, 1.555f },
        { 0, 0.4f, 1.74f },
        { 0, 0.6f, 2.0f },
        { 0, 1.0f, 2.0f },
        { 2, 0.72f, 2.0f },
        { 3, 0.45f, 1.6813f },
        { 3, 0.65f, 1.9841f },
    };
    for (const auto& c : cases)
    {
        auto body = makeBody (0.5f, c.wood, c.amount, 0.0f);
        float y = 0.0f;
        for (int n = 0; n < 44100; ++n)
            y = body.processSample (1.0f);
        EXPECT_NEAR (y, c.expected, 0.01f) << "wood " << c.wood << ", amount " << c.amount;
    }
}

TEST (BodyMix, NoAllocationWhileSizeSpreadAndWoodAreAutomated)
{
    auto body = makeBody (0.5f, 0, 0.6f, 0.0f);
    std::vector<float> block (128);
    juce::Random r (5);

    kvtest::ScopedAllocationCounter counter;
    for (int b = 0; b < 2000; ++b)
    {
        body.setBody (0.5f + 0.5f * std::sin ((float) b * 0.01f), b / 50 % 4, 0.6f);
        body.setModeSpread (std::sin ((float) b * 0.013f));
        for (auto& x : block)
            x = body.processSample (r.nextFloat() - 0.5f);
    }
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_TRUE (kvtest::analysis::allFinite (block));
}

} // namespace kvelisto
