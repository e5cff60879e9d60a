/*
 * Supplies the fixed choice lists that choice parameters name by function pointer. Each call
 * builds a fresh StringArray. An entry's position is its stored index, so reordering or inserting
 * entries changes what saved indices mean.
 */
#include "parameters/Parameters.h"

#include <juce_audio_basics/juce_audio_basics.h>

namespace kvelisto
{

namespace params
{
juce::StringArray stringMaterials()
{
    return { "Gut", "Nylon", "Wire", "Carbon", "Metal Alloy", "Glass", "Crystal", "Energy" };
}

juce::StringArray intervalChoices()
{
    return { "Minor 2nd", "Major 2nd", "Minor 3rd", "Major 3rd", "Perfect 4th", "Tritone",
             "Perfect 5th", "Minor 6th", "Major 6th", "Minor 7th", "Major 7th", "Octave",
             "Octave + 5th", "2 Octaves", "2.5 Octaves", "3 Octaves", "Custom" };
}

juce::StringArray tempoSyncChoices()
{
    return { "Off", "1/32", "1/16", "1/16D", "1/8T", "1/8", "1/8D", "1/4T",
             "1/4", "1/4D", "1/2", "1/2D", "1 Bar", "2 Bars", "4 Bars" };
}

juce::StringArray keyswitchNoteNames()
{
    juce::StringArray names;
    // The index equals the MIDI note number. With sharps, octave numbers and middle C as octave 4,
    // note 0 reads C-1, and the default indices 12 and 14 read C0 and D0.
    for (int note = 0; note < 48; ++note)
        names.add (juce::MidiMessage::getMidiNoteName (note, true, true, 4));
    return names;
}

juce::StringArray temperamentChoices()
{
    return { "Equal 12-TET", "Pythagorean", "Zarlino", "Meantone (1/4)", "Werckmeister III",
             "Kirnberger III", "Vallotti", "Well Tempered", "Just Intonation", "Bohlen-Pierce", "Custom" };
}

juce::StringArray woodTypes() { return { "Spruce", "Maple", "Exotic", "Synthetic" }; }

juce::StringArray techniques()
{
    // The fourth name contains a non-ASCII letter, so it is built from UTF-8 bytes rather than
    // from a plain char literal.
    return { juce::String ("Normal"), juce::String ("Harmonic"), juce::String ("Muted"),
             juce::String::fromUTF8 ("Pr\xc3\xa8s de la table") };
}

juce::StringArray glissShapes() { return { "Linear", "Accelerate", "Decelerate", "S-Curve" }; }
juce::StringArray glissDirections() { return { "Up to Note", "Down to Note" }; }
juce::StringArray glissScales() { return { "Major", "Minor", "Pentatonic", "Custom" }; }
juce::StringArray glissTonics() { return { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" }; }
juce::StringArray tuningModes() { return { "12-TET", "Custom", "MTS-ESP" }; }
// Index 1 normalises to 1.0, the value factory presets write for PingPong.
juce::StringArray delayModes() { return { "Normal", "PingPong" }; }
} // namespace params

} // namespace kvelisto
