// The instrument's sound, rendered through the host and measured: pitch, bounds, decay,
// release, damping, voice stealing and the pitch wheel. Until the voices exist the output is
// exactly silent and these tests skip.

#include "SoundRenders.h"

namespace kvelisto
{

namespace
{

namespace an = kvtest::analysis;

using kvtest::equalTempered;
using kvtest::fundamentalT60;
using kvtest::renderNote;
using kvtest::ringingStretch;

TEST (HostSound, NotesSoundWithinThreeCentsOfTheirFrequency)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        auto host = kvtest::loadPlugin (rate, 512);
        ASSERT_NE (host, nullptr);

        // Notes 28 to 100 are swept at every rate, and each note starts from a freshly prepared,
        // silent instance.
        for (int note = 28; note <= 100; ++note)
        {
            const auto r = renderNote (*host, note, 1.0);
            // The silence check runs only on the first note of the first rate. An instrument that
            // outputs exact zeros skips the whole test there instead of failing on every note.
            if (note == 28)
                KV_SKIP_IF_SILENT (r);

            const auto x = r.channel (0);
            const double expected = equalTempered (note);
            const auto [start, length] = ringingStretch (x, rate, expected);
            // The stretch must hold 20 periods, but no less than 8 ms and no more than 0.4 s. For
            // MIDI 28 at 48000 Hz (41.2 Hz), 20 periods would be 23300 samples, so the 0.4 s cap
            // of 19200 applies. For MIDI 100 (2637 Hz), 20 periods are 364 samples, so the 8 ms
            // floor of 384 applies.
            ASSERT_GE ((double) length, std::min (0.4 * rate, std::max (0.008 * rate, 20.0 * rate / expected)))
                << "MIDI " << note << " at " << rate << " Hz falls 45 dB within "
                << 1000.0 * (double) length / rate << " ms: too brief to measure";
            // The pitch search spans 2.5 times either side of the expected frequency, and only
            // within the ringing stretch, which starts after the attack.
            const double f = an::fundamental (x, rate, expected / 2.5, expected * 2.5, start, length);
            ASSERT_GT (f, 0.0) << "no pitch found for MIDI " << note << " at " << rate;
            EXPECT_NEAR (an::centsBetween (f, expected), 0.0, 3.0)
                << "MIDI " << note << " at " << rate << " Hz: " << f << " Hz, expected " << expected;
        }
    }
}

TEST (HostSound, OutputStaysFiniteAndBoundedEverywhere)
{
    // 22050 Hz puts the highest notes above Nyquist (MIDI 127 is about 12.5 kHz against 11025 Hz),
    // and that is before the 48-semitone bend.
    for (double rate : { 22050.0, 32000.0, 44100.0, 48000.0, 96000.0 })
    {
        auto host = kvtest::loadPlugin (rate, 512);
        ASSERT_NE (host, nullptr);

        // material / 7 reaches every one of the eight choices, from 0 to 1.
        for (int material = 0; material < 8; ++material)
        {
            for (float stiffness : { 0.0f, 1.0f })
            {
                // Preparing again silences the previous combination's voices, so each render
                // starts from rest.
                host->prepare (rate, 512);
                kvhost::Script s;
                s.parameter (0.0, "stringMaterial", (float) material / 7.0f)
                    .parameter (0.0, "stringStiffness", stiffness)
                    .parameter (0.0, "pitchBendRange", 1.0f); // 48 semitones

                // All 128 notes in sixteen chords of 8 (a bound on stability, not on how loud
                // 32 strings struck at once may sum); the wheel sweeps from -48 to +48
                // semitones in steps while each chord sounds.
                for (int chord = 0; chord < 16; ++chord)
                {
                    const double t0 = chord * 0.15;
                    for (int n = 0; n < 8; ++n)
                        s.noteOn (t0, chord * 8 + n, 100);
                    for (int step = 0; step <= 8; ++step)
                        s.pitchWheel (t0 + 0.01 + step * 0.015, std::clamp (-8192 + step * 2048, -8192, 8191));
                    for (int n = 0; n < 8; ++n)
                        s.noteOff (t0 + 0.14, chord * 8 + n);
                }
                // The last chord starts at 2.25 s and is released at 2.39 s. Centring the wheel at
                // 2.4 s and ending at 2.8 s lets its release ring out under the check.
                s.pitchWheel (2.4, 0).end (2.8);

                const auto r = host->render (s, kvhost::BlockPlan::fixedSize (512));
                const auto what = "rate " + std::to_string ((int) rate) + ", material " + std::to_string (material)
                    + ", stiffness " + std::to_string ((int) stiffness);
                for (size_t ch = 0; ch < r.channels.size(); ++ch)
                    EXPECT_LT (r.channels[ch].firstNonFinite, 0) << what << ": non-finite from sample "
                                                                 << r.channels[ch].firstNonFinite;
                EXPECT_LT (r.peak(), 16.0) << what;
                // Placed after the checks, so a silent instance still has its first render checked
                // for finiteness and peak before the test skips.
                if (rate == 22050.0 && material == 0 && stiffness == 0.0f)
                    KV_SKIP_IF_SILENT (r);
            }
        }
    }
}

TEST (HostSound, BassDecayFollowsDecayTime)
{
    // The loop loses 60 dB over decayTime x (0.7 + 0.9 x length); "stringLength" is 0.5 by
    // default, so T60 = 1.15 x decayTime.
    auto host = kvtest::loadPlugin (48000.0, 512);
    ASSERT_NE (host, nullptr);
    const int note = 36;
    for (float decay : { 1.0f, 2.0f, 4.0f })
    {
        // normalisedDecayTime inverts the parameter's skew. For 1 s it gives (0.9 / 19.9)^0.4,
        // about 0.29.
        const float normalised = kvtest::normalisedDecayTime (decay);
        // The render lasts 0.8 of the expected T60 plus 0.4 s. The -36 dB point lies at 0.6 of
        // T60, so it falls inside the render. For decayTime 4 the render is 4.08 s and -36 dB is
        // reached near 2.76 s.
        const auto r = renderNote (*host, note, 1.15 * decay * 0.8 + 0.4, 110,
                                   [&] (kvhost::Script& s)
                                   { s.parameter (0.0, "decayTime", normalised); });
        KV_SKIP_IF_SILENT (r);
        const double t60 = fundamentalT60 (r, equalTempered (note));
        // The tolerance is 20% of the expected T60. For decayTime 2 that is 2.3 s ± 0.46 s.
        EXPECT_NEAR (t60, 1.15 * decay, 0.2 * 1.15 * decay) << "decayTime " << decay;
    }
}

TEST (HostSound, HigherNotesRingLongerWithLongerDecayTime)
{
    auto host = kvtest::loadPlugin (48000.0, 512);
    ASSERT_NE (host, nullptr);
    for (int note : { 60, 76 })
    {
        // previous starts at 0, so the first decayTime needs only a positive T60.
        double previous = 0.0;
        for (float decay : { 1.0f, 4.0f, 16.0f })
        {
            const float normalised = kvtest::normalisedDecayTime (decay);
            const auto r = renderNote (*host, note, 3.0, 110,
                                       [&] (kvhost::Script& s)
                                       { s.parameter (0.0, "decayTime", normalised); });
            KV_SKIP_IF_SILENT (r);
            const double t60 = fundamentalT60 (r, equalTempered (note));
            // A 3 s render must still yield a measurable, finite T60 even at the longest
            // decayTime.
            ASSERT_TRUE (std::isfinite (t60)) << "MIDI " << note << ", decayTime " << decay;
            // Each fourfold increase in decayTime must lengthen T60 by more than 10%.
            EXPECT_GT (t60, previous * 1.1) << "MIDI " << note << ", decayTime " << decay;
            previous = t60;
        }
    }
}

TEST (HostSound, NoteOffKeepsRingingAndThePedalDamps)
{
    auto host = kvtest::loadPlugin (48000.0, 512);
    ASSERT_NE (host, nullptr);
    const double sr = 48000.0;

    // Released at 0.3 s: still ringing (the string decays at its own rate).
    auto r = renderNote (*host, 57, 1.0, 100, [] (kvhost::Script& s)
                         { s.noteOff (0.3, 57); });
    KV_SKIP_IF_SILENT (r);
    auto x = r.channel (0);
    // The window 0.2 to 0.3 s lies just before the note-off at 0.3 s. The window 0.6 to 0.7 s lies
    // well after it.
    const double before = an::rms (x, (size_t) (0.2 * sr), (size_t) (0.1 * sr));
    const double after = an::rms (x, (size_t) (0.6 * sr), (size_t) (0.1 * sr));
    EXPECT_GT (an::toDecibels (after / before), -20.0) << "a released note rings on";

    // Pedal up (controller 64 below 64) damps a released string by 60 dB per 50 ms.
    r = renderNote (*host, 57, 1.0, 100, [] (kvhost::Script& s)
                    { s.noteOff (0.25, 57).controller (0.3, 64, 0); });
    x = r.channel (0);
    // This compares against the level before release taken from the first render. renderNote
    // prepares afresh each time, so both renders start alike.
    const double damped = an::rms (x, (size_t) (0.45 * sr), (size_t) (0.05 * sr));
    EXPECT_LT (an::toDecibels (damped / before), -60.0) << "the pedal damps the string";
}

TEST (HostSound, PitchWheelExtremesBendByTheRange)
{
    auto host = kvtest::loadPlugin (48000.0, 512);
    ASSERT_NE (host, nullptr);
    struct Case
    {
        int wheel;
        float rangeNormalised;
        double semitones;
    };
    // The range values fit a mapping of 1 + 47 × normalised semitones: 1/47 gives 2 and 11/47
    // gives 12, and 1.0 gives the 48 used above. The top wheel value 8191 reaches only 8191/8192
    // of the range.
    const Case cases[] = {
        { 8191, 1.0f / 47.0f, 2.0 * 8191.0 / 8192.0 }, // default range: 2 semitones
        { -8192, 1.0f / 47.0f, -2.0 },
        { 8191, 11.0f / 47.0f, 12.0 * 8191.0 / 8192.0 }, // 12 semitones
        { -8192, 11.0f / 47.0f, -12.0 },
    };
    for (auto& c : cases)
    {
        const int note = 60;
        const auto r = renderNote (*host, note, 1.0, 100, [&] (kvhost::Script& s)
                                   { s.parameter (0.0, "pitchBendRange", c.rangeNormalised).pitchWheel (0.05, c.wheel); });
        KV_SKIP_IF_SILENT (r);
        const double expected = 440.0 * std::pow (2.0, (note - 69 + c.semitones) / 12.0);
        // Pitch is measured from 0.2 s, well after the wheel moved at 0.05 s.
        const double f = an::fundamental (r.channel (0), 48000.0, expected / 2.0, expected * 2.0, (size_t) (0.2 * 48000));
        EXPECT_NEAR (an::centsBetween (f, expected), 0.0, 3.0) << "wheel " << c.wheel << ", " << c.semitones << " st";
    }
}

TEST (HostSound, TheThirtyThirdNoteStealsAVoice)
{
    auto host = kvtest::loadPlugin (48000.0, 512);
    ASSERT_NE (host, nullptr);
    const double sr = 48000.0;

    // 32 held notes, then a 33rd. The synthesiser steals the quietest voice: MIDI 58 (A#3),
    // struck softly. No other held note shares its pitch class or lies within a semitone, so
    // its fundamental is its own.
    std::vector<int> held { 40, 58 };
    // Starting from 41, this skips pitch class 10 and notes 57 to 59 until 32 notes are held. The
    // list ends at 75 and includes 60 and 64. The new note, 70, is pitch class 10, so no held note
    // sounds at its frequency either.
    for (int n = 41; (int) held.size() < 32; ++n)
        if (n % 12 != 10 && std::abs (n - 58) > 1)
            held.push_back (n);
    const int stolen = 58, newNote = 70;

    host->prepare (sr, 512);
    kvhost::Script s;
    kvtest::cleanStringSettings (s);
    for (size_t i = 0; i < held.size(); ++i)
        s.noteOn ((double) i * 0.01, held[i], held[i] == 58 ? 30 : 100);
    s.noteOn (0.6, newNote, 100).end (1.1);
    const auto r = host->render (s, kvhost::BlockPlan::fixedSize (512));
    KV_SKIP_IF_SILENT (r);
    const auto x = r.channel (0);

    const auto energy = [&] (int note, double from, double seconds)
    {
        const double f = equalTempered (note);
        // A band of ±1.5% is about ±26 cents, narrower than the semitone to the nearest other
        // note.
        return an::bandEnergy (x, sr, f * 0.985, f * 1.015, (size_t) (from * sr), (size_t) (seconds * sr));
    };
    // The stolen voice's energy from 0.75 s must fall below a thousandth of what it had before the
    // steal.
    EXPECT_LT (energy (stolen, 0.75, 0.3), 1.0e-3 * energy (stolen, 0.25, 0.3)) << "the stolen voice fell silent";
    for (int kept : { 60, 64 })
        EXPECT_GT (energy (kept, 0.75, 0.3), 1.0e-2 * energy (kept, 0.25, 0.3)) << "MIDI " << kept << " rings on";
    // This compares the new note's first 100 ms with the 100 ms before its onset, when only other
    // notes could leak into its band.
    EXPECT_GT (energy (newNote, 0.6, 0.1), 4.0 * energy (newNote, 0.5, 0.1)) << "the 33rd note sounds";
}

} // namespace

} // namespace kvelisto
