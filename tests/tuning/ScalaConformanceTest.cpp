// Scala files as musicians bring them: our own fixture files, with the expected pitches and
// frequencies worked out here from the ratios, not from the reader's code.

#include "tuning/ScalaFiles.h"
#include "tuning/TemperamentPresets.h"
#include "tuning/TuningEngine.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kvelisto
{

namespace
{
// Fixture paths come from the KV_TEST_FIXTURES folder given to the build.
juce::File fixture (const char* name)
{
    return juce::File (KV_TEST_FIXTURES).getChildFile (name);
}

// Size of a frequency ratio in cents: ratio (2, 1) is 1200 and ratio (5, 4) is about 386.3137.
double ratio (double n, double d) { return 1200.0 * std::log2 (n / d); }

// Middle C in 12-tone equal temperament, nine semitones below A440: about 261.6256 Hz.
const double middleC = 440.0 * std::pow (2.0, -9.0 / 12.0);

// Twelve-tone pitch of a key, relative to key 69 at the reference: twelveTone (57) is 220 Hz and
// twelveTone (81) is 880 Hz.
double twelveTone (int note, double reference = 440.0) { return reference * std::pow (2.0, (note - 69) / 12.0); }

// The expected outcome of loading one fixture: the name the engine should show and its interval
// list, with 0 first and the period last.
struct SclCase
{
    const char* file;
    const char* name;
    std::vector<double> cents;
};

// Built once on first use; the cases cover line ends, text after pitches, the ratio, integer and
// cents forms, a tritave period, a name taken from the file, and Latin-1 and byte-order-marked
// encodings.
const std::vector<SclCase>& sclCases()
{
    static const std::vector<SclCase> cases {
        { "just5.scl", "Just 5", { 0, ratio (5, 4), 1200 } },
        // An empty description: the name comes from the file name.
        { "Meantone.scl", "Meantone", { 0, 193.15686, 386.31371, 1200 } },
        { "pentatonic_lf.scl", "Pentatonic", { 0, 200, 400, 700, 900, 1200 } },
        { "pentatonic_crlf.scl", "Pentatonic", { 0, 200, 400, 700, 900, 1200 } },
        { "trailing.scl", "Trailing text after pitches", { 0, ratio (5, 4), 701.955, ratio (3, 1), 1500, 1200 } },
        { "forms.scl", "Ratios, integers and cents forms", { 0, ratio (9, 8), 100, 250.5, ratio (3, 2), 1000, ratio (531441, 524288), 1200 } },
        { "bp.scl", "Bohlen-Pierce just, tritave period", { 0, ratio (27, 25), ratio (25, 21), ratio (9, 7), ratio (7, 5), ratio (75, 49), ratio (5, 3), ratio (9, 5), ratio (49, 25), ratio (15, 7), ratio (7, 3), ratio (63, 25), ratio (25, 9), ratio (3, 1) } },
        { "one.scl", "One note", { 0, 1200 } },
        { "skip.scl", "Negative cents skipped", { 0, 100, 200, 1200 } },
        { "latin1.scl", "\xc3\x89"
                        "chelle \xc3\xa0 5 notes",
          { 0, 240, 480, 720, 960, 1200 } },
        { "bom.scl", "UTF-8 \xc2\xb7 with BOM", { 0, 700, 1200 } },
    };
    return cases;
}

// Every file here must fail to load, including one that does not exist.
const char* const refusedScl[] {
    "refused_bad_count.scl",
    "refused_negative_count.scl",
    "refused_truncated.scl",
    "refused_nonfinite.scl",
    "refused_zero_count.scl",
    "refused_huge_count.scl",
    "refused_overflow_count.scl",
    "refused_header_only.scl",
    "refused_all_rejected.scl",
    "no_such_file.scl",
};

// Each map here must be refused in the same way, with a missing file among them.
const char* const refusedKbm[] {
    "refused_six_lines.kbm",
    "refused_negative_size.kbm",
    "refused_huge_size.kbm",
    "refused_bad_entry.kbm",
    "refused_nan_frequency.kbm",
    "refused_bad_size.kbm",
    "no_such_file.kbm",
};
} // namespace

TEST (ScalaConformance, ScaleFilesLoadAsEverywhereElse)
{
    for (const auto& c : sclCases())
    {
        SCOPED_TRACE (c.file);
        TuningEngine e;
        // A tonic and a stretch are set before the load so the test can check that loading a scale
        // keeps them.
        e.setTonic (2);
        e.setOctaveStretch (1.01f);
        ASSERT_TRUE (e.loadSclFile (fixture (c.file)));

        const auto got = e.getIntervals();
        ASSERT_EQ (got.size(), c.cents.size());

        // The file's own pitch order is kept: in trailing.scl the 1500-cent entry stays before the
        // 1200-cent period.
        for (size_t i = 0; i < got.size(); ++i)
            EXPECT_NEAR (got[i], c.cents[i], 1e-9) << "entry " << i;

        EXPECT_EQ (e.getScaleName(), juce::String::fromUTF8 (c.name));
        EXPECT_EQ (e.getDisplayName(), juce::String::fromUTF8 (c.name));
        EXPECT_EQ (e.getTuningMode(), TuningMode::custom);
        EXPECT_EQ (e.getTemperamentIndex(), customTemperamentIndex);
        // The notes per period count every entry except the leading 0: just5.scl has 5/4 and 2/1,
        // so two.
        EXPECT_EQ (e.getNotesPerPeriod(), (int) c.cents.size() - 1);
        // The tonic and the stretch stay.
        EXPECT_EQ (e.getTonic(), 2);
        EXPECT_EQ (e.getOctaveStretch(), 1.01f);
    }
}

TEST (ScalaConformance, ScaleFrequencies)
{
    TuningEngine e;
    // just5.scl repeats 5/4 then 2/1 from key 60 at middle C: key 61 is 5/4, key 62 one period,
    // key 63 a period plus 5/4, key 59 is 5/4 one period down, key 58 half of middle C.
    ASSERT_TRUE (e.loadSclFile (fixture ("just5.scl")));

    struct Case
    {
        int note;
        double hz;
    };
    const Case cases[] {
        { 60, middleC },
        { 61, middleC * 5.0 / 4.0 },
        { 62, middleC * 2.0 },
        { 63, middleC * 5.0 / 2.0 },
        { 59, middleC * 5.0 / 8.0 },
        { 58, middleC / 2.0 },
    };

    for (const auto& c : cases)
        EXPECT_NEAR (e.getFrequencyForNote (c.note), c.hz, c.hz * 1e-12) << c.note;

    // A tritave period: 13 keys up is 3/1.
    ASSERT_TRUE (e.loadSclFile (fixture ("bp.scl")));
    // bp.scl has 13 notes with a 3/1 period: key 73 is 60 + 13, one period up; key 64 is degree 4,
    // 7/5; key 47 is 60 - 13, one period down.
    EXPECT_NEAR (e.getFrequencyForNote (73), middleC * 3.0, 1e-9);
    EXPECT_NEAR (e.getFrequencyForNote (64), middleC * 7.0 / 5.0, 1e-9);
    EXPECT_NEAR (e.getFrequencyForNote (47), middleC / 3.0, 1e-9);
}

TEST (ScalaConformance, RefusedScaleFilesChangeNothing)
{
    for (auto* file : refusedScl)
    {
        SCOPED_TRACE (file);
        TuningEngine e;
        // Preset 4, Werckmeister III, is the state each refused file must leave as it was:
        // intervals, name and index.
        e.setTemperamentPreset (4);
        const auto before = e.getIntervals();

        EXPECT_FALSE (e.loadSclFile (fixture (file)));
        EXPECT_EQ (e.getIntervals(), before);
        EXPECT_EQ (e.getScaleName(), "Werckmeister III");
        EXPECT_EQ (e.getTemperamentIndex(), 4);
    }

    TuningEngine e;
    // A default-constructed file and a folder are both refused.
    EXPECT_FALSE (e.loadSclFile (juce::File()));
    EXPECT_FALSE (e.loadSclFile (juce::File (KV_TEST_FIXTURES))); // a folder

    // Over 1 MiB: refused unread, also when the text itself would be a valid scale.
    std::string big = "Big\n1\n2/1\n";
    // The appended bytes are all "!" comment lines, so only the size can make these two calls
    // fail.
    big.append (maxScalaFileBytes, '!');
    EXPECT_FALSE (parseSclText (big).has_value());
    EXPECT_FALSE (e.loadSclText (big, "Big"));
}

TEST (ScalaConformance, PitchLines)
{
    struct Case
    {
        const char* line;
        double cents;
    };
    // An expected value of -1 marks a refused line; a negative cents value such as "-50.0" is read
    // as it stands, while a bare integer is a ratio over 1, so "2" is 1200 cents and "-2" is
    // refused.
    const Case cases[] {
        // clang-format off
        { "3/2", ratio (3, 2) },       { "5/4", ratio (5, 4) },      { "100.0", 100 },
        { "2", 1200 },                 { "3", ratio (3, 1) },        { "0/1", -1 },
        { "abc", -1 },                 { "-2", -1 },                 { "-50.0", -50 },
        { "1200.0 ! 2/1", 1200 },      { "3 ! tritave.", ratio (3, 1) }, { "5/4 E", ratio (5, 4) },
        { "  701.955  ", 701.955 },    { "100.", 100 },              { "nan.", -1 },
        { "inf", -1 },                 { "1e999.", -1 },             { "1e50.", -1 },
        { "3/0", -1 },                 { "", -1 },                   { "+300.0", 300 },
        { "81/80", ratio (81, 80) },   { "1.5/1", ratio (3, 2) },    { "/2", -1 },
        // clang-format on
    };

    for (const auto& c : cases)
        EXPECT_NEAR (parseSclPitchLine (c.line), c.cents, 1e-9) << '"' << c.line << '"';

    // The engine's static parseSclPitch gives the same cents for a ratio.
    EXPECT_NEAR (TuningEngine::parseSclPitch ("5/4"), 386.3137, 1e-4);
}

TEST (ScalaConformance, KeyboardMappings)
{
    const std::vector<double> pentatonic { 0, 200, 400, 700, 900, 1200 };
    const std::vector<double> major { 0, 200, 400, 500, 700, 900, 1100, 1200 };
    std::vector<double> twelve;

    for (int i = 0; i <= 12; ++i)
        twelve.push_back (100.0 * i);

    // Preset 4's cents with a 1200-cent period appended form the Werckmeister scale under
    // short.kbm.
    std::vector<double> werckmeister (getTemperamentPresets()[4].cents.begin(), getTemperamentPresets()[4].cents.end());
    werckmeister.push_back (1200.0);

    // Moves a frequency by a number of cents: at (440.0, -1200) is 220 Hz.
    const auto at = [] (double hz, double cents)
    { return hz * std::pow (2.0, cents / 1200.0); };
    // Middle C to six decimals, matching the reference frequency in those map fixtures.
    const double c4 = 261.625565;

    struct Case
    {
        const char* file;
        std::vector<double> scale;
        std::vector<std::pair<int, double>> notes;
    };

    const Case cases[] {
        // Linear: key k above note 60 plays degree k; key 69 is degree 9 = one period + 900 at 440 Hz.
        { "linear.kbm", pentatonic, { { 69, 440.0 }, { 60, at (440.0, -2100) }, { 62, at (440.0, -1700) }, { 65, at (440.0, -900) }, { 55, at (440.0, -3300) }, { 74, 880.0 } } },
        // Seven degrees on the white keys, black keys unmapped ("x" and "X") play 12-tone.
        { "white_keys.kbm", major, { { 69, 440.0 }, { 60, at (440.0, -900) }, { 72, at (440.0, 300) }, { 71, at (440.0, 200) }, { 61, twelveTone (61) }, { 66, twelveTone (66) }, { 65, at (440.0, -400) } } },
        // Only five entries: the keys after them are unmapped.
        { "short.kbm", werckmeister, { { 60, c4 }, { 64, at (c4, 390.225) }, { 61, at (c4, 90.225) }, { 65, twelveTone (65) }, { 71, twelveTone (71) }, { 72, 2 * c4 }, { 59, twelveTone (59) } } },
        // The reference on A3 at 225 Hz.
        { "reference_a3.kbm", twelve, { { 57, 225.0 }, { 69, 450.0 }, { 60, at (225.0, 300) }, { 45, 112.5 } } },
        // Middle C at 256 Hz; notes outside 36..96 keep 12-tone.
        { "c256.kbm", twelve, { { 60, 256.0 }, { 67, at (256.0, 700) }, { 96, 2048.0 }, { 36, 64.0 }, { 35, twelveTone (35) }, { 97, twelveTone (97) } } },
        // Entry 13 of a 12-note scale is 1300 cents; the pattern repeats at degree 24.
        { "across_periods.kbm", twelve, { { 60, c4 }, { 61, at (c4, 1300) }, { 62, at (c4, 2400) }, { 63, at (c4, 3700) }, { 59, at (c4, -1100) } } },
        // Three keys per pattern repeating at degree 7 (a fifth), not at the period.
        { "formal_octave.kbm", twelve, { { 60, c4 }, { 61, at (c4, 200) }, { 62, at (c4, 400) }, { 63, at (c4, 700) }, { 66, at (c4, 1400) }, { 59, at (c4, -300) } } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.file);
        TuningEngine e;
        // The scale is set and custom mode chosen before the map is loaded, so each map reads
        // against the scale of its case.
        ASSERT_TRUE (e.setIntervals (c.scale, "Scale"));
        e.setTuningMode (TuningMode::custom);
        ASSERT_TRUE (e.loadKbmFile (fixture (c.file)));
        EXPECT_TRUE (e.isKeyboardMappingActive());
        EXPECT_EQ (e.getReferenceFrequency(), 440.0); // the file doesn't move the A4 knob

        for (auto [note, hz] : c.notes)
            EXPECT_NEAR (e.getFrequencyForNote (note), hz, hz * 1e-8) << "note " << note;

        // The A4 knob detunes a mapped tuning by its ratio to 440.
        e.setReferenceFrequency (442.0);

        for (auto [note, hz] : c.notes)
        {
            // A note is taken as unmapped when it equals its 12-tone pitch at 440; such notes
            // follow 12-tone at 442, and mapped notes scale by 442 / 440. Where a mapped note
            // equals its 12-tone pitch, as key 69 at 440 Hz, both formulas give 442 Hz.
            const bool unmapped = std::abs (hz - twelveTone (note)) < 1e-9;
            const auto expected = unmapped ? twelveTone (note, 442.0) : hz * 442.0 / 440.0;
            EXPECT_NEAR (e.getFrequencyForNote (note), expected, expected * 1e-8) << "note " << note << " at 442";
        }
    }
}

TEST (ScalaConformance, RefusedMappingsChangeNothing)
{
    for (auto* file : refusedKbm)
    {
        SCOPED_TRACE (file);
        TuningEngine e;
        // c256.kbm gives each refused map an active mapping that must survive the refusal.
        ASSERT_TRUE (e.loadKbmFile (fixture ("c256.kbm")));
        const auto before = e.getKeyboardMapping();
        const auto c = e.getFrequencyForNote (60);

        EXPECT_FALSE (e.loadKbmFile (fixture (file)));
        EXPECT_TRUE (e.getKeyboardMapping() == before);
        EXPECT_TRUE (e.isKeyboardMappingActive());
        // Key 60's frequency is compared exactly, so a refusal must not recompute the table
        // differently.
        EXPECT_EQ (e.getFrequencyForNote (60), c);
    }

    // On an engine with no map, a refused file must not switch mapping on.
    TuningEngine fresh;
    EXPECT_FALSE (fresh.loadKbmFile (fixture ("refused_six_lines.kbm")));
    EXPECT_FALSE (fresh.isKeyboardMappingActive());
}

TEST (ScalaConformance, MappingFieldsAsRead)
{
    TuningEngine e;
    e.setIntervals ({ 0, 200, 400, 700, 900, 1200 }, "Pentatonic");

    // Size 0 with no entry lines: linear, no entries; a formal octave of 0 stays 0 (it means the
    // size of whichever scale is current).
    ASSERT_TRUE (e.loadKbmText ("0\n0\n127\n60\n69\n440\n0\n"));
    auto m = e.getKeyboardMapping();
    EXPECT_EQ (m.mapSize, 0);
    EXPECT_TRUE (m.mappingEntries.empty());
    EXPECT_EQ (m.octaveDegree, 0);

    // Size 7 with entries 0, 2, X: the rest are unmapped.
    ASSERT_TRUE (e.loadKbmText ("7\n0\n127\n60\n60\n440\n12\n0\n2\nX\n"));
    m = e.getKeyboardMapping();
    EXPECT_EQ (m.mappingEntries, (std::vector<int> { 0, 2, -1, -1, -1, -1, -1 }));

    // Note numbers clamp; a frequency of 0 means the reference note's 12-tone pitch at 440.
    ASSERT_TRUE (e.loadKbmText ("1\n-5\n200\n60\n57\n0\n1\n0\n"));
    m = e.getKeyboardMapping();
    EXPECT_EQ (m.firstNote, 0);
    EXPECT_EQ (m.lastNote, 127);
    EXPECT_EQ (m.referenceNote, 57);
    EXPECT_DOUBLE_EQ (m.referenceFrequency, 220.0);

    // A frequency far from 440 is kept as it is.
    ASSERT_TRUE (e.loadKbmText ("1\n0\n127\n60\n60\n261.63\n1\n0\n"));
    // 261.63 comes back exactly, not rounded or snapped to 12-tone middle C.
    EXPECT_EQ (e.getKeyboardMapping().referenceFrequency, 261.63);
}

TEST (ScalaConformance, ExportTextsOfAFreshEngine)
{
    TuningEngine e;
    // A fresh engine exports the 12-key A440 map and the 12-tone scale with six decimals on every
    // number.
    EXPECT_EQ (e.exportKbm(),
               "! Keyboard mapping for 12-TET Standard\n! Generated by KelvatreVelisto\n! Saved at A4 = 440.000000 Hz\n"
               "12\n0\n127\n60\n69\n440.000000\n12\n0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n");
    EXPECT_EQ (e.exportScl(),
               "! 12-TET Standard.scl\n!\n12-TET Standard\n12\n100.000000\n200.000000\n300.000000\n400.000000\n"
               "500.000000\n600.000000\n700.000000\n800.000000\n900.000000\n1000.000000\n1100.000000\n1200.000000\n");

    // A name can't break the file's structure.
    e.installScale ({ 0, 700, 1200 }, "Two\nlines\r\n! and a comment", TuningMode::custom, customTemperamentIndex);
    const auto scl = e.exportScl();
    // Each CR and LF in the name becomes a space, so "\r\n" leaves two spaces and the name stays
    // on the description line.
    EXPECT_TRUE (scl.startsWith ("! Two lines  ! and a comment.scl\n!\nTwo lines  ! and a comment\n2\n"));
    const auto parsed = parseSclText (scl.toStdString());
    ASSERT_TRUE (parsed.has_value());
    EXPECT_EQ (parsed->description, "Two lines  ! and a comment");

    // A name starting with "!" looks like a comment line, yet the parse must still find the count
    // and both pitches: three entries, 0, 700 and 1200.
    e.installScale ({ 0, 700, 1200 }, "!Bang", TuningMode::custom, customTemperamentIndex);
    const auto bang = parseSclText (e.exportScl().toStdString());
    ASSERT_TRUE (bang.has_value());
    EXPECT_EQ (bang->cents.size(), 3u);
}

} // namespace kvelisto
