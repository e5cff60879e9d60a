// The instrument's synthesiser steals exactly the voice the framework's would, without the heap.

#include "voice/HarpSynthVoice.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

namespace
{
// A voice that sounds from its start until it is stopped without tail-off (or with tail-off:
// then it keeps sounding, released, as a plucked string does).
class HeldVoice : public juce::SynthesiserVoice
{
public:
    bool canPlaySound (juce::SynthesiserSound*) override { return true; }
    void startNote (int, float, juce::SynthesiserSound*, int) override {}
    void stopNote (float, bool allowTailOff) override
    {
        if (! allowTailOff)
            clearCurrentNote();
    }
    void pitchWheelMoved (int) override {}
    void controllerMoved (int, int) override {}
    void renderNextBlock (juce::AudioBuffer<float>&, int, int) override {}
    using juce::SynthesiserVoice::renderNextBlock;
};

std::multiset<int> playing (juce::Synthesiser& s)
{
    std::multiset<int> notes;
    for (int i = 0; i < s.getNumVoices(); ++i)
        if (s.getVoice (i)->isVoiceActive())
            notes.insert (s.getVoice (i)->getCurrentlyPlayingNote());
    return notes;
}

struct Step
{
    enum Kind { noteOn, noteOff, pedalDown, pedalUp } kind;
    int note = 0;
};
} // namespace

TEST (VoiceStealing, SameChoiceAsTheFrameworkWithoutAllocating)
{
    using S = Step;
    const std::vector<std::vector<Step>> scenarios = {
        // All keys held: the oldest unprotected note goes.
        { { S::noteOn, 60 }, { S::noteOn, 40 }, { S::noteOn, 80 }, { S::noteOn, 62 }, { S::noteOn, 70 } },
        // A released note goes first.
        { { S::noteOn, 60 }, { S::noteOn, 62 }, { S::noteOn, 64 }, { S::noteOn, 66 }, { S::noteOff, 64 }, { S::noteOn, 50 } },
        // A voice already sounding the new pitch is reused.
        { { S::noteOn, 60 }, { S::noteOn, 62 }, { S::noteOff, 62 }, { S::noteOn, 64 }, { S::noteOn, 66 }, { S::noteOn, 62 } },
        // Sustained but released keys, then the lowest and highest held notes protected.
        { { S::pedalDown }, { S::noteOn, 30 }, { S::noteOn, 90 }, { S::noteOn, 50 }, { S::noteOff, 50 },
          { S::noteOn, 55 }, { S::noteOn, 56 }, { S::noteOn, 57 }, { S::noteOn, 58 }, { S::pedalUp }, { S::noteOn, 59 } },
        // Only protected notes left.
        { { S::noteOn, 30 }, { S::noteOn, 90 }, { S::noteOn, 20 }, { S::noteOn, 95 }, { S::noteOn, 60 }, { S::noteOn, 61 } },
    };

    for (size_t sc = 0; sc < scenarios.size(); ++sc)
    {
        juce::Synthesiser reference;
        HarpSynthesiser ours;

        for (auto* s : { static_cast<juce::Synthesiser*> (&reference), static_cast<juce::Synthesiser*> (&ours) })
        {
            for (int i = 0; i < 4; ++i)
                s->addVoice (new HeldVoice());
            s->addSound (new HarpSynthSound());
            s->setCurrentPlaybackSampleRate (48000.0);
        }

        for (const auto& step : scenarios[sc])
        {
            for (auto* s : { static_cast<juce::Synthesiser*> (&reference), static_cast<juce::Synthesiser*> (&ours) })
            {
                switch (step.kind)
                {
                    case S::noteOn: s->noteOn (1, step.note, 0.8f); break;
                    case S::noteOff: s->noteOff (1, step.note, 0.0f, true); break;
                    case S::pedalDown: s->handleSustainPedal (1, true); break;
                    case S::pedalUp: s->handleSustainPedal (1, false); break;
                }
            }

            ASSERT_EQ (playing (ours), playing (reference)) << "scenario " << sc;
        }

        // Our search itself never allocates.
        kvtest::ScopedAllocationCounter counter;
        ours.noteOn (1, 100, 0.8f);
        ours.noteOn (1, 101, 0.8f);
        EXPECT_EQ (counter.allocations(), 0u) << "scenario " << sc;
        EXPECT_EQ (counter.frees(), 0u) << "scenario " << sc;
    }
}
