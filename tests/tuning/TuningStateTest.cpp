/*
 * Tests the round trip between a TuningEngine and the juce::var object that buildTuningState
 * writes and applyTuningState reads back. The helpers read an engine's whole frequency table and
 * build var objects and arrays by hand, so restored engines are compared by the pitches they
 * produce, and partial, out-of-range or malformed states can be fed in. applyTuningState changes
 * only the keys present, treats a present null as a value, clamps numbers into range, ignores a
 * broken keyboard mapping while applying the rest, refuses any non-object without touching the
 * engine, and returns the tuning mode it set.
 */
#include "tuning/TuningState.h"

#include <gtest/gtest.h>

#include <optional>

namespace kvelisto
{

namespace
{

// Frequency of every note the engine covers, so two engines compare by what they would sound
// rather than by their settings.
std::vector<double> table (const TuningEngine& e)
{
    std::vector<double> t;

    for (int n = 0; n < TuningEngine::numNotes; ++n)
        t.push_back (e.getTableFrequency (n));

    return t;
}

// The var takes over the reference-counted DynamicObject; properties are set in the order given.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();

    for (const auto& [key, value] : properties)
        o->setProperty (key, value);

    return juce::var (o);
}

juce::var array (std::initializer_list<juce::var> values)
{
    return juce::Array<juce::var> (values);
}
} // namespace

TEST (TuningState, FreshEngine)
{
    TuningEngine e;
    const auto state = buildTuningState (e);
    const auto* o = state.getDynamicObject();
    ASSERT_NE (o, nullptr);

    const auto& props = o->getProperties();
    // A default engine writes exactly these six keys in this order; "keyboardMapping" is added
    // only when a mapping is in use, as the next test shows.
    ASSERT_EQ (props.size(), 6);
    const char* keys[] { "intervals", "scaleName", "tonic", "presetIndex", "octaveStretch", "tuningMode" };

    for (int i = 0; i < 6; ++i)
        EXPECT_EQ (props.getName (i).toString(), keys[i]);

    const auto* intervals = state["intervals"].getArray();
    ASSERT_NE (intervals, nullptr);
    ASSERT_EQ (intervals->size(), 13);
    EXPECT_EQ ((double) intervals->getLast(), 1200.0);
    EXPECT_EQ (state["scaleName"].toString(), "12-TET Standard");
    EXPECT_EQ ((int) state["tonic"], 0);
    EXPECT_EQ ((int) state["presetIndex"], 0);
    // The stretch stays a double even at exactly 1.0.
    EXPECT_TRUE (state["octaveStretch"].isDouble());
    EXPECT_EQ ((double) state["octaveStretch"], 1.0);
    EXPECT_EQ ((int) state["tuningMode"], 0);
}

TEST (TuningState, RoundTripGivesTheSameTable)
{
    TuningEngine e;
    e.setTemperamentPreset (4);
    e.setTonic (2);
    e.setOctaveStretch (1.02f);

    const auto state = buildTuningState (e);
    EXPECT_EQ (state["scaleName"].toString(), "Werckmeister III");
    EXPECT_EQ ((int) state["tonic"], 2);
    EXPECT_EQ ((int) state["presetIndex"], 4);
    // A temperament preset switches the engine to mode 1, which the mode test below maps to
    // TuningMode::custom.
    EXPECT_EQ ((int) state["tuningMode"], 1);
    EXPECT_EQ (state["intervals"].getArray()->size(), 13);

    // Straight, and through the JSON text the presets store.
    for (const auto& restored : { state, juce::JSON::parse (juce::JSON::toString (state, true)) })
    {
        TuningEngine fresh;
        ASSERT_TRUE (applyTuningState (fresh, restored));
        EXPECT_EQ (table (fresh), table (e));
        EXPECT_EQ (fresh.getIntervals(), e.getIntervals());
        EXPECT_EQ (fresh.getScaleName(), "Werckmeister III");
        EXPECT_EQ (fresh.getTemperamentIndex(), 4);
    }
}

TEST (TuningState, KeyboardMappingTravelsWithTheState)
{
    TuningEngine e;
    e.setIntervals ({ 0, 200, 400, 500, 700, 900, 1100, 1200 }, "Major");
    e.setTuningMode (TuningMode::custom);
    // In Scala .kbm order: map size 12, keys 10 to 110, middle note 60, reference note 69 at 432.5
    // Hz, degree 7 as the formal octave, then twelve entries where x leaves a key unmapped.
    ASSERT_TRUE (e.loadKbmText ("12\n10\n110\n60\n69\n432.5\n7\n0\nx\n1\nx\n2\n3\nx\n4\nx\n5\nx\n6\n"));

    const auto state = buildTuningState (e);
    ASSERT_TRUE (state.hasProperty ("keyboardMapping"));

    TuningEngine fresh;
    ASSERT_TRUE (applyTuningState (fresh, juce::JSON::parse (juce::JSON::toString (state))));
    EXPECT_TRUE (fresh.isKeyboardMappingActive());
    EXPECT_TRUE (fresh.getKeyboardMapping() == e.getKeyboardMapping());
    EXPECT_EQ (table (fresh), table (e));

    // A whole state saved without a mapping has none.
    TuningEngine plain;
    // Applying a whole state that has no "keyboardMapping" clears the mapping already in fresh.
    ASSERT_TRUE (applyTuningState (fresh, buildTuningState (plain)));
    EXPECT_FALSE (fresh.isKeyboardMappingActive());
    EXPECT_EQ (table (fresh), table (plain));

    // A broken mapping object is ignored, the rest of the state applies.
    auto broken = buildTuningState (e);
    // mapSize 3 with only one entry makes the mapping invalid.
    broken.getDynamicObject()->setProperty ("keyboardMapping", object ({ { "mapSize", 3 }, { "mappingEntries", array ({ 0 }) } }));
    TuningEngine other;
    ASSERT_TRUE (applyTuningState (other, broken));
    EXPECT_FALSE (other.isKeyboardMappingActive());
    EXPECT_EQ (other.getScaleName(), "Major");
}

TEST (TuningState, PartialAndOddStates)
{
    {
        TuningEngine e;
        e.setTemperamentPreset (3);
        const auto before = e.getIntervals();
        // Only the tonic is given, so intervals and preset index stay as they were.
        ASSERT_TRUE (applyTuningState (e, object ({ { "tonic", 5 } })));
        EXPECT_EQ (e.getTonic(), 5);
        EXPECT_EQ (e.getIntervals(), before);
        EXPECT_EQ (e.getTemperamentIndex(), 3);

        applyTuningState (e, object ({ { "tonic", 20 } }));
        // The tonic is clamped to 0..11; even 1e20 and -1e20 clamp to the ends rather than
        // overflowing the int.
        EXPECT_EQ (e.getTonic(), 11);
        applyTuningState (e, object ({ { "tonic", 1.0e20 } }));
        EXPECT_EQ (e.getTonic(), 11);
        applyTuningState (e, object ({ { "tonic", -1.0e20 } }));
        EXPECT_EQ (e.getTonic(), 0);
    }
    {
        TuningEngine e;
        // A leading 0 is prepended when missing, and with no scaleName the name becomes "Custom".
        applyTuningState (e, object ({ { "intervals", array ({ 100, 1200 }) } }));
        EXPECT_EQ (e.getIntervals(), (std::vector<double> { 0, 100, 1200 }));
        EXPECT_EQ (e.getScaleName(), "Custom");

        // A text in place of the array is ignored, and the scaleName given with it is not taken
        // either.
        applyTuningState (e, object ({ { "intervals", "0,50,1200" }, { "scaleName", "Text" } }));
        EXPECT_EQ (e.getIntervals(), (std::vector<double> { 0, 100, 1200 }));
        EXPECT_EQ (e.getScaleName(), "Custom");

        // An empty array leaves the single 0.
        applyTuningState (e, object ({ { "intervals", array ({}) } }));
        EXPECT_EQ (e.getIntervals(), std::vector<double> { 0.0 });
    }
    {
        TuningEngine e;
        // A stretch this close to 1 reads back as exactly 1.0f, and 3 is clamped to the upper
        // bound 1.25f.
        applyTuningState (e, object ({ { "octaveStretch", 1.0004 } }));
        EXPECT_EQ (e.getOctaveStretch(), 1.0f);
        applyTuningState (e, object ({ { "octaveStretch", 3 } }));
        EXPECT_EQ (e.getOctaveStretch(), 1.25f);
    }
    {
        // Present with a null value counts as present.
        TuningEngine e;
        e.setTemperamentPreset (5);
        e.setTonic (4);
        e.setOctaveStretch (1.1f);
        const auto intervals = e.getIntervals();
        // Null reads as 0 for the tonic and as the 0.95 lower bound for the stretch, while a null
        // "intervals" leaves the intervals untouched.
        applyTuningState (e, object ({ { "tonic", juce::var() }, { "octaveStretch", juce::var() }, { "intervals", juce::var() } }));
        EXPECT_EQ (e.getTonic(), 0);
        EXPECT_EQ (e.getOctaveStretch(), 0.95f);
        EXPECT_EQ (e.getIntervals(), intervals);

        // A null preset index selects preset 0, which also resets the mode to twelveTone and names
        // the scale "Equal 12-TET", not the default engine's "12-TET Standard".
        applyTuningState (e, object ({ { "presetIndex", juce::var() } }));
        EXPECT_EQ (e.getTemperamentIndex(), 0);
        EXPECT_EQ (e.getTuningMode(), TuningMode::twelveTone);
        EXPECT_EQ (e.getScaleName(), "Equal 12-TET");
    }
    {
        TuningEngine e;
        e.setTemperamentPreset (2);
        const auto before = table (e);

        // Void, a number, a text or an array is refused, and the table and name stay unchanged.
        for (const auto& v : { juce::var(), juce::var (3), juce::var ("text"), array ({ 1, 2 }) })
        {
            EXPECT_FALSE (applyTuningState (e, v));
            EXPECT_EQ (table (e), before);
            EXPECT_EQ (e.getScaleName(), "Zarlino (Just Major)");
        }
    }
}

// The mode goes back to the caller, which moves the plug-in's "tuningMode" parameter there (the
// processor's state tests check that the parameter follows a restored mode).
TEST (TuningState, ModeIsAppliedAndReturned)
{
    TuningEngine e;
    // The result converts to bool for success and carries the mode it applied as an optional.
    const auto two = applyTuningState (e, object ({ { "tuningMode", 2 } }));
    ASSERT_TRUE (two);
    EXPECT_EQ (two.tuningMode, std::optional<TuningMode> (TuningMode::mtsEsp));
    EXPECT_EQ (e.getTuningMode(), TuningMode::mtsEsp);

    EXPECT_EQ (applyTuningState (e, object ({ { "tuningMode", 1 } })).tuningMode, std::optional<TuningMode> (TuningMode::custom));
    EXPECT_EQ (e.getTuningMode(), TuningMode::custom);

    // Out-of-range modes clamp to the highest, mtsEsp.
    EXPECT_EQ (applyTuningState (e, object ({ { "tuningMode", 7 } })).tuningMode, std::optional<TuningMode> (TuningMode::mtsEsp)) << "clamped";
    // With no "tuningMode" key, no mode comes back, so the caller leaves its parameter alone.
    EXPECT_FALSE (applyTuningState (e, object ({ { "tonic", 3 } })).tuningMode.has_value());
}

} // namespace kvelisto
