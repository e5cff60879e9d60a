/*
 * Tests TuningEngine, which publishes a 128-entry frequency table plus per-note bend slots. The
 * table is built from a cents list, a tonic, an optional keyboard mapping and a temperament
 * preset, under the twelveTone, custom or mtsEsp mode. Cases cover the clamping and refusal rules
 * of each setter, how tonic and mapping place degrees on keys, and when a mode switch installs a
 * default 12-TET list. They also cover the audio-thread contract: per-block setters never allocate
 * and never wait for the engine mutex, and leave a rebuild pending while it is busy.
 * TuningEngineTestAccess reaches private members to hold that mutex or to plant marker values.
 */
#include "tuning/ScalaFiles.h"
#include "tuning/TemperamentPresets.h"
#include "tuning/TuningEngine.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <condition_variable>
#include <thread>

namespace kvelisto
{

// Holds the engine's mutex from another thread, as the message thread does during an edit.
struct TuningEngineTestAccess
{
    static std::mutex& mutex (TuningEngine& e) { return e.mutex; }
    // Writes a slot directly, bypassing setNoteBend's clamping, so out-of-range slot values can be
    // tested.
    static void setBendSlot (TuningEngine& e, int note, float bend) { e.noteBend[(size_t) note].store (bend); }
    // Plants a table value that only a rebuild overwrites, which makes rebuilds observable.
    static void setTableEntry (TuningEngine& e, int note, double hz) { e.frequencyTable[(size_t) note].store (hz); }
};

namespace
{
// Reference 12-tone pitch with A4 on note 69, where stretch scales the semitone distance, e.g.
// note 81 at stretch 1.25 is reference × 2^1.25.
double twelveTone (int note, double reference = 440.0, double stretch = 1.0)
{
    return reference * std::pow (2.0, (note - 69) * stretch / 12.0);
}

// Snapshot of the bend-free table, used to prove that a refused setter triggered no rebuild.
std::vector<double> table (const TuningEngine& e)
{
    std::vector<double> t;

    for (int n = 0; n < TuningEngine::numNotes; ++n)
        t.push_back (e.getTableFrequency (n));

    return t;
}

const std::vector<double> werckmeister { 0, 90.225, 192.18, 294.135, 390.225, 498.045, 588.27,
                                         696.09, 792.18, 888.27, 996.09, 1092.18, 1200 };

// Keyboard mapping in Scala text form: a 12-key pattern over keys 0..127, middle note 60,
// reference note 69 at 440 Hz, formal octave degree 12, and keys mapped to degrees 0..11 in order.
const char* identityMapping = "! identity\n12\n0\n127\n60\n69\n440.0\n12\n0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n";

constexpr double relTol = 1e-9;

::testing::AssertionResult near (double actual, double expected, double rel = relTol)
{
    // Relative tolerance, so an expected value of 0 passes only on an exact 0.
    if (std::abs (actual - expected) <= rel * std::abs (expected))
        return ::testing::AssertionSuccess();

    return ::testing::AssertionFailure() << actual << " != " << expected;
}
} // namespace

TEST (TuningEngine, ConstructionIsTwelveToneAt440)
{
    TuningEngine e;

    for (int n = 0; n < 128; ++n)
        EXPECT_TRUE (near (e.getFrequencyForNote (n), twelveTone (n))) << n;

    EXPECT_DOUBLE_EQ (e.getFrequencyForNote (69), 440.0);
    // Middle C is 9 semitones below A4: 440 × 2^(-9/12) ≈ 261.6256.
    EXPECT_NEAR (e.getFrequencyForNote (60), 261.6256, 5e-5);
    // The default list is 0 through 1200 in 100-cent steps, 13 entries.
    EXPECT_EQ (e.getIntervals().size(), 13u);
    EXPECT_EQ (e.getNotesPerPeriod(), 12);
    EXPECT_EQ (e.getDisplayName(), "12-TET Standard");
    EXPECT_FALSE (e.isRebuildPending());
}

TEST (TuningEngine, OutOfRangeNotesReadTheEdgeEntries)
{
    TuningEngine e;
    e.setReferenceFrequency (432.0);
    // Note numbers are clamped to the table, so even the most negative int reads entry 0.
    EXPECT_EQ (e.getFrequencyForNote (-5), e.getFrequencyForNote (0));
    EXPECT_EQ (e.getFrequencyForNote (200), e.getFrequencyForNote (127));
    EXPECT_EQ (e.getFrequencyForNote (std::numeric_limits<int>::min()), e.getFrequencyForNote (0));
}

TEST (TuningEngine, PerBlockSettersClampAndIgnoreTinyChanges)
{
    TuningEngine e;

    // A change below the threshold is ignored, so 440.005 keeps 440.0.
    e.setReferenceFrequency (440.005);
    EXPECT_EQ (e.getReferenceFrequency(), 440.0);

    // Reference is clamped to 400..480 Hz, and the table is rebuilt from the clamped value.
    e.setReferenceFrequency (500.0);
    EXPECT_EQ (e.getReferenceFrequency(), 480.0);
    EXPECT_TRUE (near (e.getFrequencyForNote (69), 480.0));

    e.setReferenceFrequency (100.0);
    EXPECT_EQ (e.getReferenceFrequency(), 400.0);

    // Stretch is clamped to at most 1.25.
    e.setOctaveStretch (2.0f);
    EXPECT_EQ (e.getOctaveStretch(), 1.25f);
    EXPECT_TRUE (near (e.getFrequencyForNote (81), 400.0 * std::pow (2.0, 1.25))); // 12 semitones stretched to 15

    e.setOctaveStretch (1.2505f); // within 0.001 of the current value: nothing happens
    EXPECT_EQ (e.getOctaveStretch(), 1.25f);

    // Bend range is clamped to 1..48 semitones.
    e.setPitchBendRange (0.0f);
    EXPECT_EQ (e.getPitchBendRange(), 1.0f);
    e.setPitchBendRange (100.0f);
    EXPECT_EQ (e.getPitchBendRange(), 48.0f);

    // Non-finite values are refused and leave everything as it was.
    const auto before = table (e);
    e.setReferenceFrequency (std::nan (""));
    e.setReferenceFrequency (std::numeric_limits<double>::infinity());
    e.setOctaveStretch (std::nanf (""));
    e.setPitchBendRange (std::numeric_limits<float>::infinity());
    EXPECT_EQ (e.getReferenceFrequency(), 400.0);
    EXPECT_EQ (e.getOctaveStretch(), 1.25f);
    EXPECT_EQ (e.getPitchBendRange(), 48.0f);
    // The table is unchanged as well, so a refused value triggers no rebuild.
    EXPECT_EQ (table (e), before);
}

TEST (TuningEngine, BendSlotsBelongToNotes)
{
    TuningEngine e;
    const auto plain = e.getFrequencyForNote (60);

    e.setNoteBend (60, 1.0f);
    // A full bend up at the default 2-semitone range gives 2^(2/12) ≈ 1.122462.
    EXPECT_NEAR (e.getFrequencyForNote (60) / plain, 1.122462, 1e-6);
    // A second voice on the same note reads the same slot; its neighbour is untouched.
    EXPECT_EQ (e.getFrequencyForNote (60), e.getFrequencyForNote (60));
    EXPECT_EQ (e.getFrequencyForNote (61), e.getTableFrequency (61));

    e.setNoteBend (60, 5.0f); // clamped to a full bend up
    EXPECT_NEAR (e.getFrequencyForNote (60) / plain, 1.122462, 1e-6);

    e.setNoteBend (60, -1.0f);
    e.setPitchBendRange (12.0f);
    // The slot stores the bend as a fraction, so a later range change applies to it: -1 at 12
    // semitones halves the pitch.
    EXPECT_NEAR (e.getFrequencyForNote (60) / plain, 0.5, 1e-12);

    e.setNoteBend (60, std::nanf ("")); // ignored
    EXPECT_NEAR (e.getFrequencyForNote (60) / plain, 0.5, 1e-12);

    e.clearNoteBend (60);
    EXPECT_EQ (e.getFrequencyForNote (60), plain);

    // Slots outside 0..127 address the edge slots.
    e.setNoteBend (-4, 0.5f);
    // Note -4 clamps to slot 0, the same way getFrequencyForNote clamps.
    EXPECT_EQ (e.getNoteBend (0), 0.5f);
    e.clearNoteBend (-4);
    // Clearing stores the noBend sentinel.
    EXPECT_EQ (e.getNoteBend (0), TuningEngine::noBend);
    e.setNoteBend (300, -0.5f);
    EXPECT_EQ (e.getNoteBend (127), -0.5f);

    // A slot value outside -1..1 means no bend.
    TuningEngineTestAccess::setBendSlot (e, 64, 1.5f);
    // The value 1.5 in a slot is read as no bend at all, not clamped to a full bend.
    EXPECT_EQ (e.getFrequencyForNote (64), e.getTableFrequency (64));
}

TEST (TuningEngine, SetIntervalsInsertsZeroAndRefusesBadLists)
{
    TuningEngine e;

    // A list without a leading 0 gets one inserted, so three entries become four and notes per
    // period is 3.
    EXPECT_TRUE (e.setIntervals ({ 100, 200, 1200 }, "Three"));
    EXPECT_EQ (e.getIntervals(), (std::vector<double> { 0, 100, 200, 1200 }));
    EXPECT_EQ (e.getNotesPerPeriod(), 3);
    EXPECT_EQ (e.getScaleName(), "Three");

    // Refused lists change nothing.
    const std::vector<std::vector<double>> refused {
        { 0, std::nan (""), 1200 },
        { 0, 100, std::numeric_limits<double>::infinity() },
        { 0, 1.0e6 },
        { -2.0e5, 1200 },
        std::vector<double> (1026, 100.0),
    };

    // Refused in turn: NaN, infinity, an entry out of range upward or downward, and 1026 entries,
    // over the limit.
    for (const auto& list : refused)
    {
        EXPECT_FALSE (e.setIntervals (list, "Bad"));
        EXPECT_EQ (e.getIntervals(), (std::vector<double> { 0, 100, 200, 1200 }));
        EXPECT_EQ (e.getScaleName(), "Three");
    }

    // The largest accepted scale: 1024 notes.
    std::vector<double> big (1024);

    // 1024 evenly spaced entries ending at 1200. With the inserted 0 that gives 1025 entries and
    // 1024 notes.
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = (double) (i + 1) * 1200.0 / 1024.0;

    EXPECT_TRUE (e.setIntervals (big, "Big"));
    EXPECT_EQ (e.getNotesPerPeriod(), 1024);

    // An empty list leaves the one-entry list 0: every mode then plays 12-tone.
    EXPECT_TRUE (e.setIntervals ({}, "Empty"));
    EXPECT_EQ (e.getIntervals(), std::vector<double> { 0.0 });
    EXPECT_EQ (e.getNotesPerPeriod(), 0);

    // The sequence avoids custom mode, which would install a 12-TET list, as the next test shows.
    for (auto mode : { TuningMode::twelveTone, TuningMode::mtsEsp, TuningMode::twelveTone })
    {
        e.setTuningMode (mode);

        for (int n = 0; n < 128; ++n)
            ASSERT_TRUE (near (e.getFrequencyForNote (n), twelveTone (n))) << "mode " << tuningModeIndex (mode) << " note " << n;
    }

    EXPECT_EQ (e.getIntervals(), std::vector<double> { 0.0 }); // mode 2 installs nothing
}

TEST (TuningEngine, ModeOneWithOneEntryListInstallsCustomTwelveTone)
{
    TuningEngine e;
    e.setIntervals ({}, "Empty");
    // Tonic 3 is set before the switch and makes no difference, since 12-TET rotates onto itself.
    e.setTonic (3);
    e.setTuningMode (TuningMode::custom);

    EXPECT_EQ (e.getTuningMode(), TuningMode::custom);
    EXPECT_EQ (e.getIntervals().size(), 13u);
    EXPECT_EQ (e.getIntervals().back(), 1200.0);
    EXPECT_EQ (e.getNotesPerPeriod(), 12);
    // Installing the default list also renames the scale to Custom.
    EXPECT_EQ (e.getScaleName(), "Custom");
    EXPECT_EQ (e.getTonicIntervals(), e.getIntervals()); // 12-TET rotates onto itself

    for (int n = 0; n < 128; ++n)
        ASSERT_TRUE (near (e.getFrequencyForNote (n), twelveTone (n))) << n;

    // The name that was swapped out is released on the message thread; a later name sticks.
    e.setIntervals ({ 0, 700, 1200 }, "Fifths");
    EXPECT_EQ (e.getScaleName(), "Fifths");
    // An empty list followed by a switch back into custom installs 12-TET again, and its name
    // replaces "Again".
    e.setIntervals ({}, "Again");
    e.setTuningMode (TuningMode::twelveTone);
    e.setTuningMode (TuningMode::custom);
    EXPECT_EQ (e.getScaleName(), "Custom");
}

TEST (TuningEngine, TwelveToneListInModeOneMatchesModeZeroForEveryTonic)
{
    TuningEngine e;
    // Non-default reference and stretch make the comparison also cover how custom mode applies
    // them.
    e.setReferenceFrequency (442.0);
    e.setOctaveStretch (1.01f);
    const auto modeZero = table (e);

    e.setTuningMode (TuningMode::custom);

    for (int t = 0; t < 12; ++t)
    {
        // Every tonic must reproduce the mode-0 table to within 1e-12.
        e.setTonic (t);

        for (int n = 0; n < 128; ++n)
            ASSERT_TRUE (near (e.getTableFrequency (n), modeZero[(size_t) n], 1e-12))
                << "tonic " << t << " note " << n;
    }
}

TEST (TuningEngine, TonicTransposesTheScaleInSemitones)
{
    // A 7-note list with tonic 2: degree 0 sits on note 62 at its 12-tone pitch, and note 69
    // (seven notes up) starts the next period.
    TuningEngine e;
    e.setIntervals ({ 0, 200, 400, 500, 700, 900, 1100, 1200 }, "Major");
    e.setTuningMode (TuningMode::custom);
    e.setTonic (2);

    EXPECT_TRUE (near (e.getFrequencyForNote (62), twelveTone (62)));
    EXPECT_TRUE (near (e.getFrequencyForNote (69), 2.0 * twelveTone (62)));
    // Note 61, one key below the tonic note, is expected 100 cents below it. Note 55, seven keys
    // down, is a full period below.
    EXPECT_TRUE (near (e.getFrequencyForNote (61), twelveTone (62) * std::pow (2.0, -100.0 / 1200.0)));
    EXPECT_TRUE (near (e.getFrequencyForNote (55), twelveTone (62) / 2.0));

    // Mode 0 ignores scale and tonic.
    e.setTuningMode (TuningMode::twelveTone);

    for (int n = 0; n < 128; ++n)
        ASSERT_TRUE (near (e.getFrequencyForNote (n), twelveTone (n))) << n;
}

TEST (TuningEngine, TonicClampsAndSameTonicDoesNotRebuild)
{
    TuningEngine e;
    // Tonic is clamped to 0..11.
    e.setTonic (13);
    EXPECT_EQ (e.getTonic(), 11);
    e.setTonic (-1);
    EXPECT_EQ (e.getTonic(), 0);

    e.setTonic (4);
    TuningEngineTestAccess::setTableEntry (e, 0, 1.0); // a marker that only a rebuild would overwrite
    // The same tonic again causes no rebuild, so the marker survives.
    e.setTonic (4);
    EXPECT_EQ (e.getTableFrequency (0), 1.0);
    // A different tonic rebuilds and overwrites the marker.
    e.setTonic (5);
    EXPECT_NE (e.getTableFrequency (0), 1.0);
}

TEST (TuningEngine, RotationToTonicCountsScaleDegrees)
{
    TuningEngine e;
    // Rotating to tonic t starts at degree t mod 5, subtracts its cents and wraps earlier degrees
    // up by 1200. For tonic 1: 200,350,700,900,1200 minus 200 gives 0,150,500,700,1000, then 1200.
    e.setIntervals ({ 0, 200, 350, 700, 900, 1200 }, "Five");

    struct Case
    {
        int tonic;
        std::vector<double> expected;
    };
    const Case cases[] {
        { 0, { 0, 200, 350, 700, 900, 1200 } },
        { 1, { 0, 150, 500, 700, 1000, 1200 } },
        { 2, { 0, 350, 550, 850, 1050, 1200 } },
        { 7, { 0, 350, 550, 850, 1050, 1200 } },  // 7 mod 5 = 2
        { -3, { 0, 350, 550, 850, 1050, 1200 } }, // -3 mod 5 = 2
    };

    for (const auto& c : cases)
    {
        // rotateToTonic takes any int and reduces it modulo the notes per period, negatives
        // included.
        e.rotateToTonic (c.tonic);
        const auto rotated = e.getTonicIntervals();
        ASSERT_EQ (rotated.size(), c.expected.size()) << c.tonic;

        for (size_t i = 0; i < rotated.size(); ++i)
            EXPECT_NEAR (rotated[i], c.expected[i], 1e-9) << "tonic " << c.tonic << " entry " << i;
    }
}

TEST (TuningEngine, SingleIntervalEdits)
{
    {
        // An 11-note scale survives an edit.
        TuningEngine e;
        // An 11-note list must be edited in place, not replaced by 12-TET.
        std::vector<double> eleven { 0, 110, 220, 330, 440, 550, 660, 770, 880, 990, 1100, 1200 };
        e.setIntervals (eleven, "Eleven");
        // An accepted edit also switches the engine to custom mode.
        EXPECT_TRUE (e.setSingleInterval (3, 310.0));
        eleven[3] = 310.0;
        EXPECT_EQ (e.getIntervals(), eleven);
        EXPECT_EQ (e.getScaleName(), "Eleven");
        EXPECT_EQ (e.getTuningMode(), TuningMode::custom);
    }
    {
        TuningEngine e;
        // On a default engine the 12-TET list is edited directly. Note 63 (degree 3 from note 60)
        // then sounds 310 cents above note 60.
        EXPECT_TRUE (e.setSingleInterval (3, 310.0));
        auto expected = e.getIntervals();
        EXPECT_EQ (expected[3], 310.0);
        EXPECT_EQ (expected[2], 200.0);
        EXPECT_EQ (expected[4], 400.0);
        EXPECT_TRUE (near (e.getFrequencyForNote (63), twelveTone (60) * std::pow (2.0, 310.0 / 1200.0)));

        // Past the end: no entry changes, but the engine is in mode 1.
        e.setTuningMode (TuningMode::twelveTone);
        // Index 40 lies past the 13-entry list: the call returns false but has already switched to
        // custom.
        EXPECT_FALSE (e.setSingleInterval (40, 500.0));
        EXPECT_EQ (e.getIntervals(), expected);
        EXPECT_EQ (e.getTuningMode(), TuningMode::custom);

        // Refused: entry 0 and unusable values; the mode stays as it was.
        e.setTuningMode (TuningMode::twelveTone);

        // Index 0, NaN and 1e9 cents are refused before any mode change.
        for (auto [index, cents] : { std::pair { 0, 50.0 }, { 2, std::nan ("") }, { 2, 1.0e9 } })
        {
            EXPECT_FALSE (e.setSingleInterval (index, cents));
            EXPECT_EQ (e.getIntervals(), expected);
            EXPECT_EQ (e.getTuningMode(), TuningMode::twelveTone);
        }
    }
    {
        // A one-entry list is replaced by 12-TET "Custom" before the edit.
        TuningEngine e;
        e.setIntervals ({}, "Empty");
        // Entry 5 of the freshly installed 12-TET list is overwritten, while entry 6 stays 600.
        EXPECT_TRUE (e.setSingleInterval (5, 505.0));
        const auto list = e.getIntervals();
        ASSERT_EQ (list.size(), 13u);
        EXPECT_EQ (list[5], 505.0);
        EXPECT_EQ (list[6], 600.0);
        EXPECT_EQ (e.getScaleName(), "Custom");
    }
}

TEST (TuningEngine, TemperamentPresets)
{
    TuningEngine e;
    // Preset 4 installs its list and name and switches to custom. Note 61 is then 90.225 cents
    // above note 60.
    e.setTemperamentPreset (4);
    EXPECT_EQ (e.getTuningMode(), TuningMode::custom);
    EXPECT_EQ (e.getTemperamentIndex(), 4);
    EXPECT_EQ (e.getScaleName(), "Werckmeister III");
    EXPECT_TRUE (near (e.getFrequencyForNote (61), 440.0 * std::pow (2.0, -9.0 / 12.0) * std::pow (2.0, 90.225 / 1200.0)));

    // Preset 9's period is 1902 cents, wider than an octave, still with 12 notes.
    e.setTemperamentPreset (9);
    const auto bp = e.getIntervals();
    ASSERT_EQ (bp.size(), 13u);
    EXPECT_EQ (bp[11], 1609.3);
    EXPECT_EQ (bp[12], 1902.0);
    EXPECT_EQ (e.getNotesPerPeriod(), 12);

    // Preset 10 installs the same list under another name.
    e.setTemperamentPreset (10);
    EXPECT_EQ (e.getTemperamentIndex(), 10);
    EXPECT_EQ (e.getIntervals(), bp);
    EXPECT_EQ (e.getScaleName(), "Bohlen-Pierce");

    // Out-of-range indices install the bare list {0, 1200} with an empty name. They still switch
    // to custom and keep the index as given.
    for (int index : { 11, -1 })
    {
        e.setTuningMode (TuningMode::twelveTone);
        e.setTemperamentPreset (index);
        EXPECT_EQ (e.getIntervals(), (std::vector<double> { 0, 1200 }));
        EXPECT_EQ (e.getScaleName(), "");
        EXPECT_EQ (e.getTuningMode(), TuningMode::custom);
        EXPECT_EQ (e.getTemperamentIndex(), index);
    }

    // Preset 0 goes back to twelveTone mode.
    e.setTemperamentPreset (0);
    EXPECT_EQ (e.getTuningMode(), TuningMode::twelveTone);
    EXPECT_EQ (e.getScaleName(), "Equal 12-TET");
    EXPECT_EQ (e.getDisplayName(), "12-TET Standard");

    // The display name follows the mode, not only the scale name.
    e.setTuningMode (TuningMode::mtsEsp);
    EXPECT_EQ (e.getDisplayName(), "MTS-ESP (Not Connected)");
}

TEST (TuningEngine, WerckmeisterWithAndWithoutMapping)
{
    TuningEngine e;
    e.setIntervals (werckmeister, "Werckmeister III");
    e.setTuningMode (TuningMode::custom);

    // Without a mapping degree 0 lies on note 60 at its 12-tone pitch.
    EXPECT_NEAR (e.getFrequencyForNote (60), 261.6256, 5e-5);
    // Note 69 is degree 9 above note 60, 888.27 cents.
    EXPECT_TRUE (near (e.getFrequencyForNote (69), twelveTone (60) * std::pow (2.0, 888.27 / 1200.0)));

    // With the identity mapping the reference note 69 sounds at the mapping's 440 Hz.
    ASSERT_TRUE (e.loadKbmText (identityMapping));
    EXPECT_TRUE (near (e.getFrequencyForNote (69), 440.0));
    EXPECT_NEAR (e.getFrequencyForNote (60), 263.4042, 5e-5);
    // Note 81 is degree 12, one 1200-cent period above note 69.
    EXPECT_TRUE (near (e.getFrequencyForNote (81), 880.0));

    // The A4 knob still detunes a mapped scale.
    e.setReferenceFrequency (442.0);
    EXPECT_TRUE (near (e.getFrequencyForNote (69), 442.0));

    // Mode 0 ignores the mapping.
    e.setTuningMode (TuningMode::twelveTone);
    EXPECT_TRUE (near (e.getFrequencyForNote (60), twelveTone (60, 442.0)));
}

TEST (TuningEngine, MappingEdgesFallBackToTwelveTone)
{
    // Keys 64 (entry 4) unmapped, notes outside 48..84 not retuned; 7-note scale.
    const char* kbm = "12\n48\n84\n60\n69\n432.0\n7\n0\n1\n2\n3\nx\n4\n5\n6\n7\n8\n9\n10\n";
    TuningEngine e;
    e.setIntervals ({ 0, 200, 400, 500, 700, 900, 1100, 1200 }, "Major");
    e.setTuningMode (TuningMode::custom);
    ASSERT_TRUE (e.loadKbmText (kbm));

    EXPECT_TRUE (near (e.getFrequencyForNote (64), twelveTone (64)));
    EXPECT_TRUE (near (e.getFrequencyForNote (47), twelveTone (47)));
    EXPECT_TRUE (near (e.getFrequencyForNote (85), twelveTone (85)));
    // Key 84, the last key in range, is retuned.
    EXPECT_FALSE (near (e.getFrequencyForNote (84), twelveTone (84)));

    // Key 69 holds degree 8: one period (degree 7) and degree 1.
    for (int t : { 0, 3, 11 })
    {
        // The mapping's reference does not move with the tonic, so key 69 stays at 432 Hz.
        e.setTonic (t);
        EXPECT_TRUE (near (e.getFrequencyForNote (69), 432.0)) << "tonic " << t;
    }

    e.setTonic (0);
    // Key 60 holds degree 0, 1400 cents below the reference.
    EXPECT_TRUE (near (e.getFrequencyForNote (60), 432.0 * std::pow (2.0, -1400.0 / 1200.0)));
    // The pattern repeats every 12 keys at the formal octave, degree 7 = 1200 cents.
    EXPECT_TRUE (near (e.getFrequencyForNote (72), 2.0 * e.getFrequencyForNote (60)));
}

TEST (TuningEngine, AudioThreadCallsDoNotAllocate)
{
    TuningEngine e;
    e.setIntervals ({}, "Empty"); // the next switch to mode 1 installs 12-TET
    e.setTuningMode (TuningMode::twelveTone);

    // Counts heap traffic from here on. Everything inside the loop stands for per-block
    // audio-thread work.
    kvtest::ScopedAllocationCounter counter;
    double sum = 0.0;

    for (int block = 0; block < 8; ++block)
    {
        e.setReferenceFrequency (block % 2 == 0 ? 441.0 : 443.0);
        e.setPitchBendRange (2.0f + (float) block);
        e.setOctaveStretch (block % 2 == 0 ? 1.0f : 1.1f);
        // The mode flips every block. With the empty list custom mode has to install 12-TET, yet
        // the counts must stay zero.
        e.setTuningMode (block % 2 == 0 ? TuningMode::custom : TuningMode::twelveTone);
        e.processPendingRebuild();

        for (int n = 0; n < 128; ++n)
        {
            e.setNoteBend (n, 0.25f);
            sum += e.getFrequencyForNote (n);
            e.clearNoteBend (n);
        }
    }

    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.frees(), 0u);
    EXPECT_TRUE (std::isfinite (sum));
    // The switch into custom did install the 12-note list.
    EXPECT_EQ (e.getNotesPerPeriod(), 12);
}

TEST (TuningEngine, BusyMutexDefersTheAudioThreadRebuild)
{
    TuningEngine e;
    std::mutex m;
    std::condition_variable cv;
    bool held = false, release = false;

    // The holder takes the engine mutex, signals held, then waits for release.
    std::thread holder ([&]
                        {
        std::lock_guard<std::mutex> engineLock (TuningEngineTestAccess::mutex (e));
        std::unique_lock<std::mutex> lock (m);
        held = true;
        cv.notify_all();
        cv.wait (lock, [&] { return release; }); });

    {
        std::unique_lock<std::mutex> lock (m);
        // The calls below are made only once the engine mutex is surely held.
        cv.wait (lock, [&]
                 { return held; });
    }

    // None of these waits: the table stays and the rebuild is left pending.
    e.setReferenceFrequency (450.0);
    e.setOctaveStretch (1.1f);
    e.setTuningMode (TuningMode::mtsEsp);
    EXPECT_EQ (e.getReferenceFrequency(), 450.0);
    // The reference value is stored at once, but the table still holds 440 Hz at note 69.
    EXPECT_EQ (e.getTableFrequency (69), 440.0);
    EXPECT_TRUE (e.isRebuildPending());
    // It cannot take the lock, so it returns false instead of blocking.
    EXPECT_FALSE (e.processPendingRebuild());

    {
        std::lock_guard<std::mutex> lock (m);
        release = true;
    }

    cv.notify_all();
    holder.join();

    // The next per-block call completes it, from the latest inputs.
    e.setPitchBendRange (2.0f);
    EXPECT_FALSE (e.isRebuildPending());

    // The table reflects the latest reference 450 and stretch 1.1f widened to double, and mode
    // mtsEsp plays 12-tone.
    for (int n = 0; n < 128; ++n)
        ASSERT_TRUE (near (e.getTableFrequency (n), twelveTone (n, 450.0, (double) 1.1f))) << n;
}

} // namespace kvelisto
