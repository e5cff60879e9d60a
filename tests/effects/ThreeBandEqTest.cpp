/*
 * Checks the three-band equaliser by measuring it: an impulse is run through a prepared instance,
 * and the magnitude of the resulting one-second response is read at chosen frequencies. The
 * per-band coefficient-update counts and the flat-bypass flag are read after processing. Each test
 * builds its own instance and calls prepare before any setting or processing, because prepare
 * fixes the rate the filter designs use. Settings go in through apply, and audio goes through
 * runInBlocks one block at a time, so the equaliser's glides between blocks run as they would in a
 * host.
 */
#include "effects/ThreeBandEq.h"
#include "EffectsSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

namespace kvelisto
{

using namespace effects_test;

namespace
{
// Holds the four control values, defaulting to 0 dB gains with the mid band at 1 kHz, which the
// tests treat as flat. A brace list fills the fields in order (low, mid, midFrequency, high), so {
// 12.0f } is a low-shelf boost alone.
struct Gains
{
    float low = 0.0f;
    float mid = 0.0f;
    float midFrequency = 1000.0f;
    float high = 0.0f;
};

// Calls every setter each time, even for unchanged values; the recompute test relies on a value
// set to itself causing no recomputation.
void apply (ThreeBandEq& eq, const Gains& g)
{
    eq.setLowGain (g.low);
    eq.setMidGain (g.mid);
    eq.setMidFrequency (g.midFrequency);
    eq.setHighGain (g.high);
}

// Impulse response of one second, channel 0.
std::vector<float> impulseResponse (ThreeBandEq& eq, double rate)
{
    // Both channels get the unit impulse so each channel's filters are driven, but only channel 0
    // is returned.
    auto buffer = silence (2, (int) rate);
    buffer.setSample (0, 0, 1.0f);
    buffer.setSample (1, 0, 1.0f);
    // The response is read from the processed buffer after this call, so it includes any per-block
    // recomputation the equaliser does.
    runInBlocks (eq, buffer);
    return { buffer.getReadPointer (0), buffer.getReadPointer (0) + buffer.getNumSamples() };
}

double responseDb (const std::vector<float>& h, double frequency, double rate)
{
    // Because the input is a unit impulse, the spectrum of the output at one frequency is the
    // filter's gain there, and a +12 dB shelf reads about 12.
    return decibels (magnitudeAt (h.data(), 0, (int) h.size(), frequency, rate));
}
} // namespace

TEST (EffectsEq, MeasuredMagnitudeResponses)
{
    constexpr double rate = 48000.0;
    struct Case
    {
        const char* what;
        Gains gains;
        double frequency;
        double expectedDb;
        double toleranceDb;
    };
    // At a shelf's corner the expected value is half its gain in dB, so +12 gives 6 within 0.1 dB.
    // The high-shelf cut is read at 20 kHz, close to the 24 kHz Nyquist limit at this rate, and
    // allows 1 dB where the other cases allow 0.3.
    const Case cases[] = {
        { "low shelf +12, deep bass", { 12.0f }, 30.0, 12.0, 0.3 },
        { "low shelf +12, at its 200 Hz corner", { 12.0f }, 200.0, 6.0, 0.1 },
        { "low shelf +12, above it", { 12.0f }, 2000.0, 0.0, 0.3 },
        { "low shelf -12, deep bass", { -12.0f }, 30.0, -12.0, 0.3 },
        { "high shelf +12, at its 8 kHz corner", { 0.0f, 0.0f, 1000.0f, 12.0f }, 8000.0, 6.0, 0.1 },
        { "high shelf +12, below it", { 0.0f, 0.0f, 1000.0f, 12.0f }, 500.0, 0.0, 0.3 },
        { "high shelf -12, top", { 0.0f, 0.0f, 1000.0f, -12.0f }, 20000.0, -12.0, 1.0 },
        { "all flat", {}, 1000.0, 0.0, 0.01 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // A fresh equaliser per case, so no state or glide carries over from the previous case.
        ThreeBandEq eq;
        eq.prepare (makeSpec (rate, 512, 2));
        apply (eq, c.gains);
        EXPECT_NEAR (responseDb (impulseResponse (eq, rate), c.frequency, rate), c.expectedDb, c.toleranceDb);
    }
}

TEST (EffectsEq, PeakGainSitsAtTheMidFrequency)
{
    constexpr double rate = 48000.0;
    for (float frequency : { 200.0f, 1000.0f, 3150.0f, 8000.0f })
    {
        SCOPED_TRACE (frequency);
        ThreeBandEq eq;
        eq.prepare (makeSpec (rate, 512, 2));
        // A +9 dB mid peak with both shelves flat, so every deviation from 0 dB comes from the
        // peak band.
        apply (eq, { 0.0f, 9.0f, frequency, 0.0f });
        const auto h = impulseResponse (eq, rate);

        EXPECT_NEAR (responseDb (h, frequency, rate), 9.0, 0.05);
        // Both neighbours 5% away must read lower than the set frequency, so the maximum sits at
        // the set frequency and not merely near it.
        EXPECT_LT (responseDb (h, frequency * 1.05, rate), responseDb (h, frequency, rate));
        EXPECT_LT (responseDb (h, frequency / 1.05, rate), responseDb (h, frequency, rate));
        // Steps eight times away on whichever side stays in range. 3150 and 8000 Hz are read at
        // 393.75 and 1000 Hz; 200 and 1000 Hz are read at 1600 and 8000 Hz. At those points the
        // response must be within 0.5 dB of flat.
        const double far = frequency > 2000.0f ? frequency / 8.0 : frequency * 8.0;
        EXPECT_NEAR (responseDb (h, far, rate), 0.0, 0.5);
    }
}

TEST (EffectsEq, OnlyTheBandWhoseSettingsChangedIsRecomputed)
{
    constexpr double rate = 48000.0;
    constexpr int blockSize = 128;
    ThreeBandEq eq;
    eq.prepare (makeSpec (rate, blockSize, 2));
    auto buffer = silence (2, blockSize);
    // The block wraps the one buffer, so every process call below runs on the same silent samples;
    // only the counts are checked.
    juce::dsp::AudioBlock<float> block (buffer);

    // A moved setting glides for 30 ms; its band follows in short steps, so it is recomputed a
    // bounded number of times and the other bands not at all.
    const int glideBlocks = (int) std::ceil (ThreeBandEq::smoothingSeconds * rate / blockSize) + 1;
    // Upper bound for one glide: 30 ms at 48 kHz is 1440 samples, divided by the smoothing step,
    // rounded up, plus one.
    const int mostSteps = (int) std::ceil (ThreeBandEq::smoothingSeconds * rate / ThreeBandEq::smoothingStep) + 1;

    struct Step
    {
        const char* what;
        std::function<void()> change;
        int low, mid, high; // recomputations this step; -1: some, while the setting glides
    };
    // The steps run in order on one equaliser, so each starts from the state the one before it
    // left. The last step re-applies the values set by the four steps before it and must cost
    // nothing.
    const Step steps[] = {
        { "first block, all at 0 dB", [] {}, 1, 1, 1 },
        { "nothing changed", [] {}, 0, 0, 0 },
        { "mid frequency moved", [&]
          { eq.setMidFrequency (2500.0f); },
          0, -1, 0 },
        { "mid gain moved", [&]
          { eq.setMidGain (3.0f); },
          0, -1, 0 },
        { "low gain moved", [&]
          { eq.setLowGain (-4.5f); },
          -1, 0, 0 },
        { "high gain moved", [&]
          { eq.setHighGain (6.0f); },
          0, 0, -1 },
        { "every value set to itself", [&]
          { apply (eq, { -4.5f, 3.0f, 2500.0f, 6.0f }); },
          0, 0, 0 },
    };

    // An exact count is checked as given. A -1 means the band glided, so it must have been
    // recomputed at least twice and at most mostSteps times.
    const auto expectCount = [&] (int done, int expected)
    {
        if (expected >= 0)
            EXPECT_EQ (done, expected);
        else
        {
            EXPECT_GE (done, 2);
            EXPECT_LE (done, mostSteps);
        }
    };

    for (const auto& step : steps)
    {
        SCOPED_TRACE (step.what);
        // before is a copy and after is a reference read after processing, so each difference
        // counts only the updates this step caused.
        const auto before = eq.getCoefficientUpdates();
        step.change();
        // A gliding step runs glideBlocks blocks, 13 at this size (1440 / 128 rounds up to 12,
        // plus one), so the whole glide ends within the step; other steps run a single block.
        const bool glides = step.low < 0 || step.mid < 0 || step.high < 0;
        for (int b = 0; b < (glides ? glideBlocks : 1); ++b)
            eq.process (juce::dsp::ProcessContextReplacing<float> (block));
        const auto& after = eq.getCoefficientUpdates();
        expectCount (after.low - before.low, step.low);
        expectCount (after.mid - before.mid, step.mid);
        expectCount (after.high - before.high, step.high);
    }
}

TEST (EffectsEq, FlatSettingsPassTheSignalUpToRounding)
{
    ThreeBandEq eq;
    eq.prepare (makeSpec (48000.0, 512, 2));
    const auto input = noise (2, 48000, 5);
    auto output = input;
    runInBlocks (eq, output);
    // At default settings the output may differ from the input only by float rounding, below 1e-5
    // on every sample of both channels.
    EXPECT_LT (maxAbsDifference (input, output), 1.0e-5f);
}

// A flat equaliser is not computed: from the start, and once a boost that went back to 0 dB has
// glided there and rung out through the flat designs (0.1 s). It then gives back exactly what it
// is given.
TEST (EffectsEq, FlatSettingsAreNotComputedOnceTheFiltersHaveRungOut)
{
    struct Case
    {
        const char* what;
        Gains before; // for the first second
    };
    const Case cases[] = {
        { "flat from the start", {} },
        { "a boost returned to 0 dB", { 6.0f, -4.0f, 300.0f, 5.0f } },
        { "a mid cut at its lowest frequency returned to 0 dB", { 0.0f, -12.0f, 200.0f, 0.0f } },
    };

    constexpr double rate = 48000.0;
    constexpr int block = 256;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        ThreeBandEq eq;
        eq.prepare (makeSpec (rate, block, 2));

        // Exact comparison: only gains that are all exactly 0 dB count as flat from the start; the
        // mid frequency plays no part in it.
        const bool wasFlat = juce::exactlyEqual (c.before.low, 0.0f) && juce::exactlyEqual (c.before.mid, 0.0f)
            && juce::exactlyEqual (c.before.high, 0.0f);
        apply (eq, c.before);
        // A first second of noise through the starting settings fills the filter state before the
        // return to flat.
        auto first = noise (2, (int) rate, 11);
        runInBlocks (eq, first, block);

        // Back to all 0 dB; from here the equaliser glides back and then rings out.
        apply (eq, {});
        const auto input = noise (2, (int) rate, 12);
        auto output = input;
        std::vector<bool> skipped;
        // The flag is read through the callback for each block index from 1 on, so the record
        // holds one entry fewer than the number of blocks.
        runInBlocks (eq, output, block, [&] (int index)
                     {
            if (index > 0)
                skipped.push_back (eq.wasBypassedAsFlat()); });

        // From the first skipped block on, every block is skipped and the output is the input.
        const auto firstSkipped = (int) (std::find (skipped.begin(), skipped.end(), true) - skipped.begin());
        // Stops the case if no block was skipped at all, since firstSkipped then equals the
        // record's size.
        ASSERT_LT (firstSkipped, (int) skipped.size());
        for (size_t k = (size_t) firstSkipped; k < skipped.size(); ++k)
            EXPECT_TRUE (skipped[k]) << "block " << k;
        // Skipped blocks must return the input bit for bit, not merely within rounding.
        for (int ch = 0; ch < 2; ++ch)
            for (int i = firstSkipped * block; i < (int) skipped.size() * block; ++i)
                ASSERT_EQ (output.getSample (ch, i), input.getSample (ch, i)) << "sample " << i;

        // A flat, empty equaliser is skipped at once; one that rang is computed while it glides
        // back and rings out.
        if (wasFlat)
        {
            EXPECT_EQ (firstSkipped, 0);
        }
        else
        {
            // 30 ms of glide plus 0.1 s of ring-out is about 6240 samples at 48 kHz. The first
            // skip must land from one block before that to two blocks after it, so firstSkipped is
            // 24 to 26 with 256-sample blocks.
            EXPECT_GE (firstSkipped * block, (int) ((ThreeBandEq::smoothingSeconds + 0.1) * rate) - block);
            EXPECT_LE (firstSkipped * block, (int) ((ThreeBandEq::smoothingSeconds + 0.1) * rate) + 2 * block);
        }
    }
}

TEST (EffectsEq, RePrepareDesignsForTheNewRateWithoutAChange)
{
    ThreeBandEq eq;
    eq.prepare (makeSpec (48000.0, 512, 2));
    apply (eq, { 12.0f, 0.0f, 1000.0f, 0.0f });
    // Runs the settings once at 48 kHz, so the re-prepare below meets settings that no longer
    // change.
    impulseResponse (eq, 48000.0);

    eq.prepare (makeSpec (96000.0, 512, 2)); // settings unchanged: process() will not recompute
    const auto h = impulseResponse (eq, 96000.0);
    // The corner still reads 6 dB at 200 Hz and the bass still reads 12 dB at 96 kHz, which holds
    // only if prepare redesigned the filters for the new rate.
    EXPECT_NEAR (responseDb (h, 200.0, 96000.0), 6.0, 0.1);
    EXPECT_NEAR (responseDb (h, 30.0, 96000.0), 12.0, 0.3);
}

TEST (EffectsEq, BandsNearNyquistStayStableAtLowSampleRates)
{
    for (double rate : { 8000.0, 11025.0, 16000.0 })
    {
        SCOPED_TRACE (rate);
        ThreeBandEq eq;
        eq.prepare (makeSpec (rate, 256, 2));
        // All bands are at +12 dB with the mid band at 8 kHz, which is at or above half of every
        // rate tried (4000, 5512.5 and 8000 Hz).
        apply (eq, { 12.0f, 12.0f, 8000.0f, 12.0f });

        // Two seconds of noise at 0.25 amplitude; only the second second is measured below.
        auto buffer = noise (2, (int) rate * 2, 9, 0.25f);
        runInBlocks (eq, buffer, 256);

        // Checked first, because a NaN or infinity would make the level check meaningless.
        ASSERT_TRUE (allFinite (buffer));
        // Three bands of at most +12 dB each cannot lift noise of 0.25 above a few units.
        EXPECT_LT (buffer.getMagnitude (0, (int) rate, (int) rate), 8.0f);
    }
}

TEST (EffectsEq, MonoBlockMatchesEachSideOfAStereoBlock)
{
    // Same settings and 300-sample blocks (3000 samples make ten of them); only the channel count
    // differs.
    ThreeBandEq mono, stereo;
    mono.prepare (makeSpec (44100.0, 300, 1));
    stereo.prepare (makeSpec (44100.0, 300, 2));
    for (auto* eq : { &mono, &stereo })
        apply (*eq, { 5.0f, -7.0f, 700.0f, 3.0f });

    auto monoBuffer = noise (1, 3000, 13);
    juce::AudioBuffer<float> stereoBuffer (2, 3000);
    stereoBuffer.copyFrom (0, 0, monoBuffer, 0, 0, 3000);
    stereoBuffer.copyFrom (1, 0, monoBuffer, 0, 0, 3000);
    runInBlocks (mono, monoBuffer, 300);
    runInBlocks (stereo, stereoBuffer, 300);

    for (int i = 0; i < 3000; ++i)
    {
        // Exact equality, sample by sample: each stereo channel must match the mono result bit for
        // bit.
        ASSERT_EQ (monoBuffer.getSample (0, i), stereoBuffer.getSample (0, i)) << i;
        ASSERT_EQ (monoBuffer.getSample (0, i), stereoBuffer.getSample (1, i)) << i;
    }
}

} // namespace kvelisto
