/*
 * Tests the pool of sympathetic string resonators: the harmonic affinity between two pitches, slot
 * allocation and coupling rows, parameter thresholds, and rendered output checked against
 * hand-built models. Every render follows one order per block, copied from the processor:
 * rebuildCouplings, then process for each string's samples into that voice's buffer, then
 * renderBlock to mix into the output. The helpers noise and harmonicTone give each string a signal
 * that can be read again at any sample index, so reference models can recompute the pool's input.
 * Measured outputs are compared sample by sample with resonator models or checked for spectral and
 * level properties.
 */
#include "voice/SympatheticStringPool.h"
#include "voice/StringMaterial.h"

#include "support/AllocationCounter.h"
#include "support/Analysis.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <iostream>
#include <limits>
#include <vector>

namespace kvelisto
{

namespace
{
// Shared by every test, the reference filters and the signal helpers, so the models run at the
// same rate as the pool.
constexpr double sr = 44100.0;
// Samples per block in every render; the pool is prepared for this size in makePool.
constexpr int blockSize = 256;

// A sounding string for the pool: its slot and a signal source.
struct TestString
{
    // The slot starts at -1 and is set by the test from addNote; a string left at -1 still records
    // samples but has no slot to drive.
    TestString (int id, double f, std::function<float (int)> source)
        : voiceId (id), frequency (f), signal (std::move (source)) {}

    int voiceId;
    double frequency;
    std::function<float (int)> signal; // sample index from the start of the render
    // -1 means no slot, either because addNote returned none or because the voice was stopped.
    int slot = -1;
    // Grows by blockSize samples per rendered block and is cleared at the start of each render
    // call, so index 0 is the first sample of that render.
    std::vector<float> own; // what the pool added to this voice's buffer
};

// Renders `blocks` blocks the way the processor and voices do: block start updates, every voice
// records its string samples, then the pool mixes the responses into the output.
std::vector<float> render (SympatheticStringPool& pool, std::vector<TestString>& strings, int blocks,
                           bool addStrings = false)
{
    // Two channels so the test can assert that renderBlock writes the same mix to both.
    juce::AudioBuffer<float> out (2, blockSize);
    // One buffer per string, indexed like `strings`, standing in for each voice's own output.
    juce::AudioBuffer<float> voiceBuffers ((int) strings.size(), blockSize);
    std::vector<float> result;

    for (auto& s : strings)
        s.own.clear();

    for (int b = 0; b < blocks; ++b)
    {
        out.clear();
        voiceBuffers.clear();
        // Called at every block start: couplings changed by addNote, releaseNote or the setters
        // only take effect here, as the slot tests show.
        pool.rebuildCouplings();

        for (size_t v = 0; v < strings.size(); ++v)
        {
            auto& s = strings[v];
            for (int n = 0; n < blockSize; ++n)
            {
                // The source is indexed by the absolute sample, so a string's signal runs on
                // across block boundaries.
                const auto x = s.signal (b * blockSize + n);
                // With addStrings the dry string signal goes into the output too, letting the
                // amount tests compare wet and dry mixes.
                if (addStrings)
                    for (int c = 0; c < out.getNumChannels(); ++c)
                        out.addSample (c, n, x);
                // A slot of -1 is passed straight through; the released-slot test expects such a
                // string to add nothing and hear nothing.
                pool.process (s.slot, n, x, voiceBuffers.getWritePointer ((int) v));
            }
        }

        // Only after every string has recorded its block can the pool drive the resonators and mix
        // them.
        pool.renderBlock (out, 0, blockSize);

        for (int n = 0; n < blockSize; ++n)
        {
            // Both channels must be equal sample for sample, so channel 0 alone is returned.
            EXPECT_EQ (out.getSample (0, n), out.getSample (1, n));
            result.push_back (out.getSample (0, n));
        }
        for (size_t v = 0; v < strings.size(); ++v)
            for (int n = 0; n < blockSize; ++n)
                strings[v].own.push_back (voiceBuffers.getSample ((int) v, n));
    }
    return result;
}

std::function<float (int)> noise (int seed, float level)
{
    // Held in shared pointers so that every copy of the returned function draws from one generator
    // and one cache.
    auto r = std::make_shared<juce::Random> (seed);
    auto values = std::make_shared<std::vector<float>>();
    return [r, values, level] (int n)
    {
        // Values are generated in index order and stored, so asking for sample n twice gives the
        // same value. The reference models rely on this when they read a string's signal again
        // after the render.
        while ((int) values->size() <= n)
            values->push_back (level * (2.0f * r->nextFloat() - 1.0f));
        return (*values)[(size_t) n];
    };
}

std::function<float (int)> harmonicTone (double f, float level)
{
    return [f, level] (int n)
    {
        const double t = n / sr;
        double x = 0.0;
        // Six harmonics at amplitude 1/k, so the fundamental is strongest; for f = 220 the
        // partials lie at 220, 440 up to 1320 Hz.
        for (int k = 1; k <= 6; ++k)
            x += std::sin (2.0 * kvtest::analysis::pi * f * k * t) / k;
        // Decays as e^(-2t), falling to about 13.5% after one second.
        return (float) (level * x * std::exp (-t * 2.0));
    };
}

SympatheticStringPool makePool (float amount = 1.0f, float q = 5.0f)
{
    SympatheticStringPool pool;
    // prepare comes before the setters, in the same order the processor uses.
    pool.prepare (sr, blockSize);
    pool.setAmount (amount);
    pool.setQ (q);
    return pool;
}
} // namespace

//============================================================================== affinities

TEST (PoolAffinity, HarmonicClassesAndTolerances)
{
    struct Case
    {
        double f1, f2, expected;
        const char* what;
    };
    const Case cases[] = {
        { 440.0, 440.0, 0.9, "unison" },
        { 440.0, 442.0, 0.9 * (1.0 - (442.0 / 440.0 - 1.0) / 0.00578), "440 vs 442" },
        { 440.0, 880.0, 0.7, "octave above" },
        { 440.0, 220.0, 0.7, "octave below" },
        { 440.0, 660.0, 0.5, "fifth above" },
        { 440.0, 440.0 * 2.0 / 3.0, 0.5, "fifth below" },
        { 440.0, 550.0, 0.3, "third above" },
        { 440.0, 352.0, 0.3, "third below" },
        { 440.0, 586.67, 0.0, "fourth" },
        { 440.0, 1320.0, 0.0, "twelfth" },
        { 440.0, 1760.0, 0.0, "two octaves" },
        { 440.0, 528.0, 0.0, "minor third" },
        { 440.0, 440.0 * 1.00578, 0.0, "at the unison bound" },
        { 0.0, 440.0, 0.0, "no frequency" },
    };

    for (const auto& c : cases)
        EXPECT_NEAR (SympatheticStringPool::harmonicAffinity (c.f1, c.f2), c.expected, 1e-4) << c.what;

    EXPECT_NEAR (SympatheticStringPool::harmonicAffinity (440.0, 442.0), 0.192, 0.001);
}

TEST (PoolAffinity, EveryRatioScoresAsItsFirstScoringClassSays)
{
    // The affinity is the first of unison, octave, fifth and major third whose ratio (either way)
    // lies within its tolerance; pairs far apart score nothing. Swept finely across and beyond the
    // classes' windows, up to and past their edges, it must equal that rule exactly.
    struct Class
    {
        double ratioA, ratioB, tolerance;
        float weight;
    };

    // The four classes in the order the rule tries them. The first with any closeness wins, so a
    // ratio inside two windows scores only with the earlier class's weight.
    const Class classes[] = {
        { 1.0, 1.0, 1.00578, 0.9f },
        { 0.5, 2.0, 1.00868, 0.7f },
        { 2.0 / 3.0, 1.5, 1.01159, 0.5f },
        { 1.25, 0.8, 1.01451, 0.3f },
    };

    const auto byTheRule = [&] (double f1, double f2)
    {
        for (const auto& c : classes)
        {
            // Each class is tried in both directions: octave as 0.5 or 2, fifth as 2/3 or 1.5,
            // third as 1.25 or 0.8.
            const auto closeness = std::max (SympatheticStringPool::ratioAffinity (f1, f2, c.ratioA, c.tolerance),
                                             SympatheticStringPool::ratioAffinity (f1, f2, c.ratioB, c.tolerance));
            if (closeness > 0.0f)
                return c.weight * closeness;
        }
        return 0.0f;
    };

    int scored = 0;

    for (const double f1 : { 27.5, 261.63, 3520.0 })
        for (double ratio = 0.25; ratio < 4.0; ratio *= 1.0001)
        {
            const double f2 = f1 * ratio;
            const float a = SympatheticStringPool::harmonicAffinity (f1, f2);
            // ASSERT stops at the first mismatch instead of flooding the log with thousands of
            // failures.
            ASSERT_EQ (a, byTheRule (f1, f2)) << f1 << " and " << f2;
            scored += a > 0.0f ? 1 : 0;
        }

    // Without this check, an affinity that was always 0 would pass as long as the rule also gave
    // 0.
    EXPECT_GT (scored, 3 * 300); // the windows were met, not only missed

    // The partner is zero, negative, NaN or infinite. With 440 first the affinity must be 0; the
    // reversed order only has to agree with ratioAffinity's rule.
    for (const double f2 : { 0.0, -440.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity() })
    {
        EXPECT_EQ (SympatheticStringPool::harmonicAffinity (440.0, f2), 0.0f) << f2;
        EXPECT_EQ (SympatheticStringPool::harmonicAffinity (f2, 440.0), byTheRule (f2, 440.0)) << f2;
    }
}

TEST (PoolAffinity, RatioAffinityIsLinearInsideTheTolerance)
{
    // Each ratioAffinity call compares f2 / f1 with the target ratio; an exact hit gives 1.
    EXPECT_FLOAT_EQ (SympatheticStringPool::ratioAffinity (100.0, 150.0, 1.5, 1.01), 1.0f);
    // 150.75 / 100 = 1.5075, which is 1.005 times the target 1.5. That is halfway to the 1.01
    // tolerance, so the linear closeness is 0.5.
    EXPECT_NEAR (SympatheticStringPool::ratioAffinity (100.0, 150.75, 1.5, 1.01), 0.5f, 1e-5);
    // 153 / 150 = 1.02 lies beyond the 1.01 tolerance, so the closeness is 0.
    EXPECT_EQ (SympatheticStringPool::ratioAffinity (100.0, 153.0, 1.5, 1.01), 0.0f);
}

//============================================================================== slots and couplings

TEST (PoolSlots, OctavePairWeightsAfterTheNextBlockStart)
{
    auto pool = makePool (0.3f);
    const auto& nylon = getStringMaterial (1);
    // On an empty pool, slots are handed out in order from 0.
    const int a = pool.addNote (1, 440.0, nylon);
    const int b = pool.addNote (2, 880.0, nylon);
    ASSERT_EQ (a, 0);
    ASSERT_EQ (b, 1);

    // addNote only fills the slot; the row stays empty until the next rebuild.
    EXPECT_EQ (pool.getCouplingRow (a).count, 0); // not before the rebuild
    pool.rebuildCouplings();

    for (auto [slot, partner] : { std::pair { a, b }, std::pair { b, a } })
    {
        const auto& row = pool.getCouplingRow (slot);
        ASSERT_EQ (row.count, 1);
        EXPECT_EQ (row.entries[0].partner, partner);
        // The weight is the product of both strings' couplings (0.5 each, as this expectation
        // takes them), the octave affinity 0.7, the amount 0.3 and 0.05, giving 0.002625. It is
        // the same in both directions.
        EXPECT_NEAR (row.entries[0].weight, 0.5 * 0.5 * 0.7 * 0.3 * 0.05, 1e-7);
    }
}

TEST (PoolSlots, DecayFollowsTheMaterial)
{
    struct Case
    {
        int material;
        float decay;
    };
    // Each expected decay follows 0.995 + 0.0048 × (1 − damping), the same formula the render
    // models use. For example, 0.9974 for material 0 means damping 0.5.
    const Case cases[] = { { 0, 0.9974f }, { 1, 0.9986f }, { 2, 0.99932f }, { 3, 0.999416f }, { 4, 0.99956f }, { 5, 0.99884f }, { 6, 0.999704f }, { 7, 0.99908f } };
    auto pool = makePool();
    for (const auto& c : cases)
    {
        const int slot = pool.addNote (100 + c.material, 440.0, getStringMaterial (c.material));
        EXPECT_NEAR (pool.getSlot (slot).decay, c.decay, 1e-6f) << c.material;
        EXPECT_FLOAT_EQ (pool.getSlot (slot).coupling, getStringMaterial (c.material).sympatheticCoupling);
    }
}

TEST (PoolSlots, SameVoiceRefreshesItsSlotAndThe17thNoteGetsNone)
{
    auto pool = makePool();
    for (int v = 0; v < 16; ++v)
        EXPECT_EQ (pool.addNote (v, 100.0 + v, StringMaterial {}), v);

    // A voice id already holding a slot keeps that slot, and only its frequency is updated.
    EXPECT_EQ (pool.addNote (3, 500.0, StringMaterial {}), 3); // refresh, no new slot
    EXPECT_EQ (pool.getSlot (3).frequency, 500.0);
    // -1 means no slot was given; the active count stays 16.
    EXPECT_EQ (pool.addNote (16, 300.0, StringMaterial {}), -1); // the 17th
    EXPECT_EQ (pool.getActiveSlotCount(), 16);

    pool.releaseNote (99); // unknown id: nothing
    EXPECT_EQ (pool.getActiveSlotCount(), 16);

    pool.releaseNote (5);
    EXPECT_FALSE (pool.getSlot (5).active);
    EXPECT_EQ (pool.getSlot (5).voiceId, -1);
    // A release marks the couplings dirty, so the next rebuildCouplings drops the freed slot from
    // its partners' rows.
    EXPECT_TRUE (pool.isDirty());
    EXPECT_EQ (pool.addNote (16, 300.0, StringMaterial {}), 5); // the freed slot is reused
}

TEST (PoolSlots, CouplingRowsListAllConsonantPartnersButNeverThemselves)
{
    auto pool = makePool (1.0f);
    // Sixteen strings on two pitches: every string couples with every other one.
    for (int v = 0; v < 16; ++v)
        pool.addNote (v, (v % 2) ? 220.0 : 440.0, StringMaterial {});
    pool.rebuildCouplings();

    for (int s = 0; s < 16; ++s)
    {
        const auto& row = pool.getCouplingRow (s);
        // Fifteen partners means the row holds every other slot and none twice.
        EXPECT_EQ (row.count, 15);
        for (int e = 0; e < row.count; ++e)
            EXPECT_NE (row.entries[e].partner, s);
    }
}

TEST (PoolThresholds, AmountAndQ)
{
    auto pool = makePool (0.3f, 5.0f);
    pool.rebuildCouplings();
    // After a rebuild nothing is pending, so the flags checked below come only from the setters.
    ASSERT_FALSE (pool.isDirty());

    // Amount changes within 0.01 are stored but do not request a rebuild, so the weights keep
    // their old amount until a larger move.
    pool.setAmount (0.305f); // small move: taken, no rebuild
    EXPECT_FLOAT_EQ (pool.getAmount(), 0.305f);
    EXPECT_FALSE (pool.isDirty());
    pool.setAmount (0.32f); // beyond 0.01 from 0.305
    EXPECT_TRUE (pool.isDirty());
    // Amount is clamped to the range 0 to 1.
    pool.setAmount (7.0f);
    EXPECT_FLOAT_EQ (pool.getAmount(), 1.0f);
    pool.setAmount (-1.0f);
    EXPECT_FLOAT_EQ (pool.getAmount(), 0.0f);

    // Q ignores a change of 0.04 but takes one of 0.05, and it is clamped to the range 0.1 to 20.
    pool.setQ (5.04f);
    EXPECT_FLOAT_EQ (pool.getQ(), 5.0f);
    pool.setQ (5.05f);
    EXPECT_FLOAT_EQ (pool.getQ(), 5.05f);
    pool.setQ (100.0f);
    EXPECT_FLOAT_EQ (pool.getQ(), 20.0f);
    pool.setQ (0.0f);
    EXPECT_FLOAT_EQ (pool.getQ(), 0.1f);
}

//============================================================================== rendering

TEST (PoolRender, TwoStringsMatchAResonatorAdvancedOncePerSample)
{
    auto pool = makePool (1.0f, 5.0f);
    std::vector<TestString> strings { { 1, 220.0, noise (1, 0.5f) }, { 2, 440.0, noise (2, 0.5f) } };
    const auto& gut = getStringMaterial (0);
    for (auto& s : strings)
        s.slot = pool.addNote (s.voiceId, s.frequency, gut);

    const int blocks = 20;
    // The returned mix is not needed; each string's own buffer is checked against the model.
    render (pool, strings, blocks);

    // Each string hears the other's resonator, driven by its own string alone.
    const float w = gut.sympatheticCoupling * gut.sympatheticCoupling * 0.7f * 1.0f * 0.05f;
    // The same decay formula that DecayFollowsTheMaterial checks per material.
    const float decay = 0.995f + 0.0048f * (1.0f - gut.damping);
    for (size_t listener = 0; listener < 2; ++listener)
    {
        const auto& partner = strings[1 - listener];
        // The reference band-pass at the partner's frequency with Q 5, built from JUCE's
        // coefficient helper. It is advanced once for each sample below, just as the pool must
        // advance its resonator.
        juce::dsp::IIR::Filter<float> bp (new juce::dsp::IIR::Coefficients<float> (
            juce::dsp::IIR::ArrayCoefficients<float>::makeBandPass (sr, partner.frequency, 5.0)));
        float state = 0.0f;
        double maxError = 0.0, peak = 0.0;

        for (int n = 0; n < blocks * blockSize; ++n)
        {
            // The excitation is a leaky sum of the listener's own drive. The partner string's
            // signal does not enter, because the listener hears only the partner's resonator, and
            // that resonator is driven only by the listener.
            state = state * decay + strings[listener].signal (n) * w;
            const auto expected = SympatheticStringPool::softLimit (bp.processSample (state));
            maxError = std::max (maxError, (double) std::abs (expected - strings[listener].own[(size_t) n]));
            peak = std::max (peak, (double) std::abs (expected));
        }
        EXPECT_GT (peak, 1e-3);
        // A relative bound plus a tiny absolute floor allows for float rounding differences
        // between the two filter paths.
        EXPECT_LT (maxError, 1e-6 + 1e-4 * peak);
    }
}

TEST (PoolRender, ResonatorDrivenByTwoStringsIsTheSumOfTheirDrivesAndKeepsItsPitch)
{
    // C-E-G: the C resonator is the partner of both E (a third) and G (a fifth); E and G do not
    // couple with each other, so E hears only the C resonator. Each string gives one impulse.
    const double c4 = 261.6256, e4 = 329.6276, g4 = 391.9954;
    // Returns a signal that is `level` at sample `at` and zero everywhere else.
    auto impulseAt = [] (int at, float level)
    { return [at, level] (int n)
      { return n == at ? level : 0.0f; }; };
    auto run = [&] (bool driveE, bool driveG)
    {
        // Q 20 rings narrowly, so the C resonator's pitch is clear in the spectrum.
        auto pool = makePool (1.0f, 20.0f);
        auto silent = [] (int)
        { return 0.0f; };
        std::vector<TestString> strings { { 1, c4, silent },
                                          { 2, e4, driveE ? impulseAt (0, 0.5f) : std::function<float (int)> (silent) },
                                          { 3, g4, driveG ? impulseAt (1000, 0.5f) : std::function<float (int)> (silent) } };
        for (auto& s : strings)
            s.slot = pool.addNote (s.voiceId, s.frequency, getStringMaterial (6));
        // 200 blocks is about 1.16 seconds, long enough for the spectral check below.
        render (pool, strings, 200);
        return strings[1].own; // E's buffer: the C resonator's response, limited
    };

    // The pool is linear below the limiter, so the response to both impulses must be the sum of
    // the responses to each one alone.
    const auto both = run (true, true);
    const auto onlyE = run (true, false);
    const auto onlyG = run (false, true);

    double peak = 0.0, maxError = 0.0;
    for (size_t n = 0; n < both.size(); ++n)
    {
        peak = std::max (peak, (double) std::abs (both[n]));
        maxError = std::max (maxError, (double) std::abs (both[n] - (onlyE[n] + onlyG[n])));
    }
    ASSERT_GT (peak, 1e-4);
    // Below 0.1 the soft limiter passes values unchanged, as LimiterBoundsEveryStringsResponse
    // shows, so the sum check is not bent by it.
    ASSERT_LT (peak, 0.1); // below the limiter, where the mix is linear
    EXPECT_LT (maxError, 1e-4 * peak);

    // The response rings at C (a resonator advanced twice per sample would ring an octave up).
    const auto peakHz = kvtest::analysis::strongestPeak (both, sr, 100.0, 2000.0).frequency;
    // 1% covers the resolution of the peak search; an octave error would give a ratio of 2.
    EXPECT_NEAR (peakHz / c4, 1.0, 0.01) << peakHz;
}

// The pool against a plain model of what it computes: one band-pass resonator per slot,
// advanced at every sample while its slot sounds (held, or fading after its release), driven
// through the coupling rows and heard through them at its fade, softly limited. Strings fall
// silent for stretches inside blocks (they drive nothing then, and hear their partners at their
// last gain), their output gains move, and in two cases a note is let go in the middle of a block
// and another one starts at that sample: with a slot free it takes that one while the released
// one fades out; with every slot in use it cuts the fading one short and takes it.
TEST (PoolRender, ResonatorsMatchAPlainModelOfEverySlot)
{
    struct Case
    {
        const char* name;
        std::vector<double> frequencies;
        float q, amount, stringLevel, loudness;
        bool gaps, retake;
    };
    std::vector<double> unison;
    for (int v = 0; v < 16; ++v)
        unison.push_back (220.0 * (1.0 + 0.0002 * v));
    const Case cases[] = {
        { "octaves and a fifth", { 110.0, 220.0, 165.0, 330.0, 440.0 }, 5.0f, 0.5f, 1.0f, 0.3f, false, false },
        { "sixteen in unison, into the limiter, one slot cut short", unison, 20.0f, 1.0f, 0.15f, 2.0f, true, true },
        { "harmonic set, gaps, a note let go and another started", { 110.0, 220.0, 165.0, 137.5, 440.0, 330.0, 275.0, 261.0, 523.0, 392.0, 196.0, 98.0 }, 0.7f, 0.8f, 0.15f, 0.5f, true, true },
    };

    // The retake falls at sample 77 of block 6. Voice 3 is let go there and voice 100 starts at
    // that same sample.
    constexpr int blocks = 14, retakeBlock = 6, retakeAt = 77, retakenVoice = 3, newVoiceId = 100;
    const double retakeFrequency = 220.0 * 1.0007;
    // The fade length in samples, rounded the same way as in the released-slot test.
    const int fadeLength = (int) std::lround (SympatheticStringPool::releaseFadeSeconds * sr);

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        auto pool = makePool (c.amount, c.q);
        pool.setStringLevel (c.stringLevel);

        const int numStrings = (int) c.frequencies.size();
        std::vector<std::function<float (int)>> signals;
        for (int v = 0; v < numStrings; ++v)
        {
            signals.push_back (noise (20 + v, c.loudness));
            // Materials cycle through 0 to 7, so the slots differ in coupling and decay.
            ASSERT_EQ (pool.addNote (v, c.frequencies[(size_t) v], getStringMaterial (v % 8)), v);
        }

        // The plain model's resonators, by slot.
        struct Resonator
        {
            juce::dsp::IIR::Filter<float> filter;
            double frequency = 0.0;
            float coupling = 0.0f, excitation = 0.0f, decay = 0.0f, holderGain = 1.0f;
            bool sounding = false, held = false;
            int fadeLeft = 0;
        };
        std::vector<Resonator> model (SympatheticStringPool::numSlots);
        // Mirrors what addNote sets up for a slot: a band-pass at the note's pitch with the case's
        // Q, the material's coupling and decay, zero excitation, and a holder gain reset to 1.
        const auto start = [&] (int slot, double f, const StringMaterial& m)
        {
            auto& r = model[(size_t) slot];
            r.filter = juce::dsp::IIR::Filter<float> (new juce::dsp::IIR::Coefficients<float> (
                juce::dsp::IIR::ArrayCoefficients<float>::makeBandPass (sr, (float) f, c.q)));
            r.frequency = f;
            r.coupling = m.sympatheticCoupling;
            r.excitation = 0.0f;
            r.decay = 0.995f + 0.0048f * (1.0f - m.damping);
            r.holderGain = 1.0f;
            r.sounding = r.held = true;
        };
        for (int v = 0; v < numStrings; ++v)
            start (v, c.frequencies[(size_t) v], getStringMaterial (v % 8));

        // The weight with which string i drives resonator p (and hears it), 0 for none.
        const auto weight = [&] (int i, int p)
        {
            const auto &a = model[(size_t) i], &b = model[(size_t) p];
            if (i == p || ! a.sounding || ! b.sounding)
                return 0.0f;
            return b.coupling * a.coupling * SympatheticStringPool::harmonicAffinity (a.frequency, b.frequency) * c.amount * 0.05f;
        };

        const int retakeFrom = c.retake ? retakeBlock * blockSize + retakeAt : -1;
        // With a slot free, the new note takes the first unused slot, numStrings, and the old one
        // fades beside it. With all sixteen slots in use, the new note must take voice 3's own
        // slot and cut its fade short.
        const int retakenSlot = numStrings < SympatheticStringPool::numSlots ? numStrings : retakenVoice;
        const auto slotOf = [&] (int v, int t)
        { return v == retakenVoice && retakeFrom >= 0 && t >= retakeFrom ? retakenSlot : v; };
        const auto sounds = [&] (int v, int n)
        { return ! c.gaps || (n / 97 + v) % 5 != 0; };
        const auto newHolder = noise (99, c.loudness);
        const auto signalOf = [&] (int v, int n)
        {
            return v == retakenVoice && retakeFrom >= 0 && n >= retakeFrom ? newHolder (n) : signals[(size_t) v](n);
        };
        const auto gainOf = [] (int v, int n)
        { return 1.0f - 0.5f * (float) ((n + 13 * v) % 200) / 200.0f; };

        juce::AudioBuffer<float> out (2, blockSize);
        juce::AudioBuffer<float> own (numStrings, blockSize);
        double maxError = 0.0, peak = 0.0, fadingPeak = 0.0, largestSum = 0.0;

        for (int b = 0; b < blocks; ++b)
        {
            out.clear();
            own.clear();
            pool.rebuildCouplings();

            for (int v = 0; v < numStrings; ++v)
            {
                for (int n = 0; n < blockSize; ++n)
                {
                    const int t = b * blockSize + n;
                    if (t == retakeFrom && v == retakenVoice)
                    {
                        // The event position tells the pool at which sample of the block the
                        // release and the new note happen. It must be set before both calls.
                        pool.setEventPosition (n);
                        pool.releaseNote (retakenVoice);
                        ASSERT_EQ (pool.addNote (newVoiceId, retakeFrequency, getStringMaterial (5)), retakenSlot);
                    }
                    if (sounds (v, t))
                        pool.process (slotOf (v, t), n, signalOf (v, t), own.getWritePointer (v), gainOf (v, t));
                }
            }

            pool.renderBlock (out, 0, blockSize);

            for (int n = 0; n < blockSize; ++n)
            {
                const int t = b * blockSize + n;

                // Here the model starts the old slot's fade and the new note at the same sample.
                // In the full-pool case, start overwrites slot 3 at once, which ends its fade
                // before it begins.
                if (t == retakeFrom)
                {
                    auto& old = model[(size_t) retakenVoice];
                    old.held = false;
                    old.fadeLeft = fadeLength;
                    start (retakenSlot, retakeFrequency, getStringMaterial (5));
                }

                // What each slot's holder recorded at this sample (-1: nothing).
                std::vector<int> holderOf (SympatheticStringPool::numSlots, -1);
                for (int v = 0; v < numStrings; ++v)
                    if (sounds (v, t) && model[(size_t) slotOf (v, t)].held)
                        holderOf[(size_t) slotOf (v, t)] = v;

                std::vector<float> response (SympatheticStringPool::numSlots, 0.0f), fade (SympatheticStringPool::numSlots, 0.0f);
                for (int p = 0; p < SympatheticStringPool::numSlots; ++p)
                {
                    auto& r = model[(size_t) p];
                    if (! r.sounding)
                        continue;
                    float drive = 0.0f;
                    for (int i = 0; i < SympatheticStringPool::numSlots; ++i)
                        if (const auto w = weight (i, p); w > 0.0f && holderOf[(size_t) i] >= 0)
                            drive += w * signalOf (holderOf[(size_t) i], t);
                    r.excitation = r.excitation * r.decay + drive;
                    // The fade counter drops before use, so the first faded sample has gain
                    // (fadeLength − 1) / fadeLength and the last has gain 0.
                    if (! r.held)
                        --r.fadeLeft;
                    fade[(size_t) p] = r.held ? 1.0f : (float) r.fadeLeft / (float) fadeLength;
                    // The filter runs at every sample while the slot sounds, even with zero drive,
                    // so the resonance rings on through gaps and fades.
                    response[(size_t) p] = r.filter.processSample (r.excitation) * fade[(size_t) p];
                }

                // Each string's limited share, then all of them scaled alike to the limited sum.
                std::vector<float> expected (SympatheticStringPool::numSlots, 0.0f);
                float mix = 0.0f;
                for (int i = 0; i < SympatheticStringPool::numSlots; ++i)
                {
                    auto& r = model[(size_t) i];
                    if (! r.sounding)
                        continue;
                    float sum = 0.0f;
                    bool listens = false;
                    for (int j = 0; j < SympatheticStringPool::numSlots; ++j)
                    {
                        if (weight (i, j) > 0.0f)
                        {
                            // A string hears the sum of its partners' responses, each weighted by
                            // its slot's fade but not by the coupling weight again.
                            sum += response[(size_t) j];
                            listens = true;
                        }
                    }
                    const int holder = holderOf[(size_t) i];
                    // A string in a gap hears at the gain it last had, and a fading slot also
                    // scales by its own fade.
                    const float gain = holder >= 0 ? gainOf (holder, t) : r.holderGain * fade[(size_t) i];
                    if (holder >= 0)
                        r.holderGain = gainOf (holder, t);
                    // The limiter's knee scales with the string level: dividing by it, limiting
                    // and multiplying back moves the linear range of 0.1 to 0.1 × stringLevel. A
                    // string with no partners gives exactly 0.
                    expected[(size_t) i] = listens ? c.stringLevel * SympatheticStringPool::softLimit (sum / c.stringLevel) * gain : 0.0f;
                    mix += expected[(size_t) i];
                    peak = std::max (peak, (double) std::abs (expected[(size_t) i]));
                }
                largestSum = std::max (largestSum, (double) std::abs (mix));
                // sumGain gives one factor for the whole mix, so every string's share and the
                // output are scaled alike, and the shares still add up to the output.
                const float together = SympatheticStringPool::sumGain (mix / c.stringLevel);
                mix *= together;
                for (int i = 0; i < SympatheticStringPool::numSlots; ++i)
                {
                    const auto e = expected[(size_t) i] * together;
                    if (model[(size_t) i].sounding && ! model[(size_t) i].held)
                        fadingPeak = std::max (fadingPeak, (double) std::abs (e));
                    if (const int holder = holderOf[(size_t) i]; holder >= 0)
                        maxError = std::max (maxError, (double) std::abs (own.getSample (holder, n) - e));
                }
                maxError = std::max (maxError, (double) std::abs (out.getSample (0, n) - mix));
                maxError = std::max (maxError, (double) std::abs (out.getSample (1, n) - mix));

                // A fade's last sample is silent; the slot is free from the next one on.
                for (auto& r : model)
                    if (r.sounding && ! r.held && r.fadeLeft == 0)
                        r.sounding = false;
            }
        }

        EXPECT_GT (peak, 1e-3);
        if (c.loudness > 1.0f)
        {
            // Only the loud case must reach the bending part of both limiters; otherwise the match
            // would prove only the linear parts.
            EXPECT_GT (peak, 0.1 * c.stringLevel);                                         // the limiter's curved part took part
            EXPECT_GT (largestSum, SympatheticStringPool::sumLinearLimit * c.stringLevel); // and the sum's
        }
        if (c.retake && retakenSlot != retakenVoice)
        {
            // When the released note faded in its own slot, its resonance must have been heard, or
            // the fade would go unchecked.
            EXPECT_GT (fadingPeak, 1e-3); // the released note's resonance was heard while it faded
        }
        EXPECT_LT (maxError, 1e-5);
        // The measured error is printed so the margin under 1e-5 can be seen in passing runs.
        std::cout << "[ measured ] " << c.name << ": largest difference " << maxError << " (peak " << peak << ")\n";
    }
}

TEST (PoolRender, DifferenceBetweenAmountOneAndZeroLiesAtTheStringsPartials)
{
    auto renderWith = [] (float amount)
    {
        auto pool = makePool (amount, 5.0f);
        std::vector<TestString> strings { { 1, 220.0, harmonicTone (220.0, 0.3f) },
                                          { 2, 440.0, harmonicTone (440.0, 0.3f) } };
        for (auto& s : strings)
            s.slot = pool.addNote (s.voiceId, s.frequency, getStringMaterial (1));
        // 172 blocks is 44,032 samples, just under one second, with the dry strings in the mix so
        // that only the pool's part differs.
        return render (pool, strings, 172, true);
    };

    const auto wet = renderWith (1.0f);
    const auto dry = renderWith (0.0f);
    std::vector<float> difference (wet.size());
    for (size_t n = 0; n < wet.size(); ++n)
        difference[n] = wet[n] - dry[n];

    // The difference must not be empty, or the ratio below would divide near-zero energies.
    ASSERT_GT (kvtest::analysis::rms (difference), 1e-5);

    const double total = kvtest::analysis::bandEnergy (difference, sr, 20.0, 10000.0);
    double atPartials = 0.0;
    for (int k = 1; k <= 12; ++k)
        atPartials += kvtest::analysis::bandEnergy (difference, sr, 220.0 * k * 0.97, 220.0 * k * 1.03);
    // Over 90% of the added energy lying at the partials shows the resonators ring at the strings'
    // pitches, not elsewhere.
    EXPECT_GT (atPartials / total, 0.9);
}

TEST (PoolRender, AmountZeroIsSampleIdenticalToNoPool)
{
    auto pool = makePool (0.0f);
    std::vector<TestString> strings { { 1, 220.0, noise (3, 0.8f) }, { 2, 440.0, noise (4, 0.8f) }, { 3, 330.0, noise (5, 0.8f) } };
    for (auto& s : strings)
        s.slot = pool.addNote (s.voiceId, s.frequency, StringMaterial {});

    const auto out = render (pool, strings, 8, true);
    for (int n = 0; n < 8 * blockSize; ++n)
    {
        float sum = 0.0f;
        for (auto& s : strings)
            sum += s.signal (n);
        // Exact equality: at amount 0 the pool must add exactly zero, not just a small value.
        ASSERT_EQ (out[(size_t) n], sum) << n;
    }
    for (auto& s : strings)
        EXPECT_TRUE (kvtest::analysis::isExactlySilent (s.own));
}

TEST (PoolRender, LimiterBoundsEveryStringsResponse)
{
    struct Case
    {
        float in;
        float out;
    };
    // Up to 0.1 the share passes unchanged. Beyond it the result bends towards ±0.15, as in the
    // row where 0.2 gives 0.1 + 0.05 × tanh(0.2).
    const Case cases[] = { { 0.05f, 0.05f }, { 0.1f, 0.1f }, { -0.1f, -0.1f }, { 0.2f, 0.1f + 0.05f * std::tanh (0.2f) }, { -0.6f, -0.1f + 0.05f * std::tanh (-1.0f) } };
    for (const auto& c : cases)
        EXPECT_FLOAT_EQ (SympatheticStringPool::softLimit (c.in), c.out);
    for (float x : { 1.0f, 1e3f, 1e30f })
    {
        EXPECT_LE (SympatheticStringPool::softLimit (x), 0.15f);
        EXPECT_GE (SympatheticStringPool::softLimit (-x), -0.15f);
    }

    // The sum of all the strings' shares: linear within 0.2, then bending (slope 1 at the knee)
    // towards 0.3.
    const Case sums[] = { { 0.15f, 0.15f }, { -0.2f, -0.2f }, { 0.3f, 0.2f + 0.1f * std::tanh (1.0f) }, { -0.5f, -0.2f + 0.1f * std::tanh (-3.0f) } };
    for (const auto& c : sums)
    {
        EXPECT_FLOAT_EQ (SympatheticStringPool::limitSum (c.in), c.out);
        // sumGain is the factor that, applied to the sum, gives limitSum. The model test relies on
        // this to scale every share alike.
        EXPECT_FLOAT_EQ (SympatheticStringPool::sumGain (c.in) * c.in, c.out);
    }
    // Just past the knee the curve still follows the input to 1e-6, showing the slope there is 1.
    EXPECT_NEAR (SympatheticStringPool::limitSum (0.201f), 0.201f, 1e-6f);
    for (float x : { 1.0f, 1e3f, 1e30f })
    {
        EXPECT_LE (SympatheticStringPool::limitSum (x), SympatheticStringPool::sumCeiling);
        EXPECT_GE (SympatheticStringPool::limitSum (-x), -SympatheticStringPool::sumCeiling);
    }

    // Sixteen strings on one pitch, driven hard and resonating sharply.
    auto pool = makePool (1.0f, 20.0f);
    std::vector<TestString> strings;
    for (int v = 0; v < 16; ++v)
        strings.emplace_back (v, 220.0, harmonicTone (220.0, 50.0f));
    for (auto& s : strings)
        s.slot = pool.addNote (s.voiceId, s.frequency, getStringMaterial (6));

    // Each string's share stays in its own limit, and the sixteen together in theirs: the sum
    // went past its linear range and stayed below its ceiling.
    const auto out = render (pool, strings, 40);
    for (auto& s : strings)
        EXPECT_LE (kvtest::analysis::peakAbs (s.own), (double) 0.15f);
    // The output must have passed the sum's linear limit, or staying under the ceiling would show
    // nothing.
    EXPECT_GT (kvtest::analysis::peakAbs (out), (double) SympatheticStringPool::sumLinearLimit);
    EXPECT_LE (kvtest::analysis::peakAbs (out), (double) SympatheticStringPool::sumCeiling + 1e-6);
}

// A released note's resonance fades out over the release fade and is gone after it: its partner
// hears it fade, and the output holds the released note's own fading response, which its voice
// buffer (the voice no longer records) does not.
TEST (PoolRender, ReleasedSlotFadesOutAndAStringWithoutSlotAddsNothing)
{
    auto pool = makePool (1.0f);
    std::vector<TestString> strings { { 1, 220.0, noise (7, 0.5f) }, { 2, 440.0, noise (8, 0.5f) } };
    for (auto& s : strings)
        s.slot = pool.addNote (s.voiceId, s.frequency, StringMaterial {});
    // Four blocks build up resonance in both slots before the release.
    render (pool, strings, 4);

    pool.releaseNote (2);
    // Without this, the stopped voice would keep calling process with its old slot.
    strings[1].slot = -1; // as the voice does at a stop
    // render clears each string's own buffer, so index 0 of `heard` is the first sample after the
    // release.
    const auto out = render (pool, strings, 8);
    const auto fadeLength = (std::size_t) std::lround (SympatheticStringPool::releaseFadeSeconds * sr);
    const auto tenth = fadeLength / 10;
    const auto& heard = strings[0].own;
    namespace an = kvtest::analysis;

    EXPECT_GT (an::rms (heard, 0, tenth), 1e-4);
    // The last tenth of the fade must be much quieter than the first, yet still not silent.
    EXPECT_LT (an::rms (heard, fadeLength - tenth, tenth), 0.2 * an::rms (heard, 0, tenth)); // fades
    EXPECT_GT (an::peakAbs (heard, fadeLength - tenth, tenth), 0.0);                         // to its end
    // From the fade's end on, the partner hears exactly zero, not just a small value.
    EXPECT_TRUE (an::isExactlySilent (std::vector<float> (heard.begin() + (std::ptrdiff_t) fadeLength, heard.end())));
    EXPECT_TRUE (an::isExactlySilent (strings[1].own));
    std::vector<float> releasedOwn (out.size());
    for (std::size_t n = 0; n < out.size(); ++n)
        releasedOwn[n] = out[n] - heard[n];
    EXPECT_GT (an::rms (releasedOwn, 0, tenth), 1e-4); // the released note's own response, fading
    EXPECT_TRUE (an::isExactlySilent (std::vector<float> (out.begin() + (std::ptrdiff_t) fadeLength, out.end())));
    // Once the fade ends, the released slot no longer sounds and only the held one is left.
    EXPECT_EQ (pool.getSoundingSlotCount(), 1);
}

TEST (PoolRender, NoAllocationWhileNotesComeAndGoAndQIsAutomated)
{
    auto pool = makePool (0.5f);
    juce::AudioBuffer<float> out (2, blockSize);
    juce::AudioBuffer<float> voiceBuffer (1, blockSize);
    juce::Random r (9);

    // Every allocation from here to the end of the test is counted, including those inside pool
    // calls.
    kvtest::ScopedAllocationCounter counter;
    for (int b = 0; b < 400; ++b)
    {
        pool.setAmount (0.3f + 0.3f * std::sin (b * 0.05f));
        // Q sweeps across its whole range from 0.1 to 20, so coefficients are recomputed in place
        // during the render.
        pool.setQ (0.1f + 19.9f * (0.5f + 0.5f * std::sin (b * 0.07f)));
        pool.rebuildCouplings();

        // Voice ids run to 19 and notes are rarely released, so addNote at times finds all sixteen
        // slots in use and returns -1, which is also checked for allocation.
        if (b % 3 == 0)
            pool.addNote (b % 20, 110.0 * (1 + b % 7), getStringMaterial (b % 8));
        // These releases often name ids that hold no slot, which the pool ignores.
        if (b % 5 == 0)
            pool.releaseNote ((b + 7) % 20);

        for (int slot = 0; slot < SympatheticStringPool::numSlots; ++slot)
            if (pool.getSlot (slot).active)
                for (int n = 0; n < blockSize; ++n)
                    pool.process (slot, n, r.nextFloat() - 0.5f, voiceBuffer.getWritePointer (0));

        pool.renderBlock (out, 0, blockSize);
    }
    EXPECT_EQ (counter.allocations(), 0u);
    // Only the last block's output is checked for NaN or infinity, after 400 blocks of changing
    // notes and Q.
    EXPECT_TRUE (kvtest::analysis::allFinite (std::vector<float> (out.getReadPointer (0), out.getReadPointer (0) + blockSize)));
}

} // namespace kvelisto
