#pragma once

#include "tuning/TuningEngine.h"

#include <juce_core/juce_core.h>

#include <optional>
#include <string_view>
#include <vector>

namespace kvelisto
{

/** Scala ".scl" and ".kbm" texts: pure readers and writers (text in, data out). The
    TuningEngine's file operations are built on these (its writers on writeScalaPair, see
    ScalaExport.h); the fuzzer calls them directly. */

/** Files above this size are refused unread. */
constexpr size_t maxScalaFileBytes = 1u << 20;

struct SclScale
{
    /** The description line, trimmed; may be empty. */
    juce::String description;
    /** 0 first, then every pitch in file order; the last one is the period. */
    std::vector<double> cents;
};

/** Reads a scale. Refused (nullopt, with the reason in *whyRefused when given): text over
    maxScalaFileBytes or not UTF-8, ASCII or ISO 8859-1 text (UTF-16, binary data), no
    description or count line, a count that is not a whole number above 0 (an integer-valued
    decimal such as "12.0" counts) or exceeds 1024 notes, a pitch line that is not a number or
    ratio in the format's syntax (a decimal comma, text glued to the number), or fewer usable
    pitch lines than the count. Pitches that read but are unusable (see parseSclPitchLine) and
    negative cents are skipped, and the first of them is the reason given when pitches are
    missing; lines after the count-th pitch are ignored. */
std::optional<SclScale> parseSclText (std::string_view text, juce::String* whyRefused = nullptr);

/** One pitch line in cents, classified by its first whitespace-delimited token (a "!" glued to
    it starts a comment): a ratio a/b (contains "/"), cents (contains "."), or a whole number n
    standing for n/1. Returns -1 for a line that is not a pitch (empty, not one number or ratio,
    a ratio part not above 0, not finite, or beyond TuningEngine::maxAbsCents); negative cents
    are returned as they are. */
double parseSclPitchLine (std::string_view line);

/** Reads a keyboard mapping. Refused (nullopt, with the reason naming the line and the field
    in *whyRefused when given): text over maxScalaFileBytes or not text (as for scales), fewer
    than 7 kept lines, a map size that is not an integer in 0..1024, note numbers or the formal
    octave that are not integers (an integer-valued decimal such as "60.0" counts), a reference
    frequency that is not one number, not finite or above 1 MHz, a mapping entry that is
    neither "x" nor an integer up to KeyboardMapping::maxDegree, or a reference note on an
    unmapped key. A field with a decimal comma or text glued to its number is no number; text
    after it and white space is a comment. Note numbers are clamped to 0..127; the formal
    octave is kept as read (0 or less: the size of the scale current when the table is built);
    a reference frequency of 0 or less becomes the 12-tone frequency of the reference note at
    A4 = 440 Hz; missing entries are unmapped. */
std::optional<KeyboardMapping> parseKbmText (std::string_view text, juce::String* whyRefused = nullptr);

/** ".scl" text with "\n" line ends: "! <name>.scl", "!", the name, the note count, then every
    interval after entry 0 with `decimals` decimals. */
juce::String makeSclText (const juce::String& scaleName, const std::vector<double>& intervals, int decimals = 6);

/** A name as it may go into one line of a text file: line breaks become blanks. */
juce::String singleLineName (const juce::String& name);

/** Bytes of a Scala file as text: UTF-8 when they are valid UTF-8, else ISO 8859-1 (the
    encoding of many files in the Scala archive). A UTF-8 byte-order mark is dropped. */
juce::String decodeScalaText (std::string_view bytes);

} // namespace kvelisto
