// Texts and parsing must not follow the process locale: a German locale writes "1,5" through
// printf and reads "1.5" as 1 through atof.

#include "tuning/ScalaFiles.h"
#include "tuning/ScaleGenerators.h"
#include "tuning/TemperamentPresets.h"
#include "util/TextNumbers.h"
#include "tuning/TuningDocumentExporter.h"
#include "tuning/TuningLibrary.h"

#include <gtest/gtest.h>

#include <clocale>
#include <locale>

namespace kvelisto
{

namespace
{
// Collects, in a fixed order, every text the tuning code writes plus two texts of numbers it
// reads, so that calls under two locales can be compared entry by entry; the test pairs entries by
// index, so the order of steps here must not depend on the locale or on earlier calls.
std::vector<std::string> allTexts()
{
    std::vector<std::string> texts;
    const auto add = [&] (const juce::String& s)
    { texts.push_back (s.toStdString()); };

    for (const auto& entry : TuningLibrary::getEntries())
    {
        TuningEngine e;
        // Each library scale is installed with a tonic other than 0 and a fractional stretch, so
        // the exported texts carry more than the default values.
        e.installScale (entry.toIntervals(), entry.name, TuningMode::custom, 10);
        e.setTonic (3);
        e.setOctaveStretch (1.013f);
        add (e.exportScl());
        add (TuningDocumentExporter::createDocument (TuningDocumentInput::fromEngine (e), "T"));
    }

    for (int i = 0; i < numTemperamentPresets; ++i)
    {
        TuningEngine e;
        e.setTemperamentPreset (i);
        add (e.exportScl());
    }

    for (const char* kbm : { "c256.kbm", "white_keys.kbm", "linear.kbm" })
    {
        TuningEngine e;
        // The load result is not checked: if a fixture fails to load, the exported map is whatever
        // the engine holds, which is still the same under both locales.
        e.loadKbmFile (juce::File (KV_TEST_FIXTURES).getChildFile (kbm));
        add (e.exportKbm());
        std::string frequencies;

        // All 128 notes at nine decimals, joined by spaces, make one text.
        for (int n = 0; n < 128; ++n)
            frequencies += textnumbers::formatFixed (e.getFrequencyForNote (n), 9) + " ";

        texts.push_back (frequencies);
    }

    add (intervalListToText (makeEdoScale (19, 1901.955)));
    add (intervalListToText (makeHarmonicSeriesScale (7, 33)));
    add (intervalListToText (makeRank2Scale (696.578, 1200, 19)));

    // Negative, tiny, large and half-way values, each at three and six decimals, where a
    // locale-following formatter would write a comma.
    for (double v : { -0.5, 1.5, 1234567.891, -0.0000001, 1e-7, 440.005 })
        add (textnumbers::toFixed (v, 3) + " " + textnumbers::toFixed (v, 6));

    // Reading: pitch lines and whole files.
    std::string parsed;

    // Each of these lines has a decimal point or a ratio that a locale-following reader could cut
    // short.
    for (const char* line : { "701.955", "1.5/1", "100.", "2", "1e2." })
        parsed += textnumbers::formatFixed (parseSclPitchLine (line), 9) + " ";

    for (const char* scl : { "forms.scl", "bp.scl", "trailing.scl" })
    {
        TuningEngine e;
        e.loadSclFile (juce::File (KV_TEST_FIXTURES).getChildFile (scl));

        for (auto c : e.getIntervals())
            parsed += textnumbers::formatFixed (c, 9) + " ";
    }

    texts.push_back (parsed);
    return texts;
}

// Swaps both the C++ global locale and the C library locale, restoring both on destruction; ok
// tells whether the named locale could be set.
struct ScopedLocale
{
    // The C locale name is copied into a string because the pointer setlocale returns may be
    // overwritten by the next setlocale call.
    explicit ScopedLocale (const char* name)
        : previousGlobal (std::locale()), previousC (std::setlocale (LC_ALL, nullptr))
    {
        try
        {
            // std::locale throws std::runtime_error for an unknown name, so in that case the C
            // locale is left untouched and ok stays false.
            std::locale::global (std::locale (name));
            ok = std::setlocale (LC_ALL, name) != nullptr;
        }
        catch (const std::runtime_error&)
        {
            ok = false;
        }
    }

    ~ScopedLocale()
    {
        std::locale::global (previousGlobal);
        std::setlocale (LC_ALL, previousC.c_str());
    }

    std::locale previousGlobal;
    std::string previousC;
    bool ok = false;
};
} // namespace

TEST (TuningLocale, TextsAreTheSameUnderAGermanLocale)
{
    // The reference texts are taken first, under the locale the process started with.
    const auto reference = allTexts();

    ScopedLocale german ("de_DE.UTF-8");
    // A missing locale fails the test rather than skipping it.
    ASSERT_TRUE (german.ok) << "the de_DE.UTF-8 locale is not installed (locale-gen de_DE.UTF-8)";

    // The locale really is in effect for the C library.
    char buffer[32];
    // Confirms the C library really writes a decimal comma now; without it the comparison below
    // would pass whether or not the code ignores the locale.
    std::snprintf (buffer, sizeof (buffer), "%.1f", 1.5);
    ASSERT_STREQ (buffer, "1,5");

    const auto german_ = allTexts();
    // Equal counts are needed for the index loop below to cover every text.
    ASSERT_EQ (german_.size(), reference.size());

    for (size_t i = 0; i < reference.size(); ++i)
        EXPECT_EQ (german_[i], reference[i]) << "text " << i;
}

} // namespace kvelisto
