#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kvelisto
{

class KVelistoAudioProcessor;

// One tick of the editor's 50 ms timer: what the page can't ask for by itself, as events
// (PageEvents), each sent only when what it tells changed. The tonic, the number of scale degrees,
// the held notes (which the page lights) and the number of voices in use (which it counts) are
// compared with what the page was last told; the stored tooltip setting is handed over once; any other change of the tuning the
// page shows (intervals, name, mode, temperament, stretch, keyboard mapping), whoever made it,
// is signalled once, so that the page reads the tuning again. A tick in which nothing changed
// sends nothing at all. When a new number of degrees put the custom degrees back on (the tuning
// controller's rule), the page is told that it undid the user's choice.
//
// The remembered values belong to one editor, and a page that has (re)loaded gets everything
// but the tuning signal again (it reads the tuning itself when it starts).
class EditorTimerTick
{
public:
    // Where a tick's events go: the web view in the editor, a recorder in tests. emit returns
    // false when the page cannot take the event now (a hidden view): it is offered again later.
    struct Page
    {
        virtual ~Page() = default;
        virtual bool emit (const juce::Identifier& event, const juce::var& payload) = 0;
    };

    void run (KVelistoAudioProcessor& processor, Page& page);

    // A new page is there and listens: everything it is told is told again.
    void pageLoaded();

private:
    int lastTonicSent = -1;
    bool tooltipStateSent = false;
    int lastDegreeCountSent = -1;
    // The last reset of the custom degrees the page knows of; a new page reads the degrees as
    // they are, so the first tick only notes it.
    std::optional<std::uint32_t> lastResetTold;
    // What the page was last told about the tuning; nothing is signalled on the first tick,
    // when the page reads the tuning itself.
    std::optional<std::uint64_t> lastTuningSignature;

    int lastVoiceCountSent = -1;

    bool heldNotesSent = false;
    std::vector<int> sentNotes;
    std::vector<double> sentFrequencies;

    // The velocity each note was last struck at, from the processor's note events.
    std::array<float, 128> strikeVelocity {};

    // Reused from tick to tick.
    std::vector<int> heldNotes;
    std::vector<double> heldFrequencies;
    std::vector<float> heldVelocities;
};

} // namespace kvelisto
