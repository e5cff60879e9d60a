#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace kvelisto
{

// JSON that arrives from a file or from a host is untrusted. JUCE's parser recurses once per
// nesting level, reads past the end of the text on some truncated numbers and overflows its
// integer accumulators on long digit runs, so text is checked against a strict JSON grammar
// (with size and depth limits) before JUCE ever sees it. Everything JUCE itself writes passes.
namespace SafeJson
{
constexpr std::size_t maxBytes = 1024 * 1024; // 1 MiB
constexpr int maxDepth = 64;                  // nested objects and arrays
// Every member name becomes a juce::Identifier, interned in JUCE's global string pool with an
// insertion cost that grows with the pool: a megabyte of distinct names takes seconds.
constexpr int maxMembers = 4096; // object members in the whole text

// True when the bytes are one JSON object or array (RFC 8259, UTF-8, optional byte-order mark,
// white space around it) within the limits above, without empty member names and without
// numbers JUCE can't read safely (more than 18 integer digits, or more than 8 exponent digits).
bool isAcceptable (const void* data, std::size_t numBytes) noexcept;

// The parsed value, or a void var when the bytes are refused or don't parse. Texts inside are
// data and are kept whatever they hold; read a value as a number only through toDouble.
juce::var parse (const void* data, std::size_t numBytes);
juce::var parse (const juce::String& text);

// Reads at most maxBytes (a larger file is refused without being read whole) and parses it.
juce::var parseFile (const juce::File& file);

// True when every number anywhere inside v is finite (a valid text can still say 1e999).
bool allNumbersFinite (const juce::var& v, int depthLimit = maxDepth + 1);

// JUCE reads text as a number (String::getDoubleValue, and every var holding text that is used
// as a number) with an int exponent that overflows on ten or more exponent digits, e.g.
// "1e9999999999". True when text is safe to hand to it.
bool isSafeNumberText (const juce::String& text) noexcept;

// v as a number the way juce::var converts it (a text is read as a number, void and objects
// are 0), except that a text whose exponent JUCE would overflow on is read here: with ten or
// more exponent digits it is infinite, or 0 (signed) for a negative exponent or a zero mantissa.
double toDouble (const juce::var& v);

// Length in bytes (1 to 4) of the strict UTF-8 character at p (no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0 when the bytes there are not one. p < end.
int utf8CharacterLength (const unsigned char* p, const unsigned char* end) noexcept;
} // namespace SafeJson

} // namespace kvelisto
