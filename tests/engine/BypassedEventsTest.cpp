// What the player does while the host bypasses the instrument still counts once it plays again:
// the pedal, all sound off, all notes off, the wheel and released keys are taken while bypassed
// as in a processed block; only new notes do not start.

#include "engine/InstrumentEngine.h"
#include "support/AllocationCounter.h"
#include "support/Analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <string>
#include <vector>

namespace kvelisto
{

namespace
{
namespace an = kvtest::analysis;

constexpr double rate = 48000.0;
constexpr int block = 256;

int blocksIn (double seconds) { return (int) (seconds * rate) / block; }

juce::MidiBuffer events (std::initializer_list<juce::MidiMessage> messages)
{
    juce::MidiBuffer midi;
    for (const auto& m : messages)
        midi.addEvent (m, 0);
    return midi;
}

const auto pedal = [] (bool down)
{ return juce::MidiMessage::controllerEvent (1, 64, down ? 127 : 0); };
const auto key = [] (int note)
{ return juce::MidiMessage::noteOn (1, note, (juce::uint8) 100); };
const auto release = [] (int note)
{ return juce::MidiMessage::noteOff (1, note); };

enum class Sound
{
    silent, // nothing sounds once the bypass is over
    rings,  // the strings sound on
};

struct Row
{
    const char* event;
    juce::MidiBuffer before;   // played first, in the first block
    juce::MidiBuffer bypassed; // in the first bypassed block
    juce::MidiBuffer after;    // in the first block after the bypass
    int heldAfter;             // notes held by a key or the pedal after that block
    Sound sound;
    double pitch = 0.0;      // Hz of what sounds after the bypass, when it is checked
    bool asProcessed = true; // the player hears what the same events in a processed block make
};

struct Heard
{
    int held = 0;
    double levelBefore = 0.0; // RMS of the 100 ms before the bypass
    double levelAfter = 0.0;  // RMS from 200 ms to 600 ms after it
    double pitchAfter = 0.0;
    bool silentAfter = false;
};

Heard play (const Row& row, bool bypass)
{
    TuningEngine tuning;
    InstrumentEngine engine (tuning);
    EngineSettings settings;
    settings.sympatheticAmount = 0.0f;
    settings.bodyResonance = 0.0f;
    settings.stringCrosstalk = 0.0f;
    settings.voice.humanize = 0.0f;
    engine.prepare (rate, block, 1, settings);

    juce::AudioBuffer<float> buffer (1, block);
    const juce::MidiBuffer none;
    std::vector<float> before, after;
    const auto run = [&] (const juce::MidiBuffer& midi, std::vector<float>& out)
    {
        engine.process (buffer, midi, settings);
        out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + block);
    };

    for (int b = 0; b < blocksIn (0.4); ++b)
        run (b == 0 ? row.before : none, before);

    // Bypassed for a while, or (as a player hears it when nothing bypasses) the same events in a
    // processed block.
    if (bypass)
    {
        kvtest::ScopedAllocationCounter counter;
        for (int b = 0; b < blocksIn (0.2); ++b)
            engine.processBypassed (buffer, b == 0 ? row.bypassed : none, settings);
        EXPECT_EQ (counter.allocations(), 0u);
    }
    else
    {
        std::vector<float> ignored;
        run (row.bypassed, ignored);
    }

    for (int b = 0; b < blocksIn (0.6); ++b)
        run (b == 0 ? row.after : none, after);

    Heard heard;
    std::vector<int> heldNotes;
    std::vector<double> heldFrequencies;
    engine.getHeldNotes (heldNotes, heldFrequencies);
    heard.held = (int) heldNotes.size();
    heard.levelBefore = an::rms (before, before.size() - (size_t) (0.1 * rate));
    heard.levelAfter = an::rms (after, (size_t) (0.2 * rate), (size_t) (0.4 * rate));
    heard.pitchAfter = an::fundamental (after, rate, 50.0, 2000.0, (size_t) (0.1 * rate), (size_t) (0.4 * rate));
    heard.silentAfter = an::peakAbs (after, (size_t) (0.2 * rate)) <= 0.0;
    return heard;
}
} // namespace

TEST (BypassedEvents, AreTakenAsInAProcessedBlockButNotesDoNotStart)
{
    const auto wheelUp = juce::MidiMessage::pitchWheel (1, 16383);
    const double a4BentUp = 440.0 * std::exp2 (2.0 * (8191.0 / 8192.0) / 12.0); // default range: 2 semitones

    // clang-format off
    const Row rows[] = {
        { "pedal up: the released string it held is damped",
          events ({ pedal (true), key (60), release (60) }), events ({ pedal (false) }), {}, 0, Sound::silent },
        { "pedal up: a key released afterwards is let go",
          events ({ pedal (true), key (60) }), events ({ pedal (false) }), events ({ release (60) }), 0, Sound::rings },
        { "pedal down: a key released afterwards is held",
          {}, events ({ pedal (true) }), events ({ key (62), release (62) }), 1, Sound::rings },
        { "all sound off",
          events ({ key (60), key (64), release (64) }), events ({ juce::MidiMessage::allSoundOff (1) }), {}, 0, Sound::silent },
        { "all notes off: the pedal lifted afterwards damps the keys",
          events ({ pedal (true), key (60), key (64) }), events ({ juce::MidiMessage::allNotesOff (1) }), events ({ pedal (false) }), 0, Sound::silent },
        { "pitch wheel: the next note is bent",
          {}, events ({ wheelUp }), events ({ key (69) }), 1, Sound::rings, a4BentUp },
        { "note-off: the pedal lifted afterwards damps the key",
          events ({ key (60) }), events ({ release (60) }), events ({ pedal (false) }), 0, Sound::silent },
        { "note-on: does not start",
          {}, events ({ key (67) }), {}, 0, Sound::silent, 0.0, false },
    };
    // clang-format on

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.event);
        const auto heard = play (row, true);
        const auto reference = play (row, false);

        EXPECT_EQ (heard.held, row.heldAfter);
        const auto change = an::toDecibels (heard.levelAfter / std::max (heard.levelBefore, 1e-30));

        if (row.sound == Sound::silent)
            // Within 200 ms: the pedal's damping takes 50 ms to fall by 60 dB.
            EXPECT_TRUE (heard.silentAfter || change < -80.0) << change << " dB";
        else if (heard.levelBefore > 0.0)
            EXPECT_GT (change, -20.0);
        else
            EXPECT_GT (an::toDecibels (heard.levelAfter), -60.0);

        if (row.pitch > 0.0)
        {
            EXPECT_NEAR (an::centsBetween (heard.pitchAfter, row.pitch), 0.0, 3.0) << heard.pitchAfter << " Hz";
            EXPECT_NEAR (an::centsBetween (heard.pitchAfter, reference.pitchAfter), 0.0, 1.0);
        }

        if (row.asProcessed)
        {
            EXPECT_EQ (heard.held, reference.held);
        }
        const auto told = [] (const Heard& h)
        {
            return h.levelBefore > 0.0 ? std::to_string (an::toDecibels (h.levelAfter / h.levelBefore)) + " dB re before"
                                       : std::to_string (an::toDecibels (h.levelAfter)) + " dBFS";
        };
        std::cout << "[ measured ] " << row.event << ": held " << heard.held << ", after " << told (heard)
                  << " (processed: " << told (reference) << ")"
                  << (row.pitch > 0.0 ? ", " + std::to_string (heard.pitchAfter) + " Hz" : std::string()) << "\n";
    }
}

} // namespace kvelisto
