#include <gtest/gtest.h>

#include "util/SafeJson.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>

namespace kvelisto
{

namespace
{
// Passes data and size, so an embedded NUL counts as part of the text.
bool acceptable (const std::string& text)
{
    return SafeJson::isAcceptable (text.data(), text.size());
}

// nested (n, x) gives n opening brackets, x, then n closing ones: depth n.
std::string nested (int levels, const std::string& inner = "")
{
    return std::string ((size_t) levels, '[') + inner + std::string ((size_t) levels, ']');
}
} // namespace

TEST (SafeJson, AcceptsWhatJuceWritesAndRefusesBrokenOrHostileText)
{
    struct Case
    {
        const char* text;
        bool accepted;
    };
    // Accepted: JUCE's own output plus a byte-order mark and outer whitespace. Refused: anything
    // not a single object or array, strict-JSON violations, and texts JUCE reads wrongly or
    // overflows on.
    const Case cases[] = {
        { R"({"parameters": {"a": 0.5, "b": 1.0}, "version": "1.0.0"})", true },
        { "\xef\xbb\xbf{\"a\": 1}", true }, // byte-order mark
        { "  [1, -2.5e-3, 0, true, false, null, \"x\"]\r\n", true },
        { R"({"s": "tab\t quote\" slash\/ \u00e9 \ud83c\udfb5"})", true },
        { "{\"name\": \"Fl\xc3\xbcte\"}", true },
        { R"({"big": 123456789012345678})", true }, // 18 digits
        { R"({"e": 1.5e-12345678})", true },        // 8 exponent digits
        { "[]", true },
        { "{}", true },

        { "", false },
        { "42", false }, // not an object or array
        { "\"text\"", false },
        { "{\"a\": 1} trailing", false },
        { "{\"a\": 1", false }, // truncated
        { "[-", false },        // JUCE reads past the end here
        { "[- 1]", false },
        { "[1.]", false },
        { "[.5]", false },
        { "[01]", false },
        { "[1e]", false },
        { "[+1]", false },
        { R"({"big": 1234567890123456789})", false }, // 19 integer digits overflow JUCE's reader
        { R"({"e": 1e123456789})", false },           // 9 exponent digits overflow it too
        { "[NaN]", false },
        { "[Infinity]", false },
        { "{'a': 1}", false },
        { "{\"\": 1}", false }, // JUCE can't name a property ""
        { "{\"a\" 1}", false },
        { "{\"a\": 1,}", false },
        { "[1,]", false },
        { "{\"a\": \"\\x41\"}", false },
        { "{\"a\": \"\\u00\"}", false },
        { "{\"a\": \"\\u0000\"}", false },
        { "{\"a\": \"\\udc00\"}", false },      // lone low surrogate
        { "{\"a\": \"\\ud800x\"}", false },     // high surrogate without its pair
        { "{\"a\": \"line\nbreak\"}", false },  // raw control character
        { "{\"a\": \"\xc3\"}", false },         // cut UTF-8 sequence
        { "{\"a\": \"\xc0\xaf\"}", false },     // overlong form
        { "{\"a\": \"\xed\xa0\x80\"}", false }, // encoded surrogate
        { "[tru]", false },
        { "[nul]", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (acceptable (c.text), c.accepted) << c.text;

    // Nine bytes with the NUL last; the explicit size keeps it in the checked text, and it is
    // refused.
    const std::string withNul ("{\"a\": 1}\0", 9);
    EXPECT_FALSE (acceptable (withNul));
}

TEST (SafeJson, NestingIsLimitedBeforeParsing)
{
    // maxDepth levels is the most allowed.
    EXPECT_TRUE (acceptable (nested (SafeJson::maxDepth)));
    EXPECT_FALSE (acceptable (nested (SafeJson::maxDepth + 1)));

    // Deep enough to overflow the stack of a host thread if it ever reached JUCE's parser.
    const auto deep = nested (200000);
    // Refused text makes parse return a void var without recursing into it.
    EXPECT_TRUE (SafeJson::parse (juce::String (deep)).isVoid());

    std::string objects;
    // Objects count toward the depth just as arrays do.
    for (int i = 0; i < SafeJson::maxDepth + 1; ++i)
        objects += "{\"a\": ";
    objects += "1" + std::string ((size_t) SafeJson::maxDepth + 1, '}');
    EXPECT_FALSE (acceptable (objects));
}

TEST (SafeJson, SizeIsLimitedToOneMebibyte)
{
    // 2 + (maxBytes - 4) + 2 bytes, exactly maxBytes, is still allowed; the one inserted byte
    // below goes over.
    auto text = std::string ("[\"") + std::string (SafeJson::maxBytes - 4, 'x') + "\"]";
    ASSERT_EQ (text.size(), SafeJson::maxBytes);
    EXPECT_TRUE (acceptable (text));

    text.insert (2, "x");
    EXPECT_FALSE (acceptable (text));
    EXPECT_TRUE (SafeJson::parse (juce::String (text)).isVoid());
}

TEST (SafeJson, MemberNamesAreLimitedBecauseJuceInternsEveryOne)
{
    const auto objectWith = [] (int members)
    {
        std::string text = "{";
        // Distinct names k0, k1, ... each with an empty object value.
        for (int i = 0; i < members; ++i)
            text += (i > 0 ? ", \"k" : "\"k") + std::to_string (i) + "\": {}";
        return text + "}";
    };

    // maxMembers distinct names pass, one more is refused.
    EXPECT_TRUE (acceptable (objectWith (SafeJson::maxMembers)));
    EXPECT_FALSE (acceptable (objectWith (SafeJson::maxMembers + 1)));
}

TEST (SafeJson, ParsesAcceptedTextLikeJuceAndFlagsNonFiniteNumbers)
{
    const auto value = SafeJson::parse (juce::String (R"({"parameters": {"a": 0.25, "b": 3}, "list": [1, 2.5]})"));
    ASSERT_TRUE (value.isObject());
    EXPECT_DOUBLE_EQ ((double) value["parameters"]["a"], 0.25);
    EXPECT_EQ ((int) value["parameters"]["b"], 3);
    EXPECT_TRUE (SafeJson::allNumbersFinite (value));

    // 1e999 has only three exponent digits, so it is accepted and parses to infinity;
    // allNumbersFinite catches it afterwards.
    const auto huge = SafeJson::parse (juce::String (R"({"intervals": [0, 1e999]})"));
    ASSERT_TRUE (huge.isObject());
    EXPECT_TRUE (std::isinf ((double) huge["intervals"][1]));
    EXPECT_FALSE (SafeJson::allNumbersFinite (huge));
}

TEST (SafeJson, TextsAreKeptAndReadAsNumbersSafely)
{
    struct Case
    {
        const char* text;
        bool safe;
    };
    // In these cases a text is unsafe only when a mantissa digit comes before an exponent of ten
    // or more digits after leading zeros; nine digits pass, and an exponent with no digit before
    // it passes.
    const Case cases[] = {
        { "", true },
        { "abc", true },
        { "1.5", true },
        { "1e999999999", true },
        { " -2.5E-000000000000123", true },
        { "e99999999999", true },
        { ".e99999999999", true },
        { "nan", true },
        { "1e9999999999", false },
        { "  +0.5e-12345678901", false },
        { "7E+99999999999999", false },
    };

    for (const auto& c : cases)
        EXPECT_EQ (SafeJson::isSafeNumberText (c.text), c.safe) << c.text;

    // A text is data: the document keeps it, and reading it as a number never reaches JUCE's
    // reader with an exponent it would overflow on.
    const auto parsed = SafeJson::parse (juce::String (R"({"a": ["x", {"b": "2e12345678901"}]})"));
    // The long-exponent text is kept verbatim.
    EXPECT_EQ (parsed["a"][1]["b"].toString(), "2e12345678901");

    const auto inf = std::numeric_limits<double>::infinity();
    // Text numbers with huge exponents become signed infinity or zero instead of overflowing, "12
    // apples" reads its leading 12, non-numeric text and void give 0, and plain numbers and true
    // convert directly.
    const std::pair<juce::var, double> numbers[] = {
        // clang-format off
        { "2e12345678901", inf },        { "-7E+99999999999999", -inf },  { "0.0e99999999999", 0.0 },
        { "  +0.5e-12345678901", 0.0 }, { "-3e-0000000000012", -3e-12 }, { "1.5e2", 150.0 },
        { "abc", 0.0 },                 { "12 apples", 12.0 },           { juce::var(), 0.0 },
        { 2.25, 2.25 },                 { 7, 7.0 },                      { true, 1.0 },
        // clang-format on
    };

    for (const auto& [value, expected] : numbers)
    {
        EXPECT_EQ (SafeJson::toDouble (value), expected) << value.toString();
        // The sign is compared too, so a -0.0 where +0.0 is expected (or the reverse) fails.
        EXPECT_EQ (std::signbit (SafeJson::toDouble (value)), std::signbit (expected)) << value.toString();
    }
}

} // namespace kvelisto
