// Glissandi and sympathetic strings rendered through real voices, in process: the voices, the
// pool and the tuning engine wired as the processor wires them, without the effects.

#include "voice/HarpSynthVoice.h"
#include "voice/SympatheticStringPool.h"
#include "voice/VoiceSetUp.h"
#include "tuning/TuningEngine.h"

#include "support/Analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <vector>

namespace kvelisto
{

namespace
{
constexpr double sr = 44100.0;
constexpr int blockSize = 512;

// Builds voices, sympathetic pool and tuning engine as the processor does; the voices get pointers
// to settings, pool, tuning, mode, mask and bpm, and synth is declared after all of these, so it
// and its voices are destroyed before what they point to.
struct Rig
{
    explicit Rig (int numVoices = 2, bool withPool = true)
    {
        settings.humanize = 0.0f;
        settings.glissandoHumanize = 0.0f;

        voices = addHarpVoices (synth, numVoices, { &settings, withPool ? &pool : nullptr, &tuning, &mode, &mask, &bpm });
        prepareHarpVoices (synth, sr, blockSize);
        // Each voice gets its own fixed seed (1234, 1235, ...), so renders repeat exactly from run
        // to run.
        for (size_t i = 0; i < voices.size(); ++i)
            voices[i]->setRandomSeedForTesting (1234 + (juce::int64) i);
        // The pool is prepared with the same rate and block size as the voices.
        pool.prepare (sr, blockSize);
    }

    // Renders `seconds`, with note-ons at sample 0 of the first block; returns channel 0.
    std::vector<float> render (const std::vector<int>& notes, double seconds, float velocity = 0.9f)
    {
        juce::AudioBuffer<float> out (2, blockSize);
        std::vector<float> result;
        // Rounds up to whole blocks, so the result can run past `seconds`: 1.2 s at 44.1 kHz is
        // 52920 samples, 103.4 blocks, so 104 blocks and 53248 samples.
        const int blocks = (int) std::ceil (seconds * sr / blockSize);

        for (int b = 0; b < blocks; ++b)
        {
            juce::MidiBuffer midi;
            // Note-ons go only into the first block's buffer, so every note starts at sample 0.
            if (b == 0)
                for (auto n : notes)
                    midi.addEvent (juce::MidiMessage::noteOn (1, n, velocity), 0);

            // The output and each voice's buffer are cleared every block, and the pool's amount, Q
            // and couplings are reapplied before the synth renders.
            out.clear();
            pool.setAmount (sympatheticAmount);
            pool.setQ (sympatheticQ);
            pool.rebuildCouplings();
            for (auto* v : voices)
                v->getVoiceBuffer().clear();

            synth.renderNextBlock (out, midi, 0, blockSize);
            // The pool adds into the same output, after the voices have rendered this block.
            pool.renderBlock (out, 0, blockSize);

            // Only channel 0 is kept, appended block after block.
            result.insert (result.end(), out.getReadPointer (0), out.getReadPointer (0) + blockSize);
        }
        return result;
    }

    VoiceSettings settings;
    // The pool's settings, read every block as the processor reads them (their defaults here).
    float sympatheticAmount = 0.3f;
    float sympatheticQ = 5.0f;
    TuningEngine tuning;
    SympatheticStringPool pool;
    // Free and scale tests switch the mode before rendering; off is only the default.
    std::atomic<GlideMode> mode { GlideMode::off };
    std::atomic<double> bpm { 120.0 };
    // All 64 bits set: every degree is allowed until a test clears bits.
    std::atomic<std::uint64_t> mask { ~std::uint64_t (0) };
    juce::Synthesiser synth;
    std::vector<HarpSynthVoice*> voices;
};

// Equal-tempered pitch with note 69 at 440 Hz: note 57 gives 220 Hz, note 60 about 261.63 Hz.
double midiHz (int note) { return 440.0 * std::pow (2.0, (note - 69) / 12.0); }

// A linear C major glide over an octave at a fixed step rate, with tempo sync off.
void setScaleGlide (Rig& rig, float stepsPerSecond, int direction = 0)
{
    rig.mode = GlideMode::scale;
    rig.settings.glissandoScale = 0;     // Major
    rig.settings.glissandoTonic = 0;     // C
    rig.settings.glissandoInterval = 11; // Octave
    rig.settings.glissandoDirection = direction;
    rig.settings.glissandoShape = 0; // Linear
    rig.settings.glissandoSpeed = stepsPerSecond;
    rig.settings.scaleTempoSync = 0;
}

// Pitch of each plateau of a stepped glide, measured in the middle of its step.
std::vector<double> plateauPitches (const std::vector<float>& x, int steps, int samplesPerStep, double minHz, double maxHz)
{
    std::vector<double> pitches;
    for (int i = 0; i <= steps; ++i)
    {
        // Skips the first fifth of each step and measures over the middle three fifths, away from
        // both step edges: at 8 steps per second, 5512 samples per step, step 1 is measured from
        // sample 6614 for 3307 samples.
        const auto start = (size_t) (i * samplesPerStep + samplesPerStep / 5);
        const auto length = (size_t) (samplesPerStep * 3 / 5);
        // `steps` steps give steps + 1 plateaus, the starting one included.
        pitches.push_back (kvtest::analysis::fundamental (x, sr, minHz, maxHz, start, length));
    }
    return pitches;
}
} // namespace

TEST (GlideVoice, FreeOctaveGlideStartsAnOctaveAwayAndLandsOnTheNote)
{
    for (int direction : { 0, 1 })
    {
        Rig rig (1);
        rig.mode = GlideMode::free;
        rig.settings.freeInterval = 11;
        rig.settings.freeDirection = direction;
        rig.settings.freeShape = 0;
        rig.settings.glissandoTime = 0.5f;
        rig.settings.freeTempoSync = 0;

        // 1.2 s covers the 0.5 s glide and leaves well over half a second on the note.
        const auto x = rig.render ({ 57 }, 1.2); // A3, 220 Hz
        ASSERT_TRUE (kvtest::analysis::allFinite (x));
        const auto track = kvtest::analysis::pitchTrack (x, sr, 0.03, 0.01, 80.0, 600.0);

        // Direction 0 glides up to the note, so it starts an octave below it.
        const double startCents = direction == 0 ? -1200.0 : 1200.0;
        double first = 0.0;
        for (const auto& f : track)
            if (f.frequency > 0.0)
            {
                first = f.frequency;
                break;
            }
        ASSERT_GT (first, 0.0);
        // The first frame spans 30 ms of a 500 ms octave glide: at most about 80 cents in.
        EXPECT_NEAR (kvtest::analysis::centsBetween (first, 220.0), startCents, 120.0) << "direction " << direction;

        // Halfway through the glide, halfway in log frequency.
        for (const auto& f : track)
        {
            // Only frames within 6 ms of 0.25 s, the glide's midpoint, are checked.
            if (std::abs (f.time - 0.25) < 0.006 && f.frequency > 0.0)
            {
                EXPECT_NEAR (kvtest::analysis::centsBetween (f.frequency, 220.0), startCents / 2.0, 60.0);
            }
        }

        // After the glide: on the note.
        const auto landed = kvtest::analysis::fundamental (x, sr, 80.0, 600.0, (size_t) (0.6 * sr), (size_t) (0.5 * sr));
        // Measures from 0.6 s for 0.5 s, entirely after the glide has ended.
        EXPECT_NEAR (kvtest::analysis::centsBetween (landed, 220.0), 0.0, 5.0) << "direction " << direction;
    }
}

TEST (GlideVoice, CMajorScaleGlideToC4PlaysTheEightPlateaus)
{
    for (int direction : { 0, 1 })
    {
        Rig rig (1);
        setScaleGlide (rig, 8.0f, direction);

        // At 8 steps per second each step is 5512 samples; the render covers the eight plateaus
        // plus 0.2 s.
        const int samplesPerStep = (int) (sr / 8.0);
        const auto x = rig.render ({ 60 }, 8.0 * samplesPerStep / sr + 0.2);
        ASSERT_TRUE (kvtest::analysis::allFinite (x));
        EXPECT_EQ (rig.voices[0]->getGlide().isDescending(), direction == 1);

        // Seven steps, eight plateaus: up from C3 (48) or down from C5 (72), both ending on C4.
        const auto pitches = plateauPitches (x, 7, samplesPerStep, 100.0, 800.0);
        const int up[] = { 48, 50, 52, 53, 55, 57, 59, 60 };
        const int down[] = { 72, 71, 69, 67, 65, 64, 62, 60 };
        for (size_t i = 0; i < 8; ++i)
        {
            const int note = direction == 0 ? up[i] : down[i];
            EXPECT_NEAR (kvtest::analysis::centsBetween (pitches[i], midiHz (note)), 0.0, 15.0)
                << "direction " << direction << " plateau " << i << " expected note " << note;
        }
    }
}

TEST (GlideVoice, NineteenNoteTuningStepsThroughItsDegreesAndTheMaskRemovesOnes)
{
    Rig rig (1);
    std::vector<double> cents;
    // Twenty values, 0 to 1200 cents inclusive, about 63.16 cents apart.
    for (int i = 0; i <= 19; ++i)
        cents.push_back (1200.0 * i / 19.0);
    ASSERT_TRUE (rig.tuning.setIntervals (cents, "19-EDO"));
    rig.tuning.setTuningMode (TuningMode::custom);
    // Applies the new tuning now, before any note reads it.
    rig.tuning.processPendingRebuild();

    setScaleGlide (rig, 10.0f);
    rig.settings.glissandoScale = 3;    // Custom: the degree mask decides
    rig.settings.glissandoInterval = 3; // a major third: 4 keys either side
    // Clears bits 16 and 18 only; every other degree stays allowed.
    rig.mask = ~((std::uint64_t (1) << 16) | (std::uint64_t (1) << 18));

    // Candidates are keys 55..65; degree = (key - 60) mod 19, so keys 57 and 59 (degrees 16 and
    // 18) are masked. The glide starts at key 55, nearest a major third below, and walks the
    // remaining keys up to the note.
    const int samplesPerStep = (int) (sr / 10.0);
    const auto x = rig.render ({ 60 }, 4 * samplesPerStep / sr + 0.3);
    ASSERT_TRUE (kvtest::analysis::allFinite (x));
    const std::vector<int> expectedKeys { 55, 56, 58, 60 };

    const auto& glide = rig.voices[0]->getGlide();
    // Four unmasked keys, so three degree steps from start to target.
    ASSERT_EQ (glide.getTargetDegree() - glide.getStartDegree(), 3);
    for (int i = 0; i < 4; ++i)
        EXPECT_DOUBLE_EQ (glide.getDegreeFrequency (glide.getStartDegree() + i),
                          rig.tuning.getFrequencyForNote (expectedKeys[(size_t) i]));

    const auto pitches = plateauPitches (x, (int) expectedKeys.size() - 1, samplesPerStep, 100.0, 800.0);
    for (size_t i = 0; i < expectedKeys.size(); ++i)
        EXPECT_NEAR (kvtest::analysis::centsBetween (pitches[i], rig.tuning.getFrequencyForNote (expectedKeys[i])), 0.0, 15.0)
            << "plateau " << i << " key " << expectedKeys[i];
}

TEST (GlideVoice, TempoSyncFollowsTheHostTempo)
{
    struct Case
    {
        double bpm;
        float stepsPerSecond;
    };
    // Twelve steps per beat: 90 bpm is 1.5 beats per second, 18 steps; 150 bpm gives 30; a tempo
    // of 0 is expected to give 24, the rate of 120 bpm.
    for (const auto& c : { Case { 90.0, 18.0f }, Case { 150.0, 30.0f }, Case { 0.0, 24.0f } })
    {
        Rig rig (1);
        setScaleGlide (rig, 5.0f);
        rig.settings.scaleTempoSync = 8; // "1/4": the octave's 12 semitones per beat
        rig.bpm = c.bpm;

        // At 18 steps per second a step is 2450 samples.
        const int samplesPerStep = (int) (sr / c.stepsPerSecond);
        const auto x = rig.render ({ 60 }, 7.0 * samplesPerStep / sr + 0.3);
        EXPECT_NEAR (rig.voices[0]->getGlide().getStepRate(), c.stepsPerSecond, 1e-3f) << c.bpm;

        // The major scale's seven steps at that rate: F3 in the middle, C4 at the end.
        const auto pitches = plateauPitches (x, 7, samplesPerStep, 100.0, 800.0);
        // Plateau 3 is the fourth note of the scale from C3 (C, D, E, F), so F3, note 53; plateau
        // 7 is C4.
        EXPECT_NEAR (kvtest::analysis::centsBetween (pitches[3], midiHz (53)), 0.0, 15.0) << c.bpm;
        EXPECT_NEAR (kvtest::analysis::centsBetween (pitches[7], midiHz (60)), 0.0, 15.0) << c.bpm;
    }
}

TEST (PoolVoice, OctavePairResonatesAtTheStringsPartialsAndAmountZeroEqualsNoPool)
{
    auto renderWith = [] (bool withPool, float amount)
    {
        Rig rig (2, withPool);
        rig.sympatheticAmount = amount;
        rig.sympatheticQ = 5.0f;
        return rig.render ({ 45, 57 }, 1.0); // A2 and A3
    };

    // With no pool and with a pool at amount 0, the output must match sample for sample.
    const auto none = renderWith (false, 1.0f);
    const auto zero = renderWith (true, 0.0f);
    const auto full = renderWith (true, 1.0f);

    ASSERT_EQ (none.size(), zero.size());
    for (size_t n = 0; n < none.size(); ++n)
        ASSERT_EQ (none[n], zero[n]) << n;

    // What the pool adds at full amount, with the voices' own sound cancelled out.
    std::vector<float> difference (full.size());
    for (size_t n = 0; n < full.size(); ++n)
        difference[n] = full[n] - zero[n];
    ASSERT_GT (kvtest::analysis::rms (difference), 1e-5);
    // The added signal must stay within a peak of 0.3.
    EXPECT_LE (kvtest::analysis::peakAbs (difference), 2.0 * 0.15 + 1e-5);

    const double total = kvtest::analysis::bandEnergy (difference, sr, 20.0, 15000.0);
    double atPartials = 0.0;
    // Bands of ±2% around the first 30 harmonics of A2 (110 Hz); A3's partials are its even
    // harmonics, so both strings are covered, and over 90% of the added energy must fall in them.
    for (int k = 1; k <= 30; ++k)
        atPartials += kvtest::analysis::bandEnergy (difference, sr, 110.0 * k * 0.98, 110.0 * k * 1.02);
    EXPECT_GT (atPartials / total, 0.9);
}

} // namespace kvelisto
