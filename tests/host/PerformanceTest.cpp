// Playing the instrument the way a musician and a DAW do, through the host: legato pedalling,
// the panic controllers and a host's reset, the wheel set before a note, voice stealing in a
// fast run, and glides and bends that start below the string's range. Humanize, attack noise,
// sympathy, body and crosstalk are off unless a case turns them on, so every render repeats.

#include "HostTestSupport.h"

#include "support/Analysis.h"

#include <iostream>
#include <string>
#include <vector>

namespace kvelisto
{

namespace
{

namespace an = kvtest::analysis;

constexpr double rate = 48000.0;
constexpr int blockSize = 512;

// clang-format off
std::size_t at (double seconds)   { return (std::size_t) std::lround (seconds * rate); }
double hz (int note)              { return an::midiToHz (note); }
// clang-format on

void report (const std::string& what, double value)
{
    std::cout << "[ measured ] " << what << ": " << value << std::endl;
}

/** From a freshly prepared (silent) instance. */
kvhost::RenderResult renderFromSilence (kvhost::HostedPlugin& host, const kvhost::Script& s)
{
    host.prepare (rate, blockSize);
    return host.render (s, kvhost::BlockPlan::fixedSize (blockSize));
}

kvhost::Script cleanScript()
{
    kvhost::Script s;
    kvtest::cleanStringSettings (s);
    return s;
}

/** Energy of a note's fundamental (within 1.5 %) over a stretch. */
double fundamentalEnergy (const std::vector<float>& x, int note, double from, double seconds)
{
    return an::bandEnergy (x, rate, hz (note) * 0.985, hz (note) * 1.015, at (from), at (seconds));
}

double decibelsBetween (double energy, double reference) { return 10.0 * std::log10 (energy / reference); }

//============================================================================== pedal

TEST (HostPerformance, LiftingThePedalDampsReleasedStringsAndHeldKeysRingOn)
{
    auto host = kvtest::loadPlugin (rate, blockSize);
    ASSERT_NE (host, nullptr);

    // A3 held throughout; D3 struck and released while the pedal holds it; the pedal lifts at
    // 0.5 s. The same without any pedal is the reference for the held key.
    const int held = 57, released = 50;
    const double lift = 0.5;
    const auto play = [&] (bool pedal)
    {
        auto s = cleanScript();
        if (pedal)
            s.controller (0.0, 64, 127).controller (lift, 64, 0);
        s.noteOn (0.01, held, 100).noteOn (0.01, released, 100).noteOff (0.2, released).end (lift + 1.8);
        return renderFromSilence (*host, s).channel (0);
    };
    const auto pedalled = play (true), plain = play (false);

    const double heldDb = decibelsBetween (fundamentalEnergy (pedalled, held, lift + 1.2, 0.5),
                                           fundamentalEnergy (plain, held, lift + 1.2, 0.5));
    const double releasedDb = decibelsBetween (fundamentalEnergy (pedalled, released, lift + 0.1, 0.2),
                                               fundamentalEnergy (pedalled, released, lift - 0.2, 0.2));
    report ("held key, 1.2-1.7 s after the lift, against no pedal (dB)", heldDb);
    report ("RMS 1.2-1.7 s after the lift (dBFS)", an::toDecibels (an::rms (pedalled, at (lift + 1.2), at (0.5))));
    report ("released key after the lift, against before it (dB)", releasedDb);

    EXPECT_NEAR (heldDb, 0.0, 1.0) << "a held key rings on through the lift";
    EXPECT_LT (releasedDb, -60.0) << "a released key is damped";
}

//============================================================================== panic

/** Four strings held, with long echoes and reverb, so that strings and tails all sound. */
kvhost::Script soundingWithTails()
{
    auto s = cleanScript();
    s.parameter (0.0, "sympatheticAmount", 0.5f)
        .parameter (0.0, "bodyResonance", 0.6f)
        .parameter (0.0, "delayBypass", 0.0f)
        .parameter (0.0, "delayFeedback", 1.0f) // 0.95
        .parameter (0.0, "delayMix", 0.5f)
        .parameter (0.0, "reverbBypass", 0.0f)
        .parameter (0.0, "reverbMix", 0.5f);
    for (int note : { 45, 52, 57, 64 })
        s.noteOn (0.01, note, 110);
    return s;
}

TEST (HostPerformance, AllSoundOffAndAHostResetSilenceEverythingWithin50MsWithoutAClick)
{
    auto host = kvtest::loadPlugin (rate, blockSize);
    ASSERT_NE (host, nullptr);
    const double t = 1.0, length = 3.5;

    auto reference = soundingWithTails();
    const auto untouched = renderFromSilence (*host, reference.end (length)).channel (0);
    report ("RMS 1-2 s after the moment, nothing sent (dBFS)", an::toDecibels (an::rms (untouched, at (t + 1.0), at (1.0))));

    // What is heard from the moment on: controller 120 at t, or the host resetting the
    // plug-in between two renders at t. (The framework's hosting deactivates and prepares the
    // plug-in again for a reset: the host itself breaks the stream there, so the host-reset
    // case is measured from the first sample after it.)
    struct Case
    {
        const char* what;
        std::vector<float> x;
        std::size_t moment;
    };
    std::vector<Case> cases;
    {
        auto s = soundingWithTails();
        s.controller (t, 120, 0).end (length);
        cases.push_back ({ "controller 120", renderFromSilence (*host, s).channel (0), at (t) });
    }
    {
        auto s = soundingWithTails();
        auto first = renderFromSilence (*host, s.end (t)).channel (0);
        host->instance().reset();
        kvhost::Script rest;
        auto second = host->render (rest.end (length - t), kvhost::BlockPlan::fixedSize (blockSize)).channel (0);
        first.insert (first.end(), second.begin(), second.end());
        cases.push_back ({ "host reset", first, at (t) + 2 });
    }

    const double ownJump = an::largestJump (untouched, at (t) - at (0.05), at (0.1));
    for (const auto& c : cases)
    {
        const double after = an::peakAbs (c.x, c.moment + at (0.05));
        const double jump = an::largestJump (c.x, c.moment, at (0.05));
        report (std::string (c.what) + ": peak from 50 ms on (dBFS)", an::toDecibels (after));
        report (std::string (c.what) + ": RMS 1-2 s later (dBFS)", an::toDecibels (an::rms (c.x, c.moment + at (1.0), at (1.0))));
        report (std::string (c.what) + ": largest jump in the 50 ms, against the sound's own", jump / ownJump);
        EXPECT_LT (after, 1.0e-6) << c.what << ": silent within 50 ms";
        EXPECT_LE (jump, ownJump) << c.what << ": no jump beyond the sound's own";
    }
}

TEST (HostPerformance, AllNotesOffReleasesKeysAsNoteOffsDoAndResetAllControllersCentresWheelAndPedal)
{
    auto host = kvtest::loadPlugin (rate, blockSize);
    ASSERT_NE (host, nullptr);

    // Controller 123 at 0.5 s against note-offs at 0.5 s: the same sound, also when the pedal
    // lifts later (released keys are damped then, held ones would ring).
    const auto keysReleasedBy = [&] (bool allNotesOff)
    {
        auto s = cleanScript();
        s.controller (0.0, 64, 127).noteOn (0.01, 57, 100).noteOn (0.01, 50, 100);
        if (allNotesOff)
            s.controller (0.5, 123, 0);
        else
            s.noteOff (0.5, 57).noteOff (0.5, 50);
        s.controller (1.0, 64, 0).end (1.5);
        return renderFromSilence (*host, s).channel (0);
    };
    const auto byController = keysReleasedBy (true), byNoteOffs = keysReleasedBy (false);
    double largestDifference = 0.0;
    for (size_t i = 0; i < byController.size(); ++i)
        largestDifference = std::max (largestDifference, (double) std::abs (byController[i] - byNoteOffs[i]));
    EXPECT_LT (largestDifference, 1.0e-6) << "controller 123 releases the keys as note-offs do";
    EXPECT_LT (an::rms (byController, at (1.2), at (0.3)), 1.0e-4) << "and the pedal lift damps them";

    // Controller 121: the wheel, at +2 semitones since 0.1 s, returns to the centre; the
    // pedal, holding a released D3, lets go.
    auto wheel = cleanScript();
    wheel.noteOn (0.02, 57, 100).pitchWheel (0.1, 8191).controller (0.5, 121, 0).end (1.0);
    const auto w = renderFromSilence (*host, wheel).channel (0);
    const double bent = an::fundamental (w, rate, 150.0, 400.0, at (0.2), at (0.25));
    const double centred = an::fundamental (w, rate, 150.0, 400.0, at (0.6), at (0.35));
    report ("121: pitch before, cents from A3", an::centsBetween (bent, hz (57)));
    report ("121: pitch after, cents from A3", an::centsBetween (centred, hz (57)));
    EXPECT_NEAR (an::centsBetween (bent, hz (57)), 200.0, 3.0);
    EXPECT_NEAR (an::centsBetween (centred, hz (57)), 0.0, 3.0) << "the wheel is centred";

    auto pedal = cleanScript();
    pedal.controller (0.0, 64, 127).noteOn (0.02, 50, 100).noteOff (0.05, 50).controller (0.5, 121, 0).end (1.0);
    const auto p = renderFromSilence (*host, pedal).channel (0);
    const double pedalDb = decibelsBetween (fundamentalEnergy (p, 50, 0.6, 0.2), fundamentalEnergy (p, 50, 0.25, 0.2));
    report ("121: released D3 after, against before (dB)", pedalDb);
    EXPECT_LT (pedalDb, -60.0) << "the pedal is released";
}

//============================================================================== wheel

TEST (HostPerformance, ANoteStartedWithTheWheelAtPlusTwoSoundsTwoSemitonesUp)
{
    auto host = kvtest::loadPlugin (rate, blockSize);
    ASSERT_NE (host, nullptr);

    auto s = cleanScript();
    s.pitchWheel (0.0, 8191).noteOn (0.05, 69, 100).end (0.8);
    const auto x = renderFromSilence (*host, s).channel (0);
    const double expected = 440.0 * std::pow (2.0, 2.0 * 8191.0 / 8192.0 / 12.0);
    const double f = an::fundamental (x, rate, 300.0, 700.0, at (0.15), at (0.5));
    report ("A4 started with the wheel at +2 (Hz)", f);
    EXPECT_NEAR (an::centsBetween (f, expected), 0.0, 3.0);
}

//============================================================================== stealing

TEST (HostPerformance, StealingInAFortyNoteRunStepsNoMoreThanAPluckOnset)
{
    auto host = kvtest::loadPlugin (rate, blockSize);
    ASSERT_NE (host, nullptr);

    // Forty notes up and down two octaves of C major, 25 ms apart, each key up after 20 ms
    // (released strings ring on, so from the 33rd note every note takes a sounding voice).
    const int scale[] = { 0, 2, 4, 5, 7, 9, 11 };
    std::vector<int> notes;
    for (int i = 0; (int) notes.size() < 40; ++i)
    {
        const int degree = i % 28 < 14 ? i % 28 : 28 - i % 28;
        notes.push_back (55 + 12 * (degree / 7) + scale[degree % 7]);
    }
    const double spacing = 0.025;
    auto s = cleanScript();
    for (size_t i = 0; i < notes.size(); ++i)
        s.noteOn ((double) i * spacing + 0.01, notes[i], 100).noteOff ((double) i * spacing + 0.03, notes[i]);
    const auto x = renderFromSilence (*host, s.end (1.5)).channel (0);

    // The largest jump from just before each onset to 8 ms after it (a stolen string fades out
    // over 4 ms, then the new note starts).
    double ordinary = 0.0, stealing = 0.0;
    for (size_t i = 0; i < notes.size(); ++i)
    {
        const double jump = an::largestJump (x, at ((double) i * spacing + 0.01) - at (0.001), at (0.009));
        double& worst = i < 32 ? ordinary : stealing;
        worst = std::max (worst, jump);
    }
    report ("largest jump at the 32 onsets without stealing", ordinary);
    report ("largest jump at the 8 onsets that steal", stealing);
    EXPECT_GT (ordinary, 0.0);
    EXPECT_LE (stealing, ordinary);
}

//============================================================================== below the range

TEST (HostPerformance, AGlideOrBendFromBelowTheStringsRangeSounds)
{
    auto host = kvtest::loadPlugin (rate, blockSize);
    ASSERT_NE (host, nullptr);

    // C2 glides up from three octaves below (8.2 Hz) over one bar at 60 BPM: the path passes
    // the string's lowest pitch (near 9.6 Hz at 48 kHz) after 0.31 s and 20 Hz after 1.72 s.
    // Until it rises above that lowest pitch the string holds it, then follows, then lands.
    const int c2 = 36;
    auto glide = cleanScript();
    glide.tempo (0.0, 60.0)
        .parameter (0.0, "freeToggle", 1.0f)
        .parameterText (0.0, "freeInterval", "3 Octaves")
        .parameterText (0.0, "freeShape", "Linear")
        .parameterText (0.0, "freeTempoSync", "1 Bar")
        .noteOn (0.0, c2, 110)
        .end (4.6);
    const auto g = renderFromSilence (*host, glide).channel (0);
    const double path = hz (c2) / 8.0;
    const double start = an::fundamental (g, rate, 5.0, 100.0, at (0.02), at (0.28));
    // Halfway the path moves 14 % in the window: its fundamental is the one partial below 40 Hz.
    const double halfway = an::strongestPeak (g, rate, 15.0, 40.0, at (2.0), at (0.3)).frequency;
    const double landed = an::fundamental (g, rate, 40.0, 100.0, at (4.1), at (0.5));
    report ("C2 three-octave glide: pitch 0.02-0.3 s (Hz)", start);
    report ("C2 three-octave glide: pitch 2.0-2.3 s, cents from the path", an::centsBetween (halfway, path * std::pow (2.0, 3.0 * 2.15 / 4.0)));
    EXPECT_GT (start, path) << "the string's lowest pitch, not the target";
    EXPECT_LT (start, 12.0) << "the string's lowest pitch, not the target";
    EXPECT_NEAR (an::centsBetween (halfway, path * std::pow (2.0, 3.0 * 2.15 / 4.0)), 0.0, 50.0) << "then the path";
    EXPECT_NEAR (an::centsBetween (landed, hz (c2)), 0.0, 5.0) << "then the note";

    // MIDI 0 bent up 48 semitones 10 ms after it starts sounds as C3.
    auto bend = cleanScript();
    bend.parameter (0.0, "freeToggle", 0.0f).parameter (0.0, "pitchBendRange", 1.0f).noteOn (0.0, 0, 110).pitchWheel (0.01, 8191).end (0.8);
    const auto b = renderFromSilence (*host, bend).channel (0);
    const double expected = hz (0) * std::pow (2.0, 48.0 * 8191.0 / 8192.0 / 12.0);
    report ("MIDI 0 bent +48: RMS 0.1-0.6 s (dBFS)", an::toDecibels (an::rms (b, at (0.1), at (0.5))));
    ASSERT_GT (an::rms (b, at (0.1), at (0.5)), 1.0e-3) << "MIDI 0 bent up sounds";
    const double bentUp = an::fundamental (b, rate, 60.0, 300.0, at (0.1), at (0.5));
    report ("MIDI 0 bent +48: pitch, cents from C3", an::centsBetween (bentUp, expected));
    EXPECT_NEAR (an::centsBetween (bentUp, expected), 0.0, 5.0);
}

} // namespace

} // namespace kvelisto
