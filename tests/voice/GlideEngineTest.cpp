#include "voice/GlideEngine.h"
#include "tuning/TuningEngine.h"

#include "support/AllocationCounter.h"
#include "support/Analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace kvelisto
{

namespace
{
constexpr double sr = 44100.0;

double midiHz (int note) { return 440.0 * std::pow (2.0, (note - 69) / 12.0); }

// Runs the glide until it stops (or maxSamples) and returns one frequency per sample.
std::vector<double> runGlide (GlideEngine& g, int maxSamples = 10 * 44100)
{
    std::vector<double> f;
    while (g.isActive() && (int) f.size() < maxSamples)
        f.push_back (g.nextFrequency());
    return f;
}

struct Plateau
{
    double frequency;
    int length;
};

std::vector<Plateau> plateaus (const std::vector<double>& f)
{
    std::vector<Plateau> p;
    for (auto x : f)
    {
        if (p.empty() || ! std::equal_to<double>() (p.back().frequency, x))
            p.push_back ({ x, 1 });
        else
            ++p.back().length;
    }
    return p;
}

GlideEngine makeStepped (const std::vector<double>& degrees, float rate, int curve, float humanize = 0.0f)
{
    GlideEngine g;
    g.setSampleRate (sr);
    g.setMode (GlideMode::scale);
    g.setDegrees (degrees.data(), (int) degrees.size());
    g.setStepRate (rate);
    g.setCurve (curve);
    g.setHumanize (humanize);
    return g;
}

ScaleGlideSettings cMajorAt (int note, int intervalIndex = 11, int direction = 0)
{
    ScaleGlideSettings s;
    s.note = note;
    s.intervalIndex = intervalIndex;
    s.direction = direction;
    s.scale = 0;
    s.tonic = 0;
    s.speed = 12.0f;
    s.shape = 0;
    s.humanize = 0.0f;
    return s;
}
} // namespace

//============================================================================== free glide

TEST (GlideFree, OctaveUpStartsAnOctaveBelowAndLandsOnSample2205Or2206)
{
    GlideEngine g;
    g.setSampleRate (sr);
    g.setMode (GlideMode::free);
    g.setCurve (0);
    g.setGlideTime (0.05f);
    g.start (220.0, 440.0);

    EXPECT_FALSE (g.isDescending());
    const auto f = runGlide (g);

    ASSERT_FALSE (f.empty());
    EXPECT_NEAR (kvtest::analysis::centsBetween (f.front(), 440.0), -1200.0, 1.0);
    EXPECT_EQ (f.back(), 440.0);
    // Float rounding of the per-sample increment decides between the two.
    EXPECT_TRUE (f.size() == 2205 || f.size() == 2206) << f.size();
    // Linear in log frequency: half the time is half the octave.
    EXPECT_NEAR (kvtest::analysis::centsBetween (f[1102], 440.0), -600.0, 1.0);

    EXPECT_EQ (g.nextFrequency(), 440.0); // stays on the note afterwards
}

TEST (GlideFree, CurvesShapeTheHalfwayPoint)
{
    struct Case
    {
        int curve;
        double centsAtHalf;
    };
    const Case cases[] = {
        { 0, -600.0 },                            // linear
        { 1, -900.0 },                            // accelerate: x^2 = 0.25 of the way
        { 2, -1200.0 * (1.0 - std::sqrt (0.5)) }, // decelerate
        { 3, -600.0 },                            // smoothstep is symmetric
        { 7, -600.0 },                            // unknown curves are linear
    };

    for (const auto& c : cases)
    {
        GlideEngine g;
        g.setSampleRate (sr);
        g.setMode (GlideMode::free);
        g.setCurve (c.curve);
        g.setGlideTime (1.0f);
        g.start (220.0, 440.0);

        double f = 0.0;
        for (int i = 0; i < 22050; ++i)
            f = g.nextFrequency();

        EXPECT_NEAR (kvtest::analysis::centsBetween (f, 440.0), c.centsAtHalf, 0.5) << "curve " << c.curve;
    }
}

TEST (GlideFree, SetUpUsesIntervalDirectionAndTempoSync)
{
    struct Case
    {
        int interval;
        float custom;
        int direction;
        int sync;
        bool hasTempo;
        double bpm;
        double expectedStartCents;
        float expectedTime;
    };
    const Case cases[] = {
        { 11, 12.0f, 0, 0, true, 120.0, -1200.0, 0.05f }, // octave up to the note
        { 6, 12.0f, 1, 0, true, 120.0, 700.0, 0.05f },    // fifth down to the note
        { 16, 5.0f, 0, 0, true, 120.0, -500.0, 0.05f },   // custom semitones
        { 11, 12.0f, 0, 8, true, 120.0, -1200.0, 0.5f },  // "1/4" at 120 BPM
        { 11, 12.0f, 0, 8, true, 90.0, -1200.0, 2.0f / 3.0f },
        { 11, 12.0f, 0, 8, true, 150.0, -1200.0, 0.4f },
        { 11, 12.0f, 0, 8, false, 150.0, -1200.0, 0.05f },       // no tempo source: no sync
        { 11, 12.0f, 0, 8, true, std::nan (""), -1200.0, 0.5f }, // unusable tempo counts as 120
        { 11, 12.0f, 0, 8, true, 0.0, -1200.0, 0.5f },
        { 11, 12.0f, 0, 14, true, 30.0, -1200.0, 10.0f }, // 4 bars at 30 BPM: clamped
    };

    for (const auto& c : cases)
    {
        FreeGlideSettings s;
        s.intervalIndex = c.interval;
        s.customSemitones = c.custom;
        s.direction = c.direction;
        s.tempoSyncIndex = c.sync;
        s.hasTempoSource = c.hasTempo;
        s.hostBpm = c.bpm;
        s.glissandoTime = 0.05f;
        s.shape = 0;

        GlideEngine g;
        g.setSampleRate (sr);
        g.setMode (GlideMode::free);
        g.setUpFreeGlide (s, 440.0);

        ASSERT_TRUE (g.isActive());
        EXPECT_NEAR (g.getGlideTime(), c.expectedTime, 1e-5f);
        EXPECT_EQ (g.isDescending(), c.direction == 1);
        const auto first = g.nextFrequency();
        EXPECT_NEAR (kvtest::analysis::centsBetween (first, 440.0), c.expectedStartCents, 2.0);
    }
}

//============================================================================== stepped glide

TEST (GlideStepped, StepDurationsFollowTheCurveAndTheLastTakesTheRemainder)
{
    struct Case
    {
        int curve;
        std::vector<int> expected;
    };
    const Case cases[] = {
        { 1, { 55, 165, 275, 385, 496, 606, 716, 830 } },
        { 0, { 441, 441, 441, 441, 441, 441, 441, 441 } },
    };

    // 100 steps/s at 44.1 kHz: 441 samples per step; 9 degrees give 8 steps.
    std::vector<double> degrees;
    for (int i = 0; i < 9; ++i)
        degrees.push_back (100.0 * (i + 1));

    for (const auto& c : cases)
    {
        auto g = makeStepped (degrees, 100.0f, c.curve);
        ASSERT_EQ (g.getSamplesPerStep(), 441);
        g.start (100.0, 900.0);
        ASSERT_EQ (g.getStepCount(), 8);

        for (int i = 0; i < 8; ++i)
            EXPECT_EQ (g.getStepDuration (i), c.expected[(size_t) i]) << "curve " << c.curve << " step " << i;
    }
}

TEST (GlideStepped, EveryCurveSumsToTheTotalAndNoStepIsShorterThanOneSample)
{
    std::vector<double> degrees;
    for (int i = 0; i < 64; ++i)
        degrees.push_back (50.0 * (i + 1));

    struct Case
    {
        double rate;
        float stepRate;
        int steps;
    };
    const Case cases[] = { { 44100.0, 12.0f, 7 }, { 44100.0, 100.0f, 63 }, { 1000.0, 100.0f, 63 }, { 48000.0, 4.0f, 1 } };

    for (int curve = 0; curve < 4; ++curve)
    {
        for (const auto& c : cases)
        {
            GlideEngine g;
            g.setSampleRate (c.rate);
            g.setMode (GlideMode::scale);
            g.setDegrees (degrees.data(), 64);
            g.setStepRate (c.stepRate);
            g.setCurve (curve);
            g.start (degrees[0], degrees[(size_t) c.steps]);

            ASSERT_EQ (g.getStepCount(), c.steps);
            long long sum = 0;
            for (int i = 0; i < c.steps; ++i)
            {
                EXPECT_GE (g.getStepDuration (i), 1);
                sum += g.getStepDuration (i);
            }
            // At 1 kHz and 100 steps/s the shortest steps are raised to one sample, so the sum can
            // only grow; everywhere else it is exact.
            if (c.rate >= 44100.0)
                EXPECT_EQ (sum, (long long) c.steps * g.getSamplesPerStep()) << "curve " << curve;
            else
                EXPECT_GE (sum, (long long) c.steps * g.getSamplesPerStep()) << "curve " << curve;
        }
    }
}

TEST (GlideStepped, DegreesSoundForTheirDurationsAndTheTargetIsReachedOnTheLastSample)
{
    const std::vector<double> degrees { 100.0, 200.0, 300.0, 400.0 };
    auto g = makeStepped (degrees, 10.0f, 0); // 4410 samples per step
    g.start (100.0, 400.0);

    const auto p = plateaus (runGlide (g));
    ASSERT_EQ (p.size(), 4u);
    EXPECT_EQ (p[0].frequency, 100.0);
    EXPECT_EQ (p[0].length, 4410 - 1); // the first step's first sample is the note's first sample
    EXPECT_EQ (p[1].length, 4410);
    EXPECT_EQ (p[2].length, 4410);
    EXPECT_EQ (p[3].frequency, 400.0);
    EXPECT_EQ (p[3].length, 1); // reached on the sample that completes the last step
    EXPECT_FALSE (g.isActive());
}

TEST (GlideStepped, NearestDegreeTiesGoToTheLowerIndex)
{
    struct Case
    {
        std::vector<double> degrees;
        double frequency;
        int expected;
    };
    const Case cases[] = {
        { { 100.0, 200.0, 300.0 }, 150.0, 0 }, // tie between 0 and 1
        { { 100.0, 200.0, 300.0 }, 250.0, 1 }, // tie between 1 and 2
        { { 100.0, 200.0, 300.0 }, 251.0, 2 },
        { { 100.0, 200.0, 300.0 }, 10.0, 0 },
        { { 100.0, 200.0, 300.0 }, 1e6, 2 },
        { { 100.0, 100.0, 300.0 }, 100.0, 0 }, // duplicate degrees
        { { 300.0 }, 1e6, 0 },                 // fewer than two degrees
        { {}, 440.0, 0 },
    };

    for (const auto& c : cases)
    {
        GlideEngine g;
        g.setDegrees (c.degrees.data(), (int) c.degrees.size());
        EXPECT_EQ (g.nearestDegree (c.frequency), c.expected) << c.frequency;
    }
}

TEST (GlideStepped, SameDegreeOrNoDegreesDoNotGlide)
{
    const std::vector<double> degrees { 100.0, 200.0, 300.0 };
    auto g = makeStepped (degrees, 10.0f, 0);
    g.start (190.0, 210.0);
    EXPECT_FALSE (g.isActive());

    GlideEngine none;
    none.setMode (GlideMode::scale);
    none.start (100.0, 300.0);
    EXPECT_FALSE (none.isActive());
    EXPECT_EQ (none.nextFrequency(), 300.0);
}

TEST (GlideStepped, VelocityRampRunsFromStartToEndDegreeAndStays)
{
    const std::vector<double> degrees { 100.0, 200.0, 300.0, 400.0, 500.0 };
    auto g = makeStepped (degrees, 100.0f, 0);
    g.setVelocityRange (0.5f, 0.7f);
    g.start (100.0, 500.0);

    EXPECT_FLOAT_EQ (g.currentStepGain(), 0.5f);
    std::vector<float> gains;
    while (g.isActive())
    {
        g.nextFrequency();
        gains.push_back (g.currentStepGain());
    }
    EXPECT_FLOAT_EQ (gains.back(), 0.7f);
    EXPECT_FLOAT_EQ (gains[441], 0.55f); // one degree of four done
    g.nextFrequency();
    EXPECT_FLOAT_EQ (g.currentStepGain(), 0.7f);

    GlideEngine freeGlide;
    freeGlide.setMode (GlideMode::free);
    freeGlide.start (220.0, 440.0);
    EXPECT_EQ (freeGlide.currentStepGain(), 1.0f);
}

TEST (GlideStepped, JitterStaysWithinTheRateDependentBound)
{
    std::vector<double> degrees;
    for (int i = 0; i < 64; ++i)
        degrees.push_back (100.0 + i);

    struct Case
    {
        float rate;
        double boundMs;
    };
    const Case cases[] = { { 30.0f, 2.0 }, { 4.0f, 10.0 }, { 17.0f, 6.0 } };

    for (const auto& c : cases)
    {
        auto g = makeStepped (degrees, c.rate, 0, 1.0f);
        const int base = g.getSamplesPerStep();
        const double bound = c.boundMs * 0.001 * sr;
        int largest = 0;

        for (int run = 0; run < 20; ++run)
        {
            g.start (degrees[0], degrees[63]);
            for (int i = 0; i < g.getStepCount(); ++i)
            {
                const int deviation = std::abs (g.getStepDuration (i) - base);
                EXPECT_LE (deviation, bound) << "rate " << c.rate;
                largest = std::max (largest, deviation);
            }
        }
        // 1260 draws: the jitter must actually use its range.
        EXPECT_GT (largest, 0.8 * bound) << "rate " << c.rate;
    }

    auto still = makeStepped (degrees, 30.0f, 0, 0.0f);
    still.start (degrees[0], degrees[63]);
    for (int i = 0; i < still.getStepCount(); ++i)
        EXPECT_EQ (still.getStepDuration (i), still.getSamplesPerStep());
}

TEST (GlideStepped, RateAndTimeSettersClamp)
{
    GlideEngine g;
    g.setSampleRate (sr);
    // The rate is single precision: 0.1f is a hair above 0.1, so a step is 440999 samples.
    struct Case
    {
        float in;
        float rate;
        int samples;
    };
    for (const auto& c : { Case { 0.0f, 0.1f, 440999 }, Case { 1000.0f, 100.0f, 441 }, Case { 12.0f, 12.0f, 3675 } })
    {
        g.setStepRate (c.in);
        EXPECT_FLOAT_EQ (g.getStepRate(), c.rate);
        EXPECT_EQ (g.getSamplesPerStep(), c.samples);
    }
    g.setGlideTime (0.0f);
    EXPECT_FLOAT_EQ (g.getGlideTime(), 0.01f);
    g.setGlideTime (60.0f);
    EXPECT_FLOAT_EQ (g.getGlideTime(), 10.0f);
}

//============================================================================== set-up helpers

TEST (GlideSetUp, CandidateWindows)
{
    struct Case
    {
        int note;
        int semitones;
        int first;
        int count;
    };
    const Case cases[] = {
        { 60, 12, 47, 27 },
        { 60, 36, 23, 64 }, // 75 candidates capped at 64
        { 5, 12, 0, 27 },
        { 0, 1, 0, 5 },
        { 127, 12, 114, 14 }, // runs into note 127
        { 120, 48, 71, 57 },
        { 60, 0, 59, 3 },
    };

    for (const auto& c : cases)
    {
        int first = -1, count = -1;
        GlideEngine::candidateWindow (c.note, c.semitones, first, count);
        EXPECT_EQ (first, c.first) << c.note << "/" << c.semitones;
        EXPECT_EQ (count, c.count) << c.note << "/" << c.semitones;
    }
}

TEST (GlideSetUp, TempoSyncSecondsAndFallback)
{
    struct Case
    {
        int sync;
        double bpm;
        double seconds;
    };
    const Case cases[] = {
        { 8, 120.0, 0.5 },
        { 8, 90.0, 2.0 / 3.0 },
        { 8, 150.0, 0.4 },
        { 1, 120.0, 0.0625 },
        { 4, 120.0, 1.0 / 6.0 },
        { 14, 120.0, 8.0 },
        { 8, 0.0, 0.5 },
        { 8, -60.0, 0.5 },
        { 8, std::numeric_limits<double>::infinity(), 0.5 },
        { 8, std::nan (""), 0.5 },
        { 0, 120.0, 0.0 },  // "Off"
        { 15, 120.0, 0.0 }, // no such choice
    };

    for (const auto& c : cases)
        EXPECT_NEAR (GlideEngine::tempoSyncSeconds (c.sync, c.bpm), c.seconds, 1e-12) << c.sync << " @ " << c.bpm;
}

TEST (GlideSetUp, ScaleStepRateFromTempoSync)
{
    TuningEngine tuning;
    struct Case
    {
        int sync;
        bool hasTempo;
        double bpm;
        int interval;
        float expectedRate;
    };
    const Case cases[] = {
        { 8, true, 120.0, 11, 24.0f }, // 12 semitones per half second, though a major scale takes 7 steps
        { 8, true, 90.0, 11, 18.0f },
        { 8, true, 150.0, 11, 30.0f },
        { 8, true, std::nan (""), 11, 24.0f },
        { 8, true, 0.0, 11, 24.0f },
        { 8, false, 150.0, 11, 12.0f }, // no tempo source: "glissandoSpeed"
        { 0, true, 150.0, 11, 12.0f },
        { 14, true, 120.0, 0, 0.125f }, // 1 semitone over 8 s
        { 1, true, 300.0, 15, 100.0f }, // clamped
    };

    for (const auto& c : cases)
    {
        auto s = cMajorAt (60, c.interval);
        s.tempoSyncIndex = c.sync;
        s.hasTempoSource = c.hasTempo;
        s.hostBpm = c.bpm;

        GlideEngine g;
        g.setSampleRate (sr);
        g.setMode (GlideMode::scale);
        g.setUpScaleGlide (s, tuning, midiHz (60));
        EXPECT_NEAR (g.getStepRate(), c.expectedRate, 1e-4f) << c.sync << " @ " << c.bpm;
        EXPECT_EQ (g.getSamplesPerStep(), (int) (sr / (double) g.getStepRate()));
    }
}

TEST (GlideSetUp, CMajorGlideToC4PlaysTheEightPlateaus)
{
    TuningEngine tuning;
    GlideEngine g;
    g.setSampleRate (sr);
    g.setMode (GlideMode::scale);
    g.setUpScaleGlide (cMajorAt (60), tuning, midiHz (60));

    // C-major notes among 47..73: B2 C3 D3 E3 F3 G3 A3 B3 C4 D4 E4 F4 G4 A4 B4 C5.
    ASSERT_EQ (g.getDegreeCount(), 16);
    EXPECT_NEAR (g.getDegreeFrequency (0), midiHz (47), 1e-9);
    EXPECT_NEAR (g.getDegreeFrequency (15), midiHz (72), 1e-9);
    EXPECT_EQ (g.getStartDegree(), 1);
    EXPECT_EQ (g.getTargetDegree(), 8);

    const auto p = plateaus (runGlide (g));
    const int expectedNotes[] = { 48, 50, 52, 53, 55, 57, 59, 60 };
    ASSERT_EQ (p.size(), 8u);
    for (size_t i = 0; i < 8; ++i)
        EXPECT_NEAR (kvtest::analysis::centsBetween (p[i].frequency, midiHz (expectedNotes[i])), 0.0, 1e-6);
}

TEST (GlideSetUp, CMajorDownToNoteStartsAtC5AndDescends)
{
    TuningEngine tuning;
    GlideEngine g;
    g.setSampleRate (sr);
    g.setMode (GlideMode::scale);
    g.setUpScaleGlide (cMajorAt (60, 11, 1), tuning, midiHz (60));

    EXPECT_TRUE (g.isDescending());
    const auto p = plateaus (runGlide (g));
    ASSERT_EQ (p.size(), 8u);
    EXPECT_NEAR (p.front().frequency, midiHz (72), 1e-9);
    EXPECT_NEAR (p.back().frequency, midiHz (60), 1e-9);
}

TEST (GlideSetUp, WideDownwardGlideStartsAtTheHighestDegreeInTheWindow)
{
    TuningEngine tuning;
    GlideEngine g;
    g.setSampleRate (sr);
    g.setMode (GlideMode::scale);
    g.setUpScaleGlide (cMajorAt (60, 15, 1), tuning, midiHz (60)); // 3 octaves down to C4

    // Candidates 23..86: the highest C-major note there is D6 (86).
    EXPECT_NEAR (g.getDegreeFrequency (g.getStartDegree()), midiHz (86), 1e-9);
    EXPECT_NEAR (g.getDegreeFrequency (g.getTargetDegree()), midiHz (60), 1e-9);
}

TEST (GlideSetUp, NineteenNoteTuningStepsThroughItsDegreesAndTheMaskRemovesSome)
{
    TuningEngine tuning;
    std::vector<double> cents;
    for (int i = 0; i <= 19; ++i)
        cents.push_back (1200.0 * i / 19.0);
    ASSERT_TRUE (tuning.setIntervals (cents, "19-EDO"));
    tuning.setTuningMode (TuningMode::custom);
    tuning.processPendingRebuild();
    ASSERT_EQ (tuning.getNotesPerPeriod(), 19);

    // Every degree enabled: all 27 candidate keys (47..73), the glide walks 13 keys up to 60.
    auto s = cMajorAt (60);
    s.hasDegreeMask = true;
    s.degreeMask = ~std::uint64_t (0);
    GlideEngine g;
    g.setSampleRate (sr);
    g.setMode (GlideMode::scale);
    g.setUpScaleGlide (s, tuning, tuning.getFrequencyForNote (60));
    ASSERT_EQ (g.getDegreeCount(), 27);
    auto p = plateaus (runGlide (g));
    ASSERT_EQ (p.size(), 14u);
    for (size_t i = 0; i < p.size(); ++i)
        EXPECT_DOUBLE_EQ (p[i].frequency, tuning.getFrequencyForNote (47 + (int) i));

    // Mask off degree 18 and 17 (notes 59, 58, and 78/77 outside): those keys are skipped.
    s.degreeMask = ~((std::uint64_t (1) << 18) | (std::uint64_t (1) << 17));
    g.setUpScaleGlide (s, tuning, tuning.getFrequencyForNote (60));
    ASSERT_EQ (g.getDegreeCount(), 25);
    p = plateaus (runGlide (g));
    ASSERT_EQ (p.size(), 12u);
    for (const auto& plateau : p)
    {
        EXPECT_NE (plateau.frequency, tuning.getFrequencyForNote (59));
        EXPECT_NE (plateau.frequency, tuning.getFrequencyForNote (58));
    }
    EXPECT_DOUBLE_EQ (p.back().frequency, tuning.getFrequencyForNote (60));

    // Only degree 0: a single key in reach, so the glide walks every candidate key.
    s.degreeMask = 1;
    g.setUpScaleGlide (s, tuning, tuning.getFrequencyForNote (60));
    EXPECT_EQ (g.getDegreeCount(), 27);
}

TEST (GlideSetUp, ScaleOfZeroDegreesDoesNotDivideByZero)
{
    TuningEngine tuning;
    ASSERT_TRUE (tuning.setIntervals ({ 0.0 }, "Empty"));
    tuning.setTuningMode (TuningMode::mtsEsp);
    tuning.processPendingRebuild();
    ASSERT_EQ (tuning.getNotesPerPeriod(), 0);

    for (int scale = 0; scale < 4; ++scale)
    {
        auto s = cMajorAt (60);
        s.scale = scale;
        s.hasDegreeMask = true;
        s.degreeMask = 0x5;
        GlideEngine g;
        g.setSampleRate (sr);
        g.setMode (GlideMode::scale);
        g.setUpScaleGlide (s, tuning, tuning.getFrequencyForNote (60));
        EXPECT_GE (g.getDegreeCount(), 2);
        const auto f = runGlide (g);
        ASSERT_FALSE (f.empty());
        EXPECT_NEAR (f.back(), tuning.getFrequencyForNote (60), 1e-9);
    }

    // Such a tuning sounds as 12-tone equal temperament, and the built-in scales apply.
    EXPECT_TRUE (GlideEngine::isScaleNote (64, 0, 0, 0, false, 0));
    EXPECT_FALSE (GlideEngine::isScaleNote (61, 0, 0, 0, false, 0));
}

TEST (GlideSetUp, ScaleMembershipByTonicAndMask)
{
    struct Case
    {
        int note;
        int scale;
        int tonic;
        int perPeriod;
        bool hasMask;
        std::uint64_t mask;
        bool expected;
    };
    const Case cases[] = {
        { 60, 0, 0, 12, false, 0, true }, // C in C major
        { 61, 0, 0, 12, false, 0, false },
        { 62, 0, 2, 12, false, 0, true },  // D is the tonic of D major
        { 63, 1, 0, 12, false, 0, true },  // Eb in C minor
        { 65, 2, 0, 12, false, 0, false }, // F not in the pentatonic
        { 47, 0, 0, 12, false, 0, true },  // B below the tonic octave
        { 61, 3, 0, 12, true, 0x2, true }, // custom: degree 1 only
        { 62, 3, 0, 12, true, 0x2, false },
        { 61, 3, 0, 12, false, 0x0, true },                        // no mask source: every degree
        { 60 + 70, 3, 0, 72, true, std::uint64_t (1) << 6, true }, // degree 70 uses bit 70 mod 64
        { 41, 0, 0, 19, true, 1, true },                           // 19 keys below the tonic is degree 0 again
    };

    for (const auto& c : cases)
        EXPECT_EQ (GlideEngine::isScaleNote (c.note, c.scale, c.tonic, c.perPeriod, c.hasMask, c.mask), c.expected)
            << c.note << " scale " << c.scale << " tonic " << c.tonic;
}

TEST (GlideSetUp, NoAllocationForSetUpOrRendering)
{
    TuningEngine tuning;
    GlideEngine g;
    g.setSampleRate (sr);

    kvtest::ScopedAllocationCounter counter;
    for (int note = 30; note < 100; note += 7)
    {
        g.setMode (GlideMode::scale);
        auto s = cMajorAt (note, note % 17, note % 2);
        s.humanize = 0.5f;
        g.setUpScaleGlide (s, tuning, midiHz (note));
        for (int i = 0; i < 2000 && g.isActive(); ++i)
            g.nextFrequency();

        g.setMode (GlideMode::free);
        FreeGlideSettings f;
        f.shape = note % 4;
        g.setUpFreeGlide (f, midiHz (note));
        for (int i = 0; i < 2000 && g.isActive(); ++i)
            g.nextFrequency();
    }
    EXPECT_EQ (counter.allocations(), 0u);
}

// The voice moves a glide by whole stretches: a free glide's advance and a scale step's hold
// leave the glide where as many single samples would, for every curve.
TEST (GlideControlRate, AdvancingAndHoldingMatchSingleSamples)
{
    const double degrees[] = { midiHz (60), midiHz (62), midiHz (64), midiHz (65), midiHz (67) };

    for (auto mode : { GlideMode::free, GlideMode::scale })
    {
        const char* modeName = mode == GlideMode::free ? "free" : "scale";
        for (int curve = 0; curve < 4; ++curve)
        {
            GlideEngine single, stretches;
            for (auto* g : { &single, &stretches })
            {
                g->setMode (mode);
                g->setSampleRate (sr);
                g->setGlideTime (0.05f);
                g->setStepRate (40.0f);
                g->setCurve (curve);
                g->setDegrees (degrees, 5);
                g->start (midiHz (60), midiHz (67));
            }

            const auto path = runGlide (single);
            ASSERT_GT (path.size(), 100u);

            size_t at = 0;
            int stretch = 0;
            while (stretches.isActive())
            {
                int n = 0;
                if (mode == GlideMode::free)
                {
                    n = stretches.advanceFreeGlide (1 + (stretch++ % 37));
                }
                else
                {
                    stretches.nextFrequency();
                    n = 1 + stretches.holdScaleStep (1000);
                }

                ASSERT_GT (n, 0);
                at += (size_t) n;
                ASSERT_LE (at, path.size()) << "mode " << modeName << " curve " << curve;
                EXPECT_EQ (mode == GlideMode::free ? stretches.getCurrentFrequency() : stretches.getStepFrequency(), path[at - 1])
                    << "mode " << modeName << " curve " << curve << " sample " << at;
            }

            EXPECT_EQ (at, path.size()) << "mode " << modeName << " curve " << curve;
        }
    }
}

// The voice retunes a free glide once per control stretch and ramps the line between: each
// stretch's period at its middle sample must lie on its straight line within the tolerance
// wherever on the voices' clock the glide starts (a stretch of odd length, off the clock's multiples, was once tested
// half a sample off its midpoint and let through pitches some cents off the line), and the
// stretches must stay as long as that allows.
TEST (GlideControlRate, StretchesFollowThePathAndStayAsLongAsItAllows)
{
    for (int curve = 0; curve < 4; ++curve)
    {
        for (float seconds : { 0.015f, 0.05f, 0.3f, 2.0f })
        {
            for (std::int64_t startAt : { 0, 1, 3, 200 })
            {
                GlideEngine single, stretched;
                for (auto* g : { &single, &stretched })
                {
                    g->setMode (GlideMode::free);
                    g->setSampleRate (96000.0);
                    g->setGlideTime (seconds);
                    g->setCurve (curve);
                    g->start (midiHz (40), midiHz (67));
                }

                std::vector<double> path { midiHz (40) };
                for (const auto f : runGlide (single))
                    path.push_back (f);

                size_t at = 0;
                int count = 0, longest = 0, length = GlideEngine::longestStretch;
                std::int64_t now = startAt;
                double worst = 0.0;

                while (stretched.isActive())
                {
                    // As the voice asks: from twice the last stretch's length.
                    length = std::min (GlideEngine::longestStretch, 2 * length);
                    const int s = stretched.freeGlideStretch (now, 1.0, length);
                    ASSERT_LE (s, length);
                    ASSERT_GE (s, 1);
                    ASSERT_LE (s, GlideEngine::longestStretch);

                    // The line from the stretch's start to its end against the path, at its middle
                    // sample (the path's bend is largest there in a stretch that does not turn).
                    const size_t end = at + (size_t) s;
                    if (s > 1 && end < path.size())
                    {
                        const size_t middle = at + (size_t) (s / 2);
                        const double line = 1.0 / path[at] + (1.0 / path[end] - 1.0 / path[at]) * (double) (s / 2) / s;
                        worst = std::max (worst, std::abs (line * path[middle] - 1.0));
                    }

                    const int n = stretched.advanceFreeGlide (s);
                    ASSERT_GT (n, 0);
                    at += (size_t) n;
                    now += n;
                    ++count;
                    longest = std::max (longest, n);
                }

                const auto where = "curve " + std::to_string (curve) + ", " + std::to_string (seconds) + " s from clock "
                    + std::to_string (startAt);
                EXPECT_LT (worst, 1.01 * GlideEngine::stretchTolerance) << where;

                // The slowest glides take the longest stretches, the fastest still many samples.
                EXPECT_EQ (longest, seconds >= 0.3f ? GlideEngine::longestStretch : longest) << where;
                EXPECT_GE ((double) at / count, seconds >= 0.3f ? 100.0 : 8.0) << where;
            }
        }
    }
}

} // namespace kvelisto
