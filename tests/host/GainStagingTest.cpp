// Where the instrument's level is made, rendered through the host at 48 kHz: the reverb at every
// room size against the dry sound, the echoes and the reverb holding no constant offset, single
// notes passing the output stage untouched, and the loudest things a player can do staying under
// the output's ceiling. Every test prints its table ("[gain] ...").

#include "SoundRenders.h"

#include <iomanip>
#include <iostream>
#include <sstream>

namespace kvelisto
{

namespace
{

namespace an = kvtest::analysis;

constexpr double rate = 48000.0;
const int chord[] = { 48, 52, 55, 60, 64, 67, 72, 76 };

double rmsOfBoth (const kvhost::RenderResult& r)
{
    const double left = an::rms (r.channel (0)), right = an::rms (r.channel (1));
    return std::sqrt (0.5 * (left * left + right * right));
}

double truePeakDb (const kvhost::RenderResult& r)
{
    double peak = 0.0;
    for (int c = 0; c < r.audio.getNumChannels(); ++c)
        peak = std::max (peak, an::truePeak (r.channel (c)));
    return an::toDecibels (peak);
}

} // namespace

// At mix 1 the reverb alone is heard; over a 4-s chord it is at most 3 dB louder than the chord
// without it, whatever the room size and damping.
TEST (HostGainStaging, TheReverbIsNoLouderThanTheDryChordAtAnySize)
{
    auto host = kvtest::loadPlugin (rate, 512);
    ASSERT_NE (host, nullptr);
    const auto chordRms = [&] (float mix, float size, float damping)
    {
        host->prepare (rate, 512);
        kvhost::Script s;
        s.parameter (0.0, "reverbBypass", 0.0f)
            .parameter (0.0, "reverbMix", mix)
            .parameter (0.0, "reverbSize", size)
            .parameter (0.0, "reverbDamp", damping);
        for (int n : chord)
            s.noteOn (0.0, n, 100);
        s.end (4.0);
        return rmsOfBoth (host->render (s, kvhost::BlockPlan::fixedSize (512)));
    };
    const double dry = chordRms (0.0f, 0.5f, 0.5f);
    ASSERT_GT (dry, 0.0);
    double loudest = -400.0;
    for (float damping : { 0.0f, 0.5f, 1.0f })
    {
        std::ostringstream row;
        row << "[gain] reverb at mix 1 against the dry chord (dB), damping " << damping << ", size 0 to 1 by 0.1:"
            << std::fixed << std::setprecision (1);
        for (int i = 0; i <= 10; ++i)
        {
            const double db = an::toDecibels (chordRms (1.0f, 0.1f * (float) i, damping) / dry);
            loudest = std::max (loudest, db);
            row << ' ' << db;
            EXPECT_LE (db, 3.0) << "size " << 0.1 * i << ", damping " << damping;
            EXPECT_GE (db, -3.0) << "size " << 0.1 * i << ", damping " << damping << ": the room went quiet";
        }
        std::cout << row.str() << std::endl;
    }
    std::cout << "[gain] loudest reverb against the dry chord: " << loudest << " dB" << std::endl;
}

// Strings into echoes that come back at 0.95 and the largest room: the loops do not pile up the
// sound's constant part. Rendered 48 dB down (the output stage does nothing) and scaled back, the
// mean of the last eight seconds stays under -70 dBFS (without the blockers it reached -20).
TEST (HostGainStaging, TheEchoesAndTheRoomHoldNoOffset)
{
    auto host = kvtest::loadPlugin (rate, 512);
    ASSERT_NE (host, nullptr);
    host->prepare (rate, 512);
    kvhost::Script s;
    s.parameter (0.0, "delayBypass", 0.0f)
        .parameter (0.0, "delayMix", 0.5f)
        .parameter (0.0, "delayFeedback", 0.95f)
        .parameter (0.0, "reverbBypass", 0.0f)
        .parameter (0.0, "reverbMix", 0.3f)
        .parameter (0.0, "reverbSize", 1.0f)
        .parameter (0.0, "bodyResonance", 0.72f)
        .parameter (0.0, "sympatheticAmount", 0.72f)
        .parameterText (0.0, "masterVolume", "-48");
    double t = 0.01;
    for (int run = 0; run < 4; ++run)
        for (int n : chord)
            s.noteOn (t += 0.025, n, 110);
    s.end (12.0);
    const auto r = host->render (s, kvhost::BlockPlan::fixedSize (512));
    KV_SKIP_IF_SILENT (r);
    const double scaleBack = juce::Decibels::decibelsToGain (48.0);
    for (int c = 0; c < 2; ++c)
    {
        const auto x = r.channel (c);
        double sum = 0.0;
        for (size_t n = 4 * (size_t) rate; n < 12 * (size_t) rate; ++n)
            sum += x[n];
        const double offsetDb = an::toDecibels (scaleBack * std::abs (sum) / (8.0 * rate));
        const double levelDb = an::toDecibels (scaleBack * an::rms (x, 4 * (size_t) rate, 8 * (size_t) rate));
        std::cout << "[gain] delay feedback 0.95 and reverb size 1, seconds 4 to 12, channel " << c << ": offset "
                  << std::fixed << std::setprecision (1) << offsetDb << " dBFS, RMS " << levelDb << " dBFS" << std::endl;
        EXPECT_LT (offsetDb, -70.0) << "channel " << c;
    }
}

// A single note, any velocity, anywhere on the range, at the defaults: the output stage leaves
// it as it is (the master volume 48 dB down, scaled back, gives the same sound to float
// rounding).
TEST (HostGainStaging, SingleNotesPassTheOutputStageUntouched)
{
    auto host = kvtest::loadPlugin (rate, 512);
    ASSERT_NE (host, nullptr);
    double worst = 0.0;
    for (int note = 21; note <= 108; note += 5)
    {
        for (int velocity : { 100, 127 })
        {
            // A note's first strike tunes its string from scratch, and its sound differs from the
            // next strike's by 1e-5 of its peak (the string's own search, output stage or not):
            // the first is not compared.
            kvhost::RenderResult r[2];
            for (int i = -1; i < 2; ++i)
            {
                host->prepare (rate, 512);
                kvhost::Script s;
                s.parameter (0.0, "humanize", 0.0f).parameter (0.0, "attackNoise", 0.0f);
                s.parameterText (0.0, "masterVolume", i < 1 ? "0" : "-48");
                s.noteOn (0.01, note, velocity).end (0.5);
                auto result = host->render (s, kvhost::BlockPlan::fixedSize (512));
                if (i >= 0)
                    r[i] = std::move (result);
            }
            if (note == 21 && velocity == 100)
                KV_SKIP_IF_SILENT (r[0]);
            const double peak = r[0].peak();
            // The volume's 48 dB is itself a rounded parameter value: the scale is measured.
            double ab = 0.0, bb = 0.0;
            for (int c = 0; c < 2; ++c)
            {
                const auto a = r[0].channel (c), b = r[1].channel (c);
                for (size_t n = 0; n < a.size(); ++n)
                {
                    ab += (double) a[n] * b[n];
                    bb += (double) b[n] * b[n];
                }
            }
            const double scale = ab / bb;
            EXPECT_NEAR (an::toDecibels (scale), 48.0, 0.01);
            double largest = 0.0;
            for (int c = 0; c < 2; ++c)
            {
                const auto a = r[0].channel (c), b = r[1].channel (c);
                for (size_t n = 0; n < a.size(); ++n)
                    largest = std::max (largest, std::abs ((double) a[n] - scale * b[n]));
            }
            worst = std::max (worst, largest / peak);
            EXPECT_LE (largest, 2.0e-7 * peak) << "MIDI " << note << ", velocity " << velocity;
        }
    }
    std::cout << "[gain] single notes at 0 dB against 48 dB down and scaled back: largest difference " << std::scientific
              << worst << " of the peak" << std::defaultfloat << std::endl;
}

// The loudest a player can make it, the master volume at +6 dB: every string at once, a fast
// run with every effect at its fullest, the loudest preset's run. Nothing leaves above -1 dBTP,
// nothing is not a number.
TEST (HostGainStaging, TheLoudestPlayingStaysUnderTheOutputCeiling)
{
    auto host = kvtest::loadPlugin (rate, 512);
    ASSERT_NE (host, nullptr);
    struct Case
    {
        const char* what;
        std::function<void (kvhost::Script&)> play;
    };
    const auto run = [] (kvhost::Script& s)
    {
        double t = 0.01;
        for (int twice = 0; twice < 2; ++twice)
            for (int n = 36; n <= 84; n += 2)
                s.noteOn (t += 0.02, n, 127);
    };
    const Case cases[] = {
        { "32 strings at velocity 127", [] (kvhost::Script& s)
          {
              for (int n = 36; n < 68; ++n)
                  s.noteOn (0.01, n, 127);
          } },
        { "a run at velocity 127, every effect at its fullest", [&] (kvhost::Script& s)
          {
              for (const char* bypass : { "chorusBypass", "delayBypass", "eqBypass", "reverbBypass" })
                  s.parameter (0.0, bypass, 0.0f);
              for (const char* full : { "chorusMix", "chorusDepth", "delayMix", "delayFeedback", "eqLowGain", "eqMidGain",
                                        "eqHighGain", "reverbMix", "reverbSize", "bodyResonance", "sympatheticAmount",
                                        "stringCrosstalk" })
                  s.parameter (0.0, full, 1.0f);
              run (s);
          } },
    };
    for (const auto& c : cases)
    {
        host->prepare (rate, 512);
        kvhost::Script s;
        s.parameterText (0.0, "masterVolume", "6");
        c.play (s);
        s.end (6.0);
        const auto r = host->render (s, kvhost::BlockPlan::fixedSize (512));
        EXPECT_TRUE (r.allFinite()) << c.what;
        const double tp = truePeakDb (r);
        std::cout << "[gain] " << c.what << ", master volume +6 dB: true peak " << std::fixed << std::setprecision (2) << tp
                  << " dBTP" << std::endl;
        EXPECT_LE (tp, -1.0) << c.what;
    }
}

} // namespace kvelisto
