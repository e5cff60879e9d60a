// What a DAW can throw at the audio thread: SysEx, blocks denser than the reserved MIDI storage,
// a flood of notes from the page. None of it may allocate, and what is dropped is not shown.

#include <gtest/gtest.h>

#include "processor/PluginProcessor.h"
#include "support/AllocationCounter.h"
#include "voice/HarpSynthVoice.h"

#include <algorithm>
#include <iostream>
#include <memory>
#include <vector>

namespace kvelisto
{

namespace
{
constexpr int blockSize = 512;

std::unique_ptr<KVelistoAudioProcessor> preparedProcessor()
{
    auto processor = std::make_unique<KVelistoAudioProcessor>();
    processor->prepareToPlay (48000.0, blockSize);
    // Warm up: the first notes and effect settings may size what they need.
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    processor->processBlock (buffer, midi);
    return processor;
}

juce::MidiBuffer sysExBlock()
{
    // 64 KiB of SysEx (the synthesiser would copy anything over 8 bytes to the heap), then a note.
    // A MidiBuffer measures each stored event, its 6-byte header included, in 16 bits: a longer
    // message than this does not survive in one.
    std::vector<juce::uint8> sysex (64 * 1024 - 7, 0x11);
    sysex.front() = 0xf0;
    sysex.back() = 0xf7;
    juce::MidiBuffer midi;
    midi.addEvent (sysex.data(), (int) sysex.size(), 0);
    midi.addEvent (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 100), 10);
    return midi;
}

juce::MidiBuffer denseBlock (int events)
{
    juce::MidiBuffer midi;
    for (int i = 0; i < events; ++i)
    {
        const int note = 40 + i % 48;
        midi.addEvent (i % 2 == 0 ? juce::MidiMessage::noteOn (1, note, (juce::uint8) 90)
                                  : juce::MidiMessage::noteOff (1, note),
                       i * blockSize / events);
    }
    return midi;
}
} // namespace

TEST (ProcessorRealtime, SysExAndOverfullBlocksNeitherAllocateNorGrowTheBlocksMidi)
{
    struct Case
    {
        const char* what;
        juce::MidiBuffer midi;
        bool dropsEvents;
    };
    const Case cases[] = {
        { "64 KiB SysEx", sysExBlock(), false },
        { "20,000 events in one block", denseBlock (20000), true },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto processor = preparedProcessor();
        const auto droppedBefore = processor->getDroppedMidiEventCount();

        juce::AudioBuffer<float> buffer (2, blockSize);
        auto midi = c.midi;
        ASSERT_GT (midi.getNumEvents(), 1);
        size_t allocations = 0;
        {
            kvtest::ScopedAllocationCounter counter;
            processor->processBlock (buffer, midi);
            allocations = counter.allocations();
        }
        std::cout << "[ measured ] " << c.what << ": " << allocations << " allocations in processBlock\n";
        EXPECT_EQ (allocations, 0u);
        EXPECT_EQ (processor->getDroppedMidiEventCount() > droppedBefore, c.dropsEvents);
        EXPECT_GT (processor->getActiveVoiceCount(), 1); // the notes that fit still play
        for (int ch = 0; ch < 2; ++ch)
            for (int i = 0; i < blockSize; ++i)
                ASSERT_TRUE (std::isfinite (buffer.getSample (ch, i)));
    }
}

TEST (ProcessorRealtime, APageNoteTheFifoDropsIsNotShownAsPlayed)
{
    auto processor = preparedProcessor();
    auto& shown = processor->getNotesToEditor();
    shown.drain ([] (auto) {});

    // No block runs meanwhile, so the FIFO to the audio thread fills; the page's queue is drained
    // after every note, as the editor's timer would.
    int shownNotes = 0;
    for (int i = 0; i < 300; ++i)
    {
        processor->noteOnFromUi (40 + i % 48, 0.5f);
        shown.drain ([&] (auto)
                     { ++shownNotes; });
    }
    EXPECT_EQ (shownNotes, 255); // what the FIFO holds, not what was asked for

    // The block takes the queued notes; the next page note is accepted and shown again.
    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer none;
    processor->processBlock (buffer, none);
    processor->noteOnFromUi (70, 0.5f);
    int after = 0;
    shown.drain ([&] (auto)
                 { ++after; });
    EXPECT_EQ (after, 1);
}

// Strings that stop together ("all sound off", a chord's fade) leave their lines to be emptied one
// voice per block, so that no block empties them all; by the time the last is emptied every
// string is clean for its next note.
TEST (ProcessorRealtime, StringsStoppedTogetherAreEmptiedOneVoicePerBlock)
{
    constexpr double rate = 96000.0;
    constexpr int block = 32;
    KVelistoAudioProcessor processor;
    processor.prepareToPlay (rate, block);
    auto& synth = processor.getEngine().getSynth();
    const auto dirtyIdleStrings = [&]
    {
        int dirty = 0;
        for (int i = 0; i < synth.getNumVoices(); ++i)
            if (auto* voice = dynamic_cast<HarpSynthVoice*> (synth.getVoice (i)))
                dirty += ! voice->getString().isActive() && ! voice->getString().linesAreClean() ? 1 : 0;
        return dirty;
    };

    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    for (int note = 36; note < 68; ++note)
        midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0);
    processor.processBlock (buffer, midi);
    midi.clear();
    for (int b = 0; b < (int) (0.2 * rate / block); ++b)
        processor.processBlock (buffer, midi);
    ASSERT_EQ (processor.getActiveVoiceCount(), 32);
    ASSERT_EQ (dirtyIdleStrings(), 0);

    midi.addEvent (juce::MidiMessage::allSoundOff (1), 0);
    processor.processBlock (buffer, midi);
    midi.clear();

    int mostDirty = 0, blocks = 0, previous = dirtyIdleStrings();
    for (; blocks < (int) (0.5 * rate / block); ++blocks)
    {
        processor.processBlock (buffer, midi);
        const int dirty = dirtyIdleStrings();
        mostDirty = std::max (mostDirty, dirty);
        EXPECT_GE (dirty, previous - 1) << "block " << blocks; // at most one voice emptied per block
        previous = dirty;
        if (mostDirty > 0 && dirty == 0)
            break;
    }
    std::cout << "[ measured ] " << mostDirty << " strings stopped with content; all emptied " << blocks
              << " blocks after \"all sound off\"\n";
    EXPECT_GE (mostDirty, 31); // they did stop together (one may be emptied in that very block)
    EXPECT_EQ (dirtyIdleStrings(), 0);
    const int fadeBlocks = (int) std::ceil (HarpSynthVoice::silenceFadeSeconds * rate / block);
    EXPECT_LE (blocks, fadeBlocks + 32 + 2);
}

} // namespace kvelisto
