/*
 * Table-driven tests for the NativeArgs conversions, which turn a juce::var into an integer, an
 * int, a mask half, a real, a bool, a text or an array of reals. Each returns an empty optional
 * where no sensible value exists. Most tests build rows of input and expected output and check
 * each row, printing the input's text when one fails. Further tests cover the size and depth
 * limits of parseJsonArray and the zeroing of non-finite numbers by finiteOrZero.
 */
#include <gtest/gtest.h>

#include "editor/NativeArguments.h"

#include <cmath>
#include <limits>

namespace kvelisto
{

namespace
{
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
// The int64 extremes are where out-of-range doubles and overlong digit strings saturate.
constexpr auto int64Max = std::numeric_limits<std::int64_t>::max();
constexpr auto int64Min = std::numeric_limits<std::int64_t>::min();

// Wraps a braced list in an array var so rows can pass arrays where a var is expected; arrayOf
// ({}) gives an empty array.
juce::var arrayOf (std::initializer_list<juce::var> values)
{
    return juce::var (juce::Array<juce::var> (values));
}
} // namespace

// Doubles truncate toward zero, so 60.9 gives 60, and doubles past int64's range, such as 9.3e18,
// saturate. Only NaN and infinities give nothing. Strings are read from their leading digits after
// spaces, so "  -7xyz" gives -7 and "abc" gives 0. Void, undefined, arrays and objects give 0.
TEST (NativeArguments, IntegersFollowVarButNeverCastWhatDoesNotFit)
{
    struct Row
    {
        juce::var in;
        std::optional<std::int64_t> out;
    };
    const Row rows[] = {
        { 60, 60 },
        { juce::var (juce::int64 (4294967295LL)), 4294967295LL },
        { 60.9, 60 },
        { -60.9, -60 },        // toward zero
        { 1.0e300, int64Max }, // saturates instead of undefined behaviour
        { -1.0e300, int64Min },
        { 9.3e18, int64Max },
        { kNaN, std::nullopt },
        { kInf, std::nullopt },
        { -kInf, std::nullopt },
        { true, 1 },
        { false, 0 },
        { "60", 60 },
        { "  -7xyz", -7 },
        { "60.7", 60 },
        { "abc", 0 },
        { "+5", 0 }, // as JUCE reads integers
        { "99999999999999999999999", int64Max },
        { "-99999999999999999999999", int64Min },
        { "-9223372036854775808", int64Min },
        { juce::var(), 0 },
        { juce::var::undefined(), 0 },
        { arrayOf ({ 5 }), 0 },
        { juce::var (new juce::DynamicObject()), 0 },
    };

    for (const auto& row : rows)
        EXPECT_EQ (NativeArgs::toInteger (row.in), row.out) << row.in.toString();
}

// toIntClamped pins values into the given range but refuses NaN. toInt refuses anything outside
// int's range instead of clamping: 2147483648.0 is refused, while -2147483648.0 is exactly int's
// minimum.
TEST (NativeArguments, NarrowingClampsOrRefuses)
{
    EXPECT_EQ (NativeArgs::toIntClamped (200, 0, 127), 127);
    EXPECT_EQ (NativeArgs::toIntClamped (-5, 0, 127), 0);
    EXPECT_EQ (NativeArgs::toIntClamped (1.0e300, 0, 127), 127);
    EXPECT_EQ (NativeArgs::toIntClamped (kNaN, 0, 127), std::nullopt);

    EXPECT_EQ (NativeArgs::toInt (2147483647.0), 2147483647);
    EXPECT_EQ (NativeArgs::toInt (2147483648.0), std::nullopt);
    EXPECT_EQ (NativeArgs::toInt (juce::var (juce::int64 (-2147483649LL))), std::nullopt);
    EXPECT_EQ (NativeArgs::toInt (-2147483648.0), std::numeric_limits<int>::min());
}

// Both 32-bit spellings of a mask half are accepted, so -1 and 4294967295 both give 0xffffffff.
// Values below -2^31 or above 2^32-1, such as 4294967296 or -2147483649, are refused.
TEST (NativeArguments, MaskHalvesTakeSignedAndUnsignedSpellings)
{
    struct Row
    {
        juce::var in;
        std::optional<std::uint32_t> out;
    };
    const Row rows[] = {
        { juce::var (juce::int64 (4294967295LL)), 0xffffffffu },
        { -1, 0xffffffffu },
        { -2, 0xfffffffeu },
        { 0, 0u },
        { 4294967295.0, 0xffffffffu },
        { juce::var (juce::int64 (4294967296LL)), std::nullopt },
        { juce::var (juce::int64 (-2147483649LL)), std::nullopt },
        { -2147483648.0, 0x80000000u },
        { kNaN, std::nullopt },
        { 1.0e20, std::nullopt },
    };

    for (const auto& row : rows)
        EXPECT_EQ (NativeArgs::toMaskHalf (row.in), row.out) << row.in.toString();
}

// Text is read from its leading number, so "1.25abc" gives 1.25 and "abc" gives 0.0. Text that
// reads as non-finite, like "1e999" or "nan", is refused. The int64 2^40 converts exactly.
TEST (NativeArguments, RealsAreFiniteOrNothing)
{
    struct Row
    {
        juce::var in;
        std::optional<double> out;
    };
    const Row rows[] = {
        { 1.5, 1.5 },
        { 7, 7.0 },
        { juce::var (juce::int64 (1LL << 40)), 1099511627776.0 },
        { "1.25abc", 1.25 },
        { "abc", 0.0 },
        { "1e999", std::nullopt },
        { "nan", std::nullopt },
        { kNaN, std::nullopt },
        { kInf, std::nullopt },
        { true, 1.0 },
        { juce::var(), 0.0 },
        { arrayOf ({ 1.0 }), 0.0 },
    };

    for (const auto& row : rows)
        EXPECT_EQ (NativeArgs::toReal (row.in), row.out) << row.in.toString();
}

// Numbers are true when nonzero, so 0.5 is true. Strings such as " yes " and "1" are true, while
// "0", "false" and "" are false. Even an empty array is true.
TEST (NativeArguments, TruthFollowsVarExceptForNonFiniteNumbers)
{
    struct Row
    {
        juce::var in;
        std::optional<bool> out;
    };
    const Row rows[] = {
        { true, true },
        { false, false },
        { 1, true },
        { 0, false },
        { 0.5, true },
        { 0.0, false },
        { kNaN, std::nullopt },
        { kInf, std::nullopt },
        { "true", true },
        { " yes ", true },
        { "1", true },
        { "0", false },
        { "false", false },
        { "", false },
        { juce::var(), false },
        { arrayOf ({}), true },
    };

    for (const auto& row : rows)
        EXPECT_EQ (NativeArgs::toBool (row.in), row.out) << row.in.toString();
}

TEST (NativeArguments, ArraysOfRealsRefuseNonArraysAndNonFiniteElements)
{
    // Each element converts as toReal does, so the string "200" becomes 200.0.
    EXPECT_EQ (NativeArgs::toRealArray (arrayOf ({ 0, 100.5, "200" })), (std::vector<double> { 0.0, 100.5, 200.0 }));
    EXPECT_EQ (NativeArgs::toRealArray (arrayOf ({})), std::vector<double> {});
    EXPECT_EQ (NativeArgs::toRealArray (arrayOf ({ 0, kNaN })), std::nullopt);
    // JSON text is a string var, not an array, so it is refused rather than parsed.
    EXPECT_EQ (NativeArgs::toRealArray ("[0,100]"), std::nullopt);
    EXPECT_EQ (NativeArgs::toRealArray (juce::var()), std::nullopt);
}

TEST (NativeArguments, JsonTextIsRefusedWhenLargeDeepOrNotAnArray)
{
    EXPECT_EQ (NativeArgs::parseJsonArray ("[0,700,1200]")->size(), 3);
    EXPECT_EQ (NativeArgs::parseJsonArray ("[]")->size(), 0);

    // depth (n) nests n empty arrays; for example, depth (2) is "[[]]".
    const auto depth = [] (int n)
    { return juce::String::repeatedString ("[", n) + juce::String::repeatedString ("]", n); };
    EXPECT_TRUE (NativeArgs::parseJsonArray (depth (64)).has_value());
    EXPECT_FALSE (NativeArgs::parseJsonArray (depth (65)).has_value());
    EXPECT_FALSE (NativeArgs::parseJsonArray (depth (100000)).has_value());

    // Valid elements are appended until the limit is reached, so only the size rule can refuse the
    // text.
    juce::String big ("[0");
    while (big.length() < NativeArgs::maxJsonTextBytes)
        big << ",1200.000000";
    EXPECT_FALSE (NativeArgs::parseJsonArray (big + "]").has_value());

    // These cover empty text, objects, scalars, a string holding an array, truncated text, an
    // out-of-range number and trailing text after a valid array.
    const char* refused[] = { "", "{}", "{\"a\":1}", "5", "\"[1]\"", "[1,", "not json", "[99999999999999999999999]", "[1]x" };
    for (const auto* text : refused)
        EXPECT_FALSE (NativeArgs::parseJsonArray (text).has_value()) << text;
}

TEST (NativeArguments, NonFiniteNumbersGoBackAsZero)
{
    EXPECT_EQ (NativeArgs::finiteOrZero (kNaN), 0.0);
    EXPECT_EQ (NativeArgs::finiteOrZero (-kInf), 0.0);
    EXPECT_EQ (NativeArgs::finiteOrZero (-3.5), -3.5);
}

// Void gives an empty text, while NaN, infinities, arrays and objects give nothing.
TEST (NativeArguments, TextsAreVarTextsExceptForValuesWithoutOne)
{
    struct Row
    {
        juce::var in;
        std::optional<juce::String> out;
    };
    const Row rows[] = {
        { "My Pad", juce::String ("My Pad") },
        { 60, juce::String ("60") },
        { 1.5, juce::String ("1.5") },
        { juce::var(), juce::String() },
        { kNaN, std::nullopt },
        { kInf, std::nullopt },
        { arrayOf ({ 1 }), std::nullopt },
        { juce::var (new juce::DynamicObject()), std::nullopt },
    };

    for (const auto& row : rows)
        EXPECT_EQ (NativeArgs::toText (row.in), row.out) << row.in.toString();
}

} // namespace kvelisto
