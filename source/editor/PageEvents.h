#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace kvelisto
{

// What the plug-in tells its page without being asked: one JUCE event per kind of news, sent
// when that news changes and at no other time (and all of it once more when a page has loaded).
// The page subscribes to each through the front-end library's backend.
namespace PageEvents
{
// int: the tuning's tonic, 0..11
inline const juce::Identifier tonicChanged { "tonicChanged" };
// bool: the stored tooltip setting, for a page that has just loaded
inline const juce::Identifier tooltipsRestored { "tooltipsRestored" };
// int: the number of scale degrees
inline const juce::Identifier scaleDegreeCountChanged { "scaleDegreeCountChanged" };
// int: the new number of scale degrees, when that change put back on the custom degrees the user
// had turned off (sent just before scaleDegreeCountChanged; the page says so beside its buttons)
inline const juce::Identifier customDegreesReset { "customDegreesReset" };
// true: the tuning changed in some way other than its tonic (the page reads it again)
inline const juce::Identifier tuningChanged { "tuningChanged" };
// {"notes": [...], "velocities": [...], "frequencies": [...]}: every voice whose note is held,
// in voice order (a note held twice is there twice), with the velocity it was struck at (three
// decimals) and its frequency in Hz (four decimals). The page lights these notes.
inline const juce::Identifier heldNotesChanged { "heldNotesChanged" };
// int: the voices in use, held or ringing on released (the header's counter)
inline const juce::Identifier voiceCountChanged { "voiceCountChanged" };

// What the page tells the plug-in: it has started and listens to the events above. Only then is
// a page there to hear them (WebKitGTK says a page has finished loading before its modules have
// run), so everything it is told is told again.
inline const juce::Identifier pageListening { "pageListening" };

// The heldNotesChanged payload; lists of unequal length are cut to the shortest, and a number
// that is not finite is sent as 0.
juce::var heldNotes (const std::vector<int>& notes, const std::vector<float>& velocities,
                     const std::vector<double>& frequencies);
} // namespace PageEvents

} // namespace kvelisto
