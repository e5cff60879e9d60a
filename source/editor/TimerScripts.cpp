/*
 * Builds the JavaScript snippets the editor's timer runs in the page as plain text. Each is one
 * guarded call, and every real number goes through fixed() before formatting.
 */
#include "editor/TimerScripts.h"

#include "editor/NativeArguments.h"
#include "util/TextNumbers.h"

namespace kvelisto
{

namespace TimerScripts
{
namespace
{
juce::String fixed (double value, int decimals)
{
    // finiteOrZero runs first, so NaN or infinity is written as 0, and the page never sees text it
    // cannot parse as a number.
    return textnumbers::toFixed (NativeArgs::finiteOrZero (value), decimals);
}
} // namespace

juce::String syncTonic (int tonic)
{
    return "if (typeof window.syncTonicFromProcessor === 'function') window.syncTonicFromProcessor("
        + juce::String (tonic) + ");";
}

juce::String restoreTooltipState (bool enabled)
{
    // The first literal is wrapped in juce::String so the + operators join text instead of adding
    // to a char pointer.
    return juce::String ("if (typeof window.restoreTooltipState === 'function') window.restoreTooltipState(")
        + (enabled ? "true" : "false") + ");";
}

juce::String setNoteActive (int note, double velocity)
{
    return "if (typeof setNoteActive === 'function') setNoteActive("
        + juce::String (note) + ", " + fixed (velocity, 3) + ");";
}

juce::String setNoteInactive (int note)
{
    return "if (typeof setNoteInactive === 'function') setNoteInactive(" + juce::String (note) + ");";
}

juce::String tuningChanged()
{
    return "if (typeof window.tuningChanged === 'function') window.tuningChanged();";
}

juce::String updateHeldNotes (const std::vector<int>& notes, const std::vector<double>& frequencies)
{
    // Notes {60,64} with frequencies {261.6256,329.6276} give
    // updateHeldNotes([60,64],[261.6256,329.6276]); empty vectors give []. The two lists are built
    // independently, and their lengths are not compared.
    juce::String noteList ("[");
    for (size_t i = 0; i < notes.size(); ++i)
        noteList << (i > 0 ? "," : "") << notes[i];
    noteList << "]";

    juce::String frequencyList ("[");
    for (size_t i = 0; i < frequencies.size(); ++i)
        frequencyList << (i > 0 ? "," : "") << fixed (frequencies[i], 4);
    frequencyList << "]";

    return "if (typeof window.updateHeldNotes === 'function') window.updateHeldNotes("
        + noteList + "," + frequencyList + ");";
}
} // namespace TimerScripts

} // namespace kvelisto
