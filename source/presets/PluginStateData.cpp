/*
 * Packs the preset manager's state document, together with the processor's own attributes, into
 * JUCE's binary XML block. Unpacking checks the header, cuts the text at its first zero byte and
 * runs isAcceptableXml before juce::parseXML ever sees the text. Restoring then hands the document
 * to PresetManager::setState and reads the processor attributes from the same root. Saving takes
 * getState's document, appends the attributes with writeProcessorFields and lets JUCE write the
 * block, so restore reads back exactly what save wrote.
 */
#include "presets/PluginStateData.h"

#include "presets/PresetManager.h"
#include "util/SafeJson.h"

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdlib>
#include <cstring>

namespace kvelisto
{

namespace PluginStateData
{
namespace
{
using Byte = unsigned char;

// The shifts fix the byte order whatever the machine's order is: the bytes 01 02 03 04 give
// 0x04030201.
std::uint32_t readLittleEndian32 (const Byte* p) noexcept
{
    return (std::uint32_t) p[0] | ((std::uint32_t) p[1] << 8) | ((std::uint32_t) p[2] << 16) | ((std::uint32_t) p[3] << 24);
}

// Strict UTF-8 without NUL characters (no overlong forms, no surrogates, nothing past U+10FFFF).
bool isValidUtf8Text (const Byte* p, const Byte* end) noexcept
{
    // Each pass consumes one whole character as SafeJson::utf8CharacterLength measures it, so p
    // only ever lands on lead bytes; a returned length of 0 refuses the whole text.
    while (p < end)
    {
        const auto lead = *p;

        // This test is needed because isAcceptableXml can also be called directly, not only after
        // unpack has cut the text at its first zero.
        if (lead == 0)
            return false;

        const int length = SafeJson::utf8CharacterLength (p, end);
        if (length == 0)
            return false;

        p += length;
    }

    return true;
}

bool startsWith (const Byte* p, const Byte* end, const char* word) noexcept
{
    // Running into end before the word's terminating zero counts as a mismatch, so a word cut off
    // by end never matches.
    for (; *word != 0; ++word, ++p)
        if (p >= end || *p != (Byte) *word)
            return false;

    return true;
}

// An entity reference at p ('&'): one of the five named ones or a numeric reference to a real
// character. Moves p past it.
bool skipEntity (const Byte*& p, const Byte* end) noexcept
{
    ++p;

    // Each named form includes its ';'. A bare "&amp" with no ';' matches none of them, falls
    // through to the numeric path and fails there on the missing '#'.
    for (const char* named : { "amp;", "quot;", "apos;", "lt;", "gt;" })
    {
        if (startsWith (p, end, named))
        {
            p += std::strlen (named);
            return true;
        }
    }

    if (p >= end || *p != '#')
        return false;

    ++p;
    const bool hex = p < end && (*p == 'x' || *p == 'X');

    if (hex)
        ++p;

    std::uint32_t value = 0;
    int digits = 0;

    for (; p < end && *p != ';'; ++p)
    {
        int digit = -1;

        if (*p >= '0' && *p <= '9')
            digit = *p - '0';
        else if (hex && *p >= 'a' && *p <= 'f')
            digit = *p - 'a' + 10;
        else if (hex && *p >= 'A' && *p <= 'F')
            digit = *p - 'A' + 10;

        // A seventh hex digit or an eighth decimal digit refuses the reference. This keeps value
        // well below 2^32, at most 0xFFFFFF or 9,999,999, so the multiply below cannot wrap.
        if (digit < 0 || ++digits > (hex ? 6 : 7))
            return false;

        value = value * (hex ? 16u : 10u) + (std::uint32_t) digit;
    }

    // The reference is refused when end comes before ';', when it has no digits ("&#;"), when it
    // names NUL, a value past U+10FFFF or a surrogate. "&#x1F600;" passes and "&#xD800;" does not.
    if (p >= end || digits == 0 || value == 0 || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return false;

    ++p; // ';'
    return true;
}

bool isSpace (Byte c) noexcept { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
} // namespace

//==============================================================================
bool isAcceptableXml (const char* text, std::size_t numBytes) noexcept
{
    if (text == nullptr || numBytes == 0 || numBytes > maxXmlBytes)
        return false;

    const auto* p = reinterpret_cast<const Byte*> (text);
    const auto* end = p + numBytes;

    if (! isValidUtf8Text (p, end))
        return false;

    // The declaration JUCE writes in front, and nothing of that kind anywhere else.
    while (p < end && isSpace (*p))
        ++p;

    if (startsWith (p, end, "<?"))
    {
        for (p += 2;; ++p)
        {
            // With fewer than two bytes left there is no room for "?>", so an unterminated
            // declaration refuses the text.
            if (p + 1 >= end)
                return false;

            if (p[0] == '?' && p[1] == '>')
                break;
        }

        p += 2;
    }

    // depth counts the elements open at this point. names counts elements plus attributes over the
    // whole text, and both are checked against the header's limits.
    int depth = 0;
    int names = 0;

    while (p < end)
    {
        const auto c = *p;

        if (c == '&')
        {
            if (! skipEntity (p, end))
                return false;

            continue;
        }

        if (c != '<')
        {
            ++p;
            continue;
        }

        // A '<' on the last byte, a comment, CDATA, a DTD or any later processing instruction all
        // end the scan here.
        if (p + 1 >= end || p[1] == '!' || p[1] == '?')
            return false;

        if (p[1] == '/')
        {
            // Only the count of closing tags has to balance: a closing tag with no element open
            // makes depth negative.
            if (--depth < 0)
                return false;

            for (p += 2; p < end && *p != '>'; ++p)
                if (*p == '<' || *p == '"' || *p == '\'')
                    return false;

            if (p >= end)
                return false;

            ++p;
            continue;
        }

        // An opening tag: everything up to its '>' (never inside a quoted value).
        if (++depth > maxXmlDepth || ++names > maxXmlNames)
            return false;

        // quote holds the open quote character, or 0 outside a value. Inside a value only the
        // matching quote ends it, so a '>' can never close the tag from within a value.
        int attributes = 0;
        Byte quote = 0;

        for (++p;;)
        {
            if (p >= end)
                return false;

            const auto t = *p;

            if (quote != 0)
            {
                if (t == quote)
                {
                    quote = 0;
                    ++p;
                }
                else if (t == '<' || t == '>')
                {
                    return false;
                }
                else if (t == '&')
                {
                    if (! skipEntity (p, end))
                        return false;
                }
                else
                {
                    ++p;
                }

                continue;
            }

            if (t == '"' || t == '\'')
            {
                quote = t;
                ++p;
            }
            else if (t == '=')
            {
                // Every '=' outside a value counts as one attribute and one name. So <a x="1"
                // y="2"> adds three to names: one element and two attributes.
                if (++attributes > maxAttributesPerElement || ++names > maxXmlNames)
                    return false;

                ++p;
            }
            else if (t == '<' || t == '&')
            {
                return false;
            }
            else if (t == '>')
            {
                // A '>' right after '/' closes an empty element at once. p[-1] always lies inside
                // the text, because p has already moved past the '<'.
                if (p[-1] == '/')
                    --depth;

                ++p;
                break;
            }
            else
            {
                ++p;
            }
        }
    }

    return depth == 0;
}

std::unique_ptr<juce::XmlElement> unpack (const void* data, int sizeInBytes)
{
    // The magic and the declared length take four bytes each. A block of exactly eight bytes
    // carries no text and is refused.
    constexpr int headerSize = 8;

    if (data == nullptr || sizeInBytes <= headerSize)
        return {};

    const auto* bytes = static_cast<const Byte*> (data);

    if (readLittleEndian32 (bytes) != magic)
        return {};

    // Read as signed so that a length with its top bit set comes out negative and is refused.
    const auto declaredLength = (std::int32_t) readLittleEndian32 (bytes + 4);

    if (declaredLength <= 0)
        return {};

    // The shorter of the declared length and the bytes present: a block that claims 1000 bytes but
    // holds 20 after the header yields 20.
    auto length = (std::size_t) juce::jmin (sizeInBytes - headerSize, (int) declaredLength);
    const auto* text = reinterpret_cast<const char*> (bytes + headerSize);

    // The text ends at its terminating zero, as it always did for JUCE's reader.
    for (std::size_t i = 0; i < length; ++i)
    {
        if (text[i] == 0)
        {
            length = i;
            break;
        }
    }

    if (! isAcceptableXml (text, length))
        return {};

    return juce::parseXML (juce::String::fromUTF8 (text, (int) length));
}

//==============================================================================
std::int64_t parseInt64 (const juce::String& text) noexcept
{
    // strtoll saturates at the type's limits where atoll (and _atoi64) overflow.
    static_assert (sizeof (long long) == sizeof (std::int64_t));
    // strtoll stops at the first byte that is not a digit, so "12abc" gives 12 and "abc" gives 0.
    return (std::int64_t) std::strtoll (text.toRawUTF8(), nullptr, 10);
}

void writeProcessorFields (juce::XmlElement& root, const ProcessorFields& fields)
{
    // Removed first so that the four attributes always stand in this order at the end, even
    // after restoring a document that had them in another order.
    const auto put = [&root] (const char* name, const juce::String& value)
    {
        root.removeAttribute (name);
        root.setAttribute (name, value);
    };

    put ("directTonic", juce::String (fields.directTonic));
    put ("tooltipsEnabled", fields.tooltipsEnabled ? "1" : "0");
    // The signed cast writes the default of all bits set as "-1". parseInt64 reads that back as
    // -1, and the cast to uint64 in readProcessorFields restores every bit.
    put ("glissCustomDegrees", juce::String ((juce::int64) fields.glissCustomDegrees));
}

RestoredFields readProcessorFields (const juce::XmlElement& root)
{
    RestoredFields fields;

    if (root.hasAttribute ("directTonic"))
        fields.directTonic = (int) juce::jlimit<std::int64_t> (0, 11, parseInt64 (root.getStringAttribute ("directTonic")));

    if (root.hasAttribute ("tooltipsEnabled"))
        fields.tooltipsEnabled = root.getBoolAttribute ("tooltipsEnabled");

    if (root.hasAttribute ("glissCustomDegrees"))
        fields.glissCustomDegrees = (std::uint64_t) parseInt64 (root.getStringAttribute ("glissCustomDegrees"));

    return fields;
}

//==============================================================================
void save (const PresetManager& presetManager, const ProcessorFields& fields, juce::MemoryBlock& destination)
{
    auto xml = presetManager.getState();

    // When getState returns nothing, destination is left untouched.
    if (xml == nullptr)
        return;

    writeProcessorFields (*xml, fields);
    juce::AudioProcessor::copyXmlToBinary (*xml, destination);
}

std::optional<RestoredFields> restore (PresetManager& presetManager, const void* data, int sizeInBytes)
{
    const auto xml = unpack (data, sizeInBytes);

    if (xml == nullptr)
        return std::nullopt;

    // A root whose tag is not the parameter tree leaves the parameters alone in setState, but its
    // processor attributes are still read and returned.
    presetManager.setState (xml.get());
    return readProcessorFields (*xml);
}
} // namespace PluginStateData

} // namespace kvelisto
