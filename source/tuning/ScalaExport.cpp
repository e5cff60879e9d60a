#include "tuning/ScalaExport.h"
#include "tuning/ScalaFiles.h"
#include "tuning/TuningEngine.h"
#include "util/TextNumbers.h"

#include <algorithm>
#include <cmath>

namespace kvelisto
{

namespace
{
constexpr int numKeys = 128;

// A reference frequency outside this range would not survive the six-decimal text, or is above
// what the map reader takes.
constexpr double lowestReferenceHz = 1.0e-3;
constexpr double highestReferenceHz = 1.0e6;

using Degrees = std::array<std::optional<std::int64_t>, numKeys>;
using KeyHz = std::array<std::optional<double>, numKeys>;
using Layout = PlayedTuning::Layout;

std::int64_t floorDiv (std::int64_t a, std::int64_t b) noexcept
{
    const auto q = a / b;
    return (a % b != 0 && ((a < 0) != (b < 0))) ? q - 1 : q;
}

double degreeCents (const std::vector<double>& list, std::int64_t degree) noexcept
{
    const auto d = (std::int64_t) list.size() - 1;
    const auto q = floorDiv (degree, d);
    return (double) q * list.back() + list[(size_t) (degree - q * d)];
}

/** The scale as it will be written and the degree of it each key plays. */
struct WrittenScale
{
    std::vector<double> cents;
    Degrees degrees;

    std::int64_t size() const noexcept { return (std::int64_t) cents.size() - 1; }
};

struct WrittenMap
{
    Layout layout;
    std::vector<int> entries; // -1: "x"
    int referenceNote = 69;
    double referenceFrequency = 440.0;
};

/** What each key sounds at now, in Hz; nullopt for keys at their 12-tone pitch. */
KeyHz keyFrequencies (const PlayedTuning& played)
{
    KeyHz hz;
    const auto refCents = degreeCents (played.intervals, played.referenceDegree);

    for (int n = 0; n < numKeys; ++n)
    {
        const auto& degree = played.degrees[(size_t) n];

        if (! degree)
            continue;

        if (*degree == played.referenceDegree)
            hz[(size_t) n] = played.referenceFrequency;
        else
            hz[(size_t) n] = played.referenceFrequency
                * std::exp2 ((degreeCents (played.intervals, *degree) - refCents) * played.stretch / 1200.0);
    }

    return hz;
}

/** The played scale, with negative pitches (which readers of the format skip or refuse) raised by
    whole periods and the keys' degrees lowered by as many periods to match; nullopt when that is
    not possible (a period not above 0). */
std::optional<WrittenScale> raiseNegativePitches (const PlayedTuning& played)
{
    WrittenScale scale { played.intervals, played.degrees };
    const auto d = scale.size();
    const auto period = scale.cents.back();

    if (std::all_of (scale.cents.begin(), scale.cents.end(), [] (double c)
                     { return c >= 0.0; }))
        return scale;

    if (! (period > 0.0))
        return std::nullopt;

    std::vector<std::int64_t> raisedBy ((size_t) d, 0);

    for (std::int64_t j = 1; j < d; ++j)
    {
        auto& c = scale.cents[(size_t) j];

        if (c >= 0.0)
            continue;

        auto k = (std::int64_t) std::ceil (-c / period);
        c += (double) k * period;

        while (c < 0.0)
        {
            c += period;
            ++k;
        }

        raisedBy[(size_t) j] = k;
    }

    for (auto& degree : scale.degrees)
        if (degree)
            *degree -= raisedBy[(size_t) (*degree - floorDiv (*degree, d) * d)] * d;

    return scale;
}

/** A scale holding just the pitches the keys play, lowest 0, for lists no period can repair;
    keys whose frequency could not be a reference (far outside any audible range) are left out. */
WrittenScale keyTable (const PlayedTuning& played, KeyHz& hz)
{
    WrittenScale table;
    std::vector<double> keyCents ((size_t) numKeys, 0.0);
    std::vector<double> distinct;

    for (int n = 0; n < numKeys; ++n)
    {
        auto& f = hz[(size_t) n];

        if (f && ! (*f >= lowestReferenceHz && *f <= highestReferenceHz))
            f.reset();

        if (! f)
            continue;

        keyCents[(size_t) n] = degreeCents (played.intervals, *played.degrees[(size_t) n]);
        distinct.push_back (keyCents[(size_t) n]);
    }

    std::sort (distinct.begin(), distinct.end());
    distinct.erase (std::unique (distinct.begin(), distinct.end()), distinct.end());

    if (distinct.empty())
        return table;

    const auto lowest = distinct.front();

    for (auto c : distinct)
        table.cents.push_back (c - lowest);

    if (table.cents.size() == 1)
        table.cents.push_back (1200.0); // one pitch: any period, no key reaches it

    for (int n = 0; n < numKeys; ++n)
        if (hz[(size_t) n])
            table.degrees[(size_t) n] = std::lower_bound (distinct.begin(), distinct.end(), keyCents[(size_t) n]) - distinct.begin();

    return table;
}

/** The map of `layout` for `scale`, when it gives every key its degree (up to whole periods,
    which cancel against the reference), and every reader of the format reads it alike. */
std::optional<WrittenMap> tryLayout (const Layout& layout, const WrittenScale& scale, const KeyHz& hz, int preferredReference)
{
    const auto d = scale.size();
    const auto m = (std::int64_t) layout.mapSize;
    const auto od = (std::int64_t) layout.octaveDegree;
    const auto middle = (std::int64_t) layout.middleNote;

    if (m < 0 || m > KeyboardMapping::maxMapSize || od < 0 || od > KeyboardMapping::maxDegree)
        return std::nullopt;

    for (auto n : { layout.firstNote, layout.lastNote, layout.middleNote })
        if (n < 0 || n >= numKeys)
            return std::nullopt;

    if (layout.firstNote > layout.lastNote)
        return std::nullopt;

    for (int n = 0; n < numKeys; ++n)
        if (scale.degrees[(size_t) n] && (n < layout.firstNote || n > layout.lastNote))
            return std::nullopt;

    WrittenMap map;
    map.layout = layout;
    // Readers disagree on where degree 0 lies when the reference is outside the first pass of
    // the pattern and a pass spans other than a period; such a map keeps its reference there.
    bool referenceInFirstPass = false;

    if (m == 0)
    {
        // Key n plays degree n - middle.
        std::optional<std::int64_t> offset;

        for (int n = layout.firstNote; n <= layout.lastNote; ++n)
        {
            const auto& degree = scale.degrees[(size_t) n];

            if (! degree || (offset && *offset != *degree - (n - middle)))
                return std::nullopt;

            offset = *degree - (n - middle);
        }

        if (! offset || floorDiv (*offset, d) * d != *offset || od > d)
            return std::nullopt;
    }
    else
    {
        // Key i of pass o plays degree o x formal octave + entry i; a formal octave of 0 is the
        // scale's size. Some readers take a pass as a whole period, others as the map size, so
        // the formal octave must be one of those, and entries beyond the scale are read alike
        // only within the first pass.
        const auto formalOctave = od > 0 ? od : d;
        std::vector<std::optional<std::int64_t>> values ((size_t) m);
        std::vector<char> unmapped ((size_t) m, 0);
        bool onePass = true;

        for (int n = layout.firstNote; n <= layout.lastNote; ++n)
        {
            const auto k = n - middle;
            const auto o = floorDiv (k, m);
            auto& value = values[(size_t) (k - o * m)];

            if (const auto& degree = scale.degrees[(size_t) n])
            {
                const auto v = *degree - o * formalOctave;

                if (value && *value != v)
                    return std::nullopt;

                value = v;
                onePass = onePass && o == 0;
            }
            else
            {
                unmapped[(size_t) (k - o * m)] = 1;
            }
        }

        std::optional<std::int64_t> lowest, highest;

        for (size_t i = 0; i < values.size(); ++i)
        {
            if (! values[i])
                continue;

            if (unmapped[i])
                return std::nullopt;

            lowest = lowest ? std::min (*lowest, *values[i]) : *values[i];
            highest = highest ? std::max (*highest, *values[i]) : *values[i];
        }

        if (! lowest)
            return std::nullopt;

        // Entries are unsigned in the format: shift every degree by whole periods if needed.
        const auto shift = *lowest >= 0 ? 0 : -floorDiv (*lowest, d) * d;
        const auto top = *highest + shift;
        const bool passIsAPeriod = formalOctave == d;
        const bool repeating = top <= d && (passIsAPeriod ? (od == d || m == d) : (od == m && m <= d));

        if (top > KeyboardMapping::maxDegree || ! (repeating || (onePass && passIsAPeriod)))
            return std::nullopt;

        referenceInFirstPass = ! repeating || ! passIsAPeriod;

        for (const auto& v : values)
            map.entries.push_back (v ? (int) (*v + shift) : -1);
    }

    // The reference: a mapped key, the one the engine uses when it can be.
    for (int step = 0; step < 2 * numKeys; ++step)
    {
        const int n = preferredReference + ((step % 2 == 0) ? step / 2 : -(step + 1) / 2);

        if (n < 0 || n >= numKeys || ! hz[(size_t) n])
            continue;

        if (m > 0)
        {
            const auto k = n - middle;

            // A reference a whole number of passes above the middle note is read one pass off
            // by some readers.
            if ((k > 0 && k % m == 0) || (referenceInFirstPass && (k < 0 || k >= m)))
                continue;
        }

        const auto f = *hz[(size_t) n];

        if (! (f >= lowestReferenceHz && f <= highestReferenceHz))
            continue;

        map.referenceNote = n;
        map.referenceFrequency = f;
        return map;
    }

    return std::nullopt;
}

/** Each key's degree written out once, over the keys from the lowest mapped to the highest. */
std::optional<WrittenMap> onePassLayout (const WrittenScale& scale, const KeyHz& hz, int preferredReference)
{
    int first = numKeys, last = -1;

    for (int n = 0; n < numKeys; ++n)
    {
        if (scale.degrees[(size_t) n])
        {
            first = std::min (first, n);
            last = n;
        }
    }

    if (last < 0)
        return std::nullopt;

    return tryLayout ({ last - first + 1, first, (int) scale.size(), first, last }, scale, hz, preferredReference);
}

std::optional<WrittenMap> findMap (const WrittenScale& scale, const KeyHz& hz, const PlayedTuning& played)
{
    const auto& hint = played.layout;
    const auto reference = played.referenceNote;

    if (auto map = tryLayout (hint, scale, hz, reference))
        return map;

    const auto d = (int) scale.size();

    // Linear, when each key plays the next degree: degree 0 lies whole periods away from where
    // any key's degree puts it.
    for (int n = 0; n < numKeys; ++n)
    {
        if (const auto& degree = scale.degrees[(size_t) n])
        {
            for (int step = 0; step < 2 * numKeys; ++step)
            {
                const int middle = hint.middleNote + ((step % 2 == 0) ? step / 2 : -(step + 1) / 2);

                if (middle < 0 || middle >= numKeys || (n - *degree - middle) % d != 0)
                    continue;

                if (auto map = tryLayout ({ 0, middle, d, hint.firstNote, hint.lastNote }, scale, hz, reference))
                    return map;
            }

            break;
        }
    }

    // A pattern of the same size or the smallest that fits; the middle note as near as can be.
    std::vector<int> sizes;

    if (hint.mapSize > 0)
        sizes.push_back (hint.mapSize);

    for (int m = 1; m <= numKeys; ++m)
        if (m != hint.mapSize)
            sizes.push_back (m);

    for (auto m : sizes)
    {
        // A pattern of m keys repeats which keys are mapped every m keys, and moves their degrees
        // by the same step each time: that step is the formal octave.
        std::optional<std::int64_t> step;
        bool periodic = true;

        for (int n = hint.firstNote; n + m <= hint.lastNote && periodic; ++n)
        {
            const auto& low = scale.degrees[(size_t) n];
            const auto& high = scale.degrees[(size_t) (n + m)];

            if (low.has_value() != high.has_value())
                periodic = false;
            else if (low && step && *step != *high - *low)
                periodic = false;
            else if (low)
                step = *high - *low;
        }

        if (! periodic || (step && *step != d && ! (*step == m && m < d)))
            continue;

        for (auto od : { d, m })
        {
            if ((od == m && m >= d) || (step && od != *step))
                continue;

            for (int step = 0; step < 2 * numKeys; ++step)
            {
                const int middle = hint.middleNote + ((step % 2 == 0) ? step / 2 : -(step + 1) / 2);

                if (middle < 0 || middle >= numKeys)
                    continue;

                if (auto map = tryLayout ({ m, middle, od, hint.firstNote, hint.lastNote }, scale, hz, reference))
                    return map;
            }
        }
    }

    return onePassLayout (scale, hz, reference);
}

/** Six decimals, or more when six could drift a key by more than 0.0001 cent over the periods
    between it and the reference. */
int pitchDecimals (const WrittenScale& scale, int referenceNote)
{
    const auto d = scale.size();
    const auto& refDegree = scale.degrees[(size_t) referenceNote];
    const auto refPeriod = refDegree ? floorDiv (*refDegree, d) : 0;
    std::int64_t span = 0;

    for (const auto& degree : scale.degrees)
        if (degree)
            span = std::max (span, std::abs (floorDiv (*degree, d) - refPeriod));

    int decimals = 6;

    while (decimals < 17 && 0.5 * std::pow (10.0, -decimals) * (double) (span + 2) > 1.0e-4)
        ++decimals;

    return decimals;
}

/** Six decimals, or as many more as it takes to read back the same number. */
juce::String frequencyText (double hz)
{
    for (int decimals = 6;; ++decimals)
    {
        const auto text = textnumbers::formatFixed (hz, decimals);
        const auto back = textnumbers::wholeDouble (text);

        if (decimals >= 17 || (back && juce::exactlyEqual (*back, hz)))
            return juce::String (text.data(), text.size());
    }
}

juce::String kbmText (const juce::String& scaleName, const WrittenMap& map, double a4)
{
    const auto& layout = map.layout;
    juce::String text;
    text << "! Keyboard mapping for " << singleLineName (scaleName) << "\n";
    text << kbmGeneratorLine << "\n";
    text << kbmA4LineStart << frequencyText (a4) << kbmA4LineEnd << "\n";
    text << textnumbers::toInt (layout.mapSize) << "\n";
    text << textnumbers::toInt (layout.firstNote) << "\n";
    text << textnumbers::toInt (layout.lastNote) << "\n";
    text << textnumbers::toInt (layout.middleNote) << "\n";
    text << textnumbers::toInt (map.referenceNote) << "\n";
    text << frequencyText (map.referenceFrequency) << "\n";
    text << textnumbers::toInt (layout.octaveDegree) << "\n";

    for (auto e : map.entries)
        text << (e < 0 ? juce::String ("x") : textnumbers::toInt (e)) << "\n";

    return text;
}

ScalaPair twelveToneAt440()
{
    PlayedTuning played;
    played.name = "12-TET Standard";

    for (int i = 0; i <= 12; ++i)
        played.intervals.push_back (100.0 * i);

    for (int n = 0; n < numKeys; ++n)
        played.degrees[(size_t) n] = n - 60;

    played.referenceDegree = 9;
    return writeScalaPair (played);
}
} // namespace

ScalaPair writeScalaPair (const PlayedTuning& played)
{
    jassert (played.intervals.size() >= 2);
    auto hz = keyFrequencies (played);
    std::optional<WrittenScale> scale = raiseNegativePitches (played);
    std::optional<WrittenMap> map;

    // The reader takes the reference frequency as sounding at the A4 the file names, and keeps
    // where it sounds at 440 Hz: that too must be a frequency it takes.
    const auto referenceCandidates = [&played] (KeyHz keys)
    {
        for (auto& f : keys)
            if (f && *f * 440.0 / played.a4 > highestReferenceHz)
                f.reset();
        return keys;
    };

    if (scale)
        map = findMap (*scale, referenceCandidates (hz), played);

    if (! map)
    {
        scale = keyTable (played, hz);

        if (scale->cents.empty())
            return twelveToneAt440(); // no key is anywhere near audible

        map = onePassLayout (*scale, referenceCandidates (hz), played.referenceNote);
    }

    jassert (map.has_value());

    if (! map)
        return twelveToneAt440();

    return { makeSclText (played.name, scale->cents, pitchDecimals (*scale, map->referenceNote)),
             kbmText (played.name, *map, played.a4) };
}

} // namespace kvelisto
