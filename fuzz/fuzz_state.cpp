// libFuzzer target for the plug-in's own state restore (setStateInformation). Each input is
// turned into a state block in one of four ways: used as it is; its XML text wrapped in a
// correct block header; edits (bit flips, overwrites, cuts, insertions) of a real saved
// state; or the same edits of that state's XML text, re-wrapped so they reach the XML layer.
// After the restore every parameter and note frequency must be finite and a short block with
// a note must render finite samples. Then the instance goes back to its starting state.

#include "TextEdits.h"
#include "presets/PluginStateData.h"
#include "processor/PluginProcessor.h"
#include "tuning/TuningEngine.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace kvelisto;

namespace
{
void check (bool condition)
{
    if (! condition)
        std::abort();
}

constexpr int blockSize = 64;

struct Instance
{
    juce::ScopedJuceInitialiser_GUI juce;
    KVelistoAudioProcessor processor;
    juce::MemoryBlock startState;
    std::string seedBlock;
    std::string seedXml;
    juce::AudioBuffer<float> buffer { 2, blockSize };

    Instance()
    {
        processor.prepareToPlay (44100.0, blockSize);
        processor.getStateInformation (startState);

        // A real state with something in every part: parameters, a mapped scale, the fields.
        juce::Random random (8);
        for (auto* p : processor.getParameters())
            p->setValueNotifyingHost (random.nextFloat());

        auto& tuning = processor.getTuningEngine();
        tuning.installScale ({ 0.0, 100.0, 250.0, 500.0, 700.0, 950.0, 1200.0 }, "Fuzz Seed", TuningMode::custom, 10);
        tuning.setTonic (4);
        KeyboardMapping mapping;
        mapping.mapSize = 6;
        mapping.mappingEntries = { 0, 1, -1, 3, 4, 5 };
        mapping.octaveDegree = 6;
        tuning.setKeyboardMapping (mapping);
        processor.setTooltipsEnabled (true);
        processor.setGlissCustomDegrees (0x8000000000000005u);

        juce::MemoryBlock seed;
        processor.getStateInformation (seed);
        seedBlock.assign (static_cast<const char*> (seed.getData()), seed.getSize());
        seedXml = seedBlock.substr (8, seedBlock.size() - 9);

        restoreStart();
    }

    void restoreStart()
    {
        processor.setStateInformation (startState.getData(), (int) startState.getSize());
        processor.setTooltipsEnabled (false);
        processor.setGlissCustomDegrees (~std::uint64_t { 0 });
    }
};

Instance& instance()
{
    static Instance i;
    return i;
}

using kvfuzz::edited;

std::string wrapped (const std::string& xml)
{
    juce::MemoryOutputStream out;
    out.writeInt ((int) PluginStateData::magic);
    out.writeInt ((int) xml.size());
    out.write (xml.data(), xml.size());
    out.writeByte (0);
    return std::string (static_cast<const char*> (out.getData()), out.getDataSize());
}

void checkInstance (Instance& in)
{
    for (auto* p : in.processor.getParameters())
    {
        const auto v = p->getValue();
        check (std::isfinite (v) && v >= 0.0f && v <= 1.0f);
    }

    const auto& tuning = in.processor.getTuningEngine();
    check (tuning.getTonic() >= 0 && tuning.getTonic() <= 11);

    for (int note = 0; note < TuningEngine::numNotes; ++note)
    {
        const auto f = tuning.getFrequencyForNote (note);
        check (std::isfinite (f) && f > 0.0);
    }

    juce::MidiBuffer midi;
    midi.addEvent (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100), 0);
    in.buffer.clear();
    in.processor.processBlock (in.buffer, midi);

    for (int ch = 0; ch < in.buffer.getNumChannels(); ++ch)
        for (int i = 0; i < in.buffer.getNumSamples(); ++i)
            check (std::isfinite (in.buffer.getSample (ch, i)));

    midi.clear();
    midi.addEvent (juce::MidiMessage::allNotesOff (1), 0);
    in.processor.processBlock (in.buffer, midi);
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    auto& in = instance();

    if (size == 0)
        return 0;

    const auto* rest = data + 1;
    const auto restSize = size - 1;
    std::string block;

    switch (data[0] % 4)
    {
        // clang-format off
        case 0:  block.assign (reinterpret_cast<const char*> (rest), restSize); break;
        case 1:  block = wrapped (std::string (reinterpret_cast<const char*> (rest), restSize)); break;
        case 2:  block = edited (in.seedBlock, rest, restSize); break;
        // clang-format on
        default: block = wrapped (edited (in.seedXml, rest, restSize)); break;
    }

    in.processor.setStateInformation (block.data(), (int) block.size());
    check (! in.processor.isRestoringState());
    checkInstance (in);

    in.restoreStart();
    return 0;
}
