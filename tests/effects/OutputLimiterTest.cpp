#include "effects/OutputLimiter.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <functional>
#include <iostream>
#include <string>
#include <vector>

namespace kvelisto
{

namespace
{

constexpr double rate = 48000.0;
const double minusOneDb = std::pow (10.0, -1.0 / 20.0);

using Signal = std::function<float (int channel, int n)>;

juce::AudioBuffer<float> make (const Signal& signal, int samples, int channels = 2)
{
    juce::AudioBuffer<float> b (channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int n = 0; n < samples; ++n)
            b.setSample (c, n, signal (c, n));
    return b;
}

/** Runs the limiter over the buffer in blocks whose sizes cycle through `sizes`. */
juce::AudioBuffer<float> limited (juce::AudioBuffer<float> b, const std::vector<int>& sizes = { 512 })
{
    OutputLimiter limiter;
    limiter.prepare (rate);
    size_t k = 0;
    for (int start = 0; start < b.getNumSamples(); ++k)
    {
        const int length = std::min (sizes[k % sizes.size()], b.getNumSamples() - start);
        juce::AudioBuffer<float> block (b.getArrayOfWritePointers(), b.getNumChannels(), start, length);
        limiter.process (block);
        start += length;
    }
    return b;
}

double peak (const juce::AudioBuffer<float>& b, int from = 0)
{
    double p = 0.0;
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (int n = from; n < b.getNumSamples(); ++n)
            p = std::max (p, (double) std::abs (b.getSample (c, n)));
    return p;
}

double largestStep (const juce::AudioBuffer<float>& b)
{
    double s = 0.0;
    for (int c = 0; c < b.getNumChannels(); ++c)
        for (int n = 1; n < b.getNumSamples(); ++n)
            s = std::max (s, (double) std::abs (b.getSample (c, n) - b.getSample (c, n - 1)));
    return s;
}

bool identical (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b, int from = 0)
{
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int n = from; n < a.getNumSamples(); ++n)
            if (! juce::exactlyEqual (a.getSample (c, n), b.getSample (c, n)))
                return false;
    return true;
}

float sine (double hz, int n) { return (float) std::sin (2.0 * juce::MathConstants<double>::pi * hz * n / rate); }

float dbToGain (double db) { return (float) std::pow (10.0, db / 20.0); }

} // namespace

// Sound that stays below -3 dBFS leaves exactly as it came, however long and in whatever blocks.
TEST (OutputLimiter, LeavesEverythingBelowMinusThreeDecibelsUntouched)
{
    const float justBelow = std::nextafter (OutputLimiter::threshold, 0.0f);
    juce::Random random (7);
    std::vector<float> noise ((size_t) rate);
    for (auto& x : noise)
        x = justBelow * (2.0f * random.nextFloat() - 1.0f);

    struct Case
    {
        const char* what;
        Signal signal;
    };
    const Case cases[] = {
        { "a sine whose peaks touch the threshold", [&] (int, int n)
          { return n % 200 == 50 ? justBelow : justBelow * sine (240.0, n); } },
        { "noise up to the threshold", [&] (int c, int n)
          { return noise[(size_t) ((n + 977 * c) % (int) noise.size())]; } },
        { "a full-scale burst, then long quiet", [&] (int, int n)
          { return n < 4800 ? sine (220.0, n) : 0.5f * sine (220.0, n); } },
    };
    for (const auto& c : cases)
    {
        const auto in = make (c.signal, (int) rate * 2);
        const auto out = limited (in, { 1, 31, 512, 4096, 200 });
        // The burst is limited; a second after it the gain has long been 1 again.
        const int from = std::string (c.what).find ("burst") != std::string::npos ? (int) rate : 0;
        EXPECT_TRUE (identical (in, out, from)) << c.what;
    }
}

// Whatever comes in (a sine, a chord-like sum, noise, single spikes, a square wave, up to 30 dB
// above full scale) leaves below -1 dBFS, without a step the input did not have, and the same
// whatever the blocks.
TEST (OutputLimiter, HoldsEveryLevelBelowMinusOneDecibelWithoutSteps)
{
    struct Case
    {
        const char* what;
        std::function<float (int, int, float)> signal; // channel, sample, level
    };
    juce::Random random (11);
    std::vector<float> noise ((size_t) rate);
    for (auto& x : noise)
        x = 2.0f * random.nextFloat() - 1.0f;

    const Case cases[] = {
        { "A0 sine", [] (int, int n, float g)
          { return g * sine (27.5, n); } },
        { "C4 sine, right channel quieter", [] (int c, int n, float g)
          { return (c == 0 ? g : 0.3f * g) * sine (261.6, n); } },
        { "eight strings' partials", [] (int, int n, float g)
          {
              float x = 0.0f;
              for (double f : { 130.8, 164.8, 196.0, 261.6, 329.6, 392.0, 523.3, 659.3 })
                  x += 0.25f * g * sine (f, n) + 0.1f * g * sine (3.0 * f, n);
              return x;
          } },
        { "noise", [&] (int c, int n, float g)
          { return g * noise[(size_t) ((n + 501 * c) % (int) noise.size())]; } },
        { "spikes", [] (int, int n, float g)
          { return n % 3001 == 0 ? g : 0.0f; } },
        { "square wave", [] (int, int n, float g)
          { return (n / 91) % 2 == 0 ? g : -g; } },
    };

    double worstPeakDb = -400.0;
    for (const auto& c : cases)
    {
        for (double db : { -2.0, 0.0, 3.0, 6.0, 12.0, 30.0 })
        {
            const auto what = std::string (c.what) + " at " + std::to_string ((int) db) + " dBFS";
            const float g = dbToGain (db);
            // Quiet for a while, then the loud part at once, then quiet again.
            const auto in = make ([&] (int ch, int n)
                                  {
                                      const float x = c.signal (ch, n, g);
                                      return n >= 4000 && n < 52000 ? x : 0.1f * x / g; },
                                  (int) rate * 3);
            const auto out = limited (in);
            const double p = peak (out);
            worstPeakDb = std::max (worstPeakDb, juce::Decibels::gainToDecibels (p));
            EXPECT_LT (p, minusOneDb) << what;
            EXPECT_GT (p, 0.95 * std::min ((double) g, (double) OutputLimiter::threshold)) << what << ": limited too far";
            EXPECT_LE (largestStep (out), largestStep (in) + 1e-6) << what;
            EXPECT_TRUE (identical (out, limited (in, { 1, 17, 64, 333, 2048 }))) << what << ": depends on the blocks";

            // Both channels take the same gain.
            if (std::string (c.what).find ("quieter") != std::string::npos)
            {
                for (int n = 0; n < out.getNumSamples(); n += 97)
                {
                    if (std::abs (in.getSample (0, n)) > 1e-3f)
                    {
                        EXPECT_NEAR (out.getSample (1, n) / out.getSample (0, n), 0.3f, 1e-5f) << what;
                    }
                }
            }

            // A second after the loud part the sound is untouched again.
            EXPECT_TRUE (identical (in, out, 52000 + (int) rate)) << what;
        }
    }
    std::cout << "[ measured ] loudest output " << worstPeakDb << " dBFS" << std::endl;
}

TEST (OutputLimiter, AllocatesNothingAndSurvivesSamplesThatAreNotNumbers)
{
    OutputLimiter limiter;
    limiter.prepare (rate);
    auto loud = make ([] (int, int n)
                      { return 4.0f * sine (100.0, n); },
                      512);
    loud.setSample (0, 100, std::numeric_limits<float>::quiet_NaN());
    loud.setSample (1, 200, std::numeric_limits<float>::infinity());
    {
        kvtest::ScopedAllocationCounter counter;
        limiter.process (loud);
        EXPECT_EQ (counter.allocations(), 0u);
    }
    // What follows is limited as if the broken samples had not been there.
    auto next = make ([] (int, int n)
                      { return 4.0f * sine (100.0, n + 512); },
                      512);
    limiter.process (next);
    EXPECT_LT (peak (next), minusOneDb);
    EXPECT_GT (peak (next), 0.8);
}

} // namespace kvelisto
