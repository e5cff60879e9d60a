// Stages that stop working on silence (body, chorus, delay, equaliser, reverb): a phrase, a long
// silence in which they fall asleep, and a note that wakes them must sound as it does when no
// stage ever sleeps, and a stage may only fall asleep once what it would still have played is
// below -120 dBFS.

#include <gtest/gtest.h>

#include "processor/PluginProcessor.h"
#include "effects/SilenceSleep.h"

#include <cmath>
#include <iostream>
#include <memory>
#include <vector>

namespace kvelisto
{

namespace
{
constexpr double rate = 48000.0;
constexpr int blockSize = 256;
constexpr double secondNoteAt = 14.0;
constexpr double renderSeconds = 16.0;

enum StageBit
{
    body = 1,
    chorus = 2,
    delay = 4,
    equaliser = 8,
    reverb = 16,
    voices = 32
};
// While everything sleeps, the strings' settings change: the second note must play them.
constexpr double settingsChangeAt = 10.0;

struct Render
{
    std::vector<float> left, right;
    std::vector<int> sleepingPerBlock; // the sleeping stages after each block
};

// Every sleeping stage audible: a chorus (whose sweep must have moved on when it wakes), strong
// echoes, a long reverb, a coloured equaliser and the body at full resonance. The strings die out within a few seconds of their release.
Render renderPhrase (bool stagesMaySleep)
{
    auto processor = std::make_unique<KVelistoAudioProcessor>();
    processor->setPlayConfigDetails (0, 2, rate, blockSize);
    processor->prepareToPlay (rate, blockSize);
    processor->getEngine().allowStagesToSleepForTesting (stagesMaySleep);

    for (int i = 0; i < processor->getEngine().getSynth().getNumVoices(); ++i)
        if (auto* voice = dynamic_cast<HarpSynthVoice*> (processor->getEngine().getSynth().getVoice (i)))
            voice->setRandomSeedForTesting (500 + i);

    const std::pair<const char*, float> settings[] = {
        // clang-format off
        { "decayTime", 1.0f },   { "bodyResonance", 1.0f }, { "sympatheticAmount", 1.0f },
        { "chorusMix", 0.5f },   { "chorusRate", 1.3f },
        { "delayMix", 0.5f },    { "delayTime", 0.3f },     { "delayFeedback", 0.5f }, { "delayMode", 1.0f },
        { "reverbMix", 0.5f },   { "reverbSize", 0.7f },
        { "eqLowGain", 6.0f },   { "eqMidGain", -4.0f },    { "eqHighGain", 5.0f },
        // clang-format on
    };
    for (auto& [id, plain] : settings)
    {
        auto* p = processor->getParameterState().getParameter (id);
        p->setValueNotifyingHost (p->convertTo0to1 (plain));
    }

    struct Event
    {
        double at;
        int note;
        bool on;
    };
    const Event events[] = { { 0.0, 60, true }, { 0.1, 64, true }, { 0.6, 60, false }, { 0.6, 64, false }, { secondNoteAt, 67, true }, { secondNoteAt, 71, true } };

    Render out;
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    const auto totalBlocks = (int) std::ceil (renderSeconds * rate / blockSize);
    for (int b = 0; b < totalBlocks; ++b)
    {
        midi.clear();
        const auto start = (juce::int64) b * blockSize;
        for (const auto& e : events)
        {
            const auto at = (juce::int64) std::llround (e.at * rate);
            if (at >= start && at < start + blockSize)
                midi.addEvent (e.on ? juce::MidiMessage::noteOn (1, e.note, (juce::uint8) 110)
                                    : juce::MidiMessage::noteOff (1, e.note),
                               (int) (at - start));
        }
        if (start == (juce::int64) std::llround (settingsChangeAt * rate) / blockSize * blockSize)
            for (auto& [id, plain] : { std::pair { "brightness", 0.9f }, std::pair { "decayTime", 3.0f } })
            {
                auto* p = processor->getParameterState().getParameter (id);
                p->setValueNotifyingHost (p->convertTo0to1 (plain));
            }
        buffer.clear();
        processor->processBlock (buffer, midi);
        out.left.insert (out.left.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + blockSize);
        out.right.insert (out.right.end(), buffer.getReadPointer (1), buffer.getReadPointer (1) + blockSize);
        out.sleepingPerBlock.push_back (processor->getEngine().getSleepingStagesForTesting());
    }
    return out;
}

float peakOf (const Render& r, size_t from, size_t to)
{
    float peak = 0.0f;
    for (size_t i = from; i < std::min (to, r.left.size()); ++i)
        peak = std::max ({ peak, std::abs (r.left[i]), std::abs (r.right[i]) });
    return peak;
}

const Render& sleeping()
{
    static const Render r = renderPhrase (true);
    return r;
}

const Render& awake()
{
    static const Render r = renderPhrase (false);
    return r;
}

size_t sampleAt (double seconds) { return (size_t) std::llround (seconds * rate); }
} // namespace

TEST (SilenceSleep, StagesFallAsleepInTheSilenceAndNeverWhenTheyMayNot)
{
    const auto beforeSecondNote = (size_t) (sampleAt (secondNoteAt) / blockSize) - 1;
    const int expected = body | chorus | delay | equaliser | reverb | voices;
    EXPECT_EQ (sleeping().sleepingPerBlock[beforeSecondNote] & expected, expected)
        << "sleeping stages before the second note: " << sleeping().sleepingPerBlock[beforeSecondNote];

    for (int bits : awake().sleepingPerBlock)
        ASSERT_EQ (bits, 0);

    // The second note wakes every stage in its block.
    const auto noteBlock = sampleAt (secondNoteAt) / blockSize;
    EXPECT_EQ (sleeping().sleepingPerBlock[noteBlock], 0);
}

TEST (SilenceSleep, ARenderWithSleepingStagesIsTheRenderWithoutAndTheWakingNoteDoesNotClick)
{
    const auto& a = sleeping();
    const auto& b = awake();
    ASSERT_EQ (a.left.size(), b.left.size());

    float worst = 0.0f;
    size_t worstAt = 0;
    for (size_t i = 0; i < a.left.size(); ++i)
    {
        const auto d = std::max (std::abs (a.left[i] - b.left[i]), std::abs (a.right[i] - b.right[i]));
        if (d > worst)
        {
            worst = d;
            worstAt = i;
        }
    }
    EXPECT_LE (worst, 1.0e-4f) << "at " << (double) worstAt / rate << " s";
    std::cout << "[ measured ] largest difference, stages sleeping against never sleeping: " << worst << std::endl;

    // Both renders really play: the phrase, its echoes after the release, and the second note.
    EXPECT_GT (peakOf (b, 0, sampleAt (0.6)), 0.05f);
    EXPECT_GT (peakOf (b, sampleAt (1.0), sampleAt (2.0)), 1.0e-3f);
    EXPECT_GT (peakOf (a, sampleAt (secondNoteAt), sampleAt (secondNoteAt + 0.5)), 0.05f);

    // No step where the sleeping stages wake: the first samples of the second note follow the
    // awake render sample by sample.
    const auto wake = sampleAt (secondNoteAt);
    for (size_t i = wake; i < wake + 64; ++i)
        ASSERT_NEAR (a.left[i], b.left[i], 1.0e-5f) << "sample " << i - wake << " after the note";
}

TEST (SilenceSleep, NoTailIsCutOnlyWhatIsBelowMinus120DecibelsIsLeftOut)
{
    // From the block in which the last stage fell asleep, the render whose stages never sleep
    // plays nothing at or above -120 dBFS until the second note: sleeping left out no echo and
    // no reverb tail. Before that moment the echoes and the reverb still sound.
    const auto& a = sleeping();
    const int all = body | chorus | delay | equaliser | reverb;
    size_t lastAsleep = 0;
    for (size_t k = 0; k < a.sleepingPerBlock.size(); ++k)
        if ((a.sleepingPerBlock[k] & all) == all)
        {
            lastAsleep = k;
            break;
        }
    ASSERT_GT (lastAsleep, 0u) << "the stages never all slept";

    const auto asleepFrom = lastAsleep * blockSize;
    ASSERT_LT (asleepFrom, sampleAt (secondNoteAt));
    EXPECT_LT (peakOf (awake(), asleepFrom, sampleAt (secondNoteAt)), SilenceSleep::threshold);
    EXPECT_GT (asleepFrom, sampleAt (3.0)) << "asleep while the echoes of a 0.3 s delay at feedback 0.5 should still ring";
}

TEST (SilenceSleep, RestingVoicesWakeForANoteFromTheHostOrTheEditor)
{
    for (const bool fromEditor : { false, true })
    {
        KVelistoAudioProcessor processor;
        processor.setPlayConfigDetails (0, 2, rate, blockSize);
        processor.prepareToPlay (rate, blockSize);

        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        int blocks = 0;
        for (; blocks < 100 && (processor.getEngine().getSleepingStagesForTesting() & voices) == 0; ++blocks)
            processor.processBlock (buffer, midi);
        ASSERT_NE (processor.getEngine().getSleepingStagesForTesting() & voices, 0) << "the voices never rested";
        EXPECT_EQ (buffer.getMagnitude (0, blockSize), 0.0f);

        if (fromEditor)
            processor.noteOnFromUi (60, 0.8f);
        else
            midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
        processor.processBlock (buffer, midi);

        EXPECT_EQ (processor.getEngine().getSleepingStagesForTesting() & voices, 0) << (fromEditor ? "editor" : "host");
        EXPECT_EQ (processor.getActiveVoiceCount(), 1) << (fromEditor ? "editor" : "host");
        EXPECT_GT (buffer.getMagnitude (0, blockSize), 1.0e-3f) << (fromEditor ? "editor" : "host");
    }
}

} // namespace kvelisto
