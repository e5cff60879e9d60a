#include "effects/OutputLimiter.h"

#include "support/AllocationCounter.h"
#include "support/Analysis.h"

#include <gtest/gtest.h>

#include <functional>
#include <iomanip>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace kvelisto
{

namespace
{

namespace an = kvtest::analysis;

constexpr double rate = 48000.0;
constexpr double pi = juce::MathConstants<double>::pi;

using Signal = std::function<float (int channel, int n)>;

juce::AudioBuffer<float> make (const Signal& signal, int samples, int channels = 2)
{
    juce::AudioBuffer<float> b (channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int n = 0; n < samples; ++n)
            b.setSample (c, n, signal (c, n));
    return b;
}

struct Limited
{
    juce::AudioBuffer<float> audio;
    std::vector<float> gain; // the gain each output sample was given (with one-sample blocks)
    int latency = 0;
};

/** Runs the limiter over the buffer (and `latency` samples of silence after it, so everything
    comes out) in blocks whose sizes cycle through `sizes`. */
Limited limited (const juce::AudioBuffer<float>& in, const std::vector<int>& sizes = { 512 }, double sampleRate = rate)
{
    OutputLimiter limiter;
    limiter.prepare (sampleRate, in.getNumChannels());
    Limited out;
    out.latency = limiter.getLatencySamples();
    out.audio.setSize (in.getNumChannels(), in.getNumSamples() + out.latency);
    out.audio.clear();
    for (int c = 0; c < in.getNumChannels(); ++c)
        out.audio.copyFrom (c, 0, in, c, 0, in.getNumSamples());
    const bool traceGain = sizes.size() == 1 && sizes[0] == 1;
    size_t k = 0;
    for (int start = 0; start < out.audio.getNumSamples(); ++k)
    {
        const int length = std::min (sizes[k % sizes.size()], out.audio.getNumSamples() - start);
        juce::AudioBuffer<float> block (out.audio.getArrayOfWritePointers(), out.audio.getNumChannels(), start, length);
        limiter.process (block);
        if (traceGain)
            out.gain.push_back (limiter.getGain());
        start += length;
    }
    return out;
}

/** The limited output lined up with its input again. */
std::vector<float> alignedChannel (const Limited& l, int channel)
{
    std::vector<float> x ((size_t) (l.audio.getNumSamples() - l.latency));
    for (size_t n = 0; n < x.size(); ++n)
        x[n] = l.audio.getSample (channel, (int) n + l.latency);
    return x;
}

std::vector<float> channelOf (const juce::AudioBuffer<float>& b, int channel)
{
    return std::vector<float> (b.getReadPointer (channel), b.getReadPointer (channel) + b.getNumSamples());
}

double truePeakDb (const Limited& l)
{
    double p = 0.0;
    for (int c = 0; c < l.audio.getNumChannels(); ++c)
        p = std::max (p, an::truePeak (channelOf (l.audio, c)));
    return an::toDecibels (p);
}

/** Whether the output is the input, late by the latency, bit for bit from sample `from` on. */
bool identicalButLate (const juce::AudioBuffer<float>& in, const Limited& out, int from = 0)
{
    for (int c = 0; c < in.getNumChannels(); ++c)
        for (int n = from; n < in.getNumSamples(); ++n)
            if (! juce::exactlyEqual (in.getSample (c, n), out.audio.getSample (c, n + out.latency)))
                return false;
    return true;
}

float sine (double hz, int n, double phase = 0.0) { return (float) std::sin (2.0 * pi * hz * n / rate + phase); }

float dbToGain (double db) { return (float) std::pow (10.0, db / 20.0); }

/** A plucked string's sound, roughly: what an ideal string plucked at a fifth of its length
    gives its bridge (a pulse each period, twelve partials), from `onset`, loudest at its start;
    peak about 1. The fundamental rings 5.6 s (T60) up to C4 and half as long an octave higher,
    as the instrument's strings do; the higher partials die sooner. */
float pluck (double f0, int n, int onset, double seed = 0.0)
{
    if (n < onset)
        return 0.0f;
    const double t = (n - onset) / rate;
    const double t60 = 5.6 * std::min (1.0, 261.6 / f0);
    double x = 0.0;
    for (int k = 1; k <= 12 && k * f0 < 0.45 * rate; ++k)
        x += std::exp (-t * (6.9 / t60 + 0.4 * (k - 1))) * std::sin (k * pi * 0.2) / k
            * std::cos (2.0 * pi * k * f0 * t + seed * k);
    return (float) (0.7 * x);
}

/** Sixteen harp strings (C2 to C6, as a chord of four octaves), detuned by a few cents so they
    beat, struck together at `onset`, at level `g`; over a soft held chord of the same strings
    struck at 0. */
float denseChord (int channel, int n, float g, int onset)
{
    static const double notes[] = { 36, 40, 43, 48, 52, 55, 60, 64, 67, 72, 76, 79, 84, 48, 60, 72 };
    float x = 0.0f;
    for (size_t i = 0; i < std::size (notes); ++i)
    {
        const double f = an::midiToHz (notes[i] + 0.03 * (double) ((i * 7) % 5) - 0.06);
        const double seed = 1.3 * (double) i + 0.4 * channel;
        x += 0.04f * pluck (f, n, 0, seed) + g / 5.0f * pluck (f, n, onset, seed + 0.7);
    }
    return x;
}

} // namespace

// Sound whose true peak stays below the threshold leaves exactly as it came, later by the
// latency, however long and in whatever blocks; so does what follows a loud stretch once the
// gain has come back.
TEST (OutputLimiter, PassesEverythingBelowItsThresholdBitForBit)
{
    // Just under what the detector takes as the threshold, at the samples and between them.
    const float justBelow = 0.97f * OutputLimiter::threshold;
    juce::Random random (7);
    std::vector<float> noise ((size_t) rate);
    for (auto& x : noise)
        x = 0.5f * OutputLimiter::threshold * (2.0f * random.nextFloat() - 1.0f);

    struct Case
    {
        const char* what;
        Signal signal;
        int untouchedFrom;
    };
    const Case cases[] = {
        { "a sine just below the threshold", [&] (int, int n)
          { return justBelow * sine (240.0, n); },
          0 },
        { "noise at -7 dBFS", [&] (int c, int n)
          { return noise[(size_t) ((n + 977 * c) % (int) noise.size())]; },
          0 },
        { "eight strings' partials peaking below it", [&] (int, int n)
          {
              float x = 0.0f;
              for (double f : { 130.8, 164.8, 196.0, 261.6, 329.6, 392.0, 523.3, 659.3 })
                  x += 0.09f * sine (f, n) + 0.02f * sine (3.0 * f, n);
              return x;
          },
          0 },
        { "a full-scale burst, then long quiet", [&] (int, int n)
          { return n < 4800 ? sine (220.0, n) : 0.5f * sine (220.0, n); },
          5 * (int) rate },
    };
    for (const auto& c : cases)
    {
        const auto in = make (c.signal, 6 * (int) rate);
        const auto out = limited (in, { 1, 31, 512, 4096, 200 });
        EXPECT_TRUE (identicalButLate (in, out, c.untouchedFrom)) << c.what;
        EXPECT_LE (out.audio.getMagnitude (0, out.latency), 0.0f) << c.what << ": the look-ahead starts empty";
    }
}

// Whatever comes in (strings, a chord, noise, spikes, a square wave, a sine near a quarter of the
// rate whose peaks fall between the samples; up to 30 dB above full scale) leaves with its true
// peak at or below -1 dBFS, limited no further than it needs, the same whatever the blocks, with
// both channels taking the same gain.
TEST (OutputLimiter, KeepsTheTruePeakAtOrBelowMinusOneDecibel)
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
        { "sine at 11.99 kHz, peaks between the samples", [] (int, int n, float g)
          { return g * sine (11990.0, n, 0.785); } },
        { "A3 and C7 plucks", [] (int, int n, float g)
          { return g * (pluck (220.0, n, 4000) + 0.5f * pluck (2093.0, n, 30000)); } },
        { "a dense chord", [] (int c, int n, float g)
          { return denseChord (c, n, g, 4000); } },
        { "noise", [&] (int c, int n, float g)
          { return g * noise[(size_t) ((n + 501 * c) % (int) noise.size())]; } },
        { "spikes", [] (int, int n, float g)
          { return n % 3001 == 0 ? g : 0.0f; } },
        { "square wave", [] (int, int n, float g)
          { return (n / 91) % 2 == 0 ? g : -g; } },
    };

    double loudestDb = -400.0;
    std::cout << "[ measured ] true peak out (dBTP) at 0, 6, 12 and 30 dBFS in:" << std::endl;
    for (const auto& c : cases)
    {
        std::ostringstream row;
        row << "[ measured ]   " << std::left << std::setw (46) << c.what << std::right << std::fixed << std::setprecision (2);
        for (double db : { 0.0, 6.0, 12.0, 30.0 })
        {
            const auto what = std::string (c.what) + " at " + std::to_string ((int) db) + " dBFS";
            const float g = dbToGain (db);
            // Quiet for a while, then the loud part at once, then quiet again.
            const auto in = make ([&] (int ch, int n)
                                  {
                                      const float x = c.signal (ch, n, g);
                                      return n >= 4000 && n < 52000 ? x : 0.1f * x / g; },
                                  (int) rate * 2);
            const auto out = limited (in);
            const double tp = truePeakDb (out);
            loudestDb = std::max (loudestDb, tp);
            row << std::setw (8) << tp;
            EXPECT_LE (tp, -1.0) << what;
            // Limited no further than needed: within 1 dB of the ceiling (the spikes and the
            // square wave go up in one sample, where the gain is taken for the points around it).
            EXPECT_GT (tp, -2.0) << what << ": limited too far";
            const auto again = limited (in, { 1, 17, 64, 333, 2048 });
            bool same = true;
            for (int ch = 0; ch < 2; ++ch)
                for (int n = 0; n < out.audio.getNumSamples(); ++n)
                    same = same && juce::exactlyEqual (out.audio.getSample (ch, n), again.audio.getSample (ch, n));
            EXPECT_TRUE (same) << what << ": depends on the blocks";

            // Both channels take the same gain.
            if (std::string (c.what).find ("quieter") != std::string::npos)
            {
                for (int n = out.latency; n < out.audio.getNumSamples(); n += 97)
                {
                    if (std::abs (in.getSample (0, n - out.latency)) > 1e-3f)
                    {
                        EXPECT_NEAR (out.audio.getSample (1, n) / out.audio.getSample (0, n), 0.3f, 1e-5f) << what;
                    }
                }
            }
        }
        std::cout << row.str() << std::endl;
    }
    std::cout << "[ measured ] loudest true peak out " << loudestDb << " dBTP" << std::endl;
}

// A dense chord struck 8 dB over the ceiling on a soft held one: the gain goes down once and
// comes back steadily, never swinging back down by more than 0.5 dB with the chord's beating.
// And a plucked note at 8 dB of reduction gains no distortion: the gain is down before the
// attack comes out and holds through it, so what the limiter adds (the output less the input
// times the best gain moving in a straight line, over 50 ms) stays under -40 dB of the output.
TEST (OutputLimiter, NeitherWobblesNorDistortsAtEightDecibelsOfReduction)
{
    // A soft part as it is and a loud part at level g, in both channels.
    struct Parts
    {
        juce::AudioBuffer<float> soft, loud;
        juce::AudioBuffer<float> at (float g) const
        {
            juce::AudioBuffer<float> b (soft);
            for (int c = 0; c < b.getNumChannels(); ++c)
                b.addFrom (c, 0, loud, c, 0, loud.getNumSamples(), g);
            return b;
        }
    };
    // The level of the loud part that takes the gain down by `reductionDb` at its lowest.
    const auto levelFor = [] (const Parts& parts, double reductionDb)
    {
        double lo = -10.0, hi = 30.0;
        for (int i = 0; i < 16; ++i)
        {
            const double mid = 0.5 * (lo + hi);
            const auto out = limited (parts.at (dbToGain (mid)), { 1 });
            const double most = -an::toDecibels (*std::min_element (out.gain.begin(), out.gain.end()));
            (most < reductionDb ? lo : hi) = mid;
        }
        return 0.5 * (lo + hi);
    };

    // Wobble: after the deepest reduction, how far the reduction ever rises again above the
    // least it has come back to.
    {
        const int onset = (int) (0.5 * rate), samples = (int) (4.0 * rate);
        const Parts chord { make ([] (int c, int n)
                                  { return denseChord (c, n, 0.0f, onset); },
                                  samples),
                            make ([] (int c, int n)
                                  { return denseChord (c, n, 1.0f, onset) - denseChord (c, n, 0.0f, onset); },
                                  samples) };
        const auto out = limited (chord.at (dbToGain (levelFor (chord, 8.0))), { 1 });
        const auto deepest = (size_t) (std::min_element (out.gain.begin(), out.gain.end()) - out.gain.begin());
        double least = 400.0, wobble = 0.0;
        for (size_t n = deepest; n < out.gain.size(); ++n)
        {
            const double reduction = -an::toDecibels (out.gain[n]);
            least = std::min (least, reduction);
            wobble = std::max (wobble, reduction - least);
        }
        std::cout << "[ measured ] dense chord at 8 dB of reduction: the gain swings back down by " << wobble
                  << " dB at most; " << -an::toDecibels (out.gain[(size_t) (onset + rate)]) << " dB of reduction 1 s after it"
                  << std::endl;
        EXPECT_LE (wobble, 0.5);
    }

    struct Case
    {
        const char* what;
        Signal soft, loud;
        int from;
    };
    const int onset = 2400;
    const Case cases[] = {
        { "A3 pluck", [] (int, int)
          { return 0.0f; },
          [] (int, int n)
          { return pluck (220.0, n, onset); },
          onset },
        { "C7 pluck", [] (int, int)
          { return 0.0f; },
          [] (int, int n)
          { return pluck (2093.0, n, onset); },
          onset },
        { "A3 pluck over a ringing soft chord", [] (int c, int n)
          { return denseChord (c, n, 0.0f, 0); },
          [] (int, int n)
          { return pluck (220.0, n, onset); },
          onset },
        { "A3 sine held, a second in", [] (int, int)
          { return 0.0f; },
          [] (int, int n)
          { return sine (220.0, n); },
          (int) rate },
    };
    const int window = (int) (0.05 * rate), samples = (int) (1.6 * rate);
    for (const auto& c : cases)
    {
        const Parts parts { make (c.soft, samples), make (c.loud, samples) };
        const double levelDb = levelFor (parts, 8.0);
        const auto in = parts.at (dbToGain (levelDb));
        const auto out = limited (in, { 1 });
        const auto y = alignedChannel (out, 0);
        const auto x = channelOf (in, 0);

        // Over each 50 ms from the start: y against (a + b t) x, fitted by least squares.
        const auto addedDb = [&] (int from)
        {
            double xx = 0, xtx = 0, ttxx = 0, xy = 0, txy = 0;
            for (int n = from; n < from + window; ++n)
            {
                const double t = (n - from) / (double) window - 0.5, xn = x[(size_t) n], yn = y[(size_t) n];
                xx += xn * xn;
                xtx += t * xn * xn;
                ttxx += t * t * xn * xn;
                xy += xn * yn;
                txy += t * xn * yn;
            }
            const double det = xx * ttxx - xtx * xtx;
            const double a = (xy * ttxx - txy * xtx) / det, b = (xx * txy - xtx * xy) / det;
            double added = 0.0, total = 0.0;
            for (int n = from; n < from + window; ++n)
            {
                const double t = (n - from) / (double) window - 0.5;
                const double e = y[(size_t) n] - (a + b * t) * x[(size_t) n];
                added += e * e;
                total += (double) y[(size_t) n] * y[(size_t) n];
            }
            return 10.0 * std::log10 (std::max (added, 1e-30) / total);
        };
        double worst = -400.0;
        for (int from = c.from; from + window <= c.from + (int) (0.5 * rate); from += window)
            worst = std::max (worst, addedDb (from));
        std::cout << "[ measured ] " << c.what << " at 8 dB of reduction (" << levelDb << " dBFS in): added distortion "
                  << addedDb (c.from) << " dB in the first 50 ms, " << worst << " dB at most over 0.5 s" << std::endl;
        EXPECT_LT (worst, -40.0) << c.what;
    }
}

TEST (OutputLimiter, LatencyIsTheSameTimeAtEveryRate)
{
    for (double r : { 22050.0, 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 })
    {
        OutputLimiter limiter;
        limiter.prepare (r, 2);
        EXPECT_EQ (limiter.getLatencySamples(), OutputLimiter::latencyFor (r));
        EXPECT_NEAR (limiter.getLatencySamples() / r, OutputLimiter::lookAheadSeconds, 0.5 / r) << r;
        EXPECT_LT (limiter.getLatencySamples() / r, 0.002) << r;
    }
}

TEST (OutputLimiter, AllocatesNothingAndSurvivesSamplesThatAreNotNumbers)
{
    OutputLimiter limiter;
    limiter.prepare (rate, 2);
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
    float loudest = 0.0f;
    for (int block = 1; block < 8; ++block)
    {
        auto next = make ([block] (int, int n)
                          { return 4.0f * sine (100.0, n + 512 * block); },
                          512);
        limiter.process (next);
        for (int c = 0; c < 2; ++c)
            for (int n = 0; n < 512; ++n)
                if (block > 1)
                    loudest = std::max (loudest, std::abs (next.getSample (c, n)));
    }
    EXPECT_LT (loudest, OutputLimiter::ceiling);
    EXPECT_GT (loudest, 0.8f);
}

} // namespace kvelisto
