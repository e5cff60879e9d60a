// The output stage as a musician meets it: the instrument's own sound, rendered through the host
// at 48 kHz, into its limiter. What reaches the limiter is rendered too, with the master volume
// 48 dB down (far below where the limiter acts); the same script with the settings that make
// every note start alike (no humanize, no pluck noise) renders the same sound again, so the
// gain the limiter gave each sample is the ratio of the two. Every test prints its table
// ("[output] ...").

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

constexpr double rate = 48000.0;
constexpr double downDb = -48.0;

struct Pair
{
    kvhost::RenderResult before, after; // before: what reaches the limiter at `volumeDb`
    double volumeDb = 0.0;
};

/** Renders `play` with the settings `set` twice: the master volume 48 dB down (scaled back up
    to `volumeDb`) and at `volumeDb`. */
Pair renderPair (kvhost::HostedPlugin& host, const std::function<void (kvhost::Script&)>& set,
                 const std::function<void (kvhost::Script&)>& play, double seconds, double volumeDb)
{
    Pair p;
    p.volumeDb = volumeDb;
    for (int i = 0; i < 2; ++i)
    {
        host.prepare (rate, 512);
        kvhost::Script s;
        s.parameter (0.0, "humanize", 0.0f).parameter (0.0, "attackNoise", 0.0f);
        set (s);
        s.parameterText (0.0, "masterVolume", juce::String (i == 0 ? downDb : volumeDb, 1));
        play (s);
        s.end (seconds);
        (i == 0 ? p.before : p.after) = host.render (s, kvhost::BlockPlan::fixedSize (512));
    }
    p.before.audio.applyGain (juce::Decibels::decibelsToGain ((float) (volumeDb - downDb)));
    return p;
}

double truePeakDb (const kvhost::RenderResult& r)
{
    double peak = 0.0;
    for (int c = 0; c < r.audio.getNumChannels(); ++c)
        peak = std::max (peak, an::truePeak (r.channel (c)));
    return an::toDecibels (peak);
}

/** The gain the limiter gave each sample (1 where the sound is too quiet to tell). */
std::vector<double> gainTrace (const Pair& p)
{
    const auto x = p.before.channel (0), y = p.after.channel (0);
    const double floor = 1.0e-3 * an::peakAbs (x);
    std::vector<double> g (x.size(), 1.0);
    double last = 1.0;
    for (size_t n = 0; n < x.size(); ++n)
        g[n] = last = std::abs (x[n]) > floor ? (double) y[n] / x[n] : last;
    return g;
}

const auto defaults = [] (kvhost::Script&) {};

} // namespace

TEST (HostOutputStage, RendersRepeatExactlyWithoutHumanizeAndPluckNoise)
{
    auto host = kvtest::loadPlugin (rate, 512);
    ASSERT_NE (host, nullptr);
    const auto play = [] (kvhost::Script& s)
    {
        for (int n : { 45, 57, 64, 69 })
            s.noteOn (0.01, n, 127);
    };
    const auto a = renderPair (*host, defaults, play, 0.5, 0.0), b = renderPair (*host, defaults, play, 0.5, 0.0);
    KV_SKIP_IF_SILENT (a.before);
    for (int c = 0; c < 2; ++c)
        EXPECT_EQ (a.after.channel (c), b.after.channel (c));
}

// What the limiter adds to a note it takes 8 dB off: the output less the sound that reached it
// times the best gain moving in a straight line, over 50 ms. The gain is down before a loud
// moment comes out and holds through it, so from the moment the note's loudest peak comes into
// the look-ahead nothing is added, and nothing over the rest of its first half second. Before
// that moment a low note's peaks are still growing (A3's loudest comes 10 ms in, 8 dB above its
// first): the gain goes down as each comes into view, so the first 50 ms from the very start
// keep that shape; the table shows it too.
TEST (HostOutputStage, AddsNoDistortionToANoteAtEightDecibelsOfReduction)
{
    auto host = kvtest::loadPlugin (rate, 512);
    ASSERT_NE (host, nullptr);
    const int lookAhead = host->identity().latencySamples;
    // The body at its fullest and every band of the equaliser up 12 dB, the middle one at the
    // note, so one note can be taken 8 dB down.
    const auto loudAt = [] (int note)
    {
        return [note] (kvhost::Script& s)
        {
            s.parameter (0.0, "bodyResonance", 1.0f)
                .parameter (0.0, "fingerHardness", 1.0f)
                .parameter (0.0, "brightness", 1.0f)
                .parameter (0.0, "eqBypass", 0.0f)
                .parameterText (0.0, "eqLowGain", "12")
                .parameterText (0.0, "eqMidGain", "12")
                .parameterText (0.0, "eqMidFreq", juce::String (std::clamp (kvtest::equalTempered (note), 200.0, 8000.0), 0))
                .parameterText (0.0, "eqHighGain", "12");
        };
    };
    const int window = (int) (0.05 * rate);
    for (int note : { 45, 57, 69 })
    {
        const auto play = [note] (kvhost::Script& s)
        { s.noteOn (0.01, note, 127); };
        const auto loud = loudAt (note);
        // The volume that takes the note's loudest moment 8 dB past the limiter's threshold.
        const auto probe = renderPair (*host, loud, play, 0.6, 0.0);
        KV_SKIP_IF_SILENT (probe.before);
        const double volumeDb = std::round ((8.0 - 1.1 - truePeakDb (probe.before)) * 10.0) / 10.0;
        ASSERT_LE (volumeDb, 6.0) << "MIDI " << note << ": the note is too quiet for 8 dB of reduction";
        const auto p = renderPair (*host, loud, play, 0.6, volumeDb);
        const auto g = gainTrace (p);
        const double reductionDb = -an::toDecibels (*std::min_element (g.begin(), g.end()));

        const auto x = p.before.channel (0), y = p.after.channel (0);
        size_t onset = 0;
        while (onset < x.size() && std::abs (x[onset]) < 1.0e-3 * an::peakAbs (x))
            ++onset;
        size_t loudest = onset;
        for (size_t n = onset; n < onset + (size_t) window; ++n)
            loudest = std::abs (x[n]) > std::abs (x[loudest]) ? n : loudest;

        const auto addedDb = [&] (size_t from)
        {
            double xx = 0, xtx = 0, ttxx = 0, xy = 0, txy = 0;
            for (size_t n = from; n < from + (size_t) window; ++n)
            {
                const double t = (double) (n - from) / window - 0.5, xn = x[n], yn = y[n];
                xx += xn * xn;
                xtx += t * xn * xn;
                ttxx += t * t * xn * xn;
                xy += xn * yn;
                txy += t * xn * yn;
            }
            const double det = xx * ttxx - xtx * xtx;
            const double a = (xy * ttxx - txy * xtx) / det, b = (xx * txy - xtx * xy) / det;
            double added = 0.0, total = 0.0;
            for (size_t n = from; n < from + (size_t) window; ++n)
            {
                const double e = y[n] - (a + b * ((double) (n - from) / window - 0.5)) * x[n];
                added += e * e;
                total += (double) y[n] * y[n];
            }
            return 10.0 * std::log10 (std::max (added, 1e-30) / total);
        };
        const double firstDb = addedDb (onset);
        const size_t inView = std::max (onset, loudest - std::min (loudest, (size_t) lookAhead));
        const double attackDb = addedDb (inView);
        double laterDb = -400.0;
        for (size_t from = inView + (size_t) window; from + (size_t) window <= onset + (size_t) (0.5 * rate); from += (size_t) window)
            laterDb = std::max (laterDb, addedDb (from));
        std::cout << "[output] MIDI " << note << " at velocity 127, " << std::fixed << std::setprecision (1) << reductionDb
                  << " dB of reduction, loudest " << (double) (loudest - onset) / rate * 1000.0
                  << " ms in: added distortion " << firstDb << " dB in the first 50 ms, " << attackDb
                  << " dB in the 50 ms from where the loudest moment is in view, " << laterDb
                  << " dB at most in the 50 ms after those up to 0.5 s; true peak " << truePeakDb (p.after) << " dBTP" << std::endl;
        EXPECT_NEAR (reductionDb, 8.0, 0.5) << "MIDI " << note;
        EXPECT_LT (attackDb, -40.0) << "MIDI " << note;
        EXPECT_LT (laterDb, -40.0) << "MIDI " << note;
        EXPECT_LE (truePeakDb (p.after), -1.0) << "MIDI " << note;
    }
}

// A soft held chord of sixteen strings, then the same strings struck at full strength, 8.6 dB
// past the limiter's threshold: the gain goes down once and comes back steadily, never swinging
// back down by more than 0.5 dB as the strings beat against each other.
TEST (HostOutputStage, ADenseChordDoesNotMakeTheGainSwing)
{
    auto host = kvtest::loadPlugin (rate, 512);
    ASSERT_NE (host, nullptr);
    static const int notes[] = { 36, 40, 43, 48, 52, 55, 60, 64, 67, 72, 76, 79, 84, 88, 91, 96 };
    const auto play = [] (kvhost::Script& s)
    {
        for (int n : notes)
            s.noteOn (0.01, n, 40);
        for (int n : notes)
            s.noteOn (0.5, n, 127);
    };
    const auto probe = renderPair (*host, defaults, play, 4.0, 0.0);
    KV_SKIP_IF_SILENT (probe.before);
    const double volumeDb = std::round ((8.6 - 1.1 - truePeakDb (probe.before)) * 10.0) / 10.0;
    ASSERT_LE (volumeDb, 6.0);
    const auto p = renderPair (*host, defaults, play, 4.0, volumeDb);
    const auto g = gainTrace (p);
    const auto deepest = (size_t) (std::min_element (g.begin(), g.end()) - g.begin());
    double least = 400.0, wobble = 0.0;
    for (size_t n = deepest; n < g.size(); ++n)
    {
        const double reduction = -an::toDecibels (g[n]);
        least = std::min (least, reduction);
        wobble = std::max (wobble, reduction - least);
    }
    std::cout << "[output] 16-string accent on a soft chord, " << std::fixed << std::setprecision (2)
              << -an::toDecibels (g[deepest]) << " dB of reduction at most: the gain swings back down by " << wobble
              << " dB at most; reduction 0.5, 1, 2 and 3 s after the accent:";
    for (double t : { 1.0, 1.5, 2.5, 3.5 })
        std::cout << ' ' << -an::toDecibels (g[(size_t) (t * rate)]);
    std::cout << " dB; true peak " << truePeakDb (p.after) << " dBTP" << std::endl;
    EXPECT_LE (wobble, 0.5);
    EXPECT_LE (truePeakDb (p.after), -1.0);
}

} // namespace kvelisto
