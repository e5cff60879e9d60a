/*
 * Converts values the web page passes in (juce::var) into native numbers, flags, text and arrays,
 * returning nullopt where a value cannot be used. Every integer path goes through toInteger, which
 * truncates doubles and parses strings with saturation instead of wrapping. The narrower
 * converters then clamp or reject its 64-bit result. JSON text is size-checked before it is
 * parsed.
 */
#include "editor/NativeArguments.h"

#include "util/SafeJson.h"

#include <cmath>
#include <limits>

namespace kvelisto
{

namespace NativeArgs
{
namespace
{
constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();

// 2^63 as a double: the first value past the int64 range.
constexpr double twoTo63 = 9223372036854775808.0;

std::int64_t saturatingTruncate (double value) noexcept
{
    const auto t = std::trunc (value);

    // The cast below is only defined inside the int64 range, so out-of-range values are caught
    // first. -2^63 itself is in range, hence the strict < below.
    if (t >= twoTo63)
        return int64Max;

    if (t < -twoTo63)
        return int64Min;

    return static_cast<std::int64_t> (t);
}

// Leading blanks, an optional '-', then decimal digits; what follows is ignored, as in
// juce::String::getIntValue, but the value saturates instead of wrapping.
std::int64_t parseLeadingInteger (const juce::String& text) noexcept
{
    auto p = text.getCharPointer().findEndOfWhitespace();
    const bool negative = *p == '-';

    if (negative)
        ++p;

    std::uint64_t magnitude = 0;
    bool saturated = false;

    for (;;)
    {
        const auto c = *p;

        if (c < '0' || c > '9')
            break;

        const auto digit = static_cast<std::uint64_t> (c - '0');

        // Checks whether magnitude * 10 + digit would pass the uint64 maximum; once saturated, the
        // remaining digits are still consumed but ignored.
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - digit) / 10)
            saturated = true;
        else
            magnitude = magnitude * 10 + digit;

        ++p;
    }

    // A negative magnitude may reach 2^63, one more than int64Max, so "-9223372036854775808"
    // yields int64Min exactly.
    const auto limit = negative ? static_cast<std::uint64_t> (int64Max) + 1 : static_cast<std::uint64_t> (int64Max);

    if (saturated || magnitude > limit)
        magnitude = limit;

    // Negating 2^63 as an int64 would overflow, so that magnitude maps straight to int64Min.
    if (negative)
        return magnitude == static_cast<std::uint64_t> (int64Max) + 1 ? int64Min
                                                                      : -static_cast<std::int64_t> (magnitude);

    return static_cast<std::int64_t> (magnitude);
}
} // namespace

std::optional<double> toReal (const juce::var& v)
{
    double value = 0.0;

    if (v.isInt())
        value = static_cast<double> (static_cast<int> (v));
    else if (v.isInt64())
        value = static_cast<double> (static_cast<juce::int64> (v));
    else if (v.isDouble() || v.isString())
        value = SafeJson::toDouble (v); // locale-independent, and safe for any text
    else if (v.isBool())
        value = static_cast<bool> (v) ? 1.0 : 0.0;

    // Types not listed above, such as void or objects, leave value at 0.0 and so return 0.
    if (! std::isfinite (value))
        return std::nullopt;

    return value;
}

std::optional<std::int64_t> toInteger (const juce::var& v)
{
    if (v.isInt())
        return static_cast<std::int64_t> (static_cast<int> (v));

    if (v.isInt64())
        return static_cast<std::int64_t> (static_cast<juce::int64> (v));

    if (v.isDouble())
    {
        const auto d = static_cast<double> (v);

        if (! std::isfinite (d))
            return std::nullopt;

        return saturatingTruncate (d);
    }

    if (v.isBool())
        return static_cast<bool> (v) ? 1 : 0;

    if (v.isString())
        return parseLeadingInteger (v.toString());

    // Void, objects and arrays give 0 rather than nullopt.
    return 0;
}

std::optional<int> toIntClamped (const juce::var& v, int lo, int hi)
{
    const auto i = toInteger (v);

    if (! i.has_value())
        return std::nullopt;

    // Clamps instead of failing, so "300" with 0..127 gives 127; only a non-finite double fails.
    return static_cast<int> (juce::jlimit<std::int64_t> (lo, hi, *i));
}

std::optional<int> toInt (const juce::var& v)
{
    const auto i = toInteger (v);

    // Rejects rather than clamps: 3e9 gives nullopt.
    if (! i.has_value()
        || *i < std::numeric_limits<int>::min()
        || *i > std::numeric_limits<int>::max())
        return std::nullopt;

    return static_cast<int> (*i);
}

std::optional<std::uint32_t> toMaskHalf (const juce::var& v)
{
    const auto i = toInteger (v);

    // Accepts int32 minimum through uint32 maximum: -1 becomes 0xffffffff, while 4294967296 gives
    // nullopt.
    if (! i.has_value()
        || *i < static_cast<std::int64_t> (std::numeric_limits<std::int32_t>::min())
        || *i > static_cast<std::int64_t> (std::numeric_limits<std::uint32_t>::max()))
        return std::nullopt;

    // Two's complement: -1 and 4294967295 name the same 32 bits.
    return static_cast<std::uint32_t> (static_cast<std::uint64_t> (*i) & 0xffffffffu);
}

std::optional<bool> toBool (const juce::var& v)
{
    if (v.isBool())
        return static_cast<bool> (v);

    if (v.isInt() || v.isInt64() || v.isDouble())
    {
        const auto d = static_cast<double> (v);

        if (! std::isfinite (d))
            return std::nullopt;

        // Any finite non-zero number is true, so 0.5 is true.
        return ! juce::exactlyEqual (d, 0.0);
    }

    if (v.isString())
    {
        const auto text = v.toString().trim();
        // "2abc" is true through its leading integer; "0" and "no" are false; "Yes" is true.
        return parseLeadingInteger (text) != 0
            || text.equalsIgnoreCase ("true")
            || text.equalsIgnoreCase ("yes");
    }

    return static_cast<bool> (v); // objects and arrays are true, void and undefined false
}

std::optional<juce::String> toText (const juce::var& v)
{
    if (v.isObject() || v.isArray() || v.isMethod() || v.isBinaryData())
        return std::nullopt;

    // A NaN or infinite double has no text form here.
    if (v.isDouble() && ! std::isfinite (static_cast<double> (v)))
        return std::nullopt;

    return v.toString();
}

std::optional<std::vector<double>> toRealArray (const juce::var& v)
{
    const auto* array = v.getArray();

    if (array == nullptr)
        return std::nullopt;

    std::vector<double> values;
    values.reserve (static_cast<size_t> (array->size()));

    for (const auto& element : *array)
    {
        const auto d = toReal (element);

        // One unusable element rejects the whole array.
        if (! d.has_value())
            return std::nullopt;

        values.push_back (*d);
    }

    return values;
}

std::optional<juce::Array<juce::var>> parseJsonArray (const juce::String& text)
{
    const auto numBytes = text.getNumBytesAsUTF8();

    // Empty text and text over maxJsonTextBytes are refused before parsing.
    if (numBytes == 0 || numBytes > static_cast<size_t> (maxJsonTextBytes))
        return std::nullopt;

    // The strict check comes first: JUCE's parser recurses per nesting level and overflows
    // on long digit runs.
    const auto parsed = SafeJson::parse (text);

    if (const auto* array = parsed.getArray())
        return *array;

    return std::nullopt;
}

double finiteOrZero (double value) noexcept
{
    // NaN and infinities become 0.
    return std::isfinite (value) ? value : 0.0;
}
} // namespace NativeArgs

} // namespace kvelisto
