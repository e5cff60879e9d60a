// Glissandi rendered through the host and measured from the audio alone: the free glide's
// pitch path, the plateaus of scale-locked glides (12-tone scales, and a 19-note tuning with
// the degree mask, both installed through the saved state as a project would bring them) and
// tempo sync to the host's tempo. Humanize and step jitter are off, so every render is the same.

#include "HostTestSupport.h"

#include "support/Analysis.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace kvelisto
{

namespace
{

namespace an = kvtest::analysis;

constexpr double rate = 48000.0;
constexpr int freeKeyswitch = 12;  // C0, the default "freeKeyswitchNote"
constexpr int scaleKeyswitch = 14; // D0, the default "scaleKeyswitchNote"

double equalTempered (int note) { return an::midiToHz (note); }

/** Key of a 19-step equal octave with degree 0 on middle C at its 12-tone pitch. */
double nineteenEdo (int key) { return equalTempered (60) * std::pow (2.0, (key - 60) / 19.0); }

enum class Source
{
    toggle,
    keyswitch
};

/** Clean string, no step jitter, linear shapes, no tempo sync unless a case asks for it. */
kvhost::Script glideSettings()
{
    kvhost::Script s;
    kvtest::cleanStringSettings (s);
    s.parameter (0.0, "glissandoHumanize", 0.0f)
        .parameterText (0.0, "freeShape", "Linear")
        .parameterText (0.0, "glissandoShape", "Linear")
        .parameterText (0.0, "freeTempoSync", "Off")
        .parameterText (0.0, "scaleTempoSync", "Off")
        .tempo (0.0, 120.0);
    return s;
}

/** Plays `note` at 0 s as a glide of the given kind, chosen by its switch or by its keyswitch
    note held from the same instant. */
void playGlide (kvhost::Script& s, bool scaleLocked, Source source, int note)
{
    // The switches exclude each other, but the plug-in tells the host that the other one went
    // off only from its message thread, some milliseconds later: a host playing faster than real
    // time states both.
    if (source == Source::toggle)
        s.parameter (0.0, scaleLocked ? "freeToggle" : "scaleToggle", 0.0f)
            .parameter (0.0, scaleLocked ? "scaleToggle" : "freeToggle", 1.0f);
    else
        s.noteOn (0.0, scaleLocked ? scaleKeyswitch : freeKeyswitch, 100);
    s.noteOn (0.0, note, 100);
}

/** Renders from silence (preparing again stops every voice); the state stays as it was. */
kvhost::RenderResult renderFromSilence (kvhost::HostedPlugin& host, const kvhost::Script& s)
{
    host.prepare (host.sampleRate(), host.maxBlockSize());
    return host.render (s, kvhost::BlockPlan::fixedSize (host.maxBlockSize()));
}

//============================================================================== free glide

/** 20 ms frames (four periods of the lowest pitch), 5 ms apart. */
std::vector<an::PitchFrame> glideTrack (const std::vector<float>& x)
{
    return an::pitchTrack (x, rate, 0.02, 0.005, 80.0, 1000.0);
}

/** Largest distance in cents between the tracked pitch and a straight glide in cents from
    startCents to 0 over `seconds`, over the frames that lie wholly inside the glide. */
double worstDeviationFromStraightGlide (const std::vector<an::PitchFrame>& track, double target, double startCents,
                                        double seconds, std::string& where)
{
    double worst = 0.0;
    int frames = 0;
    for (const auto& f : track)
    {
        if (f.time < 0.02 || f.time > seconds - 0.02)
            continue;
        ++frames;
        if (f.frequency <= 0.0)
        {
            where = "no pitch at " + std::to_string (f.time) + " s";
            return 1.0e9;
        }
        const double error = an::centsBetween (f.frequency, target) - startCents * (1.0 - f.time / seconds);
        if (std::abs (error) > std::abs (worst))
        {
            worst = error;
            where = std::to_string (error) + " cents off at " + std::to_string (f.time) + " s";
        }
    }
    if (frames < (int) (seconds / 0.005) - 10)
    {
        where = "the render is too short for the glide";
        return 1.0e9;
    }
    return std::abs (worst);
}

double pitchAfter (const std::vector<float>& x, double from, double seconds)
{
    return an::fundamental (x, rate, 80.0, 1000.0, (std::size_t) (from * rate), (std::size_t) (seconds * rate));
}

TEST (HostGlide, FreeOctaveGlideStartsAnOctaveAwayAndLandsOnTheNote)
{
    auto host = kvtest::loadPlugin (rate, 512);
    ASSERT_NE (host, nullptr);

    struct Case
    {
        const char* direction;
        double startCents;
        Source source;
    };
    const Case cases[] = {
        // clang-format off
        { "Up to Note",   -1200.0, Source::toggle },
        { "Down to Note",  1200.0, Source::toggle },
        { "Up to Note",   -1200.0, Source::keyswitch },
        { "Down to Note",  1200.0, Source::keyswitch },
        // clang-format on
    };

    const int note = 57; // A3
    const double target = equalTempered (note), glideSeconds = 0.5;

    for (const auto& c : cases)
    {
        const auto what = std::string (c.direction) + (c.source == Source::toggle ? ", switch" : ", keyswitch");
        auto s = glideSettings();
        s.parameterText (0.0, "freeInterval", "Octave")
            .parameterText (0.0, "freeDirection", c.direction)
            .parameterText (0.0, "glissandoTime", "0.5");
        playGlide (s, false, c.source, note);
        s.end (1.2);

        const auto r = renderFromSilence (*host, s);
        KV_SKIP_IF_SILENT (r);
        ASSERT_TRUE (r.allFinite()) << what;
        const auto x = r.channel (0);

        const auto track = glideTrack (x);

        // The first frame with a pitch (its 20 ms reach 50 cents into the glide) is about an
        // octave away.
        const auto first = std::find_if (track.begin(), track.end(), [] (const an::PitchFrame& f)
                                         { return f.frequency > 0.0; });
        ASSERT_NE (first, track.end()) << what;
        EXPECT_LE (first->time, 0.02) << what;
        EXPECT_NEAR (an::centsBetween (first->frequency, target), c.startCents, 80.0) << what;

        // Then a straight line in cents all the way (a wrong time or shape is 60 cents or more
        // off somewhere on it).
        std::string where;
        EXPECT_LT (worstDeviationFromStraightGlide (track, target, c.startCents, glideSeconds, where), 30.0)
            << what << ": " << where;

        EXPECT_NEAR (an::centsBetween (pitchAfter (x, 0.55, 0.5), target), 0.0, 2.0) << what << ": landed";
    }
}

//============================================================================== stepped glides

struct Plateau
{
    double start = 0.0, end = 0.0, frequency = 0.0;
};

/** The plateaus of a stepped glide between two pitches, each pitch measured precisely over the
    middle of its plateau. */
std::vector<Plateau> measurePlateaus (const std::vector<float>& x, double lowestHz, double highestHz)
{
    // Frames of two periods of the lowest pitch, 1 ms apart; a plateau holds 12 ms or more.
    // 30 cents keeps steps of a 19-note octave (63 cents) apart.
    const auto track = an::pitchTrack (x, rate, 2.0 / lowestHz, 0.001, lowestHz * 0.8, highestHz * 1.25);
    std::vector<Plateau> out;
    for (const auto& p : an::pitchPlateaus (track, 30.0, 0.012))
    {
        const double inner = 0.2 * (p.end - p.start);
        const auto from = (std::size_t) ((p.start + inner) * rate);
        const auto length = (std::size_t) ((p.end - p.start - 2.0 * inner) * rate);
        const double f = an::fundamental (x, rate, lowestHz * 0.8, highestHz * 1.25, from, length);
        out.push_back ({ p.start, p.end, f > 0.0 ? f : p.frequency });
    }
    return out;
}

std::string describe (const std::vector<Plateau>& plateaus)
{
    std::string s;
    for (const auto& p : plateaus)
        s += juce::String (p.start, 3).toStdString() + ".." + juce::String (p.end, 3).toStdString() + " s: "
            + juce::String (p.frequency, 2).toStdString() + " Hz; ";
    return s;
}

/** Exactly the expected pitches, in order, each within 15 cents (the nearest wrong degree is
    63 cents or more away). */
void expectPlateauPitches (const std::vector<Plateau>& plateaus, const std::vector<double>& expectedHz,
                           const std::string& what)
{
    ASSERT_EQ (plateaus.size(), expectedHz.size()) << what << ": " << describe (plateaus);
    for (size_t i = 0; i < plateaus.size(); ++i)
        EXPECT_NEAR (an::centsBetween (plateaus[i].frequency, expectedHz[i]), 0.0, 15.0)
            << what << ", plateau " << i << " (expected " << expectedHz[i] << " Hz): " << describe (plateaus);
}

/** Seconds per step: the slope of the plateaus' start times over their index, the first
    plateau left out (it starts with the note, not with a step). */
double secondsPerStep (const std::vector<Plateau>& plateaus)
{
    double sx = 0, sy = 0, sxx = 0, sxy = 0;
    const auto n = (double) plateaus.size() - 1.0;
    for (size_t i = 1; i < plateaus.size(); ++i)
    {
        const auto k = (double) i;
        sx += k;
        sy += plateaus[i].start;
        sxx += k * k;
        sxy += k * plateaus[i].start;
    }
    return (n * sxy - sx * sy) / (n * sxx - sx * sx);
}

std::vector<double> equalTempered (const std::vector<int>& notes)
{
    std::vector<double> out;
    for (auto n : notes)
        out.push_back (equalTempered (n));
    return out;
}

TEST (HostGlide, ScaleGlidePlaysExactlyTheScaleNotesAsPlateaus)
{
    auto host = kvtest::loadPlugin (rate, 512);
    ASSERT_NE (host, nullptr);

    struct Case
    {
        const char* label;
        const char* scale;
        const char* tonic;
        const char* direction;
        int note;
        Source source;
        std::vector<int> expectedNotes; // in the order they sound
    };
    const Case cases[] = {
        { "C major up to C4", "Major", "C", "Up to Note", 60, Source::toggle, { 48, 50, 52, 53, 55, 57, 59, 60 } },
        { "C major down to C4", "Major", "C", "Down to Note", 60, Source::toggle, { 72, 71, 69, 67, 65, 64, 62, 60 } },
        { "D pentatonic up to D4, keyswitch", "Pentatonic", "D", "Up to Note", 62, Source::keyswitch, { 50, 52, 54, 57, 59, 62 } },
    };
    const double stepsPerSecond = 8.0;

    for (const auto& c : cases)
    {
        auto s = glideSettings();
        s.parameterText (0.0, "glissandoScale", c.scale)
            .parameterText (0.0, "glissandoTonic", c.tonic)
            .parameterText (0.0, "glissandoInterval", "Octave")
            .parameterText (0.0, "glissandoDirection", c.direction)
            .parameterText (0.0, "glissandoSpeed", "8");
        playGlide (s, true, c.source, c.note);
        s.end ((double) c.expectedNotes.size() / stepsPerSecond + 0.4);

        const auto r = renderFromSilence (*host, s);
        KV_SKIP_IF_SILENT (r);
        ASSERT_TRUE (r.allFinite()) << c.label;

        const auto [lo, hi] = std::minmax_element (c.expectedNotes.begin(), c.expectedNotes.end());
        const auto plateaus = measurePlateaus (r.channel (0), equalTempered (*lo), equalTempered (*hi));
        expectPlateauPitches (plateaus, equalTempered (c.expectedNotes), c.label);
        if (HasFatalFailure())
            return;

        // One step every 1/8 s from the note's start (frames centre a few ms after a change).
        for (size_t i = 1; i < plateaus.size(); ++i)
            EXPECT_NEAR (plateaus[i].start, (double) i / stepsPerSecond, 0.01) << c.label << ", plateau " << i;
    }
}

TEST (HostGlide, NineteenNoteTuningStepsThroughItsDegreesAndTheMaskRemovesSome)
{
    auto host = kvtest::loadPlugin (rate, 512);
    ASSERT_NE (host, nullptr);

    const auto tuningState = kvtest::equalDivisionTuningState (19);

    // A fifth below middle C: the candidate keys are 52..68, the glide starts on key 52 (the
    // taken key nearest 174.6 Hz) and walks up to key 60. Key k is degree (k - 60) mod 19, so
    // keys 52..59 are degrees 11..18.
    const auto degrees = [] (std::initializer_list<int> list)
    {
        std::uint64_t m = 0;
        for (auto d : list)
            m |= std::uint64_t (1) << d;
        return m;
    };
    struct Case
    {
        const char* label;
        std::uint64_t mask;
        std::vector<int> expectedKeys;
    };
    const Case cases[] = {
        { "every degree", ~std::uint64_t (0), { 52, 53, 54, 55, 56, 57, 58, 59, 60 } },
        { "degrees 12, 14, 15 and 17 masked", ~degrees ({ 12, 14, 15, 17 }), { 52, 54, 57, 59, 60 } },
        { "only the degrees 0, 11, 13, 16 and 18, and bit 63 (a negative number in the state)", degrees ({ 0, 11, 13, 16, 18, 63 }), { 52, 54, 57, 59, 60 } },
    };

    for (const auto& c : cases)
    {
        host->prepare (rate, 512);
        ASSERT_TRUE (host->setTuningState (tuningState)) << c.label;
        ASSERT_TRUE (kvtest::setGlissCustomDegrees (*host, c.mask)) << c.label;

        const auto saved = kvtest::pluginXml (host->saveState());
        ASSERT_NE (saved, nullptr);
        ASSERT_EQ (saved->getStringAttribute ("glissCustomDegrees"), juce::String ((juce::int64) c.mask))
            << c.label << ": the restored state holds the mask";

        auto s = glideSettings();
        s.parameterText (0.0, "glissandoScale", "Custom")
            .parameterText (0.0, "glissandoTonic", "C")
            .parameterText (0.0, "glissandoInterval", "Perfect 5th")
            .parameterText (0.0, "glissandoDirection", "Up to Note")
            .parameterText (0.0, "glissandoSpeed", "10");
        playGlide (s, true, Source::toggle, 60);
        s.end ((double) c.expectedKeys.size() / 10.0 + 0.4);

        // Not prepared again: that would be harmless, but the tuning is what is under test.
        const auto r = host->render (s, kvhost::BlockPlan::fixedSize (512));
        KV_SKIP_IF_SILENT (r);
        ASSERT_TRUE (r.allFinite()) << c.label;

        std::vector<double> expected;
        for (auto k : c.expectedKeys)
            expected.push_back (nineteenEdo (k));
        expectPlateauPitches (measurePlateaus (r.channel (0), nineteenEdo (52), nineteenEdo (60)), expected, c.label);
    }
}

TEST (HostGlide, TempoSyncFollowsTheHostTempo)
{
    auto host = kvtest::loadPlugin (rate, 512);
    ASSERT_NE (host, nullptr);

    for (double bpm : { 90.0, 150.0 })
    {
        const auto what = std::to_string ((int) bpm) + " BPM";
        const double beat = 60.0 / bpm;

        // Scale-locked, "1/4": the octave's twelve semitones to a beat, bpm / 5 steps per
        // second, although the major scale takes only seven of them. "glissandoSpeed" (4)
        // would be far slower.
        {
            auto s = glideSettings();
            s.tempo (0.0, bpm)
                .parameterText (0.0, "scaleTempoSync", "1/4")
                .parameterText (0.0, "glissandoScale", "Major")
                .parameterText (0.0, "glissandoTonic", "C")
                .parameterText (0.0, "glissandoInterval", "Octave")
                .parameterText (0.0, "glissandoDirection", "Up to Note")
                .parameterText (0.0, "glissandoSpeed", "4");
            playGlide (s, true, Source::toggle, 72);
            s.end (0.8);

            const auto r = renderFromSilence (*host, s);
            KV_SKIP_IF_SILENT (r);
            const auto plateaus = measurePlateaus (r.channel (0), equalTempered (60), equalTempered (72));
            expectPlateauPitches (plateaus, equalTempered ({ 60, 62, 64, 65, 67, 69, 71, 72 }), what);
            if (HasFatalFailure())
                return;
            const double expectedStep = beat / 12.0;
            EXPECT_NEAR (secondsPerStep (plateaus) / expectedStep, 1.0, 0.03)
                << what << ": " << secondsPerStep (plateaus) << " s per step, expected " << expectedStep;
        }

        // Free, "1/4": one beat from an octave below to the note, beyond the longest
        // "glissandoTime" (0.5 s) at 90 BPM.
        {
            auto s = glideSettings();
            s.tempo (0.0, bpm)
                .parameterText (0.0, "freeTempoSync", "1/4")
                .parameterText (0.0, "freeInterval", "Octave")
                .parameterText (0.0, "freeDirection", "Up to Note")
                .parameterText (0.0, "glissandoTime", "0.1");
            playGlide (s, false, Source::toggle, 69);
            s.end (beat + 0.5);

            const auto r = renderFromSilence (*host, s);
            const auto x = r.channel (0);
            std::string where;
            EXPECT_LT (worstDeviationFromStraightGlide (glideTrack (x), 440.0, -1200.0, beat, where), 30.0)
                << what << ": " << where;
            EXPECT_NEAR (an::centsBetween (pitchAfter (x, beat + 0.05, 0.4), 440.0), 0.0, 2.0) << what << ": landed";
        }
    }
}

} // namespace

} // namespace kvelisto
