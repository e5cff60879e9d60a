#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <cstdint>
#include <optional>
#include <vector>

namespace kvelisto
{

/** What an engine plays on every key, told in degrees of one scale: the state that an exported
    ".scl" and ".kbm" pair has to reproduce.

    Degree d of the list L (n notes, period P = L[n]) sounds L[d mod n] + floor (d / n) x P cents
    above degree 0, and a key playing degree d sounds at
    referenceFrequency x 2^((cents (d) - cents (referenceDegree)) x stretch / 1200). */
struct PlayedTuning
{
    juce::String name;
    /** 0 first, the period last, as the engine keeps it: not sorted, any sign; 2 entries or more. */
    std::vector<double> intervals;
    /** Per key, the degree it plays; nullopt for a key that plays its 12-tone pitch (an unmapped
        key, a key outside the mapped range, or one whose scale frequency is unusable). */
    std::array<std::optional<std::int64_t>, 128> degrees;
    std::int64_t referenceDegree = 0;
    /** Hz, as the reference degree is played: the A4 reference and the stretch applied. */
    double referenceFrequency = 440.0;
    /** The key the reference degree lies on; kept as the file's reference note where possible. */
    int referenceNote = 69;
    double stretch = 1.0;

    /** The map's shape as the engine holds it, tried first so that a map the Scala format can
        already say comes back the way it was loaded. */
    struct Layout
    {
        int mapSize = 12; // 0: linear
        int middleNote = 60;
        int octaveDegree = 12;
        int firstNote = 0;
        int lastNote = 127;
    };
    Layout layout;
};

struct ScalaPair
{
    juce::String scl;
    juce::String kbm;
};

/** The ".scl" and ".kbm" texts ("\n" line ends) that, loaded together into a fresh instance at
    A4 = 440 Hz (and the same stretch), play every key of `played` as it plays now, and that a
    reader following the Scala format reads as the same frequencies.

    The files stay within what every reader of the format agrees on: the map's entries are 0 to
    the scale's size and its formal octave is the map size or the scale size, or the whole map is
    one pass of explicit degrees; its reference key is mapped; every number is unsigned. The scale
    is written as it is (six decimals, more only when six would drift on some key by more than
    0.0001 cent); a scale with negative pitches, which the format's readers skip or refuse, is
    written with those pitches raised by whole periods (and the map adjusted), or, when its period
    is not above 0, as the list of pitches its keys play. Only then may a key whose frequency lies
    outside 0.001 Hz to 1 MHz come back at its 12-tone pitch. */
ScalaPair writeScalaPair (const PlayedTuning& played);

} // namespace kvelisto
