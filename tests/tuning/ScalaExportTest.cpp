// Exported ".scl" and ".kbm" pairs play back what was exported: loaded together into a fresh
// instance at the same A4 they play every key as the original did, and read by the Scala
// format's own rules (worked out here, apart from the engine's reader) they give the same
// frequencies.

#include "tuning/ScalaFiles.h"
#include "tuning/TemperamentPresets.h"
#include "tuning/TuningEngine.h"
#include "tuning/TuningLibrary.h"
#include "util/AtomicTextFile.h"

#include <gtest/gtest.h>

#include <cmath>
#include <iostream>
#include <map>

namespace kvelisto
{

namespace
{
constexpr double toleranceCents = 0.001;

double centsBetween (double a, double b) { return std::abs (1200.0 * std::log2 (a / b)); }

double twelveTone (int note, double a4) { return a4 * std::pow (2.0, (note - 69) / 12.0); }

long long floorDivide (long long a, long long b) { return (long long) std::floor ((double) a / (double) b); }

/** What the Scala format says a pair of files plays: per key, Hz, or nullopt for a key the
    files leave at its standard pitch (outside the mapped range, or an "x"). */
std::array<std::optional<double>, 128> readByTheFormat (const juce::String& scl, const juce::String& kbm)
{
    const auto dataLines = [] (const juce::String& text, bool keepEmpty)
    {
        juce::StringArray kept;

        for (auto line : juce::StringArray::fromLines (text))
        {
            line = line.trim();

            if (! line.startsWithChar ('!') && (keepEmpty || line.isNotEmpty()))
                kept.add (line);
        }

        return kept;
    };

    // Scale: a description, the count, then one pitch per line (cents contain a ".", ratios a
    // "/", and a whole number n is n/1); degree 0 is 0 cents, the last pitch the period.
    const auto scaleLines = dataLines (scl, true);
    std::vector<double> cents { 0.0 };
    const int count = scaleLines[1].getIntValue();

    for (int i = 0; i < count; ++i)
    {
        const auto pitch = scaleLines[2 + i].upToFirstOccurrenceOf (" ", false, false);

        if (pitch.containsChar ('/'))
            cents.push_back (1200.0 * std::log2 (pitch.upToFirstOccurrenceOf ("/", false, false).getDoubleValue() / pitch.fromFirstOccurrenceOf ("/", false, false).getDoubleValue()));
        else if (pitch.containsChar ('.'))
            cents.push_back (pitch.getDoubleValue());
        else
            cents.push_back (1200.0 * std::log2 (pitch.getDoubleValue()));
    }

    const auto size = (long long) count;
    const auto degreeCents = [&] (long long degree)
    {
        const auto periods = floorDivide (degree, size);
        return (double) periods * cents.back() + cents[(size_t) (degree - periods * size)];
    };

    // Map: size, first and last key retuned, the key of degree 0, the reference key and its Hz,
    // the formal octave (degrees per repetition of the pattern; 0: the scale's size), then one
    // degree or "x" per key of the pattern. Size 0 maps key k to degree k - middle.
    const auto mapLines = dataLines (kbm, false);
    const auto mapSize = (long long) mapLines[0].getIntValue();
    const int first = mapLines[1].getIntValue(), last = mapLines[2].getIntValue();
    const auto middle = (long long) mapLines[3].getIntValue();
    const int reference = mapLines[4].getIntValue();
    const double referenceHz = mapLines[5].getDoubleValue();
    const auto formalOctave = mapLines[6].getIntValue() > 0 ? (long long) mapLines[6].getIntValue() : size;

    const auto degreeOf = [&] (long long key) -> std::optional<long long>
    {
        if (mapSize == 0)
            return key - middle;

        const auto repetition = floorDivide (key - middle, mapSize);
        const auto entry = mapLines[7 + (int) (key - middle - repetition * mapSize)];

        if (entry == "x")
            return std::nullopt;

        return repetition * formalOctave + entry.getLargeIntValue();
    };

    std::array<std::optional<double>, 128> hz;
    const auto referenceDegree = degreeOf (reference);
    EXPECT_TRUE (referenceDegree.has_value()) << "the reference key is unmapped";

    if (! referenceDegree)
        return hz;

    for (int key = first; key <= last; ++key)
        if (const auto degree = degreeOf (key))
            hz[(size_t) key] = referenceHz * std::pow (2.0, (degreeCents (*degree) - degreeCents (*referenceDegree)) / 1200.0);

    return hz;
}

struct Scale
{
    juce::String name;
    std::vector<double> cents;
};

std::vector<Scale> scalesToExport()
{
    std::vector<Scale> scales;

    for (const auto& entry : TuningLibrary::getEntries())
        scales.push_back ({ juce::String::fromUTF8 (entry.name), entry.toIntervals() });

    // Lists the page and saved states can leave in the engine: unsorted, negative pitches, a
    // period below 0.
    scales.push_back ({ "Unsorted", { 0, 700, 200, 950, 400, 1200 } });
    scales.push_back ({ "Below its root", { 0, -150, 300, 520, 1200 } });
    scales.push_back ({ "Falling", { 0, -30, -80, -100 } });
    return scales;
}

struct MapCase
{
    const char* name;
    const char* text; // nullptr: no map loaded
};

const MapCase mapCases[] {
    { "none", nullptr },
    { "linear", "0\n0\n127\n60\n69\n440.0\n0\n" },
    { "12 keys at A440", "12\n0\n127\n60\n69\n440.0\n12\n0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n" },
    // Seven degrees on the white keys, repeating every 7 degrees whatever the scale's size.
    { "white keys", "12\n0\n127\n60\n69\n440.0\n7\n0\nx\n1\nx\n2\n3\nx\n4\nx\n5\nx\n6\n" },
    // Keys 36..96 only, degree 0 on key 62, the reference below it.
    { "range with a low reference", "5\n36\n96\n62\n57\n218.5\n5\n0\n1\nx\n2\n3\n" },
};

struct Worst
{
    double reload = 0.0, format = 0.0;
};
} // namespace

TEST (ScalaExport, PairPlaysBackEveryKey)
{
    std::map<juce::String, Worst> worst;

    for (const auto& scale : scalesToExport())
    {
        for (const auto& map : mapCases)
        {
            for (int tonic = 0; tonic < 12; ++tonic)
            {
                for (const double a4 : { 440.0, 432.0 })
                {
                    SCOPED_TRACE (testing::Message() << scale.name << ", map " << map.name << ", tonic " << tonic << ", A4 " << a4);
                    TuningEngine original;
                    original.setReferenceFrequency (a4);
                    ASSERT_TRUE (original.installScale (scale.cents, scale.name, TuningMode::custom, customTemperamentIndex));
                    original.setTonic (tonic);

                    if (map.text != nullptr)
                        ASSERT_TRUE (original.loadKbmText (map.text));

                    const auto pair = original.exportScalaPair();
                    EXPECT_EQ (pair.scl, original.exportScl());
                    EXPECT_EQ (pair.kbm, original.exportKbm());

                    TuningEngine fresh;
                    fresh.setReferenceFrequency (a4);
                    juce::String why;
                    ASSERT_TRUE (fresh.loadSclText (pair.scl.toStdString(), "x", &why)) << why << "\n"
                                                                                        << pair.scl;
                    ASSERT_TRUE (fresh.loadKbmText (pair.kbm.toStdString(), &why)) << why << "\n"
                                                                                   << pair.kbm;
                    const auto byTheFormat = readByTheFormat (pair.scl, pair.kbm);
                    auto& w = worst[map.name];

                    for (int n = 0; n < TuningEngine::numNotes; ++n)
                    {
                        const auto played = original.getTableFrequency (n);
                        const auto reload = centsBetween (fresh.getTableFrequency (n), played);
                        EXPECT_LT (reload, toleranceCents) << "key " << n << "\n"
                                                           << pair.kbm;
                        w.reload = std::max (w.reload, reload);

                        // A key the files leave alone is one the original plays at its 12-tone pitch.
                        if (const auto& hz = byTheFormat[(size_t) n])
                        {
                            const auto format = centsBetween (*hz, played);
                            EXPECT_LT (format, toleranceCents) << "key " << n << "\n"
                                                               << pair.kbm;
                            w.format = std::max (w.format, format);
                        }
                        else
                        {
                            EXPECT_LT (centsBetween (played, twelveTone (n, a4)), 1e-9) << "key " << n;
                        }
                    }
                }
            }
        }
    }

    for (const auto& [map, w] : worst)
        std::cout << "map " << map << ": worst reload " << w.reload << " cents, worst by the format " << w.format << " cents\n";
}

TEST (ScalaExport, WithoutAMapTheTonicAndReferenceTravel)
{
    // Degree 0 of the scale lies on the tonic's key at that key's 12-tone pitch, and each key
    // up plays the next degree: the map is that linear one, its middle note and reference the
    // tonic's key.
    TuningEngine e;
    e.setReferenceFrequency (442.0);
    e.setTemperamentPreset (4);
    e.setTonic (2);

    const auto lines = juce::StringArray::fromLines (e.exportKbm().trimEnd());
    ASSERT_EQ (lines.size(), 22);
    EXPECT_EQ (lines[0], "! Keyboard mapping for Werckmeister III");
    EXPECT_EQ (lines[2], "! Saved at A4 = 442.000000 Hz");
    EXPECT_EQ (lines[3], "12"); // the size of the scale
    EXPECT_EQ (lines[4], "0");
    EXPECT_EQ (lines[5], "127");
    EXPECT_EQ (lines[6], "62"); // degree 0 on D
    EXPECT_EQ (lines[7], "62");
    EXPECT_NEAR (lines[8].getDoubleValue(), twelveTone (62, 442.0), 1e-12);
    EXPECT_EQ (lines[9], "12");

    for (int i = 0; i < 12; ++i)
        EXPECT_EQ (lines[10 + i], juce::String (i));

    EXPECT_TRUE (e.exportScl().startsWith ("! Werckmeister III.scl\n!\nWerckmeister III\n12\n90.225000\n"));
}

TEST (ScalaExport, TheTwelveToneModeExportsWhatItPlays)
{
    // In the 12-tone mode the installed scale and a loaded map are silent: the pair is 12-tone
    // equal temperament at the instrument's A4.
    TuningEngine e;
    e.setReferenceFrequency (436.0);
    ASSERT_TRUE (e.installScale ({ 0, 240, 480, 720, 960, 1200 }, "Slendro", TuningMode::twelveTone, customTemperamentIndex));
    e.setTonic (5);
    ASSERT_TRUE (e.loadKbmText (mapCases[3].text));

    EXPECT_TRUE (e.exportScl().startsWith ("! 12-TET Standard.scl\n!\n12-TET Standard\n12\n100.000000\n"));
    EXPECT_EQ (e.exportKbm(), "! Keyboard mapping for 12-TET Standard\n! Generated by KelvatreVelisto\n! Saved at A4 = 436.000000 Hz\n"
                              "12\n0\n127\n60\n69\n436.000000\n12\n0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n");

    TuningEngine fresh;
    fresh.setReferenceFrequency (436.0);
    ASSERT_TRUE (fresh.loadSclText (e.exportScl().toStdString(), "x"));
    ASSERT_TRUE (fresh.loadKbmText (e.exportKbm().toStdString()));

    for (int n = 0; n < TuningEngine::numNotes; ++n)
        EXPECT_LT (centsBetween (fresh.getTableFrequency (n), twelveTone (n, 436.0)), 1e-9) << n;
}

TEST (ScalaExport, FilesOfEarlierVersionsLoadAsBefore)
{
    // Earlier versions wrote the 12-key identity pattern at 440 Hz whatever the scale, with the
    // scale's size as formal octave; such a pair still reads as the format says.
    struct Case
    {
        const char* scl;
        const char* kbm;
    };
    const Case cases[] {
        { "! Pelog.scl\n!\nPelog\n7\n120.000000\n270.000000\n540.000000\n670.000000\n785.000000\n950.000000\n1200.000000\n",
          "! Keyboard mapping for Pelog\n! Generated by KelvatreVelisto\n12\n0\n127\n60\n69\n440.000000\n7\n0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n" },
        { "! Werckmeister III.scl\n!\nWerckmeister III\n12\n90.225000\n192.180000\n294.135000\n390.225000\n498.045000\n588.270000\n"
          "696.090000\n792.180000\n888.270000\n996.090000\n1092.180000\n1200.000000\n",
          "! Keyboard mapping for Werckmeister III\n! Generated by KelvatreVelisto\n12\n0\n127\n60\n69\n440.000000\n12\n0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.scl);
        TuningEngine e;
        ASSERT_TRUE (e.loadSclText (c.scl, "x"));
        ASSERT_TRUE (e.loadKbmText (c.kbm));
        const auto byTheFormat = readByTheFormat (c.scl, c.kbm);

        for (int n = 0; n < TuningEngine::numNotes; ++n)
        {
            ASSERT_TRUE (byTheFormat[(size_t) n].has_value());
            EXPECT_LT (centsBetween (e.getTableFrequency (n), *byTheFormat[(size_t) n]), 1e-9) << n;
        }
    }
}

// A keyboard map saved while A4 REF stands away from 440 Hz and loaded again at the same A4, as a
// player does through the file dialogs (files on disk, CR LF line ends): every key plays what it
// played when saved, the mapped ones and those the map leaves at their 12-tone pitch alike, in
// this instance and in a fresh one; the file's frequency line is the frequency that sounded, so
// that other programs read what was heard.
TEST (ScalaExport, AKeyboardMapSavedAtAnyA4PlaysBackAtThatA4)
{
    struct MapRow
    {
        const char* name;
        const char* text;
    };
    const MapRow maps[] {
        { "12 keys, key 69 at 440 Hz", "! 12 keys\n12\n0\n127\n60\n69\n440.0\n12\n0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n" },
        { "white keys, the black ones unmapped", mapCases[3].text },
        { "keys 36..96, the reference below degree 0", mapCases[4].text },
    };
    const juce::TemporaryFile folder;
    ASSERT_TRUE (folder.getFile().createDirectory());
    const auto file = [&] (const char* name)
    { return folder.getFile().getChildFile (name); };

    for (const double a4 : { 415.0, 466.0, 440.0 })
    {
        for (const auto& map : maps)
        {
            for (const int temperament : { 0, 4 }) // 12-TET, Werckmeister III; in the custom mode
            {
                SCOPED_TRACE (testing::Message() << "A4 " << a4 << ", " << map.name << ", temperament " << temperament);
                TuningEngine original;
                original.setReferenceFrequency (a4);
                original.setTemperamentPreset (temperament);
                original.setTuningMode (TuningMode::custom);
                ASSERT_TRUE (writeTextFileAtomically (file ("loaded.kbm"), map.text));
                juce::String why;
                ASSERT_TRUE (original.loadKbmFile (file ("loaded.kbm"), &why)) << why;

                std::array<double, TuningEngine::numNotes> played {};
                for (int n = 0; n < TuningEngine::numNotes; ++n)
                    played[(size_t) n] = original.getTableFrequency (n);

                ASSERT_TRUE (writeTextFileAtomically (file ("saved.kbm"), original.exportKbm()));
                ASSERT_TRUE (writeTextFileAtomically (file ("saved.scl"), original.exportScl()));

                // Other programs read the frequencies that sounded.
                const auto savedKbm = file ("saved.kbm").loadFileAsString();
                const auto byTheFormat = readByTheFormat (file ("saved.scl").loadFileAsString(), savedKbm);
                for (int n = 0; n < TuningEngine::numNotes; ++n)
                    if (const auto& hz = byTheFormat[(size_t) n])
                        EXPECT_LT (centsBetween (*hz, played[(size_t) n]), toleranceCents) << "key " << n << " by the format";

                // Loaded again here, and into a fresh instance at the same A4 with the saved scale.
                ASSERT_TRUE (original.loadKbmFile (file ("saved.kbm"), &why)) << why;
                TuningEngine fresh;
                fresh.setReferenceFrequency (a4);
                ASSERT_TRUE (fresh.loadSclFile (file ("saved.scl"), &why)) << why;
                ASSERT_TRUE (fresh.loadKbmFile (file ("saved.kbm"), &why)) << why;

                double worst = 0.0;
                for (int n = 0; n < TuningEngine::numNotes; ++n)
                {
                    const auto again = centsBetween (original.getTableFrequency (n), played[(size_t) n]);
                    worst = std::max (worst, again);
                    EXPECT_LT (again, toleranceCents) << "key " << n << " loaded again: " << original.getTableFrequency (n) << " Hz, played " << played[(size_t) n] << " Hz\n"
                                                      << savedKbm;
                    EXPECT_LT (centsBetween (fresh.getTableFrequency (n), played[(size_t) n]), toleranceCents) << "key " << n << " in a fresh instance";
                }
                if (temperament == 0)
                    std::cout << "[ measured ] A4 " << a4 << ", " << map.name << ": saved and loaded again, worst key "
                              << worst << " cents off what it played\n";
            }
        }
    }
}

// A map written by another program, or by an earlier version of this one (without the note of
// the A4 it was written at), loads as before: its reference key sounds at the file's frequency
// moved by A4 REF's ratio to 440 Hz.
TEST (ScalaExport, MapsWithoutTheirA4LoadAsBefore)
{
    const char* const texts[] {
        "! from elsewhere\n12\n0\n127\n60\n69\n415.0\n12\n0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n",
        "! Keyboard mapping for 12-TET Standard\n! Generated by KelvatreVelisto\n12\n0\n127\n60\n69\n415.000000\n12\n0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n",
        // Another program's comment naming an A4 is no note of ours.
        "! A4 = 432 Hz\n12\n0\n127\n60\n69\n415.0\n12\n0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n",
    };

    for (const auto* text : texts)
    {
        for (const double a4 : { 440.0, 415.0 })
        {
            SCOPED_TRACE (testing::Message() << text << "at A4 " << a4);
            TuningEngine e;
            e.setReferenceFrequency (a4);
            e.setTuningMode (TuningMode::custom);
            ASSERT_TRUE (e.loadKbmText (text));
            EXPECT_NEAR (e.getKeyboardMapping().referenceFrequency, 415.0, 1e-9);
            EXPECT_LT (centsBetween (e.getTableFrequency (69), 415.0 * a4 / 440.0), 1e-9);
        }
    }
}

} // namespace kvelisto
