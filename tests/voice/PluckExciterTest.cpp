// The pluck exciter: burst, comb, filters, envelopes.

#include "voice/PluckExciter.h"

#include <juce_dsp/juce_dsp.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kvelisto
{

namespace
{
using Coeffs = juce::dsp::IIR::ArrayCoefficients<float>;

// The coefficients the framework's own filter would hold for a design (normalised by a0).
std::array<float, 5> normalised (const std::array<float, 6>& c)
{
    return { c[0] / c[3], c[1] / c[3], c[2] / c[3], c[4] / c[3], c[5] / c[3] };
}

std::array<float, 5> normalised (const std::array<float, 4>& c)
{
    return { c[0] / c[2], c[1] / c[2], 0.0f, c[3] / c[2], 0.0f };
}

void expectBiquad (const BiquadSection& f, const std::array<float, 5>& want, const char* what)
{
    EXPECT_NEAR (f.b0, want[0], 1.0e-6f * std::max (1.0f, std::abs (want[0]))) << what;
    EXPECT_NEAR (f.b1, want[1], 1.0e-6f * std::max (1.0f, std::abs (want[1]))) << what;
    EXPECT_NEAR (f.b2, want[2], 1.0e-6f * std::max (1.0f, std::abs (want[2]))) << what;
    EXPECT_NEAR (f.a1, want[3], 1.0e-6f * std::max (1.0f, std::abs (want[3]))) << what;
    EXPECT_NEAR (f.a2, want[4], 1.0e-6f * std::max (1.0f, std::abs (want[4]))) << what;
}

std::vector<float> render (PluckExciter& e, int n)
{
    std::vector<float> y ((size_t) n);
    for (auto& v : y)
        v = e.renderSample();
    return y;
}
} // namespace

TEST (PluckExciter, BurstFollowsThePeriodAndItsAreaTheVelocity)
{
    // The burst covers 0.5 - 0.3 v of the period, of a 55 Hz period at most; without noise its
    // area is v^1.4 x that of a full-height half-sine over a fifth of that period (glissando
    // notes: 0.6 of the area over half the length at softness 1).
    struct Case
    {
        double rate;
        float velocity;
        float softness;
        double frequency;
        int length;
    };
    const Case cases[] = {
        { 44100.0, 1.0f, 0.0f, 441.0, 20 },
        { 44100.0, 0.5f, 0.0f, 441.0, 35 },
        { 48000.0, 1.0f, 0.0f, 27.5, 175 }, // a bass string: the 55 Hz ceiling
        { 48000.0, 0.0f, 0.0f, 27.5, 436 },
        { 96000.0, 0.5f, 0.0f, 4000.0, 8 },
        { 44100.0, 1.0f, 0.6f, 441.0, 14 },  // glissando notes are plucked more softly
        { 44100.0, 1.0f, 0.0f, 20000.0, 1 }, // never shorter than a sample
    };

    for (const auto& c : cases)
    {
        PluckExciter e;
        e.prepare (c.rate);
        e.setNoiseMix (0.0f);
        e.setGlissandoSoftness (c.softness);
        e.noteOn (c.velocity, 0.5f, 0.5f, c.frequency);
        e.renderSample(); // the burst is built with the note's first sample
        const auto what = std::to_string (c.rate) + " / " + std::to_string (c.velocity) + " / "
            + std::to_string (c.softness) + " / " + std::to_string (c.frequency);
        EXPECT_EQ (e.getBurstLength(), c.length) << what;
        EXPECT_EQ (e.getBurstRemaining(), c.length - 1) << what;

        const double plucked = std::min (c.rate / c.frequency, c.rate / 55.0);
        const double area = std::pow (c.velocity, 1.4) * (1.0 - 0.4 * c.softness) * 0.2 * plucked * 2.0 / juce::MathConstants<double>::pi;
        double sum = 0.0;
        for (int k = 0; k < e.getBurstLength(); ++k)
            sum += e.getBurst()[(size_t) k];
        EXPECT_NEAR (sum, area, 1.0e-4 * std::max (1.0, area)) << what;
    }
}

TEST (PluckExciter, HarderPlucksHaveMoreAreaAndMoreEnergy)
{
    for (double frequency : { 30.0, 110.0, 440.0, 1760.0, 4186.0 })
    {
        double lastArea = 0.0, lastEnergy = 0.0;
        for (int velocity = 1; velocity <= 127; ++velocity)
        {
            PluckExciter e;
            e.prepare (48000.0);
            e.setNoiseMix (0.0f);
            e.noteOn ((float) velocity / 127.0f, 0.5f, 0.5f, frequency);
            e.renderSample();
            double area = 0.0, energy = 0.0;
            for (int k = 0; k < e.getBurstLength(); ++k)
            {
                area += e.getBurst()[(size_t) k];
                energy += e.getBurst()[(size_t) k] * e.getBurst()[(size_t) k];
            }
            EXPECT_GT (area, lastArea) << frequency << " Hz, velocity " << velocity;
            EXPECT_GT (energy, lastEnergy) << frequency << " Hz, velocity " << velocity;
            lastArea = area;
            lastEnergy = energy;
        }
    }
}

TEST (PluckExciter, GlissandoSoftnessLowersHardnessAndShortensTheAttack)
{
    PluckExciter e;
    e.prepare (44100.0);
    e.setGlissandoSoftness (0.6f);
    e.noteOn (1.0f, 0.5f, 0.5f, 440.0);
    EXPECT_NEAR (e.getHardness(), 0.32f, 1.0e-6f);
    EXPECT_NEAR (e.getEnvelopeParameters().attack, 0.0014f, 1.0e-7f);

    // The hardness low-pass follows: 800 + 11200 x 0.32 Hz.
    FirstOrderSection want;
    want.setCoefficients (Coeffs::makeFirstOrderLowPass (44100.0, 800.0f + 11200.0f * 0.32f));
    EXPECT_FLOAT_EQ (e.getHardnessFilter().b0, want.b0);
    EXPECT_FLOAT_EQ (e.getHardnessFilter().a1, want.a1);
}

TEST (PluckExciter, CombDelayAndItsLimits)
{
    struct Case
    {
        double rate;
        double frequency;
        float position;
        float delay;
    };
    const Case cases[] = {
        { 44100.0, 440.0, 0.5f, 50.1136f },
        { 44100.0, 30.0, 0.95f, 1396.5f },
        { 44100.0, 8.175798915643707, 0.95f, 5124.27f }, // MIDI note 0
        { 44100.0, 4.0, 0.95f, 8190.0f },                // beyond the ring: limited
        { 44100.0, 440.0, 0.0f, 5.01136f },              // position limited to 0.05 for the comb
        { 44100.0, 30000.0, 0.5f, 1.0f },                // below one sample: limited
    };

    for (const auto& c : cases)
    {
        PluckExciter e;
        e.prepare (c.rate);
        e.noteOn (1.0f, c.position, 0.5f, c.frequency);
        EXPECT_NEAR (e.getCombDelay(), c.delay, 2.0e-3f) << c.frequency << " Hz at " << c.position;
    }
}

TEST (PluckExciter, TechniqueFilters)
{
    const double rate = 48000.0;

    struct Case
    {
        int technique;
        double frequency;
        float position;
        std::array<float, 5> want;
        const char* what;
    };
    const Case cases[] = {
        { 0, 440.0, 0.5f, normalised (Coeffs::makeFirstOrderLowPass (rate, 10000.0f)), "Normal" },
        { 1, 440.0, 0.5f, normalised (Coeffs::makePeakFilter (rate, 880.0f, 2.0f, 3.0f)), "Harmonic h 2" },
        { 1, 440.0, 0.3f, normalised (Coeffs::makePeakFilter (rate, 1320.0f, 2.0f, 3.0f)), "Harmonic h 3" },
        { 1, 440.0, 0.25f, normalised (Coeffs::makePeakFilter (rate, 1760.0f, 2.0f, 3.0f)), "Harmonic h 4" },
        { 1, 300.0, 0.15f, normalised (Coeffs::makePeakFilter (rate, 2100.0f, 2.0f, 3.0f)), "Harmonic h 7" },
        { 1, 300.0, 0.05f, normalised (Coeffs::makePeakFilter (rate, 2400.0f, 2.0f, 3.0f)), "Harmonic h 8" },
        { 1, 2000.0, 0.2f, normalised (Coeffs::makePeakFilter (rate, 10000.0f, 2.0f, 3.0f)), "Harmonic, centre limited to 10 kHz" },
        { 1, 50.0, 0.5f, normalised (Coeffs::makePeakFilter (rate, 100.0f, 2.0f, 3.0f)), "Harmonic, centre limited to 100 Hz" },
        { 2, 440.0, 0.5f, normalised (Coeffs::makeFirstOrderLowPass (rate, 600.0f)), "Muted" },
        { 3, 440.0, 0.5f, normalised (Coeffs::makeHighShelf (rate, 2000.0f, 0.7f, 2.5f)), "Pres de la table" },
    };

    for (const auto& c : cases)
    {
        PluckExciter e;
        e.prepare (rate);
        e.setTechnique (c.technique);
        e.noteOn (1.0f, c.position, 0.5f, c.frequency);
        expectBiquad (e.getTechniqueFilter(), c.want, c.what);
    }
}

TEST (PluckExciter, TechniqueEnvelopes)
{
    struct Case
    {
        int technique;
        float attack, decay, release;
    };
    const Case cases[] = {
        { 0, 0.002f, 0.05f, 0.01f },
        { 1, 0.005f, 0.08f, 0.01f },
        { 2, 0.001f, 0.02f, 0.005f },
        { 3, 0.001f, 0.06f, 0.01f },
        { 5, 0.002f, 0.05f, 0.01f }, // unknown: the "Normal" envelope
        { -1, 0.002f, 0.05f, 0.01f },
    };

    for (const auto& c : cases)
    {
        PluckExciter e;
        e.prepare (44100.0);
        e.setTechnique (c.technique);
        const auto& p = e.getEnvelopeParameters();
        EXPECT_FLOAT_EQ (p.attack, c.attack) << c.technique;
        EXPECT_FLOAT_EQ (p.decay, c.decay) << c.technique;
        EXPECT_EQ (p.sustain, 0.0f) << c.technique;
        EXPECT_FLOAT_EQ (p.release, c.release) << c.technique;
    }
}

TEST (PluckExciter, UnknownTechniqueKeepsTheLastFilterAndSwitchingKeepsTheFilterState)
{
    PluckExciter e;
    e.prepare (44100.0);
    e.setTechnique (3);
    e.noteOn (1.0f, 0.5f, 0.5f, 440.0);
    render (e, 20);

    const auto shelf = e.getTechniqueFilter();
    ASSERT_NE (shelf.s1, 0.0f);

    e.setTechnique (5);
    EXPECT_EQ (e.getTechniqueFilter().b0, shelf.b0);
    EXPECT_EQ (e.getTechniqueFilter().a2, shelf.a2);

    // A switch to a first-order design rewrites the coefficients, not the state.
    e.setTechnique (2);
    EXPECT_EQ (e.getTechniqueFilter().s1, shelf.s1);
    EXPECT_EQ (e.getTechniqueFilter().s2, shelf.s2);
    EXPECT_EQ (e.getTechniqueFilter().b2, 0.0f);
}

TEST (PluckExciter, NoiseMixBlendsHalfSineAndNoise)
{
    // Without noise two differently seeded exciters pluck identically; with noise they differ,
    // and the same seed repeats exactly.
    auto pluck = [] (float noise, juce::int64 seed)
    {
        PluckExciter e;
        e.prepare (44100.0);
        e.setNoiseMix (noise);
        e.setRandomSeed (seed);
        e.noteOn (0.8f, 0.3f, 0.6f, 220.0);
        return render (e, 3000);
    };

    EXPECT_EQ (pluck (0.0f, 1), pluck (0.0f, 2));
    EXPECT_NE (pluck (1.0f, 1), pluck (1.0f, 2));
    EXPECT_EQ (pluck (1.0f, 7), pluck (1.0f, 7));
}

TEST (PluckExciter, TheNoiseHasTheShapesEnergyAndNoLowPartials)
{
    // Pure noise: whatever the draw, the burst's energy is that of the noiseless burst and it sums
    // to nothing (nothing at DC, so nothing much for the low partials).
    for (double frequency : { 55.0, 440.0, 3136.0 })
    {
        auto burst = [&] (float noise, juce::int64 seed)
        {
            PluckExciter e;
            e.prepare (48000.0);
            e.setNoiseMix (noise);
            e.setRandomSeed (seed);
            e.noteOn (0.8f, 0.5f, 0.5f, frequency);
            e.renderSample();
            return std::vector<float> (e.getBurst().begin(), e.getBurst().begin() + e.getBurstLength());
        };
        const auto energy = [] (const std::vector<float>& b)
        {
            double sum = 0.0;
            for (float v : b)
                sum += (double) v * v;
            return sum;
        };

        const double shapeEnergy = energy (burst (0.0f, 1));
        for (juce::int64 seed = 1; seed <= 12; ++seed)
        {
            const auto noise = burst (1.0f, seed);
            EXPECT_NEAR (energy (noise), shapeEnergy, 1.0e-4 * shapeEnergy) << frequency << " Hz, seed " << seed;
            double sum = 0.0;
            for (float v : noise)
                sum += v;
            EXPECT_NEAR (sum, 0.0, 1.0e-4 * std::sqrt (shapeEnergy * (double) noise.size())) << frequency << " Hz";
        }
    }
}

TEST (PluckExciter, IdleUntilANoteAndSilentOnceTheEnvelopeHasFallen)
{
    PluckExciter e;
    e.prepare (48000.0);
    EXPECT_FALSE (e.isActive());
    for (auto v : render (e, 100))
        EXPECT_EQ (v, 0.0f);

    e.noteOn (1.0f, 0.5f, 0.5f, 440.0);
    EXPECT_TRUE (e.isActive());
    const auto y = render (e, 48000);

    double early = 0.0;
    for (int i = 0; i < 2400; ++i)
        early = std::max (early, (double) std::abs (y[(size_t) i]));
    EXPECT_GT (early, 0.05);

    // Attack 2 ms plus decay 50 ms: from then on exactly 0, and the exciter stays active (nothing
    // releases it) until its string resets it.
    for (size_t i = (size_t) (0.053 * 48000.0); i < y.size(); ++i)
        ASSERT_EQ (y[i], 0.0f) << i;
    EXPECT_TRUE (e.isActive());

    e.reset();
    EXPECT_FALSE (e.isActive());
}

TEST (PluckExciter, ALineThatLagsTakesThePluckLaterAndTheRenderWaitsForIt)
{
    // The pluck's share for one line may lag the other's by whole samples; both shares, sample by
    // sample or a run at a time, and the exciter falls silent only once the lagging line has
    // taken its last nonzero sample.
    juce::ScopedNoDenormals noDenormals; // as on the audio thread: the filters come to rest
    for (int lag : { 0, 3, -2, 15 })
    {
        PluckExciter bySample, byRun, plain;
        for (auto* e : { &bySample, &byRun, &plain })
        {
            e->prepare (96000.0);
            e->setRandomSeed (7);
            e->setNoiseMix (0.3f);
        }
        bySample.setLineLag (lag);
        byRun.setLineLag (lag);

        for (auto* e : { &bySample, &byRun, &plain })
            e->noteOn (0.8f, 0.3f, 0.6f, 2093.0);

        const int n = 48000;
        std::vector<float> first ((size_t) n), second ((size_t) n), alone ((size_t) n);
        int lastSample = -1;
        for (int i = 0; i < n; ++i)
        {
            const bool wasSilent = bySample.isSilent();
            first[(size_t) i] = bySample.renderSample (second[(size_t) i]);
            alone[(size_t) i] = plain.renderSample();
            if (! wasSilent)
                lastSample = i;
        }
        EXPECT_EQ (bySample.getLineLag(), lag);

        const auto k = (size_t) std::abs (lag);
        const auto& leading = lag >= 0 ? first : second;
        const auto& lagging = lag >= 0 ? second : first;
        for (size_t i = 0; i < (size_t) n; ++i)
        {
            ASSERT_EQ (leading[i], alone[i]) << "lag " << lag << ", sample " << i;
            ASSERT_EQ (lagging[i], i >= k ? alone[i - k] : 0.0f) << "lag " << lag << ", sample " << i;
        }

        // Silent once both lines have all of it.
        size_t lastNonzero = 0;
        for (size_t i = 0; i < (size_t) n; ++i)
            if (lagging[i] != 0.0f)
                lastNonzero = i;
        EXPECT_GT (lastNonzero, 0u);
        EXPECT_GE (lastSample, (int) lastNonzero) << "lag " << lag;
        EXPECT_TRUE (bySample.isSilent());

        std::vector<float> runFirst ((size_t) n, 0.0f), runSecond ((size_t) n, 0.0f);
        for (int done = 0; done < n;)
        {
            const int count = byRun.render (runFirst.data() + done, runSecond.data() + done, std::min (32, n - done));
            if (count == 0)
                break;
            done += count;
        }
        EXPECT_EQ (runFirst, first) << "lag " << lag;
        EXPECT_EQ (runSecond, second) << "lag " << lag;
    }
}

TEST (PluckExciter, ASecondPluckAfterSilenceEqualsAFreshPluck)
{
    // The exciter stops computing once it can only produce zeros; the next note must sound as it
    // would from a freshly prepared exciter.
    PluckExciter used;
    used.prepare (44100.0);
    used.setNoiseMix (0.7f);
    used.noteOn (0.9f, 0.4f, 0.7f, 330.0);
    render (used, 44100);

    PluckExciter fresh;
    fresh.prepare (44100.0);
    fresh.setNoiseMix (0.7f);

    used.setRandomSeed (99);
    fresh.setRandomSeed (99);
    used.noteOn (0.6f, 0.2f, 0.3f, 120.0);
    fresh.noteOn (0.6f, 0.2f, 0.3f, 120.0);
    EXPECT_EQ (render (used, 8000), render (fresh, 8000));
}

TEST (PluckExciter, AfterAResetThePluckSoundsAsAFreshOne)
{
    // A reset empties only what bursts wrote into the comb's ring; whatever came before it, the
    // next pluck must sound exactly as one from a freshly prepared exciter.
    struct Case
    {
        const char* what;
        std::vector<int> plucks; // samples rendered after each pluck before the next (or the reset)
        double rate;
    };

    const Case cases[] = {
        { "reset at the pluck's first sample", { 1 }, 96000.0 },
        { "reset inside the burst", { 150 }, 96000.0 },
        { "reset after the burst, the comb still reading it", { 2000 }, 96000.0 },
        { "reset long after the pluck went quiet", { 30000 }, 96000.0 },
        { "two plucks before the reset", { 700, 300 }, 96000.0 },
        { "plucks round the ring several times", { 5000, 5000, 5000, 40 }, 44100.0 },
        { "a burst at the ring's end, where the next comb reads first", { 2000, 2000, 2000, 1700, 300 }, 44100.0 },
        { "a burst wrapping the ring's end", { 2000, 2000, 2000, 2000, 100, 300 }, 44100.0 },
        { "a low string's long burst wrapping the ring's end", { 8000, 8100 }, 192000.0 },
        { "a pluck a whole ring after the last, its burst at the ring's end", { 9000, 2000, 2000, 2000, 1700, 300 }, 44100.0 },
        { "plucks a ring apart, the last wrapping the end", { 20000, 2000, 2000, 2000, 2000, 100, 300 }, 44100.0 },
        { "bursts close together near the ring's end", { 2000, 2000, 2000, 1000, 700, 300 }, 44100.0 },
    };

    for (const auto& c : cases)
    {
        PluckExciter used, fresh;
        used.prepare (c.rate);
        fresh.prepare (c.rate);
        used.setNoiseMix (0.8f);
        fresh.setNoiseMix (0.8f);

        for (const int samples : c.plucks)
        {
            used.noteOn (1.0f, 0.9f, 0.5f, 40.0); // a long burst and comb
            render (used, samples);
        }

        used.reset();
        used.setRandomSeed (5);
        fresh.setRandomSeed (5);
        used.noteOn (0.8f, 0.95f, 0.6f, 20.0); // the longest comb: it reads far back into the ring
        fresh.noteOn (0.8f, 0.95f, 0.6f, 20.0);
        EXPECT_EQ (render (used, 12000), render (fresh, 12000)) << c.what;
    }
}

TEST (PluckExciter, ABurstWorkedOnAheadIsTheBurstOfThePluckAsPlayed)
{
    // A note that waits for its string to fade out has the bulk of its burst done over the fade's
    // blocks, shaped as the note was played. Taken over or not, the burst and what the pluck
    // renders must be the very samples of a pluck that built its own, the note sounding
    // meanwhile must not change, and the noise generator must stand where it would.
    struct Pluck
    {
        float velocity;
        double frequency;
        int technique;
        float softness;
        float noiseMix;
    };

    struct Case
    {
        const char* what;
        Pluck note;    // the note as it starts
        Pluck drafted; // as it was played (what the draft was begun for)
        int blockSize; // the draft's share per block
        bool taken;    // whether the start takes the draft
        bool dropped;  // the waiting note was dropped: its draft must not reach the next pluck
    };

    const Pluck bass { 0.8f, 41.2, PluckExciter::normal, 0.0f, 0.6f };
    const Pluck treble { 0.3f, 2093.0, PluckExciter::harmonic, 0.0f, 0.9f };
    const Pluck glissando { 1.0f, 220.0, PluckExciter::muted, 0.7f, 0.4f };
    const Pluck pure { 0.5f, 440.0, PluckExciter::presDeLaTable, 0.0f, 0.0f };

    const Case cases[] = {
        { "bass, the draft done over 32-sample blocks", bass, bass, 32, true, false },
        { "treble harmonic, blocks of 7", treble, treble, 7, true, false },
        { "soft glissando pluck, one block", glissando, glissando, 512, true, false },
        { "no noise (a draft of the shape only)", pure, pure, 32, true, false },
        { "bent a little lower while waiting", bass, { 0.8f, 38.9, PluckExciter::normal, 0.0f, 0.6f }, 32, true, false },
        { "the technique moved while waiting: shaped as played", treble, { 0.3f, 2093.0, PluckExciter::muted, 0.0f, 0.9f }, 32, true, false },
        { "the noise switched off while waiting: built anew", pure, { 0.5f, 440.0, PluckExciter::presDeLaTable, 0.0f, 0.5f }, 32, false, false },
        { "the waiting note dropped: the next pluck builds its own", bass, bass, 32, false, true },
    };

    constexpr double rate = 96000.0;
    constexpr int fade = 384; // samples the note waits, over which the draft is spread

    for (const auto& c : cases)
    {
        // `plain` plucks as `drafting` starts its note, with the burst's shape of the pluck as
        // played when the draft is taken.
        const bool shapedAsPlayed = c.taken && c.note.technique != c.drafted.technique;
        PluckExciter drafting, plain;

        for (auto* e : { &drafting, &plain })
        {
            e->prepare (rate);
            e->setRandomSeed (7);
            e->setNoiseMix (0.5f);
            e->noteOn (0.9f, 0.5f, 0.5f, 196.0); // the note that sounds on meanwhile
            render (*e, 100);
        }

        drafting.beginDraft (c.drafted.velocity, c.drafted.frequency, c.drafted.technique, c.drafted.softness,
                             c.drafted.noiseMix > 0.0f);
        std::vector<float> meanwhile[2];

        for (int done = 0; done < fade; done += c.blockSize)
        {
            const int n = std::min (c.blockSize, fade - done);
            drafting.draftNextBurst (n, fade - done);
            const auto a = render (drafting, n);
            const auto b = render (plain, n);
            meanwhile[0].insert (meanwhile[0].end(), a.begin(), a.end());
            meanwhile[1].insert (meanwhile[1].end(), b.begin(), b.end());
        }

        EXPECT_EQ (meanwhile[0], meanwhile[1]) << c.what;

        if (c.dropped)
            drafting.discardDraft();

        for (auto* e : { &drafting, &plain })
        {
            e->setTechnique (e == &plain && shapedAsPlayed ? c.drafted.technique : c.note.technique);
            e->setGlissandoSoftness (c.note.softness);
            e->setNoiseMix (c.note.noiseMix);
            e->noteOn (c.note.velocity, 0.3f, 0.6f, c.note.frequency);
        }

        const auto drafted = render (drafting, 6000);
        const auto built = render (plain, 6000);
        EXPECT_EQ (drafting.lastBurstWasDrafted(), c.taken) << c.what;
        EXPECT_FALSE (plain.lastBurstWasDrafted()) << c.what;
        ASSERT_EQ (drafting.getBurstLength(), plain.getBurstLength()) << c.what;
        const auto length = static_cast<size_t> (plain.getBurstLength());
        EXPECT_TRUE (std::equal (plain.getBurst().begin(), plain.getBurst().begin() + static_cast<std::ptrdiff_t> (length),
                                 drafting.getBurst().begin()))
            << c.what;

        // The technique's own filter follows the setting at the start.
        if (! shapedAsPlayed)
            EXPECT_EQ (drafted, built) << c.what;

        // The noise generator stands where it would: the next burst is alike too.
        for (auto* e : { &drafting, &plain })
        {
            e->setTechnique (PluckExciter::normal);
            e->noteOn (0.7f, 0.4f, 0.5f, 330.0);
        }

        EXPECT_EQ (render (drafting, 2000), render (plain, 2000)) << c.what;
    }
}

TEST (PluckExciter, FilterDesignsStayBelowNyquistAtLowRates)
{
    // At 22.05 kHz the 12 kHz hardness low-pass and the 10 kHz technique filters would be at or
    // beyond Nyquist: they are designed at 0.45 x the rate instead and the output stays bounded.
    const double rate = 22050.0;
    const float limit = (float) (0.45 * rate);

    PluckExciter e;
    e.prepare (rate);
    e.noteOn (1.0f, 0.5f, 1.0f, 440.0);

    FirstOrderSection want;
    want.setCoefficients (Coeffs::makeFirstOrderLowPass (rate, limit));
    EXPECT_FLOAT_EQ (e.getHardnessFilter().b0, want.b0);
    EXPECT_FLOAT_EQ (e.getHardnessFilter().a1, want.a1);
    expectBiquad (e.getTechniqueFilter(), normalised (Coeffs::makeFirstOrderLowPass (rate, limit)), "Normal at 22.05 kHz");

    e.setTechnique (1);
    e.noteOn (1.0f, 0.2f, 1.0f, 4000.0);
    expectBiquad (e.getTechniqueFilter(), normalised (Coeffs::makePeakFilter (rate, limit, 2.0f, 3.0f)), "Harmonic at 22.05 kHz");

    for (auto v : render (e, 4000))
    {
        ASSERT_TRUE (std::isfinite (v));
        ASSERT_LT (std::abs (v), 16.0f);
    }
}

} // namespace kvelisto
