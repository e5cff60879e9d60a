/*
 * Holds a fixed catalogue of built-in tunings, each a list of ascending cent offsets starting at 0
 * plus a period in cents. makeLibrary assembles every entry: the equal-step scales are generated
 * by stepsOf, tenthSteps or makeEqualSteps, and the others are written out literally. getEntries
 * keeps the result in a function-local static, and findById and build reach the catalogue only
 * through it. The text fields point at string literals, so the returned references and entry
 * pointers stay valid for the rest of the program.
 */
#include "tuning/TuningLibrary.h"

#include <cmath>

namespace kvelisto
{

namespace
{
// Returns count values 0, step, 2 x step and so on, each computed as i x step from the same step
// rather than by repeated addition, so rounding doesn't build up. A count of 0 or less gives an
// empty vector. For step 50 and count 24 the last value is 1150, one step below the 1200 period.
std::vector<double> stepsOf (double step, int count)
{
    std::vector<double> v;

    for (int i = 0; i < count; ++i)
        v.push_back ((double) i * step);

    return v;
}

// k x tenths / 10: the double nearest to the one-decimal number, not the product's rounding.
std::vector<double> tenthSteps (int tenths, int count)
{
    std::vector<double> v;

    // The product k x tenths stays an exact integer, so only the final division rounds: for tenths
    // 638 and k 3 the value is 1914 / 10, the double nearest 191.4.
    for (int k = 0; k < count; ++k)
        v.push_back ((double) (k * tenths) / 10.0);

    return v;
}

// Builds the whole catalogue in display order. Every entry's category points at one of the five
// shared literals below, whose texts match getCategories. Each id starts with a lowercase key for
// its group, such as "edo/" or "nonoctave/".
std::vector<TuningLibraryEntry> makeLibrary()
{
    const char* historical = "Historical";
    const char* just = "Just Intonation";
    const char* edo = "Equal Divisions";
    const char* nonOctave = "Non-Octave";
    const char* world = "World";

    std::vector<TuningLibraryEntry> e;

    // clang-format off
    e.push_back ({ "historical/young1799", "Young 1799", historical,
                   "A well-temperament published in 1799, balanced so that every key is playable with its own colour.",
                   { 0, 93.9, 195.8, 297.8, 391.7, 499.6, 591.7, 697.6, 795.8, 893.7, 999.6, 1091.7 }, 1200 });
    e.push_back ({ "historical/neidhardt", "Neidhardt III", historical,
                   "A circulating temperament from 1724 that was widely used in Germany.",
                   { 0, 94.1, 196.1, 296.1, 392.2, 498, 592.2, 698, 796.1, 894.1, 996.1, 1092.2 }, 1200 });
    e.push_back ({ "historical/kellner", "Kellner Bach", historical,
                   "A 1975 reconstruction of the temperament Bach is thought to have used.",
                   { 0, 90.2, 194.5, 294.1, 386.3, 498, 588.3, 696.1, 792.2, 890.2, 996.1, 1088.3 }, 1200 });
    e.push_back ({ "historical/lehman", "Bach/Lehman", historical,
                   "A 2005 interpretation of the tuning behind Bach's Well-Tempered Clavier.",
                   { 0, 98, 196.1, 298, 392.2, 502, 596.1, 698, 796.1, 894.1, 1000, 1094.1 }, 1200 });
    e.push_back ({ "historical/valotti", "Valotti", historical,
                   "A temperament from about 1754 with smooth modulations through every key.",
                   { 0, 94.1, 196.1, 298, 392.2, 502, 592.2, 698, 796.1, 894.1, 1000, 1090.2 }, 1200 });

    e.push_back ({ "just/ptolemy", "Ptolemy Intense Diatonic", just,
                   "An ancient Greek tuning with pure fifths and thirds on the white keys.",
                   { 0, 111.7, 203.9, 315.6, 386.3, 498, 609.8, 702, 813.7, 884.4, 1017.6, 1088.3 }, 1200 });
    e.push_back ({ "just/5limit", "5-Limit JI", just,
                   "5-limit just intonation. Pure major and minor triads in C.",
                   { 0, 111.7, 203.9, 315.6, 386.3, 498, 582.5, 702, 813.7, 884.4, 1017.6, 1088.3 }, 1200 });
    e.push_back ({ "just/7limit", "7-Limit JI", just,
                   "7-limit just intonation. Includes septimal minor 7th (7/4).",
                   { 0, 111.7, 203.9, 315.6, 386.3, 498, 582.5, 702, 813.7, 884.4, 968.8, 1088.3 }, 1200 });
    e.push_back ({ "just/partch43", "Partch 43-Tone", just,
                   "A 43-tone 11-limit just scale, a microtonal masterwork.",
                   { 0, 21.5, 53.3, 84.5, 111.7, 150.6, 182.4, 203.9, 231.2, 266.9, 294.1, 315.6, 347.4, 386.3,
                     417.5, 435.1, 470.8, 498, 519.5, 551.3, 582.5, 617.5, 648.7, 680.5, 702, 729.2, 764.9, 782.5,
                     813.7, 852.6, 884.4, 905.9, 933.1, 968.8, 996.1, 1017.6, 1049.4, 1088.3, 1115.5, 1146.7, 1178.5 },
                   1200 });

    // makeEqualSteps (n) yields n pitches from 0 up to (n - 1) x 1200 / n, so the 1200 period
    // closes the scale; for 31 the step is about 38.71 cents.
    e.push_back ({ "edo/17", "17-EDO", edo, "17 equal divisions. Good approximation of Pythagorean tuning.", makeEqualSteps (17), 1200 });
    e.push_back ({ "edo/19", "19-EDO", edo, "19 equal divisions. Excellent 1/3-comma meantone approximation.", makeEqualSteps (19), 1200 });
    e.push_back ({ "edo/22", "22-EDO", edo, "22 equal divisions. Good septimal intervals (7-limit).", makeEqualSteps (22), 1200 });
    e.push_back ({ "edo/31", "31-EDO", edo, "31 equal divisions. Nearly pure 5ths and 3rds. Popular for xenharmonic.", makeEqualSteps (31), 1200 });
    e.push_back ({ "edo/41", "41-EDO", edo, "41 equal divisions. Excellent 5-limit and 7-limit approximations.", makeEqualSteps (41), 1200 });
    e.push_back ({ "edo/53", "53-EDO", edo, "53 equal divisions. Nearly perfect 5ths, used in Turkish music theory.", makeEqualSteps (53), 1200 });

    e.push_back ({ "nonoctave/bohlenpierceET", "Bohlen-Pierce (Equal)", nonOctave,
                   "13 equal divisions of 3:1 tritave. No octaves, rich in 3:5:7 harmonies.",
                   stepsOf (1901.955 / 13.0, 13), 1901.955 });
    // Each Carlos scale keeps period equal to count times step: 16 x 78 = 1248 here, and below 19
    // x 63.8 = 1212.2 and 21 x 35.1 = 737.1, with those steps given in tenths of a cent.
    e.push_back ({ "nonoctave/alpha", "Carlos Alpha", nonOctave,
                   "A non-octave scale of 78\xc2\xa2 steps, 15.385 steps per octave.",
                   stepsOf (78.0, 16), 1248 });
    e.push_back ({ "nonoctave/beta", "Carlos Beta", nonOctave,
                   "A non-octave scale of 63.8\xc2\xa2 steps, 18.809 steps per octave.",
                   tenthSteps (638, 19), 1212.2 });
    e.push_back ({ "nonoctave/gamma", "Carlos Gamma", nonOctave,
                   "A non-octave scale of 35.1\xc2\xa2 steps, 34.188 steps per octave.",
                   tenthSteps (351, 21), 737.1 });

    e.push_back ({ "world/arabic24", "Arabic 24-TET", world,
                   "24-tone equal temperament. Includes quarter tones for Arabic maqamat.",
                   stepsOf (50.0, 24), 1200 });
    e.push_back ({ "world/turkish", "Turkish Makam", world,
                   "53-comma based Turkish tuning. Traditional Makam intervals.",
                   { 0, 90.2, 180.5, 203.9, 294.1, 384.4, 407.8, 498, 588.3, 678.5, 701.9, 792.2, 882.4, 905.9,
                     996.1, 1086.3, 1109.8 }, 1200 });
    e.push_back ({ "world/shruti22", "Indian 22-Shruti", world,
                   "Traditional Indian 22-shruti system. Basis for raga intonation.",
                   { 0, 90.2, 111.7, 182.4, 203.9, 294.1, 315.6, 386.3, 407.8, 498, 519.6, 590.2, 609.8, 701.9,
                     792.2, 813.7, 884.4, 905.9, 996.1, 1017.6, 1088.3, 1109.8 }, 1200 });
    e.push_back ({ "world/slendro", "Gamelan Slendro", world,
                   "Javanese 5-tone slendro. Approximately equal pentatonic.",
                   { 0, 240, 480, 720, 960 }, 1200 });
    e.push_back ({ "world/pelog", "Gamelan Pelog", world,
                   "Javanese 7-tone pelog. Unequal, with characteristic narrow and wide steps.",
                   { 0, 120, 270, 540, 670, 780, 950 }, 1200 });
    // clang-format on

    return e;
}
} // namespace

// Copies the pitches and appends the period as the last value; for the slendro entry the result is
// 0, 240, 480, 720, 960, 1200.
std::vector<double> TuningLibraryEntry::toIntervals() const
{
    auto v = pitches;
    v.push_back (period);
    return v;
}

// The step 1200 / n is computed once and each pitch is i x step, so makeEqualSteps (12) gives 0,
// 100, ..., 1100. A zero or negative n returns empty before any division.
std::vector<double> makeEqualSteps (int n)
{
    if (n <= 0)
        return {};

    return stepsOf (1200.0 / (double) n, n);
}

const std::vector<TuningLibraryEntry>& TuningLibrary::getEntries()
{
    // Built once, thread-safely, on first use; never changed afterwards.
    static const std::vector<TuningLibraryEntry> entries = makeLibrary();
    return entries;
}

// Only forces the static in getEntries to be built, so later calls to getEntries or findById do no
// construction.
void TuningLibrary::build()
{
    (void) getEntries();
}

// A linear scan over the entries in catalogue order. The returned pointer points into the static
// catalogue and stays valid for the program's lifetime.
const TuningLibraryEntry* TuningLibrary::findById (const juce::String& id)
{
    if (id.isEmpty())
        return nullptr;

    // Converted once, outside the loop, so each comparison is a std::string against the entry's C
    // string.
    const auto utf8 = id.toStdString();

    for (const auto& entry : getEntries())
        if (utf8 == entry.id)
            return &entry;

    return nullptr;
}

juce::StringArray TuningLibrary::getCategories()
{
    // Each entry's category text equals one of these five, listed in the same order as the
    // catalogue's groups.
    return { "Historical", "Just Intonation", "Equal Divisions", "Non-Octave", "World" };
}

} // namespace kvelisto
