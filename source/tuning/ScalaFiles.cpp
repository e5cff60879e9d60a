#include "tuning/ScalaFiles.h"
#include "tuning/TemperamentPresets.h"
#include "tuning/TextNumbers.h"

#include <cmath>

namespace
{
    bool isBlank (char c) noexcept
    {
        return c == ' ' || c == '\t' || c == '\v' || c == '\f';
    }

    std::string_view trim (std::string_view s) noexcept
    {
        while (! s.empty() && isBlank (s.front()))
            s.remove_prefix (1);

        while (! s.empty() && isBlank (s.back()))
            s.remove_suffix (1);

        return s;
    }

    std::string_view firstToken (std::string_view line) noexcept
    {
        line = trim (line);
        size_t end = 0;

        while (end < line.size() && ! isBlank (line[end]))
            ++end;

        return line.substr (0, end);
    }

    bool isComment (std::string_view trimmedLine) noexcept
    {
        return ! trimmedLine.empty() && trimmedLine.front() == '!';
    }

    std::string_view dropByteOrderMark (std::string_view text) noexcept
    {
        if (text.size() >= 3 && (unsigned char) text[0] == 0xef && (unsigned char) text[1] == 0xbb
            && (unsigned char) text[2] == 0xbf)
            text.remove_prefix (3);

        return text;
    }

    /** Calls f (trimmedLine) for each line; "\r\n", "\n" and "\r" all end a line. Stops early
        when f returns false. */
    template <typename Fn>
    void forEachLine (std::string_view text, Fn&& f)
    {
        text = dropByteOrderMark (text);
        size_t start = 0;

        while (start <= text.size())
        {
            size_t end = start;

            while (end < text.size() && text[end] != '\n' && text[end] != '\r')
                ++end;

            if (end == text.size() && start == end && start != 0)
                return; // the text ended with a line break: no further line

            if (! f (trim (text.substr (start, end - start))))
                return;

            if (end >= text.size())
                return;

            start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
        }
    }

    std::optional<long long> integerToken (std::string_view line)
    {
        return textnumbers::wholeInteger (firstToken (line));
    }

    std::optional<double> positiveNumber (std::string_view s)
    {
        const auto v = textnumbers::leadingDouble (s);

        if (! v || ! std::isfinite (*v) || *v <= 0.0)
            return std::nullopt;

        return v;
    }
}

//==============================================================================
double parseSclPitchLine (std::string_view line)
{
    const auto token = firstToken (line);

    if (token.empty())
        return -1.0;

    double cents = -1.0;

    if (const auto slash = token.find ('/'); slash != std::string_view::npos)
    {
        const auto numerator = positiveNumber (token.substr (0, slash));
        const auto denominator = positiveNumber (token.substr (slash + 1));

        if (! numerator || ! denominator)
            return -1.0;

        cents = 1200.0 * std::log2 (*numerator / *denominator);
    }
    else if (token.find ('.') != std::string_view::npos)
    {
        const auto value = textnumbers::leadingDouble (token);

        if (! value)
            return -1.0;

        cents = *value;
    }
    else
    {
        const auto n = positiveNumber (token);

        if (! n)
            return -1.0;

        cents = 1200.0 * std::log2 (*n);
    }

    if (! std::isfinite (cents) || std::abs (cents) > TuningEngine::maxAbsCents)
        return -1.0;

    return cents;
}

std::optional<SclScale> parseSclText (std::string_view text)
{
    if (text.size() > maxScalaFileBytes)
        return std::nullopt;

    enum class Stage { description, count, pitches, done };

    Stage stage = Stage::description;
    std::string_view description;
    long long count = 0;
    bool refused = false;
    SclScale scale;
    scale.cents.push_back (0.0);

    forEachLine (text, [&] (std::string_view line)
    {
        if (isComment (line))
            return true;

        switch (stage)
        {
            case Stage::description:
                description = line;
                stage = Stage::count;
                return true;

            case Stage::count:
            {
                if (line.empty())
                    return true;

                const auto n = integerToken (line);

                if (! n || *n < 0 || *n > TuningEngine::maxNotesPerPeriod)
                {
                    refused = true;
                    return false;
                }

                count = *n;
                stage = count == 0 ? Stage::done : Stage::pitches;
                return count != 0;
            }

            case Stage::pitches:
            {
                const auto cents = parseSclPitchLine (line);

                if (cents >= 0.0)
                    scale.cents.push_back (cents);

                if ((long long) scale.cents.size() - 1 >= count)
                {
                    stage = Stage::done;
                    return false;
                }

                return true;
            }

            case Stage::done:
                return false;
        }

        return false;
    });

    // A truncated file must not load as a shorter scale with the wrong period.
    if (refused || stage != Stage::done || count == 0 || (long long) scale.cents.size() - 1 < count)
        return std::nullopt;

    scale.description = decodeScalaText (description).trim();
    return scale;
}

//==============================================================================
std::optional<KeyboardMapping> parseKbmText (std::string_view text, int currentNotesPerPeriod)
{
    if (text.size() > maxScalaFileBytes)
        return std::nullopt;

    KeyboardMapping map;
    map.mappingEntries.clear();
    int kept = 0;
    bool refused = false;

    const auto clampNote = [] (long long n) { return (int) juce::jlimit (0LL, 127LL, n); };

    forEachLine (text, [&] (std::string_view line)
    {
        if (line.empty() || isComment (line))
            return true;

        ++kept;

        if (kept == 6)
        {
            const auto hz = textnumbers::leadingDouble (firstToken (line));

            if (! hz || ! std::isfinite (*hz) || *hz > 1.0e6)
            {
                refused = true;
                return false;
            }

            map.referenceFrequency = *hz; // 0 or less: replaced once the reference note is known
            return true;
        }

        if (kept <= 7)
        {
            const auto n = integerToken (line);

            if (! n)
            {
                refused = true;
                return false;
            }

            switch (kept)
            {
                case 1:
                    if (*n < 0 || *n > KeyboardMapping::maxMapSize)
                    {
                        refused = true;
                        return false;
                    }

                    map.mapSize = (int) *n;
                    return true;

                case 2: map.firstNote = clampNote (*n); return true;
                case 3: map.lastNote = clampNote (*n); return true;
                case 4: map.middleNote = clampNote (*n); return true;
                case 5: map.referenceNote = clampNote (*n); return true;

                default:
                    if (*n > KeyboardMapping::maxDegree)
                    {
                        refused = true;
                        return false;
                    }

                    map.octaveDegree = *n > 0 ? (int) *n : juce::jmax (0, currentNotesPerPeriod);
                    return map.mapSize > 0; // a linear map has no entry lines
            }
        }

        if ((int) map.mappingEntries.size() >= map.mapSize)
            return false;

        const auto token = firstToken (line);

        if (token == "x" || token == "X")
        {
            map.mappingEntries.push_back (-1);
            return true;
        }

        const auto e = textnumbers::wholeInteger (token);

        if (! e || *e > KeyboardMapping::maxDegree)
        {
            refused = true;
            return false;
        }

        map.mappingEntries.push_back (*e < 0 ? -1 : (int) *e);
        return true;
    });

    if (refused || kept < 7)
        return std::nullopt;

    // Keys the file leaves out at the end of the pattern are unmapped.
    map.mappingEntries.resize ((size_t) map.mapSize, -1);

    if (map.referenceFrequency <= 0.0)
        map.referenceFrequency = 440.0 * std::exp2 ((map.referenceNote - 69) / 12.0);

    if (! map.isValid())
        return std::nullopt;

    return map;
}

//==============================================================================
juce::String singleLineName (const juce::String& name)
{
    return name.replaceCharacters ("\r\n", "  ")
               .replace (juce::String::charToString ((juce::juce_wchar) 0x2028), " ")
               .replace (juce::String::charToString ((juce::juce_wchar) 0x2029), " ");
}

juce::String makeSclText (const juce::String& scaleName, const std::vector<double>& intervals)
{
    const auto name = singleLineName (scaleName);

    // A description that begins with "!" would read back as a comment.
    auto description = name;

    while (description.trimStart().startsWithChar ('!'))
        description = description.trimStart().substring (1);

    juce::String text;
    text << "! " << name << ".scl\n";
    text << "!\n";
    text << description << "\n";
    text << textnumbers::toInt (intervals.empty() ? 0 : (long long) intervals.size() - 1) << "\n";

    for (size_t i = 1; i < intervals.size(); ++i)
        text << textnumbers::toFixed (intervals[i], 6) << "\n";

    return text;
}

juce::String makeKbmText (const juce::String& scaleName, const KeyboardMapping& mapping,
                          bool mappingActive, int notesPerPeriod)
{
    juce::String text;
    text << "! Keyboard mapping for " << singleLineName (scaleName) << "\n";
    text << "! Generated by KelvatreVelisto\n";
    text << textnumbers::toInt (mappingActive ? mapping.mapSize : (int) mapping.mappingEntries.size()) << "\n";
    text << textnumbers::toInt (mapping.firstNote) << "\n";
    text << textnumbers::toInt (mapping.lastNote) << "\n";
    text << textnumbers::toInt (mapping.middleNote) << "\n";
    text << textnumbers::toInt (mapping.referenceNote) << "\n";
    text << textnumbers::toFixed (mapping.referenceFrequency, 6) << "\n";
    text << textnumbers::toInt (mappingActive ? mapping.octaveDegree : notesPerPeriod) << "\n";

    for (auto e : mapping.mappingEntries)
        text << (e < 0 ? juce::String ("x") : textnumbers::toInt (e)) << "\n";

    return text;
}

juce::String decodeScalaText (std::string_view bytes)
{
    bytes = dropByteOrderMark (bytes);

    if (juce::CharPointer_UTF8::isValidString (bytes.data(), (int) bytes.size()))
        return juce::String::fromUTF8 (bytes.data(), (int) bytes.size());

    juce::String result;
    result.preallocateBytes (bytes.size() * 2);

    for (auto c : bytes)
        result += juce::String::charToString ((juce::juce_wchar) (unsigned char) c);

    return result;
}

//==============================================================================
// The TuningEngine's file operations.

namespace
{
    bool readWholeFile (const juce::File& file, juce::MemoryBlock& data)
    {
        if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
            return false;

        if (file.getSize() > (juce::int64) maxScalaFileBytes)
            return false;

        return file.loadFileAsData (data);
    }

    std::string_view viewOf (const juce::MemoryBlock& data)
    {
        return { static_cast<const char*> (data.getData()), data.getSize() };
    }
}

bool TuningEngine::loadSclText (std::string_view text, const juce::String& fallbackName)
{
    const auto scale = parseSclText (text);

    if (! scale)
        return false;

    const auto name = scale->description.isNotEmpty() ? scale->description : fallbackName;
    return installScale (scale->cents, name, 1, customTemperamentIndex);
}

bool TuningEngine::loadKbmText (std::string_view text)
{
    const auto mapping = parseKbmText (text, notesPerPeriod.load());
    return mapping && setKeyboardMapping (*mapping);
}

bool TuningEngine::loadSclFile (const juce::File& file)
{
    juce::MemoryBlock data;
    return readWholeFile (file, data) && loadSclText (viewOf (data), file.getFileNameWithoutExtension());
}

bool TuningEngine::loadKbmFile (const juce::File& file)
{
    juce::MemoryBlock data;
    return readWholeFile (file, data) && loadKbmText (viewOf (data));
}

juce::String TuningEngine::exportScl() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return makeSclText (scaleName, intervals);
}

juce::String TuningEngine::exportKbm() const
{
    std::lock_guard<std::mutex> lock (mutex);
    const bool active = keyboardMappingActive.load();
    auto mapping = keyboardMapping;

    // Without a loaded mapping the identity pattern is written at its nominal 440 Hz: a reader
    // applies the A4 reference on top of the file's frequency.
    if (! active)
        mapping.referenceFrequency = 440.0 * std::exp2 ((mapping.referenceNote - 69) / 12.0);

    return makeKbmText (scaleName, mapping, active, (int) intervals.size() - 1);
}

double TuningEngine::parseSclPitch (const juce::String& line)
{
    const auto utf8 = line.toStdString();
    return parseSclPitchLine (utf8);
}
