// The string model: material table, cutoffs, loop gain, damping, line delays, pitch and bounds.

#include "voice/StringModel.h"

#include "support/AllocationCounter.h"
#include "support/Analysis.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace kvelisto
{

namespace an = kvtest::analysis;

namespace
{
// The string as the voice sets it up with every parameter at its default ("Nylon", timbre
// control 0.7, stiffness 0.2, decay 5 s).
void setDefaults (StringModel& s, int material = 1)
{
    s.setMaterial (getStringMaterial (material));
    s.setBrightness (0.5f);
    s.setDampingAmount (1.0f - 0.7f);
    s.setDecayTime (5.0f);
    s.setStiffness (0.2f);
    s.setTension (0.5f);
    s.setGauge (0.5f);
    s.setLength (0.5f);
    s.setBridgeBrightness (0.5f);
    s.setAttackNoise (0.0f);
}

std::vector<float> render (StringModel& s, int n)
{
    juce::ScopedNoDenormals noDenormals;
    std::vector<float> y ((size_t) n);
    for (auto& v : y)
        v = s.renderSample();
    return y;
}

std::vector<float> pluck (double rate, double frequency, float seconds, int material = 1, float position = 0.5f)
{
    StringModel s;
    s.prepare (rate, 512);
    setDefaults (s, material);
    s.getExciter().setRandomSeed (17);
    EXPECT_TRUE (s.noteOn (frequency, 0.8f, position, 0.5f));
    return render (s, (int) (seconds * rate));
}

double midiHz (int note) { return 440.0 * std::pow (2.0, (note - 69) / 12.0); }
} // namespace

TEST (StringMaterial, Table)
{
    struct Row
    {
        const char* name;
        float damping, cutoff, dispersion, coupling, noise;
    };
    const Row rows[] = {
        { "Gut", 0.5f, 2000.0f, 0.05f, 0.8f, 0.2f },
        { "Nylon", 0.25f, 5000.0f, 0.2f, 0.5f, 0.5f },
        { "Wire", 0.1f, 8000.0f, 0.05f, 0.2f, 0.7f },
        { "Carbon", 0.08f, 10000.0f, 0.3f, 0.15f, 0.6f },
        { "Metal Alloy", 0.05f, 12000.0f, 0.15f, 0.1f, 0.4f },
        { "Glass", 0.2f, 9000.0f, 0.6f, 0.7f, 0.2f },
        { "Crystal", 0.02f, 16000.0f, 0.7f, 0.85f, 0.05f },
        { "Energy", 0.15f, 10000.0f, 0.4f, 0.6f, 0.8f },
    };

    auto expectRow = [] (const StringMaterial& m, const Row& r, int index)
    {
        EXPECT_EQ (m.name, juce::String (r.name)) << index;
        EXPECT_EQ (m.damping, r.damping) << index;
        EXPECT_EQ (m.cutoffBase, r.cutoff) << index;
        EXPECT_EQ (m.dispersion, r.dispersion) << index;
        EXPECT_EQ (m.sympatheticCoupling, r.coupling) << index;
        EXPECT_EQ (m.noiseMix, r.noise) << index;
    };

    for (int i = 0; i < 8; ++i)
        expectRow (getStringMaterial (i), rows[i], i);

    for (int i : { -1, 8, 1000, std::numeric_limits<int>::min() })
        expectRow (getStringMaterial (i), rows[1], i);

    expectRow (StringMaterial {}, rows[1], -2);
}

TEST (StringModel, CutoffTable)
{
    struct Case
    {
        double rate, frequency;
        int material;
        float brightness, bridge, tension, gauge, timbre;
        float c1, c2, c3;
        float decay = 5.0f;
    };
    const Case cases[] = {
        // The Nylon defaults.
        { 48000.0, 220.0, 1, 0.5f, 0.5f, 0.5f, 0.5f, 0.3f, 6468.75f, 7125.0f, 10700.0f },
        // Gut, everything up, no damping from the timbre.
        { 48000.0, 220.0, 0, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 10400.0f, 5760.0f, 12450.0f },
        // Gut, everything down: the lower limits 300, 1000 and 200 Hz (on a low string with a
        // short decay, which asks the loop to lose at least that much).
        { 48000.0, 55.0, 0, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f, 300.0f, 1000.0f, 200.0f, 0.1f },
        // Crystal, everything up: 20 kHz. The cutoffs are those of the reference rate at every
        // rate (what the loop's low-passes are matched to there).
        { 48000.0, 220.0, 6, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 20000.0f, 20000.0f, 14000.0f },
        { 32000.0, 220.0, 6, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 20000.0f, 20000.0f, 14000.0f },
        { 22050.0, 220.0, 6, 1.0f, 1.0f, 1.0f, 0.0f, 0.0f, 20000.0f, 20000.0f, 14000.0f },
        // Above middle C the cutoffs rise with the note, up to 0.45 x the reference rate.
        { 48000.0, 523.26, 1, 0.5f, 0.5f, 0.5f, 0.5f, 0.3f, 12937.5f, 14250.0f, 21400.0f },
        { 48000.0, 2093.0, 1, 0.5f, 0.5f, 0.5f, 0.5f, 0.3f, 21600.0f, 21600.0f, 21600.0f },
        { 96000.0, 2093.0, 1, 0.5f, 0.5f, 0.5f, 0.5f, 0.3f, 21600.0f, 21600.0f, 21600.0f },
    };

    for (const auto& c : cases)
    {
        StringModel s;
        s.prepare (c.rate, 256);
        s.setFrequency (c.frequency);
        s.setDecayTime (c.decay);
        s.setMaterial (getStringMaterial (c.material));
        s.setBrightness (c.brightness);
        s.setBridgeBrightness (c.bridge);
        s.setTension (c.tension);
        s.setGauge (c.gauge);
        s.setDampingAmount (c.timbre);
        const auto k = s.getCutoffs();
        EXPECT_NEAR (k.cutoff1, c.c1, 0.01f) << c.rate << " / " << c.frequency << " / " << c.material;
        EXPECT_NEAR (k.cutoff2, c.c2, 0.01f) << c.rate << " / " << c.frequency << " / " << c.material;
        EXPECT_NEAR (k.cutoff3, c.c3, 0.01f) << c.rate << " / " << c.frequency << " / " << c.material;
    }
}

TEST (StringModel, LoopGainLimits)
{
    struct Case
    {
        double frequency;
        float decay, length, low, high;
    };
    const Case cases[] = {
        { 100.0, 0.1f, 0.0f, 0.9f, 0.9f },            // limited below
        { 15000.0, 20.0f, 1.0f, 0.99999f, 0.99999f }, // the loop filters would want more: never 1
        { 110.0, 5.0f, 0.5f, 0.98f, 0.99999f },
    };

    // At the reference rate; at any other the loop loses what it loses there, its gain within
    // the same limits.
    for (double rate : { 48000.0, 44100.0, 96000.0, 22050.0 })
    {
        for (const auto& c : cases)
        {
            StringModel s;
            s.prepare (rate, 256);
            s.setDecayTime (c.decay);
            s.setLength (c.length);
            s.setFrequency (c.frequency);
            s.updateTuning(); // the loop gain follows the frequency with the tuning
            const bool reference = juce::exactlyEqual (rate, StringModel::referenceRate);
            EXPECT_GE (s.getLoopGain(), reference ? c.low : 0.9f) << c.frequency << " Hz, " << c.decay << " s at " << rate;
            EXPECT_LE (s.getLoopGain(), reference ? c.high : 0.99999f) << c.frequency << " Hz, " << c.decay << " s at " << rate;
        }
    }

    // A decay time beyond 20 s counts as 20 s.
    StringModel a, b;
    for (auto* s : { &a, &b })
        s->prepare (44100.0, 256);
    a.setDecayTime (50.0f);
    b.setDecayTime (20.0f);
    EXPECT_EQ (a.getLoopGain(), b.getLoopGain());
}

TEST (StringModel, DecayFollowsTheLawAndShortensAbovePivotWithThePeriod)
{
    // T60 = decayTime x (0.7 + 0.9 x length), times 261.63 Hz / f above that: the loop gain makes
    // up for what the loop filters and the interpolators take, at every rate, also for a lossy
    // material or a dark setting whose filters alone would lose more than that.
    struct Case
    {
        double rate, frequency;
        float decay, length;
        int material = 1;
        float brightness = 0.5f;
    };
    const Case cases[] = {
        { 48000.0, 110.0, 5.0f, 0.5f },
        { 48000.0, 440.0, 5.0f, 0.5f },
        { 44100.0, 1760.0, 10.0f, 0.5f },
        { 96000.0, 3000.0, 2.0f, 1.0f },
        { 48000.0, 3136.0, 5.0f, 0.5f },
        // Gut just below and above middle C, and with a longer decay and a longer string.
        { 48000.0, 246.94, 5.0f, 0.5f, 0 },
        { 48000.0, 277.18, 5.0f, 0.5f, 0 },
        { 48000.0, 329.63, 6.88f, 0.55f, 0 },
        // Gut as dark as it gets, and Nylon dark at a low rate.
        { 48000.0, 196.0, 5.0f, 0.5f, 0, 0.0f },
        { 44100.0, 880.0, 5.0f, 1.0f, 0, 0.0f },
        { 44100.0, 523.25, 4.0f, 0.5f, 1, 0.0f },
    };

    for (const auto& c : cases)
    {
        StringModel s;
        s.prepare (c.rate, 256);
        setDefaults (s, c.material);
        s.setBrightness (c.brightness);
        s.setDecayTime (c.decay);
        s.setLength (c.length);
        ASSERT_TRUE (s.noteOn (c.frequency, 0.8f, 0.5f, 0.5f));
        const double law = c.decay * (0.7 + 0.9 * c.length) * std::min (1.0, 261.63 / c.frequency);
        const auto y = an::bandPass (render (s, (int) (c.rate * std::min (6.0, 0.75 * law + 0.2))), c.rate, c.frequency, 12.0);
        EXPECT_NEAR (an::t60 (y, c.rate, -6.0, -36.0, std::max (0.02, 2.5 / c.frequency)), law, 0.05 * law)
            << c.frequency << " Hz at " << c.rate;
    }
}

TEST (StringModel, SustainPedalDampingFallsSixtyDecibelsIn50ms)
{
    for (const auto& [rate, factor] : { std::pair { 44100.0, 0.996872f }, std::pair { 48000.0, 0.997126f } })
    {
        StringModel s;
        s.prepare (rate, 256);
        EXPECT_NEAR (s.getDampingFactor(), factor, 1.0e-6f);

        setDefaults (s);
        s.noteOn (220.0, 1.0f, 0.5f, 0.5f);
        render (s, 1000);
        s.setDamped (true);
        EXPECT_EQ (s.getDampingGain(), 1.0f);
        render (s, (int) std::lround (0.05 * rate));
        EXPECT_NEAR (s.getDampingGain(), 0.001f, 2.0e-5f) << rate;

        // Pressing the pedal again ends the damping where it stands; a new note starts undamped.
        s.setDamped (false);
        const float held = s.getDampingGain();
        render (s, 100);
        EXPECT_EQ (s.getDampingGain(), held);
        s.setDamped (true);
        s.noteOn (220.0, 1.0f, 0.5f, 0.5f);
        EXPECT_FALSE (s.isDamped());
        EXPECT_EQ (s.getDampingGain(), 1.0f);
    }
}

TEST (StringModel, SetFrequencyHoldsTheLowestPlayablePitchAndIgnoresWhatIsNoPitch)
{
    StringModel s;
    s.prepare (44100.0, 256);
    s.noteOn (300.0, 1.0f, 0.5f, 0.5f);

    for (double f : { 20000.0, 0.0, -5.0, std::numeric_limits<double>::quiet_NaN(),
                      std::numeric_limits<double>::infinity() })
    {
        s.setFrequency (f);
        EXPECT_EQ (s.getFrequency(), 300.0) << f;
    }

    // The lines hold at most 2304 samples at 44.1 kHz: lower frequencies sound there.
    const double lowest = 44100.0 / (2.0 * 2304.0);
    EXPECT_EQ (s.lowestPlayableFrequency(), lowest);
    for (const auto& [asked, played] : { std::pair { 20.0, 20.0 }, std::pair { 9.0, lowest }, std::pair { 1.0e-3, lowest },
                                         std::pair { 20.0001, 20.0001 }, std::pair { 19999.0, 19999.0 } })
    {
        s.setFrequency (asked);
        EXPECT_EQ (s.getFrequency(), played) << asked;
        s.updateTuning();
        EXPECT_LT (s.getLineDelay(), 2304.0f) << asked;
    }
}

TEST (StringModel, NoteStartRefusesAFrequencyThatIsNotFiniteAndPositive)
{
    for (double f : { 0.0, -440.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() })
    {
        StringModel s;
        s.prepare (48000.0, 256);
        EXPECT_FALSE (s.noteOn (f, 1.0f, 0.5f, 0.5f)) << f;
        EXPECT_FALSE (s.isActive());
        EXPECT_EQ (s.getFrequency(), 440.0);
        for (auto v : render (s, 1000))
            ASSERT_EQ (v, 0.0f);
    }
}

TEST (StringModel, LineDelaysStayWithinTheirUsableRange)
{
    struct Case
    {
        double rate;
        double frequency;
        float delay;
    };
    const Case cases[] = {
        { 44100.0, midiHz (0), 2304.0f }, // half a period exceeds the 2305-sample line
        { 48000.0, 5.0, 2499.0f },
        { 44100.0, 30000.0, 2.0f }, // shorter than the loop's filters: shortest line
        { 48000.0, midiHz (116), 2.0f },
        { 22050.0, midiHz (127), 2.0f },
    };

    for (const auto& c : cases)
    {
        StringModel s;
        s.prepare (c.rate, 256);
        setDefaults (s);
        EXPECT_EQ (s.getMaximumLineDelay(), 100 + (int) (c.rate / 20.0));
        s.noteOn (c.frequency, 1.0f, 0.5f, 0.5f);
        s.updateTuning();
        EXPECT_EQ (s.getLineDelay(), c.delay) << c.frequency << " Hz at " << c.rate;
    }
}

TEST (StringModel, FreshStringIsExactlySilentAndTinyOutputIsZero)
{
    StringModel s;
    s.prepare (48000.0, 256);
    for (auto v : render (s, 5000))
        ASSERT_EQ (v, 0.0f);

    // A short note dies away; once its samples are below 1e-15 they are exact zeros.
    setDefaults (s);
    s.setDecayTime (0.1f);
    s.noteOn (2000.0, 1.0f, 0.5f, 0.5f);
    const auto y = render (s, 48000);
    for (auto v : y)
        ASSERT_TRUE (juce::exactlyEqual (v, 0.0f) || std::abs (v) >= 1.0e-15f);
    EXPECT_EQ (y.back(), 0.0f);
}

TEST (StringModel, FollowerStartsAtTheVelocityAndEndsTheNote)
{
    StringModel s;
    s.prepare (44100.0, 256);
    setDefaults (s);
    s.setDecayTime (0.1f);
    s.noteOn (1000.0, 1.0f / 127.0f, 0.5f, 0.5f);
    EXPECT_NEAR (s.getLevel(), 0.00787f, 1.0e-5f);

    int active = 0;
    {
        juce::ScopedNoDenormals noDenormals;
        while (s.isActive() && active < 200000)
        {
            s.renderSample();
            ++active;
        }
    }
    // The follower loses at most 0.01 % per sample, however quiet the string becomes.
    EXPECT_GE (active, 43600);
    EXPECT_LT (active, 44000);
}

TEST (StringModel, StiffnessBeyondOneIsLimitedInTheFilter)
{
    StringModel s;
    s.prepare (48000.0, 256);
    s.setMaterial (getStringMaterial (6)); // "Crystal"
    s.setStiffness (1.0f);
    EXPECT_NEAR (s.getDispersionAmount(), 1.05f, 1.0e-6f);
    EXPECT_EQ (s.getDispersion().getAmount(), 1.0f);
}

TEST (StringModel, SoundsAtTheRequestedFrequency)
{
    // The loop inverts at both ends and its lines are tuned from its phase delay at the
    // fundamental: the string rings at the note itself, not an octave below, at every rate.
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (int note : { 28, 40, 52, 64, 76, 88, 100 })
        {
            const double f = midiHz (note);
            const auto y = pluck (rate, f, 1.0f);
            const auto start = (size_t) (0.01 * rate);

            const double coarse = an::fundamental (y, rate, 20.0, 5000.0, start);
            EXPECT_NEAR (an::centsBetween (coarse, f), 0.0, 25.0) << "note " << note << " at " << rate;

            const double fine = an::frequencyNear (y, rate, f, 50.0, start);
            EXPECT_NEAR (an::centsBetween (fine, f), 0.0, 1.0) << "note " << note << " at " << rate;
        }
    }
}

TEST (StringModel, StaysInTuneWhenItsLoopFiltersChange)
{
    const double rate = 48000.0;
    const double f = midiHz (84);

    StringModel s;
    s.prepare (rate, 512);
    setDefaults (s);
    s.noteOn (f, 0.8f, 0.5f, 0.5f);
    render (s, 2000);

    // Tension, gauge and timbre move the loop low-passes; the lines follow them.
    s.setTension (1.0f);
    s.setGauge (1.0f);
    s.setDampingAmount (1.0f);
    const auto y = render (s, (int) (0.5 * rate));
    EXPECT_NEAR (an::centsBetween (an::frequencyNear (y, rate, f, 50.0, 10), f), 0.0, 1.0);
}

TEST (StringModel, ABendInSmallStepsEndsTunedAsAFreshString)
{
    // A wheel, a master-tune ramp or a bend-range ramp moves a sounding string by a hair every
    // block. However it got there, the string ends on the tuning a note struck at that frequency
    // gets, to a few thousandths of a cent of period, lossy loops (whose ringing frequency lies
    // furthest from the note) included.
    struct Case
    {
        double rate;
        int note, material;
        double step; // ratio per block
        int steps;
        bool lossy;
    };
    for (const auto& c : { Case { 48000.0, 28, 1, 1.0002, 300, false }, Case { 48000.0, 60, 1, 0.9998, 300, true },
                           Case { 96000.0, 45, 0, 1.00005, 800, true }, Case { 96000.0, 76, 3, 1.0004, 200, false },
                           Case { 96000.0, 96, 1, 0.9996, 200, true }, Case { 44100.0, 100, 2, 1.0001, 300, true },
                           Case { 96000.0, 64, 1, 1.003, 40, true }, Case { 96000.0, 40, 1, 1.0009, 800, true },
                           Case { 48000.0, 88, 3, 0.9991, 800, false }, Case { 48000.0, 52, 5, 0.9999, 900, true } })
    {
        const auto setUp = [&c] (StringModel& s, double frequency)
        {
            s.prepare (c.rate, 512);
            setDefaults (s, c.material);
            if (c.lossy)
            {
                s.setDecayTime (0.3f);
                s.setBrightness (0.0f);
                s.setDampingAmount (1.0f);
            }
            EXPECT_TRUE (s.noteOn (frequency, 0.8f, 0.5f, 0.5f));
            render (s, 64);
        };

        StringModel bent;
        double f = midiHz (c.note);
        setUp (bent, f);
        for (int i = 0; i < c.steps; ++i)
        {
            f *= c.step;
            bent.setFrequency (f);
            render (bent, 32);
        }

        StringModel fresh;
        setUp (fresh, f);

        const double period = c.rate / f;
        const double cents = 1200.0 / std::log (2.0) * 2.0 * (bent.getLineDelay() - fresh.getLineDelay()) / period;
        EXPECT_LT (std::abs (cents), 0.002) << "note " << c.note << " at " << c.rate << ", material " << c.material
                                            << ", " << c.steps << " steps of " << c.step;
        EXPECT_EQ (bent.getLoopGain(), fresh.getLoopGain()) << "note " << c.note << " at " << c.rate;
    }
}

TEST (StringModel, FiltersMovedInSmallStepsEndTunedAsAFreshString)
{
    // A ramp of the string's length or brightness moves every sounding loop's filters at every
    // block, and each retune searches the loop's pole from where the last one found it. The
    // string ends on the tuning of a note struck with the final values.
    struct Case
    {
        double rate;
        int note, material;
        bool length; // ramps the length, else the brightness
        float from, to;
    };
    for (const auto& c : { Case { 96000.0, 45, 0, true, 0.2f, 0.9f }, Case { 96000.0, 76, 1, false, 0.9f, 0.1f },
                           Case { 48000.0, 100, 2, true, 0.8f, 0.1f }, Case { 44100.0, 28, 3, false, 0.1f, 0.8f },
                           Case { 96000.0, 60, 5, true, 0.0f, 1.0f } })
    {
        const auto set = [&c] (StringModel& s, float value)
        {
            if (c.length)
                s.setLength (value);
            else
                s.setBrightness (value);
        };
        const auto setUp = [&] (StringModel& s, float value)
        {
            s.prepare (c.rate, 512);
            setDefaults (s, c.material);
            s.setDecayTime (0.5f);
            set (s, value);
            EXPECT_TRUE (s.noteOn (midiHz (c.note), 0.8f, 0.5f, 0.5f));
            render (s, 64);
        };

        StringModel moved, fresh;
        setUp (moved, c.from);
        constexpr int steps = 400;
        for (int i = 1; i <= steps; ++i)
        {
            set (moved, c.from + (c.to - c.from) * (float) i / (float) steps);
            render (moved, 32);
        }
        setUp (fresh, c.to);

        const double period = c.rate / midiHz (c.note);
        const double cents = 1200.0 / std::log (2.0) * 2.0 * (moved.getLineDelay() - fresh.getLineDelay()) / period;
        EXPECT_LT (std::abs (cents), 0.002) << "note " << c.note << " at " << c.rate << ", material " << c.material;
    }
}

TEST (StringModel, EveryHarmonicSoundsUnlessThePluckPositionCancelsIt)
{
    // Plucked at a fifth of its length a string keeps its even harmonics; plucked in the middle
    // it loses them.
    const double rate = 48000.0, f = 220.0;
    const auto start = (size_t) (0.06 * rate), length = (size_t) (0.4 * rate);

    auto level = [&] (const std::vector<float>& y, int harmonic)
    {
        return an::strongestPeak (y, rate, f * harmonic * 0.98, f * harmonic * 1.02, start, length).magnitude;
    };

    const auto fifth = pluck (rate, f, 0.5f, 1, 0.2f);
    EXPECT_GT (an::toDecibels (level (fifth, 2) / level (fifth, 1)), -35.0);
    EXPECT_GT (an::toDecibels (level (fifth, 4) / level (fifth, 1)), -50.0);

    const auto middle = pluck (rate, f, 0.5f, 1, 0.5f);
    EXPECT_LT (an::toDecibels (level (middle, 2) / level (middle, 3)), -6.0);
}

TEST (StringModel, APluckLeavesNoLastingOffset)
{
    // Off-centre plucks put part of their energy into the loop's DC; none of it may stay on the
    // output (it would hold the voice and push the body and effects off centre).
    for (float position : { 0.05f, 0.2f, 0.5f, 0.8f })
    {
        const double rate = 48000.0;
        const auto y = pluck (rate, midiHz (88), 0.6f, 1, position);
        const auto start = (size_t) (0.2 * rate), length = (size_t) (0.4 * rate);

        double mean = 0.0;
        for (size_t i = start; i < start + length; ++i)
            mean += y[i];
        mean /= (double) length;

        EXPECT_LT (std::abs (mean), 0.03 * an::peakAbs (y)) << position;
    }
}

TEST (StringModel, NotesAboveTheShortestLoopGoFlatAndStayBounded)
{
    for (double rate : { 22050.0, 44100.0, 96000.0 })
    {
        for (double f : { 6000.0, 9000.0, 15000.0, 19000.0 })
        {
            const auto y = pluck (rate, f, 0.3f);
            ASSERT_TRUE (an::allFinite (y));
            EXPECT_LT (an::peakAbs (y), 16.0);

            const double heard = an::fundamental (y, rate, 200.0, 0.45 * rate, 10);
            if (heard > 0.0)
            {
                EXPECT_LT (heard, f * 1.01) << f << " Hz at " << rate;
            }
        }
    }
}

TEST (StringModel, ExtremeAndNonFiniteSettingsKeepTheOutputFinite)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();

    for (float v : { nan, inf, -inf, -1.0f, 2.0f, 1.0e9f })
    {
        StringModel s;
        s.prepare (44100.0, 256);
        setDefaults (s, 6);
        s.setBrightness (v);
        s.setBridgeBrightness (v);
        s.setDampingAmount (v);
        s.setTension (v);
        s.setGauge (v);
        s.setDecayTime (v);
        s.setLength (v);
        s.setStiffness (v);
        s.setPluckPosition (v);
        s.setAttackNoise (v);
        s.setGlissandoExcitation (v);
        s.noteOn (440.0, 1.0f, v, v);
        const auto y = render (s, 20000);
        ASSERT_TRUE (an::allFinite (y)) << v;
        EXPECT_LT (an::peakAbs (y), 16.0) << v;
    }
}

TEST (StringModel, RenderingAllocatesNothing)
{
    StringModel s;
    s.prepare (48000.0, 512);
    setDefaults (s);

    kvtest::ScopedAllocationCounter counter;
    juce::ScopedNoDenormals noDenormals;

    for (int i = 0; i < 20; ++i)
    {
        s.setMaterial (getStringMaterial (i % 8));
        s.setTechnique (i % 4);
        s.setBrightness ((float) (i % 5) / 4.0f);
        s.setTension ((float) (i % 3) / 2.0f);
        s.setStiffness ((float) (i % 2));
        s.noteOn (midiHz (30 + 3 * i), 0.9f, 0.3f, 0.6f);
        for (int n = 0; n < 2000; ++n)
        {
            if (n % 50 == 0)
                s.setFrequency (midiHz (30 + 3 * i) * (1.0 + n * 1.0e-4));
            s.renderSample();
        }
        s.setDamped (i % 2 == 0);
    }

    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.frees(), 0u);
}

// A run rendered at once is the same samples, to the bit, as that many single samples: with the
// pluck sounding, while a glide's ramp moves the lines, across retunes and filter changes, with
// the pedal damping, and where the string falls silent.
TEST (StringModel, RunsRenderTheSameSamplesAsSingleSamples)
{
    struct Step
    {
        int samples; // rendered in runs of up to `run`
        int run;
        double rampTo;    // > 0: a ramp to this frequency over `samples`
        float brightness; // changed before the step
        bool damped;
    };

    const Step steps[] = {
        { 3000, 512, 0.0, 0.5f, false },   // the pluck and the first retune
        { 32, 32, 233.08, 0.5f, false },   // a ramp up a semitone
        { 32, 16, 246.94, 0.5f, false },   // another, in two runs
        { 1, 1, 261.63, 0.5f, false },     // a one-sample jump (a retune at once)
        { 4000, 100, 0.0, 0.8f, false },   // rings on after a filter change
        { 200000, 4096, 0.0, 0.8f, true }, // damped until it falls silent
    };

    for (const double rate : { 44100.0, 96000.0 })
    {
        StringModel single, runs;
        for (auto* s : { &single, &runs })
        {
            setDefaults (*s);
            s->prepare (rate, 512);
            s->getExciter().setRandomSeed (7);
            ASSERT_TRUE (s->noteOn (220.0, 0.8f, 0.3f, 0.5f));
        }

        std::vector<float> a, b;

        for (const auto& step : steps)
        {
            for (auto* s : { &single, &runs })
            {
                s->setBrightness (step.brightness);
                s->setDamped (step.damped);
                if (step.rampTo > 0.0)
                    s->rampToFrequency (step.rampTo, step.samples);
            }

            for (int i = 0; i < step.samples && single.isActive(); ++i)
                a.push_back (single.renderSample());

            std::vector<float> chunk ((size_t) step.run);
            for (int done = 0; done < step.samples && runs.isActive();)
            {
                const int n = runs.render (chunk.data(), std::min (step.run, step.samples - done));
                ASSERT_GT (n, 0);
                b.insert (b.end(), chunk.begin(), chunk.begin() + n);
                done += n;
            }
        }

        ASSERT_EQ (a.size(), b.size()) << rate;
        EXPECT_FALSE (runs.isActive()) << rate;
        for (size_t i = 0; i < a.size(); ++i)
            ASSERT_EQ (a[i], b[i]) << "sample " << i << " at " << rate;
    }
}

} // namespace kvelisto

namespace kvelisto
{

// A string that stopped keeps its lines' content until they are emptied (one idle voice per block,
// or the next note, which takes empty spare lines): whichever way, the next note sounds exactly as
// on a fresh string, even after the stopped string was bent over its stale content.
TEST (StringModel, ANoteAfterAStopSoundsAsOnAFreshString)
{
    enum class Before
    {
        stopOnly,     // the next note empties the lines itself
        stopAndClear, // emptied while idle
        stopThenBend, // a pitch jump rescales what the stopped lines hold
        reset,        // everything at once
        noStop        // struck again while still sounding
    };
    struct Case
    {
        const char* what;
        Before before;
    };
    // clang-format off
    const Case cases[] = {
        { "stop, then a note",               Before::stopOnly },
        { "stop, emptied idle, then a note", Before::stopAndClear },
        { "stop, a jump, then a note",       Before::stopThenBend },
        { "reset, then a note",              Before::reset },
        { "a note over a sounding string",   Before::noStop },
    };
    // clang-format on
    constexpr double rate = 96000.0;
    const int length = (int) (0.2 * rate);

    StringModel fresh;
    fresh.prepare (rate, 32);
    setDefaults (fresh);
    EXPECT_TRUE (fresh.linesAreClean());
    fresh.getExciter().setRandomSeed (5);
    ASSERT_TRUE (fresh.noteOn (midiHz (45), 0.9f, 0.3f, 0.6f));
    const auto expected = render (fresh, length);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        StringModel s;
        s.prepare (rate, 32);
        setDefaults (s);
        ASSERT_TRUE (s.noteOn (midiHz (33), 1.0f, 0.7f, 0.9f)); // a lower note fills more of the lines
        render (s, (int) (0.3 * rate));
        ASSERT_TRUE (s.isActive());
        EXPECT_FALSE (s.linesAreClean());

        switch (c.before)
        {
            case Before::stopOnly:
                s.stop();
                break;
            case Before::stopAndClear:
                s.stop();
                s.clearLines();
                EXPECT_TRUE (s.linesAreClean());
                break;
            case Before::stopThenBend:
                s.stop();
                s.setFrequency (midiHz (52));
                s.updateTuning();
                break;
            case Before::reset:
                s.reset();
                EXPECT_TRUE (s.linesAreClean());
                break;
            case Before::noStop:
                break;
        }
        if (c.before != Before::noStop)
        {
            EXPECT_FALSE (s.isActive());
            EXPECT_EQ (s.linesAreClean(), c.before == Before::stopAndClear || c.before == Before::reset);
        }

        s.getExciter().setRandomSeed (5);
        ASSERT_TRUE (s.noteOn (midiHz (45), 0.9f, 0.3f, 0.6f));
        EXPECT_TRUE (s.linesAreClean()); // nothing rendered yet
        // The old wave went to the spare lines (when the note found it there), emptied in one step.
        const bool leftFull = c.before != Before::stopAndClear && c.before != Before::reset;
        EXPECT_EQ (s.emptyUnusedLines (false), leftFull);
        EXPECT_FALSE (s.emptyUnusedLines (true));
        const auto got = render (s, length);
        EXPECT_FALSE (s.linesAreClean());

        int differing = 0;
        for (size_t i = 0; i < expected.size(); ++i)
            differing += juce::exactlyEqual (expected[i], got[i]) ? 0 : 1;
        EXPECT_EQ (differing, 0);
        EXPECT_GT (an::peakAbs (got), 0.01);
    }
}

} // namespace kvelisto
