// Keyboard maps as the Scala format defines them: key i of repetition r of the pattern plays
// scale degree r x formal octave + entry i, and degree d of an n-note scale sounds at
// L[d mod n] + floor (d / n) periods. Expected frequencies are worked out by hand below, not
// with the engine's arithmetic. Also: how files are refused, and why.

#include "tuning/ScalaFiles.h"
#include "tuning/TuningEngine.h"
#include "tuning/TuningLibrary.h"
#include "tuning/TuningState.h"

#include <gtest/gtest.h>

namespace kvelisto
{

namespace
{
std::vector<double> table (const TuningEngine& e)
{
    std::vector<double> t;

    for (int n = 0; n < TuningEngine::numNotes; ++n)
        t.push_back (e.getTableFrequency (n));

    return t;
}

const char* const standardMap = "! A440, 12 keys\n12\n0\n127\n60\n69\n440.0\n12\n0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n";
// Seven keys on degrees 0..6 from middle C at its 12-tone pitch; the formal octave 0 is the
// size of whichever scale plays.
const char* const sevenKeyMap = "7\n0\n127\n60\n60\n261.625565\n0\n0\n1\n2\n3\n4\n5\n6\n";
// Three keys on degrees 0, 2, 4 repeating every 7 degrees of a 5-note scale.
const char* const wideMap = "3\n0\n127\n60\n60\n261.625565\n7\n0\n2\n4\n";

const char* const shrutiScale = "Shruti\n22\n90.2\n111.7\n182.4\n203.9\n294.1\n315.6\n386.3\n407.8\n498.0\n519.6\n590.2\n"
                                "609.8\n701.9\n792.2\n813.7\n884.4\n905.9\n996.1\n1017.6\n1088.3\n1109.8\n2/1\n";
const char* const majorScale = "Major\n7\n200.0\n400.0\n500.0\n700.0\n900.0\n1100.0\n2/1\n";
const char* const pentatonicScale = "Pentatonic\n5\n200.0\n400.0\n700.0\n900.0\n2/1\n";

struct MapCase
{
    const char* what;
    const char* scale;
    const char* map;
    std::vector<std::pair<int, double>> notes;
    // Whether the Scala format's readers all read the formal octave as this map means it, so
    // that an exported map can keep it.
    bool formalOctaveReadAlike = true;
};

const std::vector<MapCase>& mapCases()
{
    static const std::vector<MapCase> cases {
        // Key k is degree k - 60; key 69 is degree 9 (498.0) at 440 Hz. Key 72: degree 12,
        // 440 x 2^((609.8 - 498) / 1200); key 82: degree 22, one period; key 83: 1200 + 90.2;
        // key 59: degree -1, 1109.8 - 1200; key 48: degree -12, 519.6 - 1200; key 127:
        // degree 67 = 3 periods + 90.2.
        { "22-note scale under the 12-key A440 map", shrutiScale, standardMap, { { 69, 440.0 }, { 60, 330.008578 }, { 72, 469.351962 }, { 81, 626.509705 }, { 82, 660.017155 }, { 83, 695.316676 }, { 59, 313.254852 }, { 48, 222.762058 }, { 104, 1320.034311 }, { 127, 2781.266704 } } },
        // Formal octave 0 = 7: key 67 is degree 7 (an octave above middle C), key 64 degree 4
        // (700 cents), key 59 degree -1 (1100 - 1200), key 53 degree -7.
        { "7-note scale under a 7-key map with formal octave 0", majorScale, sevenKeyMap, { { 60, 261.625565 }, { 64, 391.995436 }, { 66, 493.883301 }, { 67, 523.251131 }, { 74, 1046.502261 }, { 59, 246.941651 }, { 53, 130.812783 } } },
        // Keys 60.. play degrees 0, 2, 4, 7, 9, 11: 0, 400, 900, 1200 + 400, 1200 + 900,
        // 2400 + 200 cents; key 59 is degree -7 + 4 = -3 (400 - 1200), key 57 degree -7
        // (700 - 2400).
        { "formal octave larger than the scale", pentatonicScale, wideMap, { { 60, 261.625565 }, { 61, 329.627557 }, { 62, 440.0 }, { 63, 659.255114 }, { 64, 880.0 }, { 65, 1174.659072 }, { 59, 164.813778 }, { 57, 97.998859 } }, false },
    };
    return cases;
}
} // namespace

TEST (KeyboardMap, MappedKeysPlayTheScalesOwnDegrees)
{
    for (const auto& c : mapCases())
    {
        SCOPED_TRACE (c.what);
        TuningEngine e;
        ASSERT_TRUE (e.loadSclText (c.scale, "scale"));
        ASSERT_TRUE (e.loadKbmText (c.map));

        for (auto [note, hz] : c.notes)
            EXPECT_NEAR (e.getFrequencyForNote (note), hz, hz * 1e-8) << "note " << note;
    }

    // The library's 22-note scale gives the same notes as the file above.
    TuningEngine library;
    const auto* shruti = TuningLibrary::findById ("world/shruti22");
    ASSERT_NE (shruti, nullptr);
    ASSERT_TRUE (library.installScale (shruti->toIntervals(), "Indian 22-Shruti", TuningMode::custom, 10));
    ASSERT_TRUE (library.loadKbmText (standardMap));

    for (auto [note, hz] : mapCases().front().notes)
        EXPECT_NEAR (library.getFrequencyForNote (note), hz, hz * 1e-8) << "library note " << note;
}

TEST (KeyboardMap, LoadOrderDoesNotMatterAndFormalOctaveZeroLasts)
{
    for (const auto& c : mapCases())
    {
        SCOPED_TRACE (c.what);
        TuningEngine mapFirst;
        mapFirst.setTuningMode (TuningMode::custom);
        ASSERT_TRUE (mapFirst.loadKbmText (c.map)); // while the 12-note scale plays
        ASSERT_TRUE (mapFirst.loadSclText (c.scale, "scale"));

        TuningEngine scaleFirst;
        ASSERT_TRUE (scaleFirst.loadSclText (c.scale, "scale"));
        ASSERT_TRUE (scaleFirst.loadKbmText (c.map));

        EXPECT_EQ (table (mapFirst), table (scaleFirst));
        EXPECT_EQ (mapFirst.getKeyboardMapping(), scaleFirst.getKeyboardMapping());

        // The mapping as read travels through the saved state and the exported file.
        TuningEngine restored;
        ASSERT_TRUE (applyTuningState (restored, juce::JSON::parse (juce::JSON::toString (buildTuningState (mapFirst)))));
        EXPECT_EQ (restored.getKeyboardMapping(), mapFirst.getKeyboardMapping());
        EXPECT_EQ (table (restored), table (mapFirst));

        const auto exported = parseKbmText (mapFirst.exportKbm().toStdString());
        ASSERT_TRUE (exported.has_value());

        if (c.formalOctaveReadAlike)
            EXPECT_EQ (exported->octaveDegree, mapFirst.getKeyboardMapping().octaveDegree);

        TuningEngine reloaded;
        ASSERT_TRUE (reloaded.loadSclText (mapFirst.exportScl().toStdString(), "scale"));
        ASSERT_TRUE (reloaded.loadKbmText (mapFirst.exportKbm().toStdString()));

        for (int n = 0; n < TuningEngine::numNotes; ++n)
            EXPECT_NEAR (reloaded.getTableFrequency (n), mapFirst.getTableFrequency (n), mapFirst.getTableFrequency (n) * 1e-8) << n;
    }

    TuningEngine e;
    ASSERT_TRUE (e.loadKbmText (sevenKeyMap));
    EXPECT_EQ (e.getKeyboardMapping().octaveDegree, 0);
    EXPECT_EQ (buildTuningState (e)["keyboardMapping"]["octaveDegree"], juce::var (0));
}

TEST (KeyboardMap, IntegerFieldsMayBeWrittenAsDecimals)
{
    TuningEngine e;
    ASSERT_TRUE (e.loadKbmText ("3.0\n0.0\n127.000\n60.0\n+69.0\n440\n12.0\n0.0\n4.0\nx\n"));
    const auto m = e.getKeyboardMapping();
    EXPECT_EQ (m.mapSize, 3);
    EXPECT_EQ (m.lastNote, 127);
    EXPECT_EQ (m.middleNote, 60);
    EXPECT_EQ (m.referenceNote, 69);
    EXPECT_EQ (m.octaveDegree, 12);
    EXPECT_EQ (m.mappingEntries, (std::vector<int> { 0, 4, -1 }));

    ASSERT_TRUE (e.loadSclText ("Count with a point\n2.0\n5/4\n2/1\n", "x"));
    EXPECT_EQ (e.getNotesPerPeriod(), 2);
}

TEST (KeyboardMap, RefusedFilesSayWhyAndChangeNothing)
{
    struct Case
    {
        bool isMap;
        std::string text;
        const char* reason;
    };

    const std::string twelve = "12\n0\n127\n60\n69\n440.0\n12\n";
    const Case cases[] {
        { false, "! c.scl\nBroken ratio\n3\n100.0\n3/0\n2/1\n", "line 5: pitch 3/0 is not a ratio" },
        { false, "Short\n12\n100.0\n200.0\n300.0\n400.0\n500.0\n600.0\n700.0\n800.0\n900.0\n1000.0\n2/1\n",
          "count says 12, file has 11 pitches" },
        { false, "Gap\n3\n100.0\n\n200.0\n", "count says 3, file has 2 pitches" },
        { false, "Words\ntwelve\n100.0\n", "line 2: note count twelve is not a whole number" },
        { false, "Fraction\n2.5\n100.0\n2/1\n", "line 2: note count 2.5 is not a whole number" },
        { false, "Zero\n0\n", "line 2: note count 0 is not above 0" },
        { false, "Huge\n2000\n100.0\n", "line 2: note count 2000 is over 1024" },
        { false, "! only comments\n", "file has no note count" },
        { false, "Not numbers\n2\nabc\n-50.0\n", "line 3: pitch abc is not a number or ratio" },
        { false, "Negative\n1\n-50.0\n", "line 3: pitch -50.0 is below 0 cents" },
        { false, "Far\n1\n1e50.\n", "line 3: pitch 1e50. is out of range" },
        { true, "12\n0\n127\n60.5\n69\n440.0\n12\n", "line 4: middle note 60.5 is not an integer" },
        { true, "! header\n12\n0\n127\n60\n69\n440.0\n7.25\n", "line 8: formal octave 7.25 is not an integer" },
        { true, "twelve\n0\n127\n60\n69\n440.0\n12\n", "line 1: map size twelve is not an integer" },
        { true, "-1\n0\n127\n60\n69\n440.0\n12\n", "line 1: map size -1 is negative" },
        { true, "5000\n0\n127\n60\n69\n440.0\n12\n", "line 1: map size 5000 is over 1024" },
        { true, "12\n0\n127\n60\n69\nnan\n12\n", "line 6: reference frequency nan is out of range" },
        { true, "12\n0\n127\n60\n69\nA4\n12\n", "line 6: reference frequency A4 is not a number" },
        { true, twelve + "0\n1.5\n", "line 9: mapping entry 1.5 is neither an integer nor x" },
        { true, "12\n0\n127\n60\n69\n440.0\n", "file has 6 of the 7 header lines" },
        { true, "3\n0\n127\n60\n69\n440.0\n12\n0\n" + std::string (40, '7') + "\n",
          "line 9: mapping entry 77777777777777777777777777777777... is out of range" },
        { true, twelve + std::string (maxScalaFileBytes, '!'), "file over 1 MiB" },
        // A number is one number in the format's own syntax; text after it and white space is a
        // comment, text glued to it is not.
        { false, "Glued\n2\n3/2junk\n5/4\n2/1\n", "line 3: pitch 3/2junk has text glued to the ratio" },
        { false, "Power\n2\n2^(1/12)\n2/1\n", "line 3: pitch 2^(1/12) is not a number or ratio" },
        { false, "Comma\n2\n701,955\n2/1\n", "line 3: pitch 701,955 has a decimal comma" },
        { false, "Unit\n2\n100.0c\n2/1\n", "line 3: pitch 100.0c has text glued to the number" },
        { false, "Count\n2,0\n100.0\n2/1\n", "line 2: note count 2,0 has a decimal comma" },
        { true, "12\n0\n127\n60\n69\n440,5\n12\n", "line 6: reference frequency 440,5 has a decimal comma" },
        { true, "12\n0\n127\n60\n69\n440Hz\n12\n", "line 6: reference frequency 440Hz has text glued to the number" },
        { true, "12\n0\n127\n60b\n69\n440.0\n12\n", "line 4: middle note 60b has text glued to the number" },
        { true, twelve + "0\n1st\n", "line 9: mapping entry 1st has text glued to the number" },
        // The reference note must lie on a mapped key: white keys from key 59, key 69 on an x.
        { true, "12\n0\n127\n59\n69\n440.0\n7\n0\nx\n1\nx\n2\n3\nx\n4\nx\n5\nx\n6\n",
          "line 5: reference note 69 falls on an unmapped key (entry on line 18)" },
        { true, "! three of seven\n7\n0\n127\n60\n69\n440.0\n7\n0\n1\nx\n",
          "line 6: reference note 69 falls on an unmapped key (entry on line 11)" },
        { true, "7\n0\n127\n60\n69\n440.0\n7\n0\n1\n",
          "line 5: reference note 69 falls on an unmapped key (no entry in the file)" },
        // Not text the readers take.
        { false, std::string ("\xff\xfeJ\0u\0s\0t\0\n\0001\0\n\0002\0/\0001\0\n\0", 24), "file is UTF-16 text, not UTF-8 or ASCII" },
        { true, std::string ("1\0002\0\n\0000\0\n\0", 10), "file is UTF-16 text, not UTF-8 or ASCII" },
        { true, std::string ("\x7f"
                             "ELF\x02\x01\x01\0\0\0\0\0\0\0\0\0\x03\0>\0",
                             20),
          "file is binary data, not UTF-8 or ASCII text" },
        { false, std::string ("Zero\n1\n2/1\0\n", 12), "file is binary data, not UTF-8 or ASCII text" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.reason);
        TuningEngine e;
        ASSERT_TRUE (e.loadSclText (majorScale, "major"));
        ASSERT_TRUE (e.loadKbmText (wideMap));
        const auto before = table (e);
        const auto mapping = e.getKeyboardMapping();

        juce::String why;
        EXPECT_FALSE (c.isMap ? e.loadKbmText (c.text, &why) : e.loadSclText (c.text, "x", &why));
        EXPECT_EQ (why, c.reason);
        EXPECT_EQ (table (e), before);
        EXPECT_EQ (e.getKeyboardMapping(), mapping);
        EXPECT_EQ (e.getScaleName(), "Major");
    }

    // Reading from disk adds its own reasons.
    const auto folder = juce::File::createTempFile ("kv-refusals");
    ASSERT_TRUE (folder.createDirectory());
    const auto big = folder.getChildFile ("big.scl");
    ASSERT_TRUE (big.replaceWithText ("Big\n1\n2/1\n" + juce::String::repeatedString ("!", (int) maxScalaFileBytes)));

    TuningEngine e;
    juce::String why;
    EXPECT_FALSE (e.loadSclFile (big, &why));
    EXPECT_EQ (why, "file over 1 MiB");
    EXPECT_FALSE (e.loadKbmFile (folder.getChildFile ("missing.kbm"), &why));
    EXPECT_EQ (why, "file not found");
    folder.deleteRecursively();
}

} // namespace kvelisto
