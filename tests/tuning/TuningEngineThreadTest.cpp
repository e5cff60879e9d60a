// Audio-thread readers and per-block setters against message-thread and state-thread edits.
// Meant to run under ThreadSanitizer as well: every shared access must be atomic or locked.

#include "tuning/TuningEngine.h"
#include "tuning/TuningState.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

namespace kvelisto
{

namespace
{
// Scala scale texts: one with ratios and comment lines, one with a bare "400." decimal, and one
// with CRLF line ends whose last entry 3 is the ratio 3/1.
const char* const sclTexts[] {
    "! a.scl\n!\nJust 5\n 2\n!\n 5/4\n 2/1\n",
    "Pentatonic\n5\n200.0\n400.\n700.0\n900.0\n1200.0\n",
    "BP\r\n13\r\n"
    "146.3\r\n292.6\r\n438.9\r\n585.2\r\n731.5\r\n877.8\r\n1024.1\r\n1170.4\r\n1316.7\r\n1463.0\r\n1609.3\r\n1755.6\r\n3\r\n",
};

// Mapping texts: a 12-key identity, a size-0 mapping on note 60, and a 7-key pattern with an x and
// an empty line among its entries.
const char* const kbmTexts[] {
    "12\n0\n127\n60\n69\n440.0\n12\n0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n",
    "0\n0\n127\n60\n60\n261.625565\n0\n",
    "7\n21\n108\n62\n69\n450.0\n5\n0\nx\n2\n3\n\n4\n",
};
} // namespace

TEST (TuningEngineThreads, AudioThreadNeverSeesABadTableWhileOthersEdit)
{
    TuningEngine engine;
    std::atomic<bool> stop { false };
    // This thread edits for one second while the audio and state threads run.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds (1000);

    std::atomic<long> badReads { 0 }, blocks { 0 }, audioAllocations { 0 };

    // Audio thread: per-block setters, bend changes and reads, with allocations counted across its
    // whole loop.
    std::thread audio ([&]
                       {
        kvtest::ScopedAllocationCounter counter;
        long block = 0;

        while (! stop.load())
        {
            // What the processor pushes at each block start.
            engine.setReferenceFrequency (440.0 + (double) (block % 5));
            engine.setPitchBendRange (2.0f + (float) (block % 3));
            engine.setOctaveStretch (block % 7 == 0 ? 1.02f : 1.0f);
            // The mode index cycles through 0, 1 and 2, changing every three blocks.
            engine.setTuningMode (tuningModeFromIndex ((int) ((block / 3) % 3)));
            engine.processPendingRebuild();

            // What the voices do: bends, note starts, the glissando's degree count.
            for (int n = 0; n < 128; ++n)
            {
                if ((n + block) % 5 == 0)
                    engine.setNoteBend (n, (float) ((n % 9) - 4) / 4.0f);
                else if ((n + block) % 5 == 1)
                    engine.clearNoteBend (n);

                const auto f = engine.getFrequencyForNote (n);

                // A non-finite or non-positive frequency counts as reading a half-built table.
                if (! std::isfinite (f) || f <= 0.0)
                    badReads.fetch_add (1);
            }

            // Notes per period and tonic must stay within range even mid-edit.
            if (engine.getNotesPerPeriod() < 0 || engine.getTonic() < 0 || engine.getTonic() > 11)
                badReads.fetch_add (1);

            ++block;
        }

        blocks.store (block);
        audioAllocations.store ((long) counter.allocations() + (long) counter.frees()); });

    // The host's state thread saves and restores the tuning while the page edits it.
    std::thread state ([&]
                       {
        while (! stop.load())
        {
            // Round-trips the whole tuning through buildTuningState and applyTuningState while
            // edits continue.
            const auto saved = buildTuningState (engine);
            applyTuningState (engine, saved);
            std::this_thread::yield();
        } });

    long edits = 0;

    while (std::chrono::steady_clock::now() < deadline)
    {
        switch (edits % 12)
        {
            case 0: engine.setIntervals ({ 0, 100, 300, 500, 700, 1000, 1200 }, "Seven"); break;
            case 1: engine.setTonic ((int) (edits % 12)); break;
            case 2: engine.setSingleInterval (1 + (int) (edits % 5), 90.0 + (double) (edits % 40)); break;
            case 3: engine.setTemperamentPreset ((int) (edits % 12) - 1); break;
            case 4: engine.loadSclText (sclTexts[edits % 3], "Fallback"); break;
            case 5: engine.loadKbmText (kbmTexts[edits % 3]); break;
            case 6: engine.setIntervals ({}, "Empty"); break;
            case 7: engine.setOctaveStretch (edits % 2 == 0 ? 1.1f : 0.97f); break;
            case 8: engine.clearKeyboardMapping(); break;
            case 9: engine.setTuningMode (TuningMode::custom); break;
            case 10:
                (void) engine.exportScl();
                (void) engine.exportKbm();
                break;
            default:
                (void) engine.getDisplayName();
                (void) engine.getIntervals();
                break;
        }

        ++edits;
    }

    stop.store (true);
    audio.join();
    state.join();

    EXPECT_EQ (badReads.load(), 0);
    EXPECT_EQ (audioAllocations.load(), 0);
    EXPECT_GT (blocks.load(), 0);
    EXPECT_GT (edits, 0);

    // Whatever the interleaving, the published table ends up computed from the latest inputs:
    // no older rebuild overwrote a newer one.
    engine.processPendingRebuild();
    ASSERT_FALSE (engine.isRebuildPending());

    std::vector<double> published;

    for (int n = 0; n < TuningEngine::numNotes; ++n)
        published.push_back (engine.getTableFrequency (n));

    // A fresh rebuild from the current inputs must reproduce the published table exactly.
    engine.rebuildFrequencyTable();

    for (size_t n = 0; n < published.size(); ++n)
        EXPECT_EQ (published[n], engine.getTableFrequency ((int) n)) << n;
}

} // namespace kvelisto
