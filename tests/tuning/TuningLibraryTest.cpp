/*
 * Checks the built-in tuning catalogue: its category list and entry order, the rules every entry
 * keeps (pitch counts, unique ids, category prefixes, full-sentence descriptions, strictly rising
 * pitches from 0 that stay below the period), exact lookup by id, and that entries reach a
 * TuningEngine unchanged through toIntervals. The last test pins computed pitches to the exact
 * doubles their formulas give, so any change to how a step or a decimal pitch is produced shows up
 * there.
 */
#include "tuning/TuningEngine.h"
#include "tuning/TuningLibrary.h"

#include <gtest/gtest.h>

#include <set>

namespace kvelisto
{

TEST (TuningLibrary, CatalogueShape)
{
    const auto categories = TuningLibrary::getCategories();
    EXPECT_EQ (categories, (juce::StringArray { "Historical", "Just Intonation", "Equal Divisions", "Non-Octave", "World" }));

    const auto& entries = TuningLibrary::getEntries();
    ASSERT_EQ (entries.size(), 24u);
    EXPECT_STREQ (entries.front().id, "historical/young1799");
    EXPECT_STREQ (entries.back().id, "world/pelog");

    // Pitch counts per entry in catalogue order, so adding, removing or moving an entry means
    // editing this table and the size check above; the 31 at index 12 is the entry ExactLookup
    // expects for "edo/31".
    const size_t counts[] { 12, 12, 12, 12, 12, 12, 12, 12, 41, 17, 19, 22, 31, 41, 53, 13, 16, 19, 21, 24, 17, 22, 5, 7 };
    std::set<std::string> ids;
    int lastCategory = 0;

    for (size_t i = 0; i < entries.size(); ++i)
    {
        const auto& e = entries[i];
        SCOPED_TRACE (e.id);
        EXPECT_EQ (e.pitches.size(), counts[i]);
        EXPECT_TRUE (ids.insert (e.id).second);

        // Categories appear in catalogue order, each id under its own key.
        const auto category = categories.indexOf (juce::String::fromUTF8 (e.category));
        ASSERT_GE (category, lastCategory);
        lastCategory = category;
        // Same order as getCategories, so category index 2 ("Equal Divisions") requires the "edo/"
        // prefix.
        const char* keys[] { "historical/", "just/", "edo/", "nonoctave/", "world/" };
        EXPECT_TRUE (juce::String (e.id).startsWith (keys[category]));

        const auto description = juce::String::fromUTF8 (e.description);
        EXPECT_TRUE (description.endsWithChar ('.'));
        EXPECT_GT (description.length(), 20);

        // Pitches hold the degrees without the period; toIntervals appends it, as the slendro
        // check below shows (5 pitches give 6 intervals ending at 1200).
        EXPECT_EQ (e.pitches.front(), 0.0);

        for (size_t p = 1; p < e.pitches.size(); ++p)
            EXPECT_GT (e.pitches[p], e.pitches[p - 1]);

        EXPECT_LT (e.pitches.back(), e.period);
    }
}

TEST (TuningLibrary, ExactLookup)
{
    const auto* edo31 = TuningLibrary::findById ("edo/31");
    ASSERT_NE (edo31, nullptr);
    // Pointer equality shows findById returns the stored entry itself, here catalogue index 12.
    EXPECT_EQ (edo31, &TuningLibrary::getEntries()[12]);

    // Matching is exact: a different case, a leading or trailing space, a bare prefix, a shorter
    // id or the empty id all miss.
    for (const char* miss : { "EDO/31", "edo/31 ", " edo/31", "edo", "", "edo/3" })
        EXPECT_EQ (TuningLibrary::findById (miss), nullptr) << '"' << miss << '"';
}

TEST (TuningLibrary, EntriesAsTheEngineReceivesThem)
{
    struct Case
    {
        const char* id;
        size_t notes;
        double period;
        const char* name;
    };
    const Case cases[] {
        { "historical/young1799", 12, 1200, "Young 1799" },
        { "just/partch43", 41, 1200, "Partch 43-Tone" },
        { "nonoctave/gamma", 21, 737.1, "Carlos Gamma" },
        { "nonoctave/bohlenpierceET", 13, 1901.955, "Bohlen-Pierce (Equal)" },
        { "world/slendro", 5, 1200, "Gamelan Slendro" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.id);
        const auto* entry = TuningLibrary::findById (c.id);
        ASSERT_NE (entry, nullptr);

        TuningEngine e;
        // Because toIntervals ends with the period, the engine's note count is the entry's pitch
        // count and its last interval is the period.
        ASSERT_TRUE (e.setIntervals (entry->toIntervals(), entry->name));
        EXPECT_EQ (e.getNotesPerPeriod(), (int) c.notes);
        EXPECT_EQ (e.getIntervals().back(), c.period);
        EXPECT_EQ (e.getScaleName(), c.name);
    }

    EXPECT_EQ (TuningLibrary::findById ("world/slendro")->toIntervals(), (std::vector<double> { 0, 240, 480, 720, 960, 1200 }));
    const auto young = TuningLibrary::findById ("historical/young1799")->toIntervals();
    EXPECT_EQ (young[1], 93.9);
    EXPECT_EQ (young[11], 1091.7);
}

TEST (TuningLibrary, ComputedPitchesFollowTheirRules)
{
    // The step is computed once and multiplied, so the last bits are those of i x step.
    const auto steps = makeEqualSteps (53);
    ASSERT_EQ (steps.size(), 53u);
    // Exact equality: the last pitch is 52 x (1200 / 53), which need not match 1200 x 52 / 53 in
    // its last bit.
    EXPECT_EQ (steps[52], 52.0 * (1200.0 / 53.0));
    EXPECT_EQ (TuningLibrary::findById ("edo/53")->pitches, steps);
    // A zero or negative count gives no steps rather than a division by zero.
    EXPECT_TRUE (makeEqualSteps (0).empty());
    EXPECT_TRUE (makeEqualSteps (-3).empty());

    const auto& bp = TuningLibrary::findById ("nonoctave/bohlenpierceET")->pitches;
    // Bohlen-Pierce equal: 13 equal steps of a 1901.955-cent period, built by the same multiply
    // rule.
    EXPECT_EQ (bp[12], 12.0 * (1901.955 / 13.0));

    // One-decimal pitches are the doubles nearest to the decimals, not k x step.
    const auto& beta = TuningLibrary::findById ("nonoctave/beta")->pitches;
    EXPECT_EQ (beta[3], 191.4);
    EXPECT_EQ (beta[18], 1148.4);
    const auto& gamma = TuningLibrary::findById ("nonoctave/gamma")->pitches;
    EXPECT_EQ (gamma[20], 702.0);
    EXPECT_EQ (gamma[7], 245.7);

    EXPECT_EQ (TuningLibrary::findById ("nonoctave/alpha")->pitches.back(), 1170.0);
    EXPECT_EQ (TuningLibrary::findById ("world/arabic24")->pitches.back(), 1150.0);

    // The cent sign is kept as UTF-8.
    EXPECT_TRUE (juce::String::fromUTF8 (TuningLibrary::findById ("nonoctave/alpha")->description)
                     .containsChar ((juce::juce_wchar) 0xa2));
}

} // namespace kvelisto
