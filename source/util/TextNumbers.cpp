/*
 * Converts between doubles or integers and text through std::to_chars and std::from_chars, which
 * do not depend on the locale. formatFixed does the writing, and toFixed wraps its bytes in a
 * juce::String. readDouble is shared by leadingDouble, which keeps whatever number starts the
 * text, and by wholeDouble, which also requires the number to end where the text ends. stripPlus
 * runs before every read because from_chars refuses a leading '+'.
 */
#include "util/TextNumbers.h"

#include <array>
#include <charconv>
#include <cmath>
#include <utility>

namespace kvelisto
{

namespace textnumbers
{
// from_chars takes no '+'; one leading '+' is allowed, a second sign is not a number.
static bool stripPlus (std::string_view& text)
{
    if (! text.empty() && text.front() == '+')
    {
        text.remove_prefix (1);
        // After one '+' the text must not start with another sign, so "+-1" and "++1" are refused.
        // A lone "+" passes here and then fails in from_chars.
        return text.empty() || (text.front() != '+' && text.front() != '-');
    }

    return true;
}

std::string formatFixed (double value, int decimals)
{
    decimals = juce::jlimit (0, 17, decimals);

    if (! std::isfinite (value))
        value = 0.0;

    // Longest fixed form of a double: 309 integer digits, sign, point and 17 decimals.
    std::array<char, 400> buffer;
    const auto result = std::to_chars (buffer.data(), buffer.data() + buffer.size(), value,
                                       std::chars_format::fixed, decimals);

    // If to_chars does not fit its output into the buffer, the text becomes "0".
    if (result.ec != std::errc())
        return "0";

    return std::string (buffer.data(), result.ptr);
}

juce::String toFixed (double value, int decimals)
{
    const auto s = formatFixed (value, decimals);
    return juce::String (s.data(), s.size());
}

juce::String toInt (long long value)
{
    std::array<char, 32> buffer;
    const auto result = std::to_chars (buffer.data(), buffer.data() + buffer.size(), value);
    // A 64-bit long long needs at most 20 characters with its sign, so result.ptr is used without
    // checking ec.
    return juce::String (buffer.data(), (size_t) (result.ptr - buffer.data()));
}

// The number at the start of text and where it ends.
static std::optional<std::pair<double, const char*>> readDouble (std::string_view text)
{
    if (! stripPlus (text))
        return std::nullopt;

    double value = 0.0;
    const auto result = std::from_chars (text.data(), text.data() + text.size(), value,
                                         std::chars_format::general);

    if (result.ec != std::errc())
        return std::nullopt;

    return std::make_pair (value, result.ptr);
}

std::optional<double> leadingDouble (std::string_view text)
{
    if (const auto read = readDouble (text))
        return read->first;

    return std::nullopt;
}

std::optional<double> wholeDouble (std::string_view text)
{
    // For example, "1.5x" gives 1.5 from leadingDouble but nullopt here, because the read stops
    // before the 'x'.
    if (const auto read = readDouble (text); read && read->second == text.data() + text.size())
        return read->first;

    return std::nullopt;
}

std::optional<long long> wholeInteger (std::string_view text)
{
    if (! stripPlus (text))
        return std::nullopt;

    long long value = 0;
    const auto result = std::from_chars (text.data(), text.data() + text.size(), value);

    // Overflow makes from_chars report result_out_of_range, so "9223372036854775808" is refused
    // rather than wrapped.
    if (result.ec != std::errc() || result.ptr != text.data() + text.size())
        return std::nullopt;

    return value;
}
} // namespace textnumbers

} // namespace kvelisto
