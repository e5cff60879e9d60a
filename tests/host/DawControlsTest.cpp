// Controls as a DAW moves them, rendered through the host and measured: effects closing and
// opening again, the plug-in's own bypass, automation jumps, and host block sizes.

#include "HostTestSupport.h"

#include "support/Analysis.h"

#include <cmath>
#include <functional>
#include <iostream>

namespace kvelisto
{

namespace
{

namespace an = kvtest::analysis;

constexpr double rate = 48000.0;

std::size_t at (double seconds) { return (std::size_t) std::llround (seconds * rate); }

std::vector<float> difference (const std::vector<float>& a, const std::vector<float>& b)
{
    std::vector<float> d (std::min (a.size(), b.size()));
    for (std::size_t i = 0; i < d.size(); ++i)
        d[i] = a[i] - b[i];
    return d;
}

using ScriptEdit = std::function<void (kvhost::Script&)>;

/** The plug-in, and its state as loaded, to start every render from the defaults. */
struct Instrument
{
    std::unique_ptr<kvhost::HostedPlugin> host = kvtest::loadPlugin (rate, 512);
    juce::MemoryBlock defaults = host != nullptr ? host->saveState() : juce::MemoryBlock {};
};

/** One render from the default settings and silent strings: clean strings, `setUp`, a note,
    then `events`. */
std::vector<float> render (Instrument& instrument, const ScriptEdit& setUp, const ScriptEdit& events,
                           double seconds, int note = 57, int block = 512)
{
    auto& host = *instrument.host;
    host.restoreState (instrument.defaults);
    host.prepare (rate, 512);
    kvhost::Script s;
    kvtest::cleanStringSettings (s);
    setUp (s);
    s.noteOn (0.0, note, 100);
    events (s);
    s.end (seconds);
    return host.render (s, kvhost::BlockPlan::fixedSize (block)).channel (0);
}

} // namespace

// An effect that closes (mix to 0, or switched off) fades its wet part out; once closed, it is
// empty: opening it again after the strings have gone silent adds nothing.
TEST (HostDawControls, ClosingAnEffectFadesAndOpeningItAfterSilenceReplaysNothing)
{
    struct Case
    {
        const char* what;
        ScriptEdit setUp;
        const char* closeId;
        float closed, open;
    };
    const auto delay = [] (kvhost::Script& s)
    {
        s.parameterText (0.0, "delayTime", "0.05").parameter (0.0, "delayFeedback", 1.0f).parameter (0.0, "delayMix", 0.5f);
    };
    const auto reverb = [] (kvhost::Script& s)
    { s.parameter (0.0, "reverbSize", 1.0f).parameter (0.0, "reverbMix", 0.5f); };
    const auto chorus = [] (kvhost::Script& s)
    { s.parameter (0.0, "chorusMix", 1.0f).parameter (0.0, "chorusDepth", 1.0f); };
    const auto eq = [] (kvhost::Script& s)
    {
        s.parameter (0.0, "eqBypass", 0.0f).parameter (0.0, "eqLowGain", 1.0f).parameter (0.0, "eqMidGain", 1.0f).parameter (0.0, "eqHighGain", 1.0f);
    };
    const Case cases[] = {
        { "delay mix", delay, "delayMix", 0.0f, 0.5f },
        { "delay switch", delay, "delayBypass", 1.0f, 0.0f },
        { "reverb mix", reverb, "reverbMix", 0.0f, 0.5f },
        { "reverb switch", reverb, "reverbBypass", 1.0f, 0.0f },
        { "chorus mix", chorus, "chorusMix", 0.0f, 1.0f },
        { "chorus switch", chorus, "chorusBypass", 1.0f, 0.0f },
        { "equaliser switch", eq, "eqBypass", 1.0f, 0.0f },
    };

    Instrument host;
    ASSERT_NE (host.host, nullptr);

    // A short string, so that it is silent long before the effect opens again.
    const double closeAt = 0.1, openAt = 3.0, length = 4.0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto setUp = [&] (kvhost::Script& s)
        {
            s.parameterText (0.0, "decayTime", "0.5");
            c.setUp (s);
        };
        const auto stays = render (
            host, setUp, [] (kvhost::Script&) {}, length);
        const auto never = render (
            host, setUp, [&] (kvhost::Script& s)
            { s.parameter (0.0, c.closeId, c.closed); },
            length);
        const auto closes = render (
            host, setUp, [&] (kvhost::Script& s)
            { s.parameter (closeAt, c.closeId, c.closed).parameter (openAt, c.closeId, c.open); },
            length);
        if (an::isExactlySilent (stays))
            GTEST_SKIP() << "the instrument is exactly silent";

        // What the effect adds, kept open and when closing, over the first 10 ms after the close.
        const auto wetOpen = difference (stays, never);
        const auto wetClosing = difference (closes, never);
        const double kept = an::rms (wetClosing, at (closeAt), at (0.01)) / an::rms (wetOpen, at (closeAt), at (0.01));

        // After the strings died, what the reopened effect plays.
        const double replayed = an::peakAbs (closes, at (openAt), at (0.5));
        std::cout << "[ measured ] " << c.what << ": wet kept over 10 ms after closing " << an::toDecibels (kept)
                  << " dB; peak after reopening " << an::toDecibels (replayed) << " dBFS\n";

        ASSERT_GT (an::peakAbs (wetOpen, at (closeAt), at (0.01)), 1e-3) << "the effect adds too little to measure";
        EXPECT_GT (kept, 0.7) << "the wet part is cut instead of faded";
        EXPECT_LT (replayed, 1e-4) << "the effect replays what it held before closing";
    }
}

// Back from the host's bypass, the strings fade in instead of resuming mid-waveform.
TEST (HostDawControls, LeavingThePlugInsBypassFadesTheStringsIn)
{
    Instrument host;
    ASSERT_NE (host.host, nullptr);
    const double bypassAt = 0.5, resumeAt = 1.0;
    const auto x = render (
        host, [] (kvhost::Script&) {}, [&] (kvhost::Script& s)
        { s.parameter (bypassAt, "Bypass", 1.0f).parameter (resumeAt, "Bypass", 0.0f); },
        1.5);
    if (an::isExactlySilent (x))
        GTEST_SKIP() << "the instrument is exactly silent";

    ASSERT_LT (an::peakAbs (x, at (bypassAt + 0.01), at (resumeAt - bypassAt - 0.02)), 1e-9) << "the bypass did not take";
    const double normal = an::largestStep (x, at (bypassAt - 0.05), at (bypassAt));
    const double resume = an::largestStep (x, at (resumeAt) - 1, at (resumeAt + 0.03));
    std::cout << "[ measured ] largest step on resuming: " << resume / normal << " x the string's own\n";
    EXPECT_LE (resume, 1.2 * normal);
}

// A jump of a control is a glide: the output never steps further from one sample to the next
// than the signal itself does before or after the change. A switch (wood, material, technique)
// during a held chord, whose sound may differ after it, is held to the 90 ms before it alone; it
// comes once the chord's attack has passed, where a click would stand out.
TEST (HostDawControls, ControlJumpsMakeNoStep)
{
    struct Case
    {
        std::string what;
        ScriptEdit setUp;
        juce::String id, to;
        bool aSwitch = false;
        double changeAt = 0.5;
        int note = 57;
    };
    const auto none = [] (kvhost::Script&) {};
    const auto delay = [] (kvhost::Script& s)
    {
        s.parameterText (0.0, "delayTime", "0.05").parameterText (0.0, "delayFeedback", "0.5").parameter (0.0, "delayMix", 0.5f);
    };
    const auto eq = [] (kvhost::Script& s)
    {
        s.parameter (0.0, "eqBypass", 0.0f).parameterText (0.0, "eqLowGain", "12").parameterText (0.0, "eqMidGain", "12").parameterText (0.0, "eqMidFreq", "220").parameterText (0.0, "eqHighGain", "12");
    };
    std::vector<Case> cases = {
        { "masterVolume 0 to -27 dB", none, "masterVolume", "-27" },
        { "bodyResonance 0 to 1", none, "bodyResonance", "1" },
        { "eqLowGain +12 to -12 dB", eq, "eqLowGain", "-12" },
        { "eqMidGain +12 to -12 dB", eq, "eqMidGain", "-12" },
        { "eqMidFreq 220 Hz to 4 kHz", eq, "eqMidFreq", "4000" },
        { "eqHighGain +12 to -12 dB", eq, "eqHighGain", "-12" },
        { "delayTime 0.05 to 0.3 s", delay, "delayTime", "0.3" },
        { "delayFeedback 0.5 to 0", delay, "delayFeedback", "0" },
        { "reverbPredelay 0 to 200 ms", [] (kvhost::Script& s)
          { s.parameter (0.0, "reverbMix", 1.0f); },
          "reverbPredelay", "200" },
    };

    // Every choice of each switch, from the one before it in its list (the first from the last),
    // while five low strings sound through the body.
    const std::pair<juce::String, juce::StringArray> switches[] = {
        { "woodType", { "Spruce", "Maple", "Exotic", "Synthetic" } },
        { "stringMaterial", { "Gut", "Nylon", "Wire", "Carbon", "Metal Alloy", "Glass", "Crystal", "Energy" } },
        { "technique", { "Normal", "Harmonic", "Muted", juce::String::fromUTF8 ("Pr\xc3\xa8s de la table") } },
    };
    for (const auto& [id, choices] : switches)
    {
        for (int i = 0; i < choices.size(); ++i)
        {
            const auto from = choices[(i + choices.size() - 1) % choices.size()], to = choices[i];
            const auto chord = [id = id, from] (kvhost::Script& s)
            {
                s.parameter (0.0, "bodyResonance", 0.6f).parameterText (0.0, id, from);
                for (int note : { 43, 48, 52, 55 })
                    s.noteOn (0.0, note, 100);
            };
            cases.push_back ({ (id + " " + from + " to " + to).toStdString(), chord, id, to, true, 1.5, 36 });
        }
    }

    Instrument host;
    ASSERT_NE (host.host, nullptr);
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const double changeAt = c.changeAt;
        const auto x = render (
            host, c.setUp, [&] (kvhost::Script& s)
            { s.parameterText (changeAt, c.id, c.to); },
            changeAt + 0.5, c.note);
        if (an::isExactlySilent (x))
            GTEST_SKIP() << "the instrument is exactly silent";

        const double before = an::largestStep (x, at (changeAt - (c.aSwitch ? 0.09 : 0.06)), at (changeAt));
        const double normal = c.aSwitch ? before : std::max (before, an::largestStep (x, at (changeAt + 0.06), at (changeAt + 0.12)));
        const double change = an::largestStep (x, at (changeAt), at (changeAt + 0.06));
        std::cout << "[ measured ] " << c.what << ": largest step " << change / normal << " x the signal's own\n";
        EXPECT_LE (change, (c.aSwitch ? 1.5 : 1.2) * normal);
    }
}

// The crosstalk between neighbouring strings sounds the same whatever blocks the host sends.
TEST (HostDawControls, CrosstalkDoesNotDependOnTheBlockSize)
{
    Instrument host;
    ASSERT_NE (host.host, nullptr);
    std::vector<std::vector<float>> renders;
    for (int block : { 32, 128, 512 })
        renders.push_back (render (
            host, [] (kvhost::Script& s)
            { s.parameter (0.0, "stringCrosstalk", 1.0f).noteOn (0.0, 58, 100).noteOn (0.0, 59, 100); },
            [] (kvhost::Script&) {}, 1.0, 57, block));
    if (an::isExactlySilent (renders[0]))
        GTEST_SKIP() << "the instrument is exactly silent";

    for (std::size_t r = 1; r < renders.size(); ++r)
    {
        const double worst = an::peakAbs (difference (renders[r], renders[0]));
        std::cout << "[ measured ] largest difference against blocks of 32: " << worst << "\n";
        EXPECT_LE (worst, 1e-5);
    }
}

// What the player does while the host bypasses the instrument counts once it plays again: the
// pedal lifted, all sound off, all notes off, the wheel and a key let go, each measured after
// the bypass against the level before it (or the pitch of the next note).
TEST (HostDawControls, WhatIsPlayedWhileBypassedCountsAfterwards)
{
    Instrument instrument;
    ASSERT_NE (instrument.host, nullptr);
    const double bypassAt = 0.4, during = 0.5, resumeAt = 0.7, afterAt = 0.8, seconds = 1.5;

    struct Row
    {
        const char* event;
        ScriptEdit before, bypassed, after;
        double pitch; // 0: the strings are silent after the bypass; else the Hz that sounds then
    };
    const double bentUp = 440.0 * std::exp2 (2.0 * (8191.0 / 8192.0) / 12.0);
    // clang-format off
    const Row rows[] = {
        { "pedal up",
          [] (kvhost::Script& s) { s.controller (0.0, 64, 127).noteOn (0.0, 57, 100).noteOff (0.1, 57); },
          [&] (kvhost::Script& s) { s.controller (during, 64, 0); },
          [] (kvhost::Script&) {}, 0.0 },
        { "all sound off",
          [] (kvhost::Script& s) { s.noteOn (0.0, 57, 100).noteOn (0.0, 64, 100).noteOff (0.1, 64); },
          [&] (kvhost::Script& s) { s.controller (during, 120, 0); },
          [] (kvhost::Script&) {}, 0.0 },
        { "all notes off, then the pedal up",
          [] (kvhost::Script& s) { s.controller (0.0, 64, 127).noteOn (0.0, 57, 100); },
          [&] (kvhost::Script& s) { s.controller (during, 123, 0); },
          [&] (kvhost::Script& s) { s.controller (afterAt, 64, 0); }, 0.0 },
        { "note-off, then the pedal up",
          [] (kvhost::Script& s) { s.noteOn (0.0, 57, 100); },
          [&] (kvhost::Script& s) { s.noteOff (during, 57); },
          [&] (kvhost::Script& s) { s.controller (afterAt, 64, 0); }, 0.0 },
        { "wheel up, then a note",
          [] (kvhost::Script&) {},
          [&] (kvhost::Script& s) { s.pitchWheel (during, 8191); },
          [&] (kvhost::Script& s) { s.noteOn (afterAt, 69, 100); }, bentUp },
    };
    // clang-format on

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.event);
        auto& host = *instrument.host;
        host.restoreState (instrument.defaults);
        host.prepare (rate, 512);
        kvhost::Script s;
        kvtest::cleanStringSettings (s);
        row.before (s);
        s.parameter (bypassAt, "Bypass", 1.0f);
        row.bypassed (s);
        s.parameter (resumeAt, "Bypass", 0.0f);
        row.after (s);
        s.end (seconds);
        const auto x = host.render (s, kvhost::BlockPlan::fixedSize (512)).channel (0);
        if (an::isExactlySilent (x))
            GTEST_SKIP() << "the instrument is exactly silent";

        ASSERT_LT (an::peakAbs (x, at (bypassAt + 0.01), at (resumeAt - bypassAt - 0.02)), 1e-9) << "the bypass did not take";
        const double before = an::rms (x, at (bypassAt - 0.1), at (0.1));
        if (row.pitch > 0.0)
        {
            const double f = an::fundamental (x, rate, 50.0, 2000.0, at (afterAt + 0.1), at (0.5));
            std::cout << "[ measured ] " << row.event << ": " << f << " Hz\n";
            EXPECT_NEAR (an::centsBetween (f, row.pitch), 0.0, 3.0) << f << " Hz";
        }
        else
        {
            const double after = an::rms (x, at (afterAt + 0.2), at (0.4));
            std::cout << "[ measured ] " << row.event << ": after the bypass " << an::toDecibels (after / before) << " dB re before\n";
            EXPECT_LT (an::toDecibels (after / before), -80.0);
        }
    }
}

} // namespace kvelisto
