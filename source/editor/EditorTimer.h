#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kvelisto
{

class KVelistoAudioProcessor;

// One tick of the editor's 50 ms timer: what the page can't ask for by itself. The tonic and
// the number of scale degrees are sent when they change, the stored tooltip setting once, every
// waiting note event, and the held notes on every tick. Any other change of the tuning the page
// shows (intervals, name, mode, temperament, stretch, keyboard mapping), whoever made it, is
// signalled once, so that the page reads the tuning again.
//
// The remembered values belong to one editor: each newly opened editor reports the current
// tonic, degree count and tooltip setting on its first tick.
class EditorTimerTick
{
public:
    // Where a tick's output goes: the web view in the editor, a recorder in tests.
    struct Page
    {
        virtual ~Page() = default;
        virtual void runScript (const juce::String& script) = 0;
        virtual void emitScaleDegreeCount (int count) = 0;
    };

    void run (KVelistoAudioProcessor& processor, Page& page);

private:
    int lastTonicSent = -1;
    bool tooltipStateSent = false;
    int lastDegreeCountSent = -1;
    // What the page was last told about the tuning; nothing is signalled on the first tick,
    // when the page reads the tuning itself.
    std::optional<std::uint64_t> lastTuningSignature;

    // Reused from tick to tick.
    std::vector<int> heldNotes;
    std::vector<double> heldFrequencies;
};

} // namespace kvelisto
