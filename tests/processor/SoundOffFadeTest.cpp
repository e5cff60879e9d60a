// "All sound off" after the voices: the output fades to silence from the event's sample, reports
// the moment it is silent once, and fades back in from the next block; after a host's reset the
// next block starts from silence; the real processor does all of it without the heap.

#include <gtest/gtest.h>

#include "processor/PluginProcessor.h"
#include "effects/SoundOffFade.h"
#include "support/AllocationCounter.h"

#include <cmath>

namespace kvelisto
{

TEST (SoundOffFade, FadesOutFromTheEventSilencesOnceAndFadesBackIn)
{
    const double rate = 48000.0;
    // Fade lengths in whole samples, rounded up so a fractional count still covers the full
    // duration. At 48 kHz a 20 ms fade gives 960 samples.
    const int fadeOut = (int) std::ceil (SoundOffFade::fadeOutSeconds * rate);
    const int fadeIn = (int) std::ceil (SoundOffFade::fadeInSeconds * rate);

    // The event falls on the block's first, middle and last sample, so the fade always crosses
    // into later blocks.
    for (int eventSample : { 0, 300, 511 })
    {
        SoundOffFade fade;
        fade.prepare (rate);
        juce::AudioBuffer<float> ones (2, 512);
        const auto fill = [&]
        { for (int ch = 0; ch < 2; ++ch) juce::FloatVectorOperations::fill (ones.getWritePointer (ch), 1.0f, 512); };

        fill();
        EXPECT_FALSE (fade.process (ones)); // idle: untouched
        EXPECT_EQ (ones.getSample (1, 511), 1.0f);

        fade.start (eventSample);
        std::vector<float> gains;
        int silentBlocks = 0;
        // Eight blocks give 4096 samples, which must hold the whole fade out and fade in, since
        // the end of the loop expects full gain and an idle fade.
        for (int b = 0; b < 8; ++b)
        {
            fill();
            silentBlocks += fade.process (ones) ? 1 : 0;
            for (int i = 0; i < 512; ++i)
            {
                ASSERT_EQ (ones.getSample (0, i), ones.getSample (1, i));
                // Because the input is all ones, each output sample is the gain applied, so
                // `gains` records the envelope.
                gains.push_back (ones.getSample (0, i));
            }
        }

        EXPECT_EQ (silentBlocks, 1) << eventSample;
        // The fade is a per-sample linear ramp that has already taken one step on the event's own
        // sample.
        EXPECT_EQ (gains[(size_t) eventSample], 1.0f - 1.0f / (float) fadeOut) << eventSample;
        EXPECT_GT (gains[(size_t) (eventSample + fadeOut - 2)], 0.0f) << eventSample;
        EXPECT_EQ (gains[(size_t) (eventSample + fadeOut)], 0.0f) << eventSample; // 20 ms, give or take rounding
        // Consecutive gains, across block boundaries too, never differ by more than one fade-in
        // step plus a float tolerance.
        for (size_t i = 1; i < gains.size(); ++i)
            EXPECT_LE (std::abs (gains[i] - gains[i - 1]), 1.0f / (float) fadeIn + 1.0e-6f) << eventSample << " at " << i;
        EXPECT_EQ (gains.back(), 1.0f) << eventSample;
        EXPECT_TRUE (fade.isIdle());
    }
}

TEST (SoundOffFade, PanicControllersAndAHostResetAllocateNothingInProcessBlock)
{
    // The warm-up block runs before any counting, so allocations a first block might make stay
    // outside the measured blocks.
    KVelistoAudioProcessor processor;
    processor.prepareToPlay (48000.0, 256);
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer warm;
    warm.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    processor.processBlock (buffer, warm);

    // The MIDI script is built up front so that its own allocations are not counted.
    std::vector<juce::MidiBuffer> script (40);
    for (int b = 0; b < 40; ++b)
    {
        for (int n = 0; n < 3; ++n)
            script[(size_t) b].addEvent (juce::MidiMessage::noteOn (1, 40 + (b * 3 + n) % 50, (juce::uint8) 100), n * 10);
        if (b % 4 == 1)
            script[(size_t) b].addEvent (juce::MidiMessage::controllerEvent (1 + b % 16, 120 + (b / 4) % 4, 0), 100);
        if (b % 5 == 2)
            script[(size_t) b].addEvent (juce::MidiMessage::controllerEvent (1, 64, b % 10 == 2 ? 127 : 0), 50);
    }

    size_t allocations = 0, frees = 0;
    for (int b = 0; b < 40; ++b)
    {
        // Blocks 4, 13, 22 and 31 follow a reset, which itself runs outside the counter.
        if (b % 9 == 4)
            processor.reset();

        kvtest::ScopedAllocationCounter counter;
        processor.processBlock (buffer, script[(size_t) b]);
        allocations += counter.allocations();
        frees += counter.frees();
    }
    EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (frees, 0u);
}

TEST (SoundOffFade, AfterAHostResetTheNextBlockStartsFromSilenceAndItsNotesSoundAtOnce)
{
    // A host resets when it stops processing; the next block may bring the first note of the
    // next playback.
    constexpr int length = 4096;
    // The RMS of the second half of channel 0, past the note's attack.
    const auto tail = [] (const juce::AudioBuffer<float>& b)
    { return b.getRMSLevel (0, length / 2, length / 2); };
    const auto play = [&] (KVelistoAudioProcessor& processor, juce::AudioBuffer<float>& buffer, int note)
    {
        juce::MidiBuffer midi;
        // A note of 0 plays the block without any MIDI event.
        if (note > 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 0);
        processor.processBlock (buffer, midi);
    };

    KVelistoAudioProcessor fresh, reset;
    juce::AudioBuffer<float> freshOut (2, length), resetOut (2, length);
    fresh.prepareToPlay (48000.0, length);
    reset.prepareToPlay (48000.0, length);
    play (fresh, freshOut, 57);

    // The reset must drop note 45's sound: the empty block after it is expected to be silent.
    play (reset, resetOut, 45);
    reset.reset();
    play (reset, resetOut, 0);
    EXPECT_LT (resetOut.getMagnitude (0, length), 1.0e-6f) << "nothing from before the reset";

    play (reset, resetOut, 45);
    reset.reset();
    play (reset, resetOut, 57);
    ASSERT_GT (tail (freshOut), 0.0f);
    // The two tails may differ by at most 3 dB.
    EXPECT_NEAR (juce::Decibels::gainToDecibels (tail (resetOut) / tail (freshOut)), 0.0, 3.0)
        << "the first note after the reset sounds as from a freshly prepared processor";
}

} // namespace kvelisto
