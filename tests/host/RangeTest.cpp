// The instrument across its whole range, rendered through the host at 48 kHz and measured:
// decay against the string's loss floor and "decayTime", level against velocity and from note to
// note, repeatability of a strike, the stretch of a stiff string's partials and headroom. Every
// test prints its table ("[range] ...") so that a run documents the figures it checked.

#include "SoundRenders.h"

#include <functional>
#include <iomanip>
#include <iostream>
#include <sstream>

namespace kvelisto
{

namespace
{

namespace an = kvtest::analysis;

using kvtest::equalTempered;
using kvtest::renderNote;

// Every test in this file renders at 48 kHz, except the sweep over sample rates in the stiffness
// test.
constexpr double rate = 48000.0;

/** The decay a nylon or gut string has at least (loss factor 0.002): T60 = 2.2 / (0.002 f0). */
double lossFloorT60 (double f0) { return 2.2 / (0.002 * f0); }

/** RMS in dB of the first half second of channel 0. */
double levelDb (const kvhost::RenderResult& r)
{
    // Half a second from the first sample, attack included: 24000 samples at 48 kHz.
    return an::toDecibels (an::rms (r.channel (0), 0, (size_t) (0.5 * r.sampleRate)));
}

// One printed line per table; firstNote only labels the first value, and the headroom table passes
// 0 because its values are per material, not per note.
void printRow (const std::string& name, int firstNote, const std::vector<double>& values, int precision = 2)
{
    std::ostringstream line;
    line << "[range] " << name << " from MIDI " << firstNote << ":";
    for (double v : values)
        line << ' ' << std::fixed << std::setprecision (precision) << v;
    std::cout << line.str() << std::endl;
}

TEST (HostRange, DecayStaysAboveTheStringsLossFloorAndFollowsDecayTime)
{
    auto host = kvtest::loadPlugin (rate, 512);
    ASSERT_NE (host, nullptr);

    // Defaults: "decayTime" 5 s, "stringLength" 0.5, so the law is 5.75 s where the loop losses
    // allow it.
    const double law = 5.0 * 1.15;
    std::vector<double> t60;
    for (int note = 21; note <= 108; ++note)
    {
        const double f0 = equalTempered (note);
        // The render length follows the expected decay: up to middle C it is 0.8 × 5.75 + 0.4 =
        // 5.0 s; above, it shrinks with 1/f0, so MIDI 108 (about 4186 Hz) gets about 0.69 s,
        // raised to 0.8 s by the clamp.
        const double seconds = std::clamp (0.8 * law * std::min (1.0, 261.6 / f0) + 0.4, 0.8, 5.2);
        const auto r = renderNote (*host, note, seconds, 100, {}, false);
        // Only the first render goes through the silence check.
        if (note == 21)
            KV_SKIP_IF_SILENT (r);
        t60.push_back (kvtest::fundamentalT60 (r, f0));
    }
    printRow ("T60 (s), defaults", 21, t60, 3);

    for (int note = 21; note <= 108; ++note)
    {
        const double t = t60[(size_t) (note - 21)];
        ASSERT_TRUE (std::isfinite (t)) << "MIDI " << note;
        // The loss floor is checked from MIDI 60 to 103: at middle C it is 2.2 / (0.002 × 261.6) ≈
        // 4.2 s, at A4 (440 Hz) 2.5 s.
        if (note >= 60 && note <= 103)
            EXPECT_GE (t, lossFloorT60 (equalTempered (note))) << "MIDI " << note;
        // Up to MIDI 55 the decay must sit within 25 % of the 5.75 s law, that is 4.31 to 7.19 s.
        if (note <= 55)
            EXPECT_NEAR (t, law, 0.25 * law) << "MIDI " << note;
        // No note may ring more than 10 % longer than the note a semitone below it.
        if (note > 21)
            EXPECT_LE (t, 1.1 * t60[(size_t) (note - 22)]) << "MIDI " << note << " rings longer than the note below";
    }

    // Doubling "decayTime" lengthens the treble too.
    std::vector<double> ratios;
    for (int note : { 60, 84, 96 })
    {
        double t[2] {};
        for (int i = 0; i < 2; ++i)
        {
            const float decay = i == 0 ? 5.0f : 10.0f;
            const double f0 = equalTempered (note);
            // The same length rule at either decay, with the cap raised to 10 s: middle C gets 0.8
            // × 1.15 × 10 + 0.4 = 9.6 s at a 10 s decayTime.
            const double seconds = std::clamp (0.8 * 1.15 * decay * std::min (1.0, 261.6 / f0) + 0.4, 0.8, 10.0);
            const auto r = renderNote (
                *host, note, seconds, 100, [&] (kvhost::Script& s)
                { s.parameter (0.0, "decayTime", kvtest::normalisedDecayTime (decay)); },
                false);
            t[i] = kvtest::fundamentalT60 (r, f0);
        }
        ratios.push_back (t[1] / t[0]);
        // Asks for half again rather than double, so the treble's decay need not scale fully with
        // decayTime.
        EXPECT_GE (t[1], 1.5 * t[0]) << "MIDI " << note << ": " << t[0] << " s at 5 s, " << t[1] << " s at 10 s";
    }
    std::cout << "[range] T60 ratio decayTime 10 s / 5 s at MIDI 60, 84, 96:";
    for (double r : ratios)
        std::cout << ' ' << r;
    std::cout << std::endl;
}

TEST (HostRange, LouderWithVelocityForEveryNoteAndSmoothFromNoteToNote)
{
    auto host = kvtest::loadPlugin (rate, 512);
    ASSERT_NE (host, nullptr);

    // Eight rising velocities, then 100 last: only the first eight are compared in order, and
    // level.back() gives the velocity-100 figure for the note-to-note check.
    const int velocities[] = { 16, 32, 48, 64, 80, 96, 112, 127, 100 };
    // attackNoise is set to 0 for every render in this test, so a single strike per velocity
    // stands for its level.
    const auto noNoise = [] (kvhost::Script& s)
    { s.parameter (0.0, "attackNoise", 0.0f); };

    std::vector<double> at100, span;
    int reversals = 0;
    for (int note = 21; note <= 108; ++note)
    {
        std::vector<double> level;
        for (int v : velocities)
        {
            const auto r = renderNote (*host, note, 0.5, v, noNoise, false);
            if (note == 21 && v == 16)
                KV_SKIP_IF_SILENT (r);
            level.push_back (levelDb (r));
        }
        at100.push_back (level.back());
        // level[7] is velocity 127 and level[1] velocity 32.
        span.push_back (level[7] - level[1]);

        for (size_t i = 1; i < 8; ++i)
        {
            EXPECT_GT (level[i], level[i - 1]) << "MIDI " << note << ": velocity " << velocities[i]
                                               << " is not louder than " << velocities[i - 1];
            // Counted as well as expected, so the printed summary shows how many steps failed.
            reversals += level[i] > level[i - 1] ? 0 : 1;
        }
        EXPECT_GE (level[7] - level[1], 12.0) << "MIDI " << note << ": velocity 127 over 32";
    }
    printRow ("RMS (dBFS) of 0.5 s at velocity 100, attackNoise 0", 21, at100, 1);
    printRow ("velocity 127 over 32 (dB)", 21, span, 1);
    std::cout << "[range] velocity steps that were not louder: " << reversals << std::endl;

    // From MIDI 28 to 103, each note must be within 2 dB of the next; at100 starts at MIDI 21, so
    // note n sits at index n - 21.
    for (int note = 28; note < 103; ++note)
        EXPECT_NEAR (at100[(size_t) (note + 1 - 21)], at100[(size_t) (note - 21)], 2.0)
            << "MIDI " << note << " to " << note + 1;
    // The treble may fall below the bass, but MIDI 96 may be no more than 15 dB under MIDI 48.
    EXPECT_GE (at100[96 - 21], at100[48 - 21] - 15.0) << "MIDI 96 against MIDI 48";
}

TEST (HostRange, TwelveStrikesOfANoteSoundAlike)
{
    auto host = kvtest::loadPlugin (rate, 512);
    ASSERT_NE (host, nullptr);

    std::vector<double> spans;
    for (int note = 28; note <= 103; ++note)
    {
        // Sentinels that the first real dB value replaces.
        double lo = 1.0e9, hi = -1.0e9;
        for (int strike = 0; strike < 12; ++strike)
        {
            const auto r = renderNote (*host, note, 0.5, 100, {}, false);
            if (note == 28 && strike == 0)
                KV_SKIP_IF_SILENT (r);
            const double db = levelDb (r);
            lo = std::min (lo, db);
            hi = std::max (hi, db);
        }
        spans.push_back (hi - lo);
        // Twelve strikes of one note at velocity 100, all defaults, may differ by at most 3 dB in
        // half-second RMS.
        EXPECT_LE (hi - lo, 3.0) << "MIDI " << note;
    }
    printRow ("span of 12 strikes (dB), defaults", 28, spans, 1);
}

TEST (HostRange, StiffnessStretchesThePartialsAndLeavesTheFundamentalInTune)
{
    // The 8th partial of A2 on a nylon string, plucked off the middle so that it sounds.
    {
        auto host = kvtest::loadPlugin (rate, 512);
        ASSERT_NE (host, nullptr);
        std::vector<double> stretch;
        for (float stiffness : { 0.0f, 1.0f })
        {
            // MIDI 45 is 110 Hz, so the 8th partial lies near 880 Hz.
            const int note = 45;
            const auto r = renderNote (*host, note, 1.6, 100, [&] (kvhost::Script& s)
                                       { s.parameter (0.0, "stringStiffness", stiffness).parameter (0.0, "pluckPosition", 0.2f); });
            KV_SKIP_IF_SILENT (r);
            const auto x = r.channel (0);
            // Analysis window from 50 ms to 1.05 s, samples 2400 to 50400, past the attack.
            const auto start = (size_t) (0.05 * rate), length = (size_t) (1.0 * rate);
            // The fundamental is searched for between 80 and 250 Hz, around 110 Hz. The 8th
            // partial is then searched for within 40 Hz of eight times the measured fundamental,
            // not the nominal one.
            const double f1 = an::fundamental (x, rate, 80.0, 250.0, start, length);
            const double f8 = an::frequencyNear (x, rate, 8.0 * f1, 40.0, start, length);
            ASSERT_GT (f8, 0.0) << "stiffness " << stiffness;
            stretch.push_back (an::centsBetween (f8, 8.0 * f1));
        }
        std::cout << "[range] 8th partial of MIDI 45 against 8 f0 (cents), Nylon, stiffness 0 and 1: "
                  << stretch[0] << ' ' << stretch[1] << std::endl;
        // With no stiffness the partial must sit within a cent of 8 f0; at full stiffness it must
        // be at least 3 cents off, in the direction centsBetween counts as positive.
        EXPECT_NEAR (stretch[0], 0.0, 1.0) << "stiffness 0";
        EXPECT_GE (stretch[1], 3.0) << "stiffness 1";
    }

    // The fundamental of every material at both ends of the stiffness range.
    double worst = 0.0;
    std::string worstCase;
    for (double sampleRate : { 44100.0, 48000.0, 96000.0 })
    {
        auto host = kvtest::loadPlugin (sampleRate, 512);
        ASSERT_NE (host, nullptr);
        for (int material = 0; material < 8; ++material)
        {
            for (float stiffness : { 0.0f, 1.0f })
            {
                // Every third note from 21 to 105, then 106, 107 and 108: 32 notes for each rate,
                // material and stiffness.
                for (int note = 21; note <= 108; note += (note < 105 ? 3 : 1))
                {
                    const double expected = equalTempered (note);
                    // The length is min (1.2, 0.3 + 40 / f0): 1.2 s for A0 (27.5 Hz), about 0.39 s
                    // for A4 and about 0.31 s for the top C.
                    const auto r = renderNote (*host, note, std::min (1.2, 0.3 + 40.0 / expected), 100,
                                               [&] (kvhost::Script& s)
                                               {
                                                   // material / 7 spreads the eight materials evenly
                                                   // from 0 to 1.
                                                   s.parameter (0.0, "stringMaterial", (float) material / 7.0f)
                                                       .parameter (0.0, "stringStiffness", stiffness);
                                               });
                    const auto x = r.channel (0);
                    const auto [start, length] = kvtest::ringingStretch (x, sampleRate, expected);
                    // The search range reaches a factor of 2.5 either side of the expected pitch,
                    // so an octave error is still found and fails the 1-cent bound.
                    const double f = an::fundamental (x, sampleRate, expected / 2.5, expected * 2.5, start, length);
                    const double cents = an::centsBetween (f, expected);
                    const auto what = "MIDI " + std::to_string (note) + " at " + std::to_string ((int) sampleRate)
                        + " Hz, material " + std::to_string (material) + ", stiffness "
                        + std::to_string ((int) stiffness);
                    EXPECT_NEAR (cents, 0.0, 1.0) << what << ": " << f << " Hz";
                    // worst keeps the signed error of largest size, so the print shows which way
                    // the pitch was off.
                    if (std::abs (cents) > std::abs (worst))
                    {
                        worst = cents;
                        worstCase = what;
                    }
                }
            }
        }
    }
    std::cout << "[range] largest fundamental error: " << worst << " cents (" << worstCase << ")" << std::endl;
}

TEST (HostRange, HeadroomForNotesChordsAndTheDemo)
{
    auto host = kvtest::loadPlugin (rate, 512);
    ASSERT_NE (host, nullptr);

    // Every single note at velocity 127, every material, everything else at its defaults.
    std::vector<double> loudest (8, -400.0);
    // Eight materials × 88 notes, each rendered for 0.3 s at velocity 127.
    for (int material = 0; material < 8; ++material)
    {
        for (int note = 21; note <= 108; ++note)
        {
            const auto r = renderNote (
                *host, note, 0.3, 127, [&] (kvhost::Script& s)
                { s.parameter (0.0, "stringMaterial", (float) material / 7.0f); },
                false);
            if (material == 0 && note == 21)
                KV_SKIP_IF_SILENT (r);
            // 0.5 is about -6 dBFS, the bound for any single note.
            EXPECT_LE (r.peak(), 0.5) << "material " << material << ", MIDI " << note;
            // loudest starts at -400 dB, so the first real peak replaces it.
            loudest[(size_t) material] = std::max (loudest[(size_t) material], an::toDecibels (r.peak()));
        }
    }
    printRow ("loudest single note at velocity 127 (dBFS) per material", 0, loudest, 1);

    const auto renderTogether = [&] (const std::vector<int>& notes, int velocity)
    {
        // Prepared again before each render, so every chord starts on an instance that has just
        // been prepared, not one left over from the last render.
        host->prepare (rate, 512);
        kvhost::Script s;
        for (int n : notes)
            s.noteOn (0.0, n, velocity);
        s.end (1.0);
        return host->render (s, kvhost::BlockPlan::fixedSize (512));
    };

    // A C-major chord of eight strings at velocity 100 (struck a few times: the pluck noise varies).
    double chord = 0.0;
    for (int strike = 0; strike < 4; ++strike)
        chord = std::max (chord, renderTogether ({ 48, 52, 55, 60, 64, 67, 72, 76 }, 100).peak());
    // 0.891 is -1 dBFS.
    EXPECT_LE (chord, 0.891) << "8-note chord";

    // 32 strings at once at velocity 127.
    std::vector<int> all;
    // MIDI 36 to 67, 32 notes.
    for (int n = 36; n < 68; ++n)
        all.push_back (n);
    const auto tutti = renderTogether (all, 127);
    EXPECT_TRUE (tutti.allFinite());
    // 2.0 is about +6 dBFS: 32 strings at full velocity may exceed full scale, but only within
    // this bound.
    EXPECT_LE (tutti.peak(), 2.0) << "32 notes";

    // The demo phrase, as the demo command renders it (it scales nothing).
    host->prepare (rate, 512);
    const auto demo = host->render (kvhost::demoScript(), kvhost::BlockPlan::fixedSize (512));
    EXPECT_LT (demo.peak(), 0.891) << "demo phrase";

    std::cout << "[range] peaks (dBFS): C-major chord of 8 at velocity 100 " << an::toDecibels (chord)
              << ", 32 notes at velocity 127 " << an::toDecibels (tutti.peak())
              << ", demo phrase " << an::toDecibels (demo.peak()) << std::endl;
}

} // namespace

namespace
{

TEST (HostRange, EveryFactoryPresetPlaysAsAHarpWithinTheOutputCeiling)
{
    // Every factory preset as shipped (its own humanize and effects, over a fresh instance's
    // defaults: a preset leaves the keys it does not set as they are), played as a harp. What
    // reaches the output stage is rendered with the master volume at -48 dB (far below where the
    // limiter acts) and scaled back, and its true peak says how much the limiter would take off
    // at 0 dB: the stage keeps the output at or below -1 dBTP. No gesture needs more than 3 dB, and
    // at least 40 of the 48 presets need nothing on any gesture; a single note (velocity 100 and
    // 127, across the range) stays below -3 dBTP. Humanize and the pluck noise change from run to
    // run, so every gesture is played three times; the table gives the loudest run.
    auto host = kvtest::loadPlugin (rate, 512);
    ASSERT_NE (host, nullptr);
    // The presets are read from a folder under the user's home directory, so the test needs them
    // installed there; otherwise the count check below fails.
    const auto folder = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                            .getChildFile ("Library/K-Velisto/Presets/Factory");
    auto files = folder.findChildFiles (juce::File::findFiles, false, "*.json");
    ASSERT_EQ (files.size(), 48) << folder.getFullPathName();
    // Sorted so the rows come in the same order on every run.
    files.sort();

    // Keeps the white keys: pitch classes 1, 3, 6, 8 and 10 are the black keys, so 48 to 72 yields
    // 15 notes.
    const auto major = [] (int from, int to)
    {
        std::vector<int> notes;
        for (int n = from; n <= to; ++n)
            if (const int d = n % 12; d != 1 && d != 3 && d != 6 && d != 8 && d != 10)
                notes.push_back (n);
        return notes;
    };
    // C, E and G from C2 up to C6 and down again, in three seconds.
    std::vector<int> arpeggio;
    // C, E and G from 36 to 84 give 13 notes; the next loop appends them again from the
    // second-highest down, 25 notes in all with 84 played once.
    for (int n : major (36, 84))
        if (const int d = n % 12; d == 0 || d == 4 || d == 7)
            arpeggio.push_back (n);
    for (int i = (int) arpeggio.size() - 2; i >= 0; --i)
        arpeggio.push_back (arpeggio[(size_t) i]);

    const auto glissando = [major] (int velocity)
    {
        return [major, velocity] (kvhost::Script& s)
        {
            // t is increased before each use, so the notes start at 35 ms and come every 25 ms,
            // the last at 0.385 s; none is released.
            double t = 0.01;
            for (int n : major (48, 72)) // 15 notes, held
                s.noteOn (t += 0.025, n, velocity);
        };
    };
    const auto glide = [] (const char* on, const char* off, const char* interval)
    {
        return [=] (kvhost::Script& s)
        {
            // All at time 0: the interval is set as text, and the other toggle is switched off
            // before this one is switched on. Then a single note, MIDI 72 at velocity 127.
            s.parameterText (0.0, interval, "2 Octaves").parameter (0.0, off, 0.0f).parameter (0.0, on, 1.0f);
            s.noteOn (0.01, 72, 127);
        };
    };
    struct Gesture
    {
        const char* name;
        std::function<void (kvhost::Script&)> play;
        double seconds;
    };
    const Gesture gestures[] = {
        { "chord", [] (kvhost::Script& s)
          {
              for (int n : { 48, 52, 55, 60, 64, 67, 72, 76 })
                  s.noteOn (0.01, n, 100);
          },
          1.5 },
        { "gliss 100", glissando (100), 1.5 },
        { "gliss 110", glissando (110), 1.5 },
        { "arpeggio", [&arpeggio] (kvhost::Script& s)
          {
              for (size_t i = 0; i < arpeggio.size(); ++i)
                  s.noteOn (0.01 + 3.0 * (double) i / (double) (arpeggio.size() - 1), arpeggio[i], 100);
          },
          3.6 },
        { "free gliss", glide ("freeToggle", "scaleToggle", "freeInterval"), 1.2 },
        { "scale gliss", glide ("scaleToggle", "freeToggle", "glissandoInterval"), 1.8 },
    };
    constexpr int runs = 3;
    // Gestures are measured against -1 dBTP and may exceed it by at most 3 dB; single notes must
    // stay at or below -3 dBTP.
    constexpr double ceilingDb = -1.0, singleNoteCeilingDb = -3.0, largestReductionDb = 3.0;
    constexpr int presetsUntouchedAtLeast = 40;
    // The output stage's input at 0 dB master volume, from a render 48 dB down.
    const double scaleBack = juce::Decibels::decibelsToGain (48.0);
    // The highest true peak over all channels, in dB at 0 dB master volume: a rendered true peak
    // of 0.002 becomes 0.002 × 251.2 ≈ 0.50, about -6.0 dB.
    const auto truePeakDb = [scaleBack] (const kvhost::RenderResult& r)
    {
        double peak = 0.0;
        for (int c = 0; c < r.audio.getNumChannels(); ++c)
            peak = std::max (peak, an::truePeak (r.channel (c)));
        return an::toDecibels (peak * scaleBack);
    };

    std::cout << "[range] factory presets, loudest of " << runs
              << " runs, true peak before the output stage at 0 dB master volume (dBTP): single notes";
    for (const auto& g : gestures)
        std::cout << ", " << g.name;
    std::cout << "; the limiter's reduction on the loudest gesture (dB); RMS of 1 s of single notes at velocity 100 (dBFS)"
              << std::endl;

    int untouched = 0;
    double largest = 0.0;
    for (const auto& file : files)
    {
        const auto preset = juce::JSON::parse (file);
        // The preset must hold a "parameters" object; each of its properties goes into the script
        // as a parameter id and value.
        const auto* values = preset.getProperty ("parameters", {}).getDynamicObject();
        ASSERT_NE (values, nullptr) << file.getFileName();
        const auto name = file.getFileNameWithoutExtension().toStdString();

        const auto play = [&] (const std::function<void (kvhost::Script&)>& gesture, double seconds)
        {
            // Events are queued at time 0 in this order: every parameter at its default, then the
            // preset's own values for the ids it names, then masterVolume at -48 whatever the
            // preset says. The gesture comes last, so the render is the preset laid over fresh
            // defaults.
            host->prepare (rate, 512);
            kvhost::Script s;
            for (const auto& e : kvtest::expectedParameters())
                s.parameter (0.0, e.id, (float) e.normalisedDefault());
            for (const auto& p : values->getProperties())
                s.parameter (0.0, p.name.toString(), (float) p.value);
            s.parameterText (0.0, "masterVolume", "-48");
            gesture (s);
            s.end (seconds);
            return host->render (s, kvhost::BlockPlan::fixedSize (512));
        };
        const auto note = [] (int n, int velocity)
        {
            return [=] (kvhost::Script& s)
            { s.noteOn (0.01, n, velocity); };
        };

        // Slot 0 holds single notes and slots 1 to 6 the gestures; each starts at -400 dB.
        std::vector<double> loudest (1 + std::size (gestures), -400.0);
        double level = 0.0;
        for (int n : { 36, 48, 60, 72, 84, 96 })
        {
            const auto r = play (note (n, 100), 1.0);
            // RMS over the whole second of channel 0, brought back to 0 dB master volume; level
            // becomes the mean of the six notes' dB values.
            const double db = an::toDecibels (an::rms (r.channel (0)) * scaleBack);
            EXPECT_GT (db, -60.0) << name << ", MIDI " << n;
            level += db / 6.0;
            loudest[0] = std::max (loudest[0], truePeakDb (r));
        }

        for (int run = 0; run < runs; ++run)
        {
            // In every run, MIDI 24 to 108 in steps of 7, 13 notes at velocity 127.
            for (int n = 24; n <= 108; n += 7)
                loudest[0] = std::max (loudest[0], truePeakDb (play (note (n, 127), 0.5)));
            for (size_t g = 0; g < std::size (gestures); ++g)
            {
                const auto r = play (gestures[g].play, gestures[g].seconds);
                EXPECT_TRUE (r.allFinite()) << name << ", " << gestures[g].name;
                loudest[g + 1] = std::max (loudest[g + 1], truePeakDb (r));
            }
        }

        // The reduction is how far the loudest gesture goes above -1 dBTP, single notes left out:
        // a gesture at +0.5 dBTP gives 1.5 dB, and anything at or below -1 gives 0.
        const double reduction = std::max (0.0, *std::max_element (loudest.begin() + 1, loudest.end()) - ceilingDb);
        // A preset counts as untouched only when no gesture in any run went above the ceiling.
        untouched += reduction > 0.0 ? 0 : 1;
        largest = std::max (largest, reduction);

        std::ostringstream row;
        row << "[range] " << std::left << std::setw (20) << name << std::right << std::fixed << std::setprecision (1);
        for (double p : loudest)
            row << std::setw (7) << p;
        row << "; " << std::setw (4) << reduction << "; " << level;
        std::cout << row.str() << std::endl;

        EXPECT_LE (loudest[0], singleNoteCeilingDb) << name << ": single notes";
        // Each gesture may reach at most -1 + 3 = +2 dBTP.
        for (size_t g = 0; g < std::size (gestures); ++g)
            EXPECT_LE (loudest[g + 1], ceilingDb + largestReductionDb) << name << ", " << gestures[g].name;
    }

    std::cout << "[range] presets the limiter leaves untouched: " << untouched << " of " << files.size()
              << "; largest reduction " << largest << " dB" << std::endl;
    EXPECT_GE (untouched, presetsUntouchedAtLeast);
}

} // namespace

} // namespace kvelisto
