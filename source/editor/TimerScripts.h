#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace kvelisto
{

// The short scripts the editor's timer runs in the page. Each one first checks that the page
// defines the function, so a page that is still loading (or lacks the function) ignores it.
// Numbers are written in fixed notation with '.' whatever the locale; a value that is not
// finite is written as 0, since the page parses these texts as JavaScript numbers.
namespace TimerScripts
{
juce::String syncTonic (int tonic);
juce::String restoreTooltipState (bool enabled);
// velocity with three decimals: 100/127 is written 0.787
juce::String setNoteActive (int note, double velocity);
juce::String setNoteInactive (int note);
// the tuning changed in some way other than its tonic
juce::String tuningChanged();
// frequencies with four decimals; both lists as [a,b,c] without blanks
juce::String updateHeldNotes (const std::vector<int>& notes, const std::vector<double>& frequencies);
} // namespace TimerScripts

} // namespace kvelisto
