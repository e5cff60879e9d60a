// The same instrument at every sample rate: single notes across the range rendered through the
// host at 44.1, 88.2 and 96 kHz against the same notes at 48 kHz (the rate the sound was voiced
// at). Each row prints level, decay and brightness at 48 kHz and how far the other rates are from
// them ("[rate] ...").

#include "SoundRenders.h"

#include <iomanip>
#include <iostream>
#include <map>
#include <sstream>

namespace kvelisto
{

namespace
{

namespace an = kvtest::analysis;

struct NoteFigures
{
    double level = 0.0;       // dBFS, RMS of the first half second
    double fundamental = 0.0; // T60 of the fundamental, s
    double whole = 0.0;       // T60 of the whole sound, s
    double centroid = 0.0;    // Hz, of the first half second up to 20 kHz
};

NoteFigures measure (const kvhost::RenderResult& r, double f0)
{
    const auto x = r.channel (0);
    const double rate = r.sampleRate;
    const auto firstHalfSecond = (size_t) (0.5 * rate);

    NoteFigures n;
    n.level = an::toDecibels (an::rms (x, 0, firstHalfSecond));
    n.fundamental = kvtest::fundamentalT60 (r, f0);
    n.whole = an::t60 (x, rate, -3.0, -33.0, std::max (0.01, 2.5 / f0));
    // What a listener hears, and what every one of these rates holds: a 48 kHz render has
    // nothing above 24 kHz to weigh against a 96 kHz one.
    n.centroid = an::spectralCentroid (x, rate, 20.0, 20000.0, 0, firstHalfSecond);
    return n;
}

TEST (HostSampleRate, EveryNoteSoundsAtEveryRateAsItDoesAt48kHz)
{
    // MIDI 21 to 108, every third note and the top octave's Cs, at the instrument's defaults
    // (body, sympathetic strings and crosstalk included) without its two sources of chance, the
    // humanize and the pluck's noise, so that every rate renders the same strike.
    std::vector<int> notes;
    for (int note = 21; note <= 108; note += 3)
        notes.push_back (note);
    notes.insert (notes.end(), { 84, 96, 108 });
    std::sort (notes.begin(), notes.end());
    notes.erase (std::unique (notes.begin(), notes.end()), notes.end());

    const double reference = 48000.0;
    const double rates[] = { reference, 44100.0, 88200.0, 96000.0 };
    std::map<double, std::vector<NoteFigures>> figures;

    for (double rate : rates)
    {
        auto host = kvtest::loadPlugin (rate, 512);
        ASSERT_NE (host, nullptr);

        for (int note : notes)
        {
            const double f0 = kvtest::equalTempered (note);
            // Long enough for the fundamental to fall 36 dB (the decay law's 5.75 s below
            // middle C, shorter above it).
            const double seconds = std::clamp (0.7 * 5.75 * std::min (1.0, 261.63 / f0) + 0.6, 1.0, 4.8);
            const auto r = kvtest::renderNote (
                *host, note, seconds, 100, [] (kvhost::Script& s)
                { s.parameter (0.0, "humanize", 0.0f).parameter (0.0, "attackNoise", 0.0f); },
                false);
            if (rate == reference && note == notes.front())
                KV_SKIP_IF_SILENT (r);
            ASSERT_TRUE (r.allFinite()) << "MIDI " << note << " at " << rate << " Hz";
            figures[rate].push_back (measure (r, f0));
        }
    }

    std::cout << "[rate] at 48 kHz: MIDI, level (dBFS), T60 of the fundamental and of the whole sound (s), "
                 "centroid (Hz); at each other rate: level (dB), T60s and centroid against 48 kHz"
              << std::endl;

    double worstLevel = 0.0, worstT60 = 1.0, worstCentroid = 1.0;
    std::string worstLevelAt, worstT60At, worstCentroidAt;
    const auto further = [] (double ratio, double than)
    { return std::abs (std::log (ratio)) > std::abs (std::log (than)); };

    for (size_t i = 0; i < notes.size(); ++i)
    {
        const auto& at48 = figures[reference][i];
        std::ostringstream row;
        row << "[rate] MIDI " << std::setw (3) << notes[i] << std::fixed << std::setprecision (2) << std::setw (8)
            << at48.level << std::setw (7) << at48.fundamental << std::setw (7) << at48.whole << std::setprecision (0)
            << std::setw (7) << at48.centroid;

        for (double rate : rates)
        {
            if (rate == reference)
                continue;

            const auto& n = figures[rate][i];
            const double level = n.level - at48.level;
            const double fundamental = n.fundamental / at48.fundamental, whole = n.whole / at48.whole;
            const double centroid = n.centroid / at48.centroid;
            const auto where = "MIDI " + std::to_string (notes[i]) + " at " + std::to_string ((int) rate) + " Hz";

            row << " | " << std::setprecision (2) << std::showpos << std::setw (6) << level << std::noshowpos
                << std::setprecision (3) << std::setw (6) << fundamental << std::setw (6) << whole << std::setw (6) << centroid;

            EXPECT_NEAR (level, 0.0, 1.0) << where << ": level against 48 kHz (dB)";
            EXPECT_NEAR (fundamental, 1.0, 0.1) << where << ": T60 of the fundamental against 48 kHz";
            EXPECT_NEAR (whole, 1.0, 0.1) << where << ": T60 of the whole sound against 48 kHz";
            EXPECT_NEAR (centroid, 1.0, 0.1) << where << ": spectral centroid against 48 kHz";

            if (std::abs (level) > std::abs (worstLevel))
            {
                worstLevel = level;
                worstLevelAt = where;
            }
            for (double t : { fundamental, whole })
            {
                if (further (t, worstT60))
                {
                    worstT60 = t;
                    worstT60At = where;
                }
            }
            if (further (centroid, worstCentroid))
            {
                worstCentroid = centroid;
                worstCentroidAt = where;
            }
        }
        std::cout << row.str() << std::endl;
    }

    std::cout << "[rate] largest differences from 48 kHz: level " << worstLevel << " dB (" << worstLevelAt << "), T60 x"
              << worstT60 << " (" << worstT60At << "), centroid x" << worstCentroid << " (" << worstCentroidAt << ")"
              << std::endl;
}

} // namespace

} // namespace kvelisto
