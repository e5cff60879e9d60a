// The instrument sounds the same whatever blocks the host sends: real-time playback at a small
// buffer, an offline bounce in large blocks and a host that varies its blocks all give the same
// audio, sympathetic strings and crosstalk included.

#include "HostTestSupport.h"

#include "support/Analysis.h"

#include <functional>
#include <iostream>

namespace kvelisto
{

namespace
{

namespace an = kvtest::analysis;

constexpr double rate = 48000.0;

// A parameter change lands at the start of the block it arrives in, so each one falls on a
// multiple of the largest block: a block boundary in every layout compared.
constexpr double boundary (int k) { return k * 2048 / rate; }

struct Layout
{
    const char* name;
    kvhost::BlockPlan plan;
    int prepared;
};

struct Case
{
    const char* name;
    std::function<void (kvhost::Script&)> events;
    double seconds;
};

} // namespace

TEST (HostBlockSize, SameOutputWhateverBlocksTheHostSends)
{
    // Full sympathetic resonance at its default sharpness, full crosstalk, every note's
    // randomness off, and the wheel and the pedal where a fresh instance has them.
    const auto setUp = [] (kvhost::Script& s)
    {
        s.controller (0.0, 121, 0).parameter (0.0, "humanize", 0.0f).parameter (0.0, "attackNoise", 0.0f);
        s.parameter (0.0, "glissandoHumanize", 0.0f).parameter (0.0, "sympatheticAmount", 1.0f);
        s.parameter (0.0, "stringCrosstalk", 1.0f);
    };

    // Notes start and stop anywhere in a block; several fall within a few samples of each other.
    const Case cases[] = {
        { "chord", [] (kvhost::Script& s)
          {
              s.noteOn (0.0, 48, 100).noteOn (0.0, 55, 90).noteOn (0.0013, 52, 80).noteOn (0.2007, 60, 100);
              s.noteOn (0.3511, 62, 70).noteOn (0.3511, 67, 110).noteOn (0.3513, 64, 90).noteOff (0.7003, 55);
              s.noteOff (0.9117, 48).noteOn (1.0049, 43, 100).noteOn (1.0051, 55, 60).noteOff (1.3, 60);
              s.noteOff (1.3, 64).noteOn (1.3001, 65, 100);
          },
          2.0 },
        { "pedal", [] (kvhost::Script& s)
          {
              s.controller (0.05, 64, 127).noteOn (0.1, 60, 100).noteOn (0.3003, 67, 100).noteOn (0.5011, 72, 90);
              s.noteOff (0.4, 60).noteOff (0.6, 67).noteOff (0.8, 72).controller (1.2003, 64, 0);
              s.noteOn (1.4, 55, 100).noteOn (1.41, 62, 100).noteOff (1.7, 55).controller (1.75, 64, 127);
              s.noteOff (1.8, 62).controller (2.1, 64, 0);
          },
          2.5 },
        { "bends", [] (kvhost::Script& s)
          {
              s.noteOn (0.0, 50, 100).noteOn (0.0, 57, 100).noteOn (0.1201, 62, 90);
              s.pitchWheel (0.3001, 2000).pitchWheel (0.5003, -4000).pitchWheel (0.7, 0);
              for (int i = 0; i < 24; ++i)
                  s.pitchWheel (0.8 + 0.0071 * i, (i % 2 ? 1 : -1) * 300 * i);
              s.pitchWheel (1.05, 0).noteOn (1.1, 69, 100).pitchWheel (1.2, 8191).noteOff (1.4, 57);
          },
          1.8 },
        { "glides", [] (kvhost::Script& s)
          {
              s.parameter (0.0, "freeToggle", 1.0f).noteOn (0.0, 60, 100).noteOn (0.1503, 67, 90);
              s.noteOn (0.3207, 55, 100).noteOff (0.5, 60);
              // Everything falls silent and the voices rest before the next glides.
              s.controller (0.6, 120, 0).noteOn (0.9003, 62, 100).noteOn (0.9501, 69, 100).noteOn (0.9502, 64, 80);
              s.parameter (boundary (32), "freeToggle", 0.0f).parameter (boundary (32), "scaleToggle", 1.0f);
              s.noteOn (1.4003, 72, 100).noteOn (1.5, 64, 100).noteOn (1.6301, 79, 80).noteOff (1.9, 72);
          },
          2.4 },
        { "parameter changes", [] (kvhost::Script& s)
          {
              s.noteOn (0.0, 45, 100).noteOn (0.0, 52, 100).noteOn (0.1001, 57, 100).noteOn (0.2003, 64, 90);
              s.parameter (boundary (6), "brightness", 0.9f).parameter (boundary (9), "sympatheticAmount", 0.5f);
              s.parameter (boundary (12), "sympatheticQ", 0.9f).parameter (boundary (15), "decayTime", 0.3f);
              s.parameter (boundary (18), "bodyResonance", 0.2f).parameter (boundary (21), "timbre", 0.2f);
              s.parameter (boundary (24), "masterVolume", 0.7f).parameter (boundary (27), "stringCrosstalk", 0.3f);
              s.noteOn (0.6001, 69, 100).noteOn (0.6001, 67, 100).parameter (boundary (30), "sympatheticQ", 0.1f);
              s.parameter (boundary (33), "sympatheticAmount", 0.0f).parameter (boundary (36), "sympatheticAmount", 1.0f);
              s.noteOff (0.9, 45).parameter (boundary (39), "stringStiffness", 0.8f);
          },
          2.0 },
        { "a fast run that takes every slot and steals voices", [] (kvhost::Script& s)
          {
              for (int i = 0; i < 44; ++i)
                  s.noteOn (0.0173 * i, 36 + (i * 7) % 48, 60 + i % 60);
              s.noteOff (0.9, 36).noteOff (0.9001, 43);
          },
          1.6 },
    };

    const Layout layouts[] = {
        { "blocks of 512", kvhost::BlockPlan::fixedSize (512), 512 },
        { "blocks of 32", kvhost::BlockPlan::fixedSize (32), 32 },
        { "blocks of 128", kvhost::BlockPlan::fixedSize (128), 128 },
        { "blocks of 2048", kvhost::BlockPlan::fixedSize (2048), 2048 },
        { "varying blocks up to 700", kvhost::BlockPlan::varyingUpTo (700, 11), 2048 },
        { "varying blocks up to 2048", kvhost::BlockPlan::varyingUpTo (2048, 3), 2048 },
    };

    // Each render in an instance of its own, as a project is loaded for playback or a bounce: a
    // string's note differs, at the level of rounding, with the notes its voice played before.
    const auto render = [&] (const Case& c, const Layout& layout)
    {
        auto host = kvtest::loadPlugin (rate, layout.prepared);
        if (host == nullptr)
            return std::vector<float> {};

        kvhost::Script s;
        setUp (s);
        c.events (s);
        s.end (c.seconds);
        return host->render (s, layout.plan).channel (0);
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto reference = render (c, layouts[0]);
        ASSERT_FALSE (reference.empty());
        if (an::isExactlySilent (reference))
            GTEST_SKIP() << "the instrument is exactly silent";

        for (const auto& layout : layouts)
        {
            if (&layout == &layouts[0])
                continue;

            const auto x = render (c, layout);
            ASSERT_EQ (x.size(), reference.size());
            double worst = 0.0;
            for (std::size_t i = 0; i < x.size(); ++i)
                worst = std::max (worst, std::abs ((double) x[i] - (double) reference[i]));

            std::cout << "[ measured ] " << c.name << ", " << layout.name << ": largest difference " << worst
                      << " (peak " << an::peakAbs (reference) << ")\n";
            EXPECT_LE (worst, 1e-6) << layout.name;
        }
    }
}

} // namespace kvelisto
