#include "tuning/ScalaFiles.h"
#include "tuning/TemperamentPresets.h"
#include "util/TextNumbers.h"

#include <cmath>

namespace kvelisto
{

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

/** Calls f (lineNumber, trimmedLine) for each line, numbered from 1; "\r\n", "\n" and "\r"
        all end a line. Stops early when f returns false. */
template <typename Fn>
void forEachLine (std::string_view text, Fn&& f)
{
    text = dropByteOrderMark (text);
    size_t start = 0;

    for (int lineNumber = 1; start <= text.size(); ++lineNumber)
    {
        size_t end = start;

        while (end < text.size() && text[end] != '\n' && text[end] != '\r')
            ++end;

        if (end == text.size() && start == end && start != 0)
            return; // the text ended with a line break: no further line

        if (! f (lineNumber, trim (text.substr (start, end - start))))
            return;

        if (end >= text.size())
            return;

        start = end + ((text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1);
    }
}

/** An integer field: a whole decimal integer, or a decimal with an integer value ("60.0").
        Values beyond +-1e18 saturate there (every field's own limits are far inside). */
std::optional<long long> integerField (std::string_view token)
{
    if (const auto n = textnumbers::wholeInteger (token))
        return n;

    const auto v = textnumbers::wholeDouble (token);

    if (! v || ! std::isfinite (*v) || ! juce::exactlyEqual (*v, std::floor (*v)))
        return std::nullopt;

    return (long long) juce::jlimit (-1.0e18, 1.0e18, *v);
}

bool isDigit (char c) noexcept
{
    return c >= '0' && c <= '9';
}

/** The whole token as a number; a cents value may end in its decimal point ("1e3."). */
std::optional<double> numberToken (std::string_view token)
{
    if (const auto v = textnumbers::wholeDouble (token))
        return v;

    if (token.size() > 1 && token.back() == '.')
        return textnumbers::wholeDouble (token.substr (0, token.size() - 1));

    return std::nullopt;
}

/** Why a token that is not one number in the format's syntax is not: a decimal comma, or text
    glued to a number; empty for one number, or a token that does not begin with one. */
juce::String syntaxProblem (std::string_view token, const char* gluedTo = "number")
{
    for (size_t i = 1; i + 1 < token.size(); ++i)
        if (token[i] == ',' && isDigit (token[i - 1]) && isDigit (token[i + 1]))
            return "has a decimal comma";

    if (! numberToken (token) && textnumbers::leadingDouble (token))
        return juce::String ("has text glued to the ") + gluedTo;

    return {};
}

/** The syntax problem of a token that is not the number wanted, else `otherwise`. */
juce::String orWhy (std::string_view token, const char* otherwise)
{
    const auto problem = syntaxProblem (token);
    return problem.isNotEmpty() ? problem : juce::String (otherwise);
}

/** A token of the file as it may appear in a message: decoded, and cut when it is long. */
juce::String shown (std::string_view token)
{
    constexpr size_t maxShown = 32;

    if (token.size() <= maxShown)
        return decodeScalaText (token);

    // Cut before a UTF-8 continuation byte, never inside a character.
    auto length = maxShown;

    while (length > 0 && ((unsigned char) token[length] & 0xc0) == 0x80)
        --length;

    return decodeScalaText (token.substr (0, length)) + "...";
}

/** Records why a text is refused (the first reason counts) and returns false. */
struct Refusal
{
    juce::String reason;

    bool operator() (const juce::String& why)
    {
        if (reason.isEmpty())
            reason = why;

        return false;
    }

    bool atLine (int lineNumber, const juce::String& what)
    {
        return (*this) ("line " + juce::String (lineNumber) + ": " + what);
    }

    void passTo (juce::String* whyRefused) const
    {
        if (whyRefused != nullptr)
            *whyRefused = reason;
    }
};

const char* const tooLarge = "file over 1 MiB";

/** Why the bytes are not a text the readers take (UTF-8, ASCII or ISO 8859-1), or empty. Line
    by line they would read as nonsense with a reason that says nothing useful. */
juce::String encodingProblem (std::string_view bytes)
{
    const auto byte = [&] (size_t i)
    { return (unsigned char) bytes[i]; };

    if (bytes.size() >= 2 && ((byte (0) == 0xff && byte (1) == 0xfe) || (byte (0) == 0xfe && byte (1) == 0xff)))
        return "file is UTF-16 text, not UTF-8 or ASCII";

    // Text has no zero bytes; UTF-16 without a byte-order mark shows as one beside nearly every
    // ASCII character, other binary data as zeros anywhere. Control characters alone are no
    // sign: a description may hold any.
    size_t zerosAtEven = 0, zerosAtOdd = 0;

    for (size_t i = 0; i < bytes.size(); ++i)
        if (byte (i) == 0)
            ++(i % 2 == 0 ? zerosAtEven : zerosAtOdd);

    const auto halves = bytes.size() / 2;

    if (halves > 0 && std::max (zerosAtEven, zerosAtOdd) * 10 >= halves * 9 && std::min (zerosAtEven, zerosAtOdd) == 0)
        return "file is UTF-16 text, not UTF-8 or ASCII";

    if (zerosAtEven + zerosAtOdd > 0)
        return "file is binary data, not UTF-8 or ASCII text";

    return {};
}

} // namespace

//==============================================================================
namespace
{
/** One pitch line in cents, or nullopt with what is wrong with it in `why`; `notANumber` tells
    a line that is not a pitch in the format's syntax from a pitch that is unusable. The pitch is
    the line's first word; what follows it after white space, or after a "!", is a comment. */
std::optional<double> readPitch (std::string_view line, juce::String& why, bool& notANumber)
{
    notANumber = false;

    auto token = firstToken (line);

    if (const auto bang = token.find ('!'); bang != std::string_view::npos && bang > 0)
        token = token.substr (0, bang);

    if (token.empty())
    {
        why = "pitch is missing";
        return std::nullopt;
    }

    const auto refuse = [&] (const juce::String& what) -> std::optional<double>
    {
        why = "pitch " + shown (token) + " " + what;
        return std::nullopt;
    };

    const auto refuseSyntax = [&] (const juce::String& what)
    {
        notANumber = true;
        return refuse (what);
    };

    const auto notANumberPart = [&] (std::string_view part, const char* gluedTo)
    {
        const auto problem = syntaxProblem (part, gluedTo);
        return refuseSyntax (problem.isNotEmpty() ? problem : juce::String ("is not a number or ratio"));
    };

    double cents = 0.0;

    if (const auto slash = token.find ('/'); slash != std::string_view::npos)
    {
        const auto numerator = textnumbers::wholeDouble (token.substr (0, slash));

        if (! numerator)
            return refuseSyntax (syntaxProblem (token.substr (0, slash)) == "has a decimal comma" ? "has a decimal comma"
                                                                                                  : "is not a number or ratio");

        const auto denominator = textnumbers::wholeDouble (token.substr (slash + 1));

        if (! denominator)
            return notANumberPart (token.substr (slash + 1), "ratio");

        if (! (std::isfinite (*numerator) && *numerator > 0.0 && std::isfinite (*denominator) && *denominator > 0.0))
            return refuse ("is not a ratio");

        cents = 1200.0 * std::log2 (*numerator / *denominator);
    }
    else
    {
        const auto value = numberToken (token);

        if (! value)
            return notANumberPart (token, "number");

        if (token.find ('.') != std::string_view::npos)
        {
            cents = *value;
        }
        else
        {
            if (! (std::isfinite (*value) && *value > 0.0))
                return refuse ("is not a ratio");

            cents = 1200.0 * std::log2 (*value);
        }
    }

    if (! std::isfinite (cents) || std::abs (cents) > TuningEngine::maxAbsCents)
        return refuse ("is out of range");

    return cents;
}
} // namespace

double parseSclPitchLine (std::string_view line)
{
    juce::String why;
    bool notANumber = false;
    return readPitch (line, why, notANumber).value_or (-1.0);
}

std::optional<SclScale> parseSclText (std::string_view text, juce::String* whyRefused)
{
    Refusal refusal;

    if (text.size() > maxScalaFileBytes)
        refusal (tooLarge);
    else if (const auto problem = encodingProblem (text); problem.isNotEmpty())
        refusal (problem);

    if (refusal.reason.isNotEmpty())
    {
        refusal.passTo (whyRefused);
        return std::nullopt;
    }

    enum class Stage
    {
        description,
        count,
        pitches,
        done
    };

    Stage stage = Stage::description;
    std::string_view description;
    long long count = 0;
    // The first pitch line that was skipped: the likely reason when pitches are missing.
    juce::String firstSkipped;
    SclScale scale;
    scale.cents.push_back (0.0);

    forEachLine (text, [&] (int lineNumber, std::string_view line)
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

                const auto token = firstToken (line);
                const auto n = integerField (token);

                if (! n)
                    return refusal.atLine (lineNumber, "note count " + shown (token) + " " + orWhy (token, "is not a whole number"));

                if (*n <= 0)
                    return refusal.atLine (lineNumber, "note count " + shown (token) + " is not above 0");

                if (*n > TuningEngine::maxNotesPerPeriod)
                    return refusal.atLine (lineNumber, "note count " + shown (token) + " is over "
                                                           + juce::String (TuningEngine::maxNotesPerPeriod));

                count = *n;
                stage = Stage::pitches;
                return true;
            }

            case Stage::pitches:
            {
                if (line.empty())
                    return true;

                juce::String why;
                bool notANumber = false;
                const auto cents = readPitch (line, why, notANumber);

                // A line that is no pitch at all is refused rather than skipped: the pitches
                // after it would move down a degree.
                if (notANumber)
                    return refusal.atLine (lineNumber, why);

                if (cents && *cents < 0.0)
                    why = "pitch " + shown (firstToken (line)) + " is below 0 cents";

                if (cents && *cents >= 0.0)
                    scale.cents.push_back (*cents);
                else if (firstSkipped.isEmpty())
                    firstSkipped = "line " + juce::String (lineNumber) + ": " + why;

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

        return false; });

    // A truncated file must not load as a shorter scale with the wrong period.
    if (refusal.reason.isEmpty() && stage != Stage::done)
    {
        if (stage != Stage::pitches)
            refusal ("file has no note count");
        else if (firstSkipped.isNotEmpty())
            refusal (firstSkipped);
        else
        {
            const auto found = (int) scale.cents.size() - 1;
            refusal ("count says " + juce::String (count) + ", file has " + juce::String (found)
                     + (found == 1 ? " pitch" : " pitches"));
        }
    }

    if (refusal.reason.isNotEmpty())
    {
        refusal.passTo (whyRefused);
        return std::nullopt;
    }

    scale.description = decodeScalaText (description).trim();
    return scale;
}

namespace
{
bool startsWith (std::string_view s, std::string_view start) noexcept { return s.substr (0, start.size()) == start; }

bool endsWith (std::string_view s, std::string_view end) noexcept
{
    return s.size() >= end.size() && s.substr (s.size() - end.size()) == end;
}

/** Notes from a header comment of a keyboard map whether this instrument wrote it, and the A4 it
    names (one the instrument can stand at). */
void noteWhereWritten (std::string_view comment, bool& writtenHere, std::optional<double>& savedAtA4)
{
    const std::string_view start = kbmA4LineStart, end = kbmA4LineEnd;

    if (comment == kbmGeneratorLine)
        writtenHere = true;
    else if (startsWith (comment, start) && endsWith (comment, end) && comment.size() > start.size() + end.size())
        if (const auto a4 = textnumbers::wholeDouble (comment.substr (start.size(), comment.size() - start.size() - end.size()));
            a4 && *a4 >= 400.0 && *a4 <= 480.0)
            savedAtA4 = *a4;
}
} // namespace

//==============================================================================
std::optional<KeyboardMapping> parseKbmText (std::string_view text, juce::String* whyRefused)
{
    Refusal refusal;

    if (text.size() > maxScalaFileBytes)
        refusal (tooLarge);
    else if (const auto problem = encodingProblem (text); problem.isNotEmpty())
        refusal (problem);

    if (refusal.reason.isNotEmpty())
    {
        refusal.passTo (whyRefused);
        return std::nullopt;
    }

    static const char* const headerFields[] { "map size", "first note", "last note", "middle note",
                                              "reference note", "reference frequency", "formal octave" };
    constexpr int headerLines = 7;

    KeyboardMapping map;
    map.mappingEntries.clear();
    int kept = 0;
    int referenceLine = 0;
    std::vector<int> entryLines;
    bool writtenHere = false;
    std::optional<double> savedAtA4;

    const auto clampNote = [] (long long n)
    { return (int) juce::jlimit (0LL, 127LL, n); };

    forEachLine (text, [&] (int lineNumber, std::string_view line)
                 {
        if (line.empty())
            return true;

        if (isComment (line))
        {
            if (kept == 0)
                noteWhereWritten (line, writtenHere, savedAtA4);
            return true;
        }

        ++kept;
        const auto token = firstToken (line);
        const auto refuse = [&] (const juce::String& field, const juce::String& what)
        {
            return refusal.atLine (lineNumber, field + " " + shown (token) + " " + what);
        };

        if (kept == 6)
        {
            const auto hz = numberToken (token);

            if (! hz)
                return refuse (headerFields[5], orWhy (token, "is not a number"));

            if (! std::isfinite (*hz) || *hz > 1.0e6)
                return refuse (headerFields[5], "is out of range");

            map.referenceFrequency = *hz; // 0 or less: replaced once the reference note is known
            return true;
        }

        if (kept <= headerLines)
        {
            const auto* field = headerFields[kept - 1];
            const auto n = integerField (token);

            if (! n)
                return refuse (field, orWhy (token, "is not an integer"));

            switch (kept)
            {
                case 1:
                    if (*n < 0)
                        return refuse (field, "is negative");

                    if (*n > KeyboardMapping::maxMapSize)
                        return refuse (field, "is over " + juce::String (KeyboardMapping::maxMapSize));

                    map.mapSize = (int) *n;
                    return true;

                case 2: map.firstNote = clampNote (*n); return true;
                case 3: map.lastNote = clampNote (*n); return true;
                case 4: map.middleNote = clampNote (*n); return true;
                case 5:
                    map.referenceNote = clampNote (*n);
                    referenceLine = lineNumber;
                    return true;

                default:
                    if (std::abs (*n) > KeyboardMapping::maxDegree)
                        return refuse (field, "is out of range");

                    // Kept as read: 0 stands for the size of whatever scale is current when
                    // the table is built, not of the scale loaded now.
                    map.octaveDegree = (int) *n;
                    return map.mapSize > 0; // a linear map has no entry lines
            }
        }

        if ((int) map.mappingEntries.size() >= map.mapSize)
            return false;

        entryLines.push_back (lineNumber);

        if (token == "x" || token == "X")
        {
            map.mappingEntries.push_back (-1);
            return true;
        }

        const auto e = integerField (token);

        if (! e)
            return refuse ("mapping entry", orWhy (token, "is neither an integer nor x"));

        if (*e > KeyboardMapping::maxDegree)
            return refuse ("mapping entry", "is out of range");

        map.mappingEntries.push_back (*e < 0 ? -1 : (int) *e);
        return true; });

    if (refusal.reason.isEmpty() && kept < headerLines)
        refusal ("file has " + juce::String (kept) + " of the " + juce::String (headerLines) + " header lines");

    if (refusal.reason.isNotEmpty())
    {
        refusal.passTo (whyRefused);
        return std::nullopt;
    }

    // Keys the file leaves out at the end of the pattern are unmapped.
    map.mappingEntries.resize ((size_t) map.mapSize, -1);

    // The reference note is where the file's frequency sounds: on an unmapped key the file
    // says nothing about where the scale lies.
    if (map.mapSize > 0)
    {
        const auto k = map.referenceNote - map.middleNote;
        const auto i = (size_t) (((k % map.mapSize) + map.mapSize) % map.mapSize);

        if (map.mappingEntries[i] < 0)
        {
            refusal.atLine (referenceLine, "reference note " + juce::String (map.referenceNote) + " falls on an unmapped key (" + (i < entryLines.size() ? "entry on line " + juce::String (entryLines[i]) : juce::String ("no entry in the file")) + ")");
            refusal.passTo (whyRefused);
            return std::nullopt;
        }
    }

    // A map of ours says what sounded at the A4 it names; the mapping keeps where the note
    // sounds at 440 Hz.
    if (writtenHere && savedAtA4.has_value() && map.referenceFrequency > 0.0)
        map.referenceFrequency *= 440.0 / *savedAtA4;

    if (map.referenceFrequency <= 0.0)
        map.referenceFrequency = 440.0 * std::exp2 ((map.referenceNote - 69) / 12.0);

    if (! map.isValid())
    {
        refusal ("mapping is out of range");
        refusal.passTo (whyRefused);
        return std::nullopt;
    }

    return map;
}

//==============================================================================
juce::String singleLineName (const juce::String& name)
{
    return name.replaceCharacters ("\r\n", "  ")
        .replace (juce::String::charToString ((juce::juce_wchar) 0x2028), " ")
        .replace (juce::String::charToString ((juce::juce_wchar) 0x2029), " ");
}

juce::String makeSclText (const juce::String& scaleName, const std::vector<double>& intervals, int decimals)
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
        text << textnumbers::toFixed (intervals[i], decimals) << "\n";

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
bool readWholeFile (const juce::File& file, juce::MemoryBlock& data, juce::String& why)
{
    if (file.getFullPathName().isEmpty() || ! file.existsAsFile())
        why = "file not found";
    else if (file.getSize() > (juce::int64) maxScalaFileBytes)
        why = tooLarge;
    else if (! file.loadFileAsData (data))
        why = "file could not be read";
    else
        return true;

    return false;
}

std::string_view viewOf (const juce::MemoryBlock& data)
{
    return { static_cast<const char*> (data.getData()), data.getSize() };
}

bool refuse (juce::String* whyRefused, const juce::String& why)
{
    if (whyRefused != nullptr)
        *whyRefused = why;

    return false;
}
} // namespace

bool TuningEngine::loadSclText (std::string_view text, const juce::String& fallbackName, juce::String* whyRefused)
{
    const auto scale = parseSclText (text, whyRefused);

    if (! scale)
        return false;

    const auto name = scale->description.isNotEmpty() ? scale->description : fallbackName;

    if (! installScale (scale->cents, name, TuningMode::custom, customTemperamentIndex))
        return refuse (whyRefused, "scale is out of range");

    return true;
}

bool TuningEngine::loadKbmText (std::string_view text, juce::String* whyRefused)
{
    const auto mapping = parseKbmText (text, whyRefused);

    if (! mapping)
        return false;

    if (! setKeyboardMapping (*mapping))
        return refuse (whyRefused, "mapping is out of range");

    return true;
}

bool TuningEngine::loadSclFile (const juce::File& file, juce::String* whyRefused)
{
    juce::MemoryBlock data;
    juce::String why;

    if (! readWholeFile (file, data, why))
        return refuse (whyRefused, why);

    return loadSclText (viewOf (data), file.getFileNameWithoutExtension(), whyRefused);
}

bool TuningEngine::loadKbmFile (const juce::File& file, juce::String* whyRefused)
{
    juce::MemoryBlock data;
    juce::String why;

    if (! readWholeFile (file, data, why))
        return refuse (whyRefused, why);

    return loadKbmText (viewOf (data), whyRefused);
}

PlayedTuning TuningEngine::describePlayedTuning() const
{
    std::lock_guard<std::mutex> lock (mutex);
    return playedTuningLocked();
}

ScalaPair TuningEngine::exportScalaPair() const
{
    return writeScalaPair (describePlayedTuning());
}

juce::String TuningEngine::exportScl() const
{
    return exportScalaPair().scl;
}

juce::String TuningEngine::exportKbm() const
{
    return exportScalaPair().kbm;
}

double TuningEngine::parseSclPitch (const juce::String& line)
{
    const auto utf8 = line.toStdString();
    return parseSclPitchLine (utf8);
}

} // namespace kvelisto
