// The instrument played without the plug-in: notes in by MIDI and by the editor's keyboard,
// sound out, measured.

#include "engine/InstrumentEngine.h"
#include "support/AllocationCounter.h"
#include "support/Analysis.h"

#include <gtest/gtest.h>

namespace kvelisto
{

namespace
{
namespace an = kvtest::analysis;

// Shared by every test; play() cuts its length down to whole blocks of 256.
constexpr double rate = 48000.0;
constexpr int block = 256;

// Plays one note for `seconds` (released halfway) and returns the left channel; checks the
// right channel copies it and that no block allocates.
std::vector<float> play (int note, const EngineSettings& settings, double seconds = 1.5)
{
    TuningEngine tuning;
    InstrumentEngine engine (tuning);
    // Two channels, so the check that right copies left has something to compare.
    engine.prepare (rate, block, 2, settings);
    // The same strike every time: each string's randomness starts from a fixed seed.
    auto& synth = engine.getSynth();
    // Voices are seeded 700, 701 and so on by index. The dynamic_cast skips any voice that is not
    // a HarpSynthVoice, leaving it unseeded.
    for (int i = 0; i < synth.getNumVoices(); ++i)
        if (auto* voice = dynamic_cast<HarpSynthVoice*> (synth.getVoice (i)))
            voice->setRandomSeedForTesting (700 + i);

    juce::AudioBuffer<float> buffer (2, block);
    juce::MidiBuffer midi;
    // Event storage is reserved before the counter starts, so addEvent inside the counted loop
    // need not allocate.
    midi.ensureSize (64);
    // Whole blocks only: the default 1.5 s is 72000 samples, which gives 281 blocks (71936
    // samples).
    const int blocks = (int) (seconds * rate) / block;
    std::vector<float> left;
    // Reserved up front so push_back below does not allocate while allocations are being counted.
    left.reserve ((size_t) (blocks * block));

    kvtest::ScopedAllocationCounter counter;
    for (int b = 0; b < blocks; ++b)
    {
        midi.clear();
        // The note starts at sample 10 of the first block. It is released at the start of block
        // blocks / 2, which is block 140 of 281 at the default length.
        if (b == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 100), 10);
        if (b == blocks / 2)
            midi.addEvent (juce::MidiMessage::noteOff (1, note), 0);
        engine.process (buffer, midi, settings);
        for (int i = 0; i < block; ++i)
        {
            left.push_back (buffer.getSample (0, i));
            EXPECT_EQ (buffer.getSample (1, i), buffer.getSample (0, i));
        }
    }
    EXPECT_EQ (counter.allocations(), 0u) << note;
    return left;
}
} // namespace

TEST (InstrumentEngine, NotesSoundAtTheirPitchAndAGoodLevelAcrossTheRange)
{
    const EngineSettings settings;
    TuningEngine tuning;
    for (int note : { 28, 40, 52, 60, 69, 81, 93, 105 })
    {
        SCOPED_TRACE (note);
        const auto out = play (note, settings);
        ASSERT_TRUE (an::allFinite (out));

        const double expected = tuning.getFrequencyForNote (note);
        // Searches 20 Hz to 6 kHz over 24000 samples (half a second) starting at sample 2400, 50
        // ms in.
        const double measured = an::fundamental (out, rate, 20.0, 6000.0, 2400, 24000);
        EXPECT_NEAR (an::centsBetween (measured, expected), 0.0, 10.0) << expected;

        // For every note from 28 to 105 the peak must stay between -40 and -1 dBFS.
        const double peak = an::toDecibels (an::peakAbs (out));
        EXPECT_GT (peak, -40.0);
        EXPECT_LT (peak, -1.0);
    }
}

TEST (InstrumentEngine, MasterVolumeScalesTheOutputByItsDecibels)
{
    EngineSettings settings;
    // Seeded voices make every run strike the same way. Each quieter run must scale the RMS by
    // 10^(dB/20), so -6 dB gives about 0.501.
    const auto unity = play (60, settings, 0.5);
    for (float volume : { -24.0f, -12.0f, -6.0f })
    {
        SCOPED_TRACE (volume);
        settings.masterVolume = volume;
        const auto quieter = play (60, settings, 0.5);
        EXPECT_NEAR (an::rms (quieter) / an::rms (unity), std::pow (10.0, volume / 20.0), 1.0e-4);
    }
}

TEST (InstrumentEngine, EditorNotesPlayAtTheNextBlockAndAreShownHeld)
{
    TuningEngine tuning;
    InstrumentEngine engine (tuning);
    const EngineSettings settings;
    engine.prepare (rate, block, 1, settings);
    juce::AudioBuffer<float> buffer (1, block);
    const juce::MidiBuffer none;

    // The editor's note is only queued: no voice is active until the next process call.
    engine.noteOnFromUi (64, 0.8f);
    EXPECT_EQ (engine.getActiveVoiceCount(), 0);
    std::vector<float> out;
    for (int b = 0; b < 20; ++b)
    {
        engine.process (buffer, none, settings);
        out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + block);
    }

    std::vector<int> notes;
    std::vector<double> frequencies;
    engine.getHeldNotes (notes, frequencies);
    ASSERT_EQ (notes, std::vector<int> { 64 });
    EXPECT_DOUBLE_EQ (frequencies[0], tuning.getFrequencyForNote (64));
    // The pitch is read from sample 512 to the end, over 20 blocks of output.
    EXPECT_NEAR (an::centsBetween (an::fundamental (out, rate, 20.0, 6000.0, 512), frequencies[0]), 0.0, 10.0);

    // Released, the key goes dark while its string rings on in its voice.
    engine.noteOffFromUi (64);
    // One block is needed for the queued note-off to be taken before the held notes are read.
    engine.process (buffer, none, settings);
    engine.getHeldNotes (notes, frequencies);
    EXPECT_TRUE (notes.empty());
    EXPECT_EQ (engine.getActiveVoiceCount(), 1);
}

} // namespace kvelisto
