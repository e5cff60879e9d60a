// The analysis helpers measure what the sound tests claim: checked here on signals whose
// pitch and decay are known exactly.

#include "support/Analysis.h"

#include <gtest/gtest.h>

#include <random>

namespace kvelisto
{

namespace
{

namespace an = kvtest::analysis;

/** A plucked-string-like tone: 24 slightly stretched partials, each decaying faster than the
    one below, plus a little noise. */
std::vector<float> pluckedTone (double f0, double sampleRate, double seconds, double t60 = 3.0,
                                double inharmonicity = 1.0e-4, std::uint32_t seed = 1)
{
    // Seeded generator, so each call with the same seed adds the same noise.
    std::mt19937 rng (seed);
    std::normal_distribution<double> noise (0.0, 1.0e-4);
    std::vector<float> x ((size_t) (seconds * sampleRate));
    for (int k = 1; k <= 24; ++k)
    {
        // Partial k sits at k·f0·sqrt(1 + B·k²); with B = 1e-4 the 24th partial is sqrt(1.0576)
        // times k·f0, about 2.8% sharp.
        const double fk = k * f0 * std::sqrt (1.0 + inharmonicity * k * k);
        // Stops at the first partial above 45% of the rate; f_k rises with k, so no later partial
        // would fit either.
        if (fk > 0.45 * sampleRate)
            break;
        const double amp = 1.0 / k;
        // ln 1000 per T60 gives a 60 dB fall of amplitude. Partial k's T60 is t60 / (1 +
        // 0.15(k−1)), so the 11th partial decays in t60 / 2.5.
        const double decay = std::log (1000.0) / (t60 / (1.0 + 0.15 * (k - 1)));
        const double phase = 0.3 * k;
        for (size_t i = 0; i < x.size(); ++i)
        {
            const double t = (double) i / sampleRate;
            x[i] += (float) (amp * std::exp (-decay * t) * std::sin (2.0 * an::pi * fk * t + phase));
        }
    }
    for (auto& v : x)
        v += (float) noise (rng);
    return x;
}

TEST (Analysis, FundamentalOfAPluckedToneWithinATenthOfACent)
{
    for (double rate : { 44100.0, 96000.0 })
    {
        for (int note : { 28, 45, 60, 81, 100 })
        {
            const double f0 = an::midiToHz (note);
            const auto x = pluckedTone (f0, rate, 0.8);
            // The search range spans 2.5 times either side of the true pitch; analysis starts 0.1
            // s in.
            const double f = an::fundamental (x, rate, f0 / 2.5, f0 * 2.5, (size_t) (0.1 * rate));
            EXPECT_NEAR (an::centsBetween (f, f0), 0.0, 0.1) << "MIDI " << note << " at " << rate;
        }
    }
}

TEST (Analysis, ShortFastDecayingHighTonesStillResolveWithinACent)
{
    // High strings may ring for a few tens of milliseconds only.
    for (int note : { 88, 96, 100 })
    {
        const double rate = 44100.0, f0 = an::midiToHz (note);
        const auto x = pluckedTone (f0, rate, 0.1, 0.06, 1.0e-4, (std::uint32_t) note);
        // Analysis starts 4 ms in and runs for only 10 ms: 176 and 441 samples at 44.1 kHz.
        const auto start = (size_t) (0.004 * rate), length = (size_t) (0.01 * rate);
        EXPECT_NEAR (an::centsBetween (an::fundamental (x, rate, f0 / 2.5, f0 * 2.5, start, length), f0), 0.0, 1.0)
            << "MIDI " << note;
    }
}

TEST (Analysis, FundamentalIsNotFooledByAStrongSecondPartialOrAnOctaveLowTone)
{
    const double rate = 48000.0, f0 = 220.0;
    std::vector<float> x ((size_t) rate);
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double t = (double) i / rate;
        // The second partial is five times as strong as the fundamental, so choosing the loudest
        // peak would read 440 Hz.
        x[i] = (float) (0.2 * std::sin (2.0 * an::pi * f0 * t) + std::sin (2.0 * an::pi * 2.0 * f0 * t)
                        + 0.5 * std::sin (2.0 * an::pi * 3.0 * f0 * t));
    }
    EXPECT_NEAR (an::centsBetween (an::fundamental (x, rate, 80.0, 1000.0), f0), 0.0, 0.1);

    // Odd harmonics of 110 Hz: an octave below 220 Hz, and measured as such.
    for (size_t i = 0; i < x.size(); ++i)
    {
        const double t = (double) i / rate;
        x[i] = (float) (std::sin (2.0 * an::pi * 110.0 * t) + 0.5 * std::sin (2.0 * an::pi * 330.0 * t)
                        + 0.3 * std::sin (2.0 * an::pi * 550.0 * t));
    }
    EXPECT_NEAR (an::centsBetween (an::fundamental (x, rate, 80.0, 1000.0), 110.0), 0.0, 0.1);
}

TEST (Analysis, T60FromTheRmsSlope)
{
    const double rate = 48000.0;
    for (double t60 : { 0.5, 2.5, 8.0 })
    {
        // Length is 0.8 of the T60, capped at 4 s: 0.4 s, 2 s and 4 s for the three cases.
        const double seconds = std::min (4.0, 0.8 * t60);
        std::vector<float> x ((size_t) (seconds * rate));
        const double decay = std::log (1000.0) / t60;
        for (size_t i = 0; i < x.size(); ++i)
        {
            const double t = (double) i / rate;
            x[i] = (float) (std::exp (-decay * t) * std::sin (2.0 * an::pi * 110.0 * t));
        }
        // The measured value must land within 2% of the T60 the tone was built with.
        EXPECT_NEAR (an::t60 (x, rate, -3.0, -33.0, 0.02), t60, 0.02 * t60) << t60;
    }
    // A constant level never falls, so t60 gives NaN instead of a time.
    EXPECT_TRUE (std::isnan (an::t60 (std::vector<float> (48000, 0.5f), rate))) << "a steady level has no T60";
}

TEST (Analysis, BandPassIsolatesThePartialWhoseDecayIsMeasured)
{
    const double rate = 48000.0;
    // With no inharmonicity the partials sit at exact multiples of 65.4 Hz. Only partial 1 has the
    // 2 s T60, so a 2 s reading shows the faster-decaying partials were filtered out.
    const auto x = pluckedTone (65.4, rate, 3.0, 2.0, 0.0);
    const auto fundamental = an::bandPass (x, rate, 65.4, 12.0);
    EXPECT_NEAR (an::t60 (fundamental, rate, -6.0, -36.0, 0.02), 2.0, 0.1);
}

TEST (Analysis, PitchTrackFollowsSteps)
{
    const double rate = 48000.0;
    const double steps[] = { 220.0, 246.94, 261.63, 293.66 };
    std::vector<float> x;
    // The phase accumulates across steps, so the frequency changes without a jump in the waveform.
    double phase = 0.0;
    for (double f : steps)
    {
        for (int i = 0; i < (int) (0.25 * rate); ++i)
        {
            phase += 2.0 * an::pi * f / rate;
            x.push_back ((float) (0.5 * std::sin (phase) + 0.2 * std::sin (2.0 * phase)));
        }
    }
    const auto track = an::pitchTrack (x, rate, 0.02, 0.005, 100.0, 1000.0);
    ASSERT_FALSE (track.empty());
    for (int s = 0; s < 4; ++s)
    {
        // The middle of each 0.25 s step; the track point nearest to it in time is checked.
        const double middle = 0.25 * s + 0.125;
        const auto it = std::min_element (track.begin(), track.end(),
                                          [&] (auto& a, auto& b)
                                          { return std::abs (a.time - middle) < std::abs (b.time - middle); });
        EXPECT_NEAR (an::centsBetween (it->frequency, steps[s]), 0.0, 5.0) << "step " << s;
    }
}

TEST (Analysis, LevelsAndFiniteness)
{
    std::vector<float> x { 0.0f, 0.5f, -2.0f, 0.25f };
    EXPECT_DOUBLE_EQ (an::peakAbs (x), 2.0);
    // (0 + 0.25 + 4 + 0.0625) / 4 = 1.078, whose root is about 1.038.
    EXPECT_NEAR (an::rms (x), std::sqrt ((0.25 + 4.0 + 0.0625) / 4.0), 1e-12);
    EXPECT_TRUE (an::allFinite (x));
    x[3] = std::numeric_limits<float>::quiet_NaN();
    EXPECT_EQ (an::firstNonFinite (x), 3u);
    // With a NaN present, peakAbs reports infinity.
    EXPECT_TRUE (std::isinf (an::peakAbs (x)));

    const double rate = 48000.0;
    std::vector<float> tone ((size_t) rate);
    for (size_t i = 0; i < tone.size(); ++i)
        tone[i] = (float) std::sin (2.0 * an::pi * 1000.0 * (double) i / rate);
    // For a pure 1 kHz tone, the energy in 950–1050 Hz must exceed the energy in 2–3 kHz by a
    // factor of a million, which is 60 dB.
    EXPECT_GT (an::bandEnergy (tone, rate, 950.0, 1050.0), 1.0e6 * an::bandEnergy (tone, rate, 2000.0, 3000.0));
}

} // namespace

} // namespace kvelisto
