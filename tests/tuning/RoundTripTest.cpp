// Every built-in scale written as ".scl" and read back, and every mapping as ".kbm".

#include "util/AtomicTextFile.h"
#include "tuning/ScalaFiles.h"
#include "tuning/TemperamentPresets.h"
#include "tuning/TuningEngine.h"
#include "tuning/TuningLibrary.h"

#include <gtest/gtest.h>

namespace kvelisto
{

namespace
{
// A scale's display name and its interval list in cents, with the period as the last entry.
struct NamedScale
{
    juce::String name;
    std::vector<double> intervals;
};

// Gathers the library entries, then every temperament preset; each preset's cents list gets its
// period appended, so each list ends with its period as the other lists do and can go straight to
// installScale.
std::vector<NamedScale> builtInScales()
{
    std::vector<NamedScale> scales;

    for (const auto& entry : TuningLibrary::getEntries())
        scales.push_back ({ juce::String::fromUTF8 (entry.name), entry.toIntervals() });

    for (const auto& preset : getTemperamentPresets())
    {
        std::vector<double> list (preset.cents.begin(), preset.cents.end());
        list.push_back (preset.period);
        scales.push_back ({ preset.scaleName, list });
    }

    return scales;
}

// Frequencies of every table note in note order, so two engines can be compared whole.
std::vector<double> table (const TuningEngine& e)
{
    std::vector<double> t;

    for (int n = 0; n < TuningEngine::numNotes; ++n)
        t.push_back (e.getTableFrequency (n));

    return t;
}
} // namespace

TEST (ScalaRoundTrip, EveryBuiltInScale)
{
    const auto folder = juce::File::createTempFile ("kv-roundtrip");
    ASSERT_TRUE (folder.createDirectory());

    for (const auto& scale : builtInScales())
    {
        SCOPED_TRACE (scale.name);
        TuningEngine source;
        // customTemperamentIndex installs the scale as a custom one rather than as a preset.
        ASSERT_TRUE (source.installScale (scale.intervals, scale.name, TuningMode::custom, customTemperamentIndex));
        const auto text = source.exportScl();

        // In memory.
        const auto parsed = parseSclText (text.toStdString());
        // The tolerance of 5e-7 cents is half the last digit of the six decimals the export
        // writes.
        ASSERT_TRUE (parsed.has_value());
        EXPECT_EQ (parsed->description, scale.name);
        ASSERT_EQ (parsed->cents.size(), scale.intervals.size());

        for (size_t i = 0; i < scale.intervals.size(); ++i)
            EXPECT_NEAR (parsed->cents[i], scale.intervals[i], 5e-7) << i;

        // Through a file with the line ends the save dialog writes.
        const auto file = folder.getChildFile ("scale.scl");
        // Writes the text with writeTextFileAtomically, then loads it through loadSclFile, so the
        // file path is tested and not only the text parser.
        ASSERT_TRUE (writeTextFileAtomically (file, text));
        TuningEngine target;
        ASSERT_TRUE (target.loadSclFile (file));
        EXPECT_EQ (target.getScaleName(), scale.name);

        const auto back = target.getIntervals();
        ASSERT_EQ (back.size(), scale.intervals.size());

        for (size_t i = 0; i < back.size(); ++i)
            EXPECT_NEAR (back[i], scale.intervals[i], 5e-7) << i;

        // Written again, the text is the same: six decimals are a fixed point.
        EXPECT_EQ (target.exportScl(), text);
    }

    folder.deleteRecursively();
}

TEST (ScalaRoundTrip, EmptyNameTakesTheFileName)
{
    const auto folder = juce::File::createTempFile ("kv-roundtrip");
    ASSERT_TRUE (folder.createDirectory());

    TuningEngine source;
    // An empty name makes the export's header read "! .scl" with an empty description line, so the
    // reader has to fall back to the file name.
    source.installScale ({ 0, 250, 700, 1200 }, "", TuningMode::custom, customTemperamentIndex);
    const auto text = source.exportScl();
    EXPECT_TRUE (text.startsWith ("! .scl\n!\n\n3\n"));

    // The file name, without its extension, is what the loaded scale must take as its name.
    const auto file = folder.getChildFile ("Unnamed Scale.scl");
    ASSERT_TRUE (writeTextFileAtomically (file, text));
    TuningEngine target;
    ASSERT_TRUE (target.loadSclFile (file));
    EXPECT_EQ (target.getScaleName(), "Unnamed Scale");
    // Exact equality holds here because whole cents survive six decimals unchanged.
    EXPECT_EQ (target.getIntervals(), source.getIntervals());

    folder.deleteRecursively();
}

TEST (ScalaRoundTrip, EveryMapping)
{
    struct Case
    {
        const char* file;
        // The Scala format's readers read the map alike as it is, so it is written back as read.
        bool keptAsRead;
    };
    // For the three maps marked false only the sounding table and the re-exported text are
    // compared, not the fields of the mapping.
    const Case cases[] { { "linear.kbm", true }, { "short.kbm", true }, { "reference_a3.kbm", true }, { "c256.kbm", true }, { "white_keys.kbm", false }, { "across_periods.kbm", false }, { "formal_octave.kbm", false } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file);
        TuningEngine source;
        // Both engines play preset 5, since a map's frequencies depend on the scale under it; with
        // different scales the tables could not match.
        source.setTemperamentPreset (5);
        ASSERT_TRUE (source.loadKbmFile (juce::File (KV_TEST_FIXTURES).getChildFile (c.file)));

        const auto text = source.exportKbm();
        TuningEngine target;
        target.setTemperamentPreset (5);
        // The target reads the exported text directly, not through a file.
        ASSERT_TRUE (target.loadKbmText (text.toStdString()));

        const auto a = source.getKeyboardMapping(), b = target.getKeyboardMapping();

        // Each field must match for maps the readers read alike; the reference frequency gets the
        // six-decimal tolerance the export allows.
        if (c.keptAsRead)
        {
            EXPECT_EQ (a.mapSize, b.mapSize);
            EXPECT_EQ (a.mappingEntries, b.mappingEntries);
            EXPECT_EQ (a.octaveDegree, b.octaveDegree);
            EXPECT_EQ (a.firstNote, b.firstNote);
            EXPECT_EQ (a.lastNote, b.lastNote);
            EXPECT_EQ (a.middleNote, b.middleNote);
            EXPECT_EQ (a.referenceNote, b.referenceNote);
            EXPECT_NEAR (a.referenceFrequency, b.referenceFrequency, 5e-7);
        }

        const auto ta = table (source), tb = table (target);

        // Table tolerance is relative: one part in 1e8 of each note's frequency, so high and low
        // notes are held to the same precision.
        for (size_t n = 0; n < ta.size(); ++n)
            EXPECT_NEAR (ta[n], tb[n], ta[n] * 1e-8) << n;

        // Exporting the reloaded map gives the same text, so a second round trip changes nothing.
        EXPECT_EQ (target.exportKbm(), text);
    }

    // Without a loaded mapping the 12-tone default reads back as the identity pattern, with A4
    // where the instrument has it: loaded at that A4, the reference key sounds there.
    TuningEngine fresh;
    // Both engines sit at 442 Hz so the default map's exported reference frequency and the
    // target's A4 agree.
    fresh.setReferenceFrequency (442.0);
    TuningEngine target;
    target.setReferenceFrequency (442.0);
    target.setTuningMode (TuningMode::custom);
    ASSERT_TRUE (target.loadKbmText (fresh.exportKbm().toStdString()));
    EXPECT_EQ (target.getKeyboardMapping().mappingEntries, KeyboardMapping().mappingEntries);
    // Key 69 is the default map's reference note, so after loading it sounds exactly at the 442 Hz
    // written in the file.
    EXPECT_DOUBLE_EQ (target.getTableFrequency (69), 442.0);
}

} // namespace kvelisto
