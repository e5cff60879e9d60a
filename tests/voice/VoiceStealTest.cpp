// With every voice sounding, a new note takes the quietest voice (the lowest level; of equal
// levels the oldest), whatever its pitch or age, fades the stolen string out and only then
// starts, all without the heap.

#include "VoiceRig.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kvelisto
{

using namespace voicetest;

TEST (VoiceStealing, TheQuietestVoiceIsTakenAndItsStringFadesOutFirst)
{
    struct Case
    {
        const char* what;
        std::vector<std::pair<int, float>> notes; // note, velocity, in order of striking
        int quietest;
    };
    const Case cases[] = {
        { "a soft note among loud ones", { { 60, 0.9f }, { 62, 0.15f }, { 64, 0.9f }, { 66, 0.9f } }, 62 },
        { "the lowest note, soft", { { 40, 0.15f }, { 60, 0.9f }, { 62, 0.9f }, { 64, 0.9f } }, 40 },
        { "the newest note, soft", { { 60, 0.9f }, { 62, 0.9f }, { 64, 0.9f }, { 66, 0.15f } }, 66 },
    };

    for (const auto& c : cases)
    {
        Rig rig (48000.0, 4);
        std::vector<Event> events;
        for (size_t i = 0; i < c.notes.size(); ++i)
            events.push_back (on ((int) i * 64, c.notes[i].first, c.notes[i].second));
        rig.render (rig.samples (0.2), events);
        ASSERT_EQ (rig.activeVoices(), 4) << c.what;

        auto* stolen = rig.voicePlaying (c.quietest);
        ASSERT_NE (stolen, nullptr) << c.what;
        const auto* voiceOut = stolen->getVoiceBuffer().getReadPointer (0);

        // The stolen string's own course in the block before: its peak and largest step.
        rig.render (rig.blockSize);
        double peakBefore = 0.0, stepBefore = 0.0;
        for (int i = 1; i < rig.blockSize; ++i)
        {
            peakBefore = std::max (peakBefore, (double) std::abs (voiceOut[i]));
            stepBefore = std::max (stepBefore, (double) std::abs (voiceOut[i] - voiceOut[i - 1]));
        }

        // The new note in a block of its own, counted for allocations.
        rig.midi.clear();
        rig.midi.addEvent (juce::MidiMessage::noteOn (1, 100, 0.8f), 0);
        {
            kvtest::ScopedAllocationCounter counter;
            rig.renderBlock (rig.blockSize);
            EXPECT_EQ (counter.allocations(), 0u) << c.what;
            EXPECT_EQ (counter.frees(), 0u) << c.what;
        }

        EXPECT_EQ (stolen->getCurrentlyPlayingNote(), 100) << c.what;
        for (const auto& [note, velocity] : c.notes)
            EXPECT_EQ (rig.voicePlaying (note) != nullptr, note != c.quietest) << c.what << ", MIDI " << note;

        // The stolen string falls to silence over at least 3 ms (on to its voice's next turn, which
        // these four voices share: a multiple of the period on the clock),
        // never stepping further than its own course plus a straight fade of its peak, then the
        // new note starts.
        const int stolenAt = rig.samples (0.2) + rig.blockSize;
        const int shortest = (int) std::ceil (HarpSynthVoice::stealFadeSeconds * 48000.0);
        const int period = HarpSynthVoice::turnPeriod;
        const int fade = shortest + (period - (stolenAt + shortest) % period) % period;
        EXPECT_GE (shortest, rig.samples (0.003));
        ASSERT_LT (fade, rig.blockSize);
        double stepDuringFade = 0.0;
        for (int i = 1; i < fade; ++i)
            stepDuringFade = std::max (stepDuringFade, (double) std::abs (voiceOut[i] - voiceOut[i - 1]));
        EXPECT_LE (stepDuringFade, stepBefore + peakBefore / fade) << c.what;
        EXPECT_LE (std::abs (voiceOut[fade - 1]), 2.0 * peakBefore / fade) << c.what;
        EXPECT_GT (stolen->getString().getLevel(), 0.0f) << c.what << ": the new note sounds";
    }
}

TEST (VoiceStealing, AChordThatTakesEveryVoiceStartsItsNotesAQuarterAtATime)
{
    // 32 sounding strings, then 32 new notes in one sample: each waits for its string to fade
    // out, and the four turns' notes start a block apart instead of all in one small block.
    Rig rig (96000.0, 32, false, 32);
    std::vector<Event> first, second;
    for (int k = 0; k < 32; ++k)
    {
        first.push_back (on (0, 30 + 2 * k, 0.5f));
        second.push_back (on (5, 31 + 2 * k, 0.9f));
    }
    rig.render (rig.samples (0.2), first);
    rig.render (32, second);

    const auto started = [&rig]
    {
        int n = 0;
        for (auto* v : rig.voices)
        {
            const int note = v->getCurrentlyPlayingNote();
            const double f = note >= 0 ? rig.tuning.getFrequencyForNote (note) : 0.0;
            n += note % 2 == 1 && std::abs (v->getString().getFrequency() - f) < 1.0e-6 * f ? 1 : 0;
        }
        return n;
    };

    std::vector<int> counts;
    for (int block = 0; block < 24 && (counts.empty() || counts.back() < 32); ++block)
    {
        rig.render (32);
        if (const int n = started(); n > 0)
            counts.push_back (n);
    }

    EXPECT_EQ (counts, (std::vector<int> { 8, 16, 24, 32 }));
}

} // namespace kvelisto
