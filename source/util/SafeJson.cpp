#include "util/SafeJson.h"

#include <cmath>
#include <cstdint>
#include <limits>

namespace kvelisto
{

namespace SafeJson
{
namespace
{
using Byte = unsigned char;

// Only JSON's four whitespace bytes are skipped; a form feed or vertical tab is an error wherever
// it appears.
bool isJsonSpace (Byte c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit (Byte c) noexcept { return c >= '0' && c <= '9'; }

int hexValue (Byte c) noexcept
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// A state machine rather than recursion: depth and isObject form the stack of open containers, and
// expect says what may come next, so nesting never uses the call stack.
class Validator
{
public:
    Validator (const Byte* start, const Byte* finish) noexcept : p (start), end (finish) {}

    bool run() noexcept
    {
        skipSpace();

        // The root must be a container, so a bare scalar such as 42 is refused.
        if (p == end || (*p != '{' && *p != '['))
            return false;

        enum class Expect
        {
            value,
            valueOrClose,
            keyOrClose,
            key,
            colon,
            commaOrClose
        };
        auto expect = Expect::value;

        for (;;)
        {
            skipSpace();

            // Back at depth 0 after a complete value, only trailing whitespace may remain, so "[1]
            // x" fails here.
            if (expect == Expect::commaOrClose && depth == 0)
                return p == end;

            if (p == end)
                return false;

            const auto c = *p;

            switch (expect)
            {
                case Expect::value:
                case Expect::valueOrClose:
                    // A close bracket is allowed only right after "[", so "[]" passes but "[1,]"
                    // fails, because after a comma expect is plain value.
                    if (c == ']' && expect == Expect::valueOrClose)
                    {
                        ++p;
                        --depth;
                        expect = Expect::commaOrClose;
                    }
                    else if (c == '{' || c == '[')
                    {
                        if (depth >= maxDepth)
                            return false;

                        isObject[depth++] = (c == '{');
                        ++p;
                        expect = (c == '{') ? Expect::keyOrClose : Expect::valueOrClose;
                    }
                    else
                    {
                        if (! scalar())
                            return false;

                        expect = Expect::commaOrClose;
                    }
                    break;

                case Expect::keyOrClose:
                case Expect::key:
                    // A close brace is allowed only right after "{", so a trailing comma in an
                    // object fails. Keys count toward maxMembers across the whole document, not
                    // per object.
                    if (c == '}' && expect == Expect::keyOrClose)
                    {
                        ++p;
                        --depth;
                        expect = Expect::commaOrClose;
                    }
                    else
                    {
                        // JUCE can't name a property with an empty string.
                        if (c != '"' || ! string() || lastStringWasEmpty || ++members > maxMembers)
                            return false;

                        expect = Expect::colon;
                    }
                    break;

                case Expect::colon:
                    if (c != ':')
                        return false;

                    ++p;
                    expect = Expect::value;
                    break;

                case Expect::commaOrClose:
                {
                    // depth is at least 1 here, since the depth-0 case returned above, so this
                    // reads the innermost open container.
                    const bool inObject = isObject[depth - 1];

                    if (c == ',')
                    {
                        ++p;
                        expect = inObject ? Expect::key : Expect::value;
                    }
                    else if ((c == '}' && inObject) || (c == ']' && ! inObject))
                    {
                        ++p;
                        --depth;
                    }
                    else
                    {
                        return false;
                    }
                    break;
                }
            }
        }
    }

private:
    const Byte* p;
    const Byte* end;
    // Entry i is true when the container opened at depth i is an object; it decides whether a
    // comma leads to a key or a value.
    bool isObject[maxDepth] {};
    int depth = 0;
    int members = 0;
    bool lastStringWasEmpty = false;

    void skipSpace() noexcept
    {
        while (p != end && isJsonSpace (*p))
            ++p;
    }

    bool scalar() noexcept
    {
        const auto c = *p;

        if (c == '"')
            return string();
        if (c == '-' || isDigit (c))
            return number();
        if (c == 't')
            return literal ("true");
        if (c == 'f')
            return literal ("false");
        if (c == 'n')
            return literal ("null");
        return false;
    }

    // Matches the word byte by byte and stops at end, so "tru" fails. A trailing letter, as in
    // "truex", fails afterwards as an unexpected byte.
    bool literal (const char* word) noexcept
    {
        for (; *word != 0; ++word, ++p)
            if (p == end || *p != (Byte) *word)
                return false;

        return true;
    }

    // "01" passes here with p left at "1", which the caller then rejects as neither a comma nor a
    // close.
    bool number() noexcept
    {
        if (*p == '-')
            ++p;

        if (p == end || ! isDigit (*p))
            return false;

        // JUCE accumulates the integer digits in a 64-bit int before it looks for a fraction.
        if (*p == '0')
        {
            ++p;
        }
        else
        {
            int integerDigits = 0;

            while (p != end && isDigit (*p))
            {
                // Eighteen digits keep the integer part below 10^18, inside a signed 64-bit int; a
                // nineteenth digit rejects the document.
                if (++integerDigits > 18)
                    return false;
                ++p;
            }
        }

        if (p != end && *p == '.')
        {
            ++p;

            if (p == end || ! isDigit (*p))
                return false;

            while (p != end && isDigit (*p))
                ++p;
        }

        if (p != end && (*p == 'e' || *p == 'E'))
        {
            ++p;

            if (p != end && (*p == '+' || *p == '-'))
                ++p;

            if (p == end || ! isDigit (*p))
                return false;

            // ... and the exponent in a plain int.
            int exponentDigits = 0;

            while (p != end && isDigit (*p))
            {
                // At most eight exponent digits, so "1e123456789" is rejected.
                if (++exponentDigits > 8)
                    return false;
                ++p;
            }
        }

        return true;
    }

    // Consumes exactly four hex digits, advancing p, and builds the value most significant digit
    // first, so "00e9" gives 0xe9.
    bool readHex4 (std::uint32_t& value) noexcept
    {
        value = 0;

        for (int i = 0; i < 4; ++i, ++p)
        {
            if (p == end)
                return false;

            const auto h = hexValue (*p);

            if (h < 0)
                return false;

            value = (value << 4) | (std::uint32_t) h;
        }

        return true;
    }

    bool escape() noexcept
    {
        if (p == end)
            return false;

        const auto c = *p++;

        switch (c)
        {
            case '"':
            case '\\':
            case '/':
            case 'b':
            case 'f':
            case 'n':
            case 'r':
            case 't':
                return true;

            case 'u':
            {
                std::uint32_t unit = 0;

                if (! readHex4 (unit) || unit == 0)
                    return false;

                if (unit >= 0xdc00 && unit <= 0xdfff)
                    return false;

                if (unit >= 0xd800 && unit <= 0xdbff)
                {
                    if (end - p < 2 || p[0] != '\\' || p[1] != 'u')
                        return false;

                    p += 2;
                    std::uint32_t low = 0;
                    return readHex4 (low) && low >= 0xdc00 && low <= 0xdfff;
                }

                return true;
            }

            default:
                return false;
        }
    }

    // One UTF-8 sequence of two to four bytes, strictly.
    bool multiByteCharacter() noexcept
    {
        const int length = utf8CharacterLength (p, end);
        if (length < 2)
            return false;

        p += length;
        return true;
    }

    bool string() noexcept
    {
        ++p; // opening quote
        const auto* contentStart = p;

        for (;;)
        {
            if (p == end)
                return false;

            const auto c = *p;

            if (c == '"')
            {
                // Lets the key branch refuse "" while "" as a value stays fine.
                lastStringWasEmpty = (p == contentStart);
                ++p;
                return true;
            }

            // Raw control bytes must be escaped, so a literal tab or newline inside quotes fails.
            if (c < 0x20)
                return false;

            if (c == '\\')
            {
                ++p;

                if (! escape())
                    return false;
            }
            else if (c < 0x80)
            {
                ++p;
            }
            else if (! multiByteCharacter())
            {
                return false;
            }
        }
    }
};

const Byte* skipByteOrderMark (const Byte* start, std::size_t numBytes) noexcept
{
    if (numBytes >= 3 && start[0] == 0xef && start[1] == 0xbb && start[2] == 0xbf)
        return start + 3;

    return start;
}
} // namespace

// Packs the lead byte's payload and each continuation byte's low six bits into cp, then rejects
// overlong forms, surrogates and values above 0x10ffff. p must be below end, since the lead byte
// is read unchecked.
int utf8CharacterLength (const unsigned char* p, const unsigned char* end) noexcept
{
    const auto lead = *p;

    if (lead < 0x80)
        return 1;

    int extra = 0;
    std::uint32_t cp = 0;

    // Leads 0xc0 and 0xc1 return 0 because they could only start an overlong two-byte form. Bytes
    // from 0x80 to 0xbf can only continue a sequence, and leads from 0xf5 up would exceed the
    // range.
    if (lead >= 0xc2 && lead <= 0xdf)
    {
        extra = 1;
        cp = lead & 0x1fu;
    }
    else if (lead >= 0xe0 && lead <= 0xef)
    {
        extra = 2;
        cp = lead & 0x0fu;
    }
    else if (lead >= 0xf0 && lead <= 0xf4)
    {
        extra = 3;
        cp = lead & 0x07u;
    }
    else
        return 0;

    // All extra bytes must lie before end; with extra 2, end - p must be at least 3.
    if (end - p <= extra)
        return 0;

    for (int i = 1; i <= extra; ++i)
    {
        if ((p[i] & 0xc0) != 0x80)
            return 0;

        cp = (cp << 6) | (p[i] & 0x3fu);
    }

    // For example, 0xe0 0x80 0x80 decodes to cp 0, below 0x800, so that overlong three-byte form
    // returns 0.
    if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10ffff))
        || (cp >= 0xd800 && cp <= 0xdfff))
        return 0;

    return extra + 1;
}

bool isAcceptable (const void* data, std::size_t numBytes) noexcept
{
    if (data == nullptr || numBytes == 0 || numBytes > maxBytes)
        return false;

    const auto* start = static_cast<const Byte*> (data);
    const auto* end = start + numBytes;
    return Validator (skipByteOrderMark (start, numBytes), end).run();
}

juce::var parse (const void* data, std::size_t numBytes)
{
    if (! isAcceptable (data, numBytes))
        return {};

    const auto* start = static_cast<const Byte*> (data);
    const auto* text = skipByteOrderMark (start, numBytes);
    const auto textBytes = (int) (numBytes - (std::size_t) (text - start));

    return juce::JSON::parse (juce::String::fromUTF8 (reinterpret_cast<const char*> (text), textBytes));
}

juce::var parse (const juce::String& text)
{
    const auto numBytes = text.getNumBytesAsUTF8();

    if (numBytes == 0 || numBytes > maxBytes)
        return {};

    return parse (text.toRawUTF8(), numBytes);
}

juce::var parseFile (const juce::File& file)
{
    if (! file.existsAsFile() || file.getSize() > (juce::int64) maxBytes)
        return {};

    juce::FileInputStream in (file);

    if (in.failedToOpen())
        return {};

    // The file may have grown since its size was read: never take more than the limit.
    juce::MemoryBlock bytes;
    // Asking for maxBytes + 1 bytes lets a file that grew past the limit show up as a count above
    // maxBytes rather than being cut to a prefix that might still validate.
    const auto numRead = in.readIntoMemoryBlock (bytes, (juce::pointer_sized_int) maxBytes + 1);

    if (numRead == 0 || numRead > maxBytes)
        return {};

    return parse (bytes.getData(), numRead);
}

// depthLimit counts levels including this one: a bare number needs 1 and [1.5] needs 2, and
// running out returns false. Only doubles are tested; ints, strings and other types pass.
bool allNumbersFinite (const juce::var& v, int depthLimit)
{
    if (depthLimit <= 0)
        return false;

    if (v.isDouble())
        return std::isfinite ((double) v);

    if (auto* array = v.getArray())
    {
        for (const auto& element : *array)
            if (! allNumbersFinite (element, depthLimit - 1))
                return false;

        return true;
    }

    if (auto* object = v.getDynamicObject())
    {
        for (const auto& property : object->getProperties())
            if (! allNumbersFinite (property.value, depthLimit - 1))
                return false;
    }

    return true;
}

namespace
{
struct NumberTextShape
{
    bool overlongExponent = false;
    bool negative = false;
    bool nonZeroMantissa = false;
    bool negativeExponent = false;
};

// The same steps as JUCE's reader: blanks, a sign, digits with at most one point, then an
// exponent only after at least one digit.
NumberTextShape shapeOf (const juce::String& text) noexcept
{
    NumberTextShape shape;
    auto t = text.getCharPointer().findEndOfWhitespace();

    if (*t == '-' || *t == '+')
    {
        shape.negative = *t == '-';
        ++t;
    }

    bool anyDigit = false, point = false;

    for (;;)
    {
        if (t.isDigit())
        {
            anyDigit = true;
            shape.nonZeroMantissa = shape.nonZeroMantissa || *t != '0';
        }
        else if (*t == '.' && ! point)
        {
            point = true;
        }
        else
        {
            break;
        }

        ++t;
    }

    if (! anyDigit || (*t != 'e' && *t != 'E'))
        return shape;

    ++t;

    if (*t == '-' || *t == '+')
    {
        shape.negativeExponent = *t == '-';
        ++t;
    }

    // Leading exponent zeros don't count, so "1e0000000005" has an ordinary exponent; the exponent
    // is overlong only from ten significant digits.
    while (*t == '0')
        ++t;

    for (int digits = 0; t.isDigit(); ++t)
        if (++digits > 9)
            shape.overlongExponent = true;

    return shape;
}
} // namespace

// Only text whose exponent has too many significant digits is refused; anything else, even text
// that isn't a number, passes.
bool isSafeNumberText (const juce::String& text) noexcept
{
    return ! shapeOf (text).overlongExponent;
}

double toDouble (const juce::var& v)
{
    if (! v.isString())
        return (double) v;

    const auto text = v.toString();
    const auto shape = shapeOf (text);

    if (! shape.overlongExponent)
        return text.getDoubleValue();

    // A nonzero mantissa with a huge positive exponent gives infinity, and otherwise the result is
    // zero. For example, "3e9999999999" becomes +infinity and "-2e-9999999999" becomes -0.0.
    const auto magnitude = shape.nonZeroMantissa && ! shape.negativeExponent ? std::numeric_limits<double>::infinity() : 0.0;
    return shape.negative ? -magnitude : magnitude;
}
} // namespace SafeJson

} // namespace kvelisto
