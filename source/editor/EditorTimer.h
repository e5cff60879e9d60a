#pragma once

#include <juce_core/juce_core.h>

#include <vector>

class KVelistoAudioProcessor;

// One tick of the editor's 50 ms timer: what the page can't ask for by itself. The tonic and
// the number of scale degrees are sent when they change, the stored tooltip setting once, every
// waiting note event, and the held notes on every tick.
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

    // Reused from tick to tick.
    std::vector<int> heldNotes;
    std::vector<double> heldFrequencies;
};
