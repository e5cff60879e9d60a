#pragma once

#include <juce_core/juce_core.h>

#include <optional>
#include <string>
#include <string_view>

namespace kvelisto
{

/** Numbers to and from text the same way in every locale: fixed notation, '.' as the decimal
    separator, no exponent, correctly rounded. The C library's printf/atof family follows the
    process locale and would write or read "1,5" under a German locale. */
namespace textnumbers
{
/** `decimals` digits after the point (0..17); a negative value keeps its '-' even when it
        rounds to zero. Non-finite values are written as 0 (callers refuse them before). */
std::string formatFixed (double value, int decimals);
juce::String toFixed (double value, int decimals);

/** Decimal integer, no separators. */
juce::String toInt (long long value);

/** Reads a number from the start of `text` (an optional '+' or '-', digits, '.', exponent),
        ignoring what follows; nullopt when no number starts there or it is out of range. The
        result may be non-finite only when the text spells "inf" or "nan". */
std::optional<double> leadingDouble (std::string_view text);
/** The whole of `text` as a number (the forms leadingDouble reads), or nullopt. */
std::optional<double> wholeDouble (std::string_view text);
/** The whole of `text` as a decimal integer (optional sign), or nullopt. */
std::optional<long long> wholeInteger (std::string_view text);
} // namespace textnumbers

} // namespace kvelisto
