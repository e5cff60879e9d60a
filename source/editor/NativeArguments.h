#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <optional>
#include <vector>

namespace kvelisto
{

// Reading the page's arguments. The page can send anything (a number, a text, null, an object,
// NaN through a faulty script), and JUCE's own var conversions cast a double straight to int,
// which is undefined for NaN or huge values. These helpers follow var's conversions for every
// sensible input (a text is read as a number, null as 0, true as 1) but never cast a value
// that doesn't fit: a non-finite number gives nothing, and integers saturate at the ends of
// the 64-bit range so that callers can clamp or refuse them before narrowing.
namespace NativeArgs
{
// JSON handed over as text (a generated scale) is refused above this size.
constexpr int maxJsonTextBytes = 64 * 1024;

// A finite number, or nothing for NaN and infinities (also when a text spells them).
std::optional<double> toReal (const juce::var& v);

// Truncated toward zero and saturated to the 64-bit range; nothing for a non-finite number.
// A text is read the way JUCE reads integers: leading blanks, an optional '-', then digits.
std::optional<std::int64_t> toInteger (const juce::var& v);

// The integer clamped into lo..hi (for arguments whose limits clamp rather than refuse).
std::optional<int> toIntClamped (const juce::var& v, int lo, int hi);

// The integer when it fits an int; nothing otherwise.
std::optional<int> toInt (const juce::var& v);

// One 32-bit half of a 64-bit mask. The page sends halves as unsigned numbers (4294967295 for
// all bits) but a signed value says the same bits (-1), so both ranges are taken: the integer
// must lie in -2^31 .. 2^32 - 1. The result is zero-extended by the caller.
std::optional<std::uint32_t> toMaskHalf (const juce::var& v);

// var's truth rules (a number other than 0, a text that reads as a non-zero integer or says
// "true" or "yes", any object or array), but nothing for a non-finite number.
std::optional<bool> toBool (const juce::var& v);

// var::toString for texts, numbers and booleans (void gives ""). Nothing for a non-finite
// number, an object, an array or a function: their texts ("nan", "Object 0x55d2...") would
// only turn a page fault into a preset or scale named after it.
std::optional<juce::String> toText (const juce::var& v);

// Each element read with toReal; nothing when v is not an array or an element isn't finite.
std::optional<std::vector<double>> toRealArray (const juce::var& v);

// Parses text that is meant to be a JSON array. Nothing when the text is larger than
// maxJsonTextBytes, nested deeper than 64 levels, not strict JSON, or not an array.
std::optional<juce::Array<juce::var>> parseJsonArray (const juce::String& text);

// What goes back to the page as a number: JSON has no NaN or infinity, so those become 0.
double finiteOrZero (double value) noexcept;
} // namespace NativeArgs

} // namespace kvelisto
