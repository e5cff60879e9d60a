// The native functions called without a web view, through the same call the editor registers.

#include <gtest/gtest.h>

#include "NativeTestSupport.h"

#include "editor/NativeFunctions.h"
#include "editor/NativeFunctionsDetail.h"
#include "presets/PresetManager.h"
#include "processor/PluginProcessor.h"
#include "tuning/TuningLibrary.h"

#include <cmath>
#include <limits>

namespace kvelisto
{

using namespace NativeTest;

namespace
{
// Non-finite argument values: any native that reads a number is expected to answer its failure
// result for these.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
} // namespace

//==============================================================================
TEST (NativeFunctionTable, NamesOrderArgumentCountsAndFailureResults)
{
    using F = NativeFunctions::Failure;
    // One expected table entry. dialog means the entry has a plan and no call, and holdsNothing
    // means it doesn't use the context.
    struct Row
    {
        const char* name;
        int minArgs;
        F failure;
        bool dialog;
        bool holdsNothing;
    };
    // Listed in table order, because row i is compared with table entry i and not looked up by
    // name.
    const Row rows[] = {
        { "getVoiceCount", 0, F::noValue, false, false },
        { "savePreset", 1, F::falseValue, false, false },
        { "loadPreset", 1, F::falseValue, false, false },
        { "getPresetList", 0, F::noValue, false, false },
        { "getCurrentPreset", 0, F::noValue, false, false },
        { "selectNextPreset", 0, F::noValue, false, false },
        { "selectPreviousPreset", 0, F::noValue, false, false },
        { "savePresetWithDialog", 0, F::noValue, true, false },
        { "loadPresetFromFile", 0, F::noValue, true, false },
        { "getTuningIntervals", 0, F::noValue, false, false },
        { "setTuningIntervals", 2, F::falseValue, false, false },
        { "getTuningName", 0, F::noValue, false, false },
        { "setTonicNote", 1, F::falseValue, false, false },
        { "setSingleInterval", 2, F::falseValue, false, false },
        { "setSingleIntervalEncoded", 1, F::falseValue, false, false },
        { "getTonicNote", 0, F::noValue, false, false },
        { "loadScalaFile", 0, F::noValue, true, false },
        { "loadKBMFile", 0, F::noValue, true, false },
        { "saveScalaFile", 0, F::noValue, true, false },
        { "saveKBMFile", 0, F::noValue, true, false },
        { "setTemperamentPreset", 1, F::falseValue, false, false },
        { "getTemperamentPreset", 0, F::noValue, false, false },
        { "getOctaveStretch", 0, F::noValue, false, false },
        { "setOctaveStretch", 1, F::falseValue, false, false },
        { "generateEDO", 2, F::emptyList, false, true },
        { "generateHarmonicSeries", 2, F::emptyList, false, true },
        { "generateRank2", 3, F::emptyList, false, true },
        { "applyGeneratedScale", 2, F::falseValue, false, false },
        { "getEmbeddedTuningList", 0, F::noValue, false, true },
        { "loadEmbeddedTuning", 1, F::falseValue, false, false },
        { "getEmbeddedTuningCategories", 0, F::noValue, false, true },
        { "exportTuningHTML", 0, F::noValue, true, false },
        { "setTooltipsEnabled", 1, F::falseValue, false, false },
        { "getTooltipsEnabled", 0, F::noValue, false, false },
        { "triggerNoteOn", 2, F::falseValue, false, false },
        { "triggerNoteOff", 1, F::falseValue, false, false },
        { "setGlissCustomDegrees", 2, F::falseValue, false, false },
        { "getGlissCustomDegrees", 0, F::noValue, false, false },
        { "getScaleDegreeCount", 0, F::noValue, false, false },
    };

    const auto& table = NativeFunctions::getTable();
    // ASSERT rather than EXPECT, so the loop below can't read past the end of rows when the sizes
    // differ.
    ASSERT_EQ (table.size(), std::size (rows));

    for (size_t i = 0; i < table.size(); ++i)
    {
        SCOPED_TRACE (rows[i].name);
        EXPECT_STREQ (table[i].name, rows[i].name);
        EXPECT_EQ (table[i].minArgs, rows[i].minArgs);
        EXPECT_EQ (table[i].failure, rows[i].failure);
        // plan and call exclude each other: dialog natives have only a plan, every other native
        // has only a call.
        EXPECT_EQ (table[i].plan != nullptr, rows[i].dialog);
        EXPECT_EQ (table[i].call != nullptr, ! rows[i].dialog);
        EXPECT_EQ (table[i].usesContext, ! rows[i].holdsNothing);
        // find must return the address of the table entry itself, not an equal copy.
        EXPECT_EQ (NativeFunctions::find (rows[i].name), &table[i]);
    }

    // Lookup is case-sensitive: the lower-case spelling finds nothing.
    EXPECT_EQ (NativeFunctions::find ("getvoicecount"), nullptr);
    // The emptyList failure is the text "[]", matching the generators' JSON-text answers, not an
    // empty array var.
    EXPECT_EQ (NativeFunctions::failureResult (F::emptyList), juce::var ("[]"));
    EXPECT_EQ (NativeFunctions::failureResult (F::falseValue), juce::var (false));
    EXPECT_TRUE (NativeFunctions::failureResult (F::noValue).isVoid());
}

//==============================================================================
// Every native, every too-short argument list: the failure result, one completion, no change.
TEST_F (NativeFixture, TooFewArgumentsGiveTheFailureResultAndChangeNothing)
{
    // Tries every length shorter than minArgs. For setTuningIntervals (minArgs 2) that is n = 0
    // and n = 1, and zero-argument natives are never called here.
    for (const auto& entry : NativeFunctions::getTable())
    {
        for (int n = 0; n < entry.minArgs; ++n)
        {
            SCOPED_TRACE (juce::String (entry.name) + " with " + juce::String (n) + " arguments");
            const auto before = snapshot();
            // Starting from valid arguments and cutting them to n keeps the first n, so only the
            // count can cause the refusal.
            auto args = validArguments (entry.name);
            args.removeRange (n, args.size());
            // callOnce also checks that the completion ran exactly once.
            const auto result = callOnce (entry.name, args);
            EXPECT_EQ (result, NativeFunctions::failureResult (entry.failure));
            EXPECT_EQ (snapshot(), before);
        }
    }
}

// Bad values in every argument position of every native. Natives without arguments ignore
// them; those that read a number refuse NaN and infinities; texts refuse what has no text.
TEST_F (NativeFixture, BadArgumentsGiveOneCompletionAndRefuseNonFiniteNumbers)
{
    // A bad value and which natives must refuse it. nonFinite values are refused by numeric
    // natives, textless values by text natives.
    struct Bad
    {
        const char* label;
        juce::var value;
        bool nonFinite;
        bool textless;
    };
    // NaN and the infinities count as both non-finite and textless. Objects and arrays are only
    // textless, so numeric natives must accept them.
    const Bad bads[] = {
        { "NaN", kNaN, true, true },
        { "+inf", kInf, true, true },
        { "-inf", -kInf, true, true },
        { "object", juce::var (new juce::DynamicObject()), false, true },
        { "array", juce::var (juce::Array<juce::var> { 1, 2 }), false, true },
    };

    // Natives with an argument whose non-finite or textless value is refused.
    const juce::StringArray numeric { "setTonicNote", "setSingleInterval", "setSingleIntervalEncoded",
                                      "setTemperamentPreset", "setOctaveStretch", "generateEDO",
                                      "generateHarmonicSeries", "generateRank2", "setTooltipsEnabled",
                                      "triggerNoteOn", "triggerNoteOff", "setGlissCustomDegrees" };
    // Natives with an argument read as text, which refuse a value that has no text form.
    const juce::StringArray texts { "savePreset", "loadPreset", "applyGeneratedScale", "loadEmbeddedTuning", "setTuningIntervals" };

    for (const auto& entry : NativeFunctions::getTable())
    {
        // Preset natives can't run without a preset manager, so they are skipped rather than
        // failed.
        if (usesPresets (entry.name) && ! hasPresets())
            continue;

        for (const auto& bad : bads)
        {
            SCOPED_TRACE (juce::String (entry.name) + " with " + bad.label);

            juce::Array<juce::var> args;
            // At least three copies, so every position up to generateRank2's third gets the bad
            // value, and zero-argument natives still receive extra arguments.
            for (int i = 0; i < juce::jmax (entry.minArgs, 3); ++i)
                args.add (bad.value);

            const auto before = snapshot();
            // Reference answer for immediate zero-argument natives, taken by calling them with no
            // arguments. Dialog natives have no call and get a void placeholder.
            const auto expectedWithoutArguments = entry.minArgs == 0 && entry.call != nullptr ? callOnce (entry.name, {}) : juce::var();
            // The reference call may itself change state, so the bad call is compared against this
            // later snapshot, not against before.
            const auto afterReference = snapshot();
            const auto result = callOnce (entry.name, args);

            // Only dialog natives have a plan. Whatever the arguments, they must open exactly one
            // dialog.
            if (entry.plan != nullptr)
            {
                // Arguments are ignored: a dialog opens; cancelling it answers with no value.
                ASSERT_EQ (dialogs.pending.size(), 1u);
                // An empty file closes the dialog as cancelled.
                const auto answer = answerDialog (0, juce::File());
                EXPECT_EQ (answer.count, 1);
                EXPECT_TRUE (answer.value.isVoid());
                EXPECT_EQ (snapshot(), before);
                continue;
            }

            // Refusal depends on the native's kind and the value's kind: for example setTonicNote
            // with NaN is refused, but setTonicNote with an array is not.
            const bool refused = (numeric.contains (entry.name) && bad.nonFinite)
                || (texts.contains (entry.name) && bad.textless);

            // Zero-argument natives must answer as if given nothing. Results are compared as JSON
            // text so that objects and arrays compare by content.
            if (entry.minArgs == 0)
            {
                EXPECT_EQ (juce::JSON::toString (result), juce::JSON::toString (expectedWithoutArguments));
                EXPECT_EQ (snapshot(), afterReference);
            }
            else if (refused)
            {
                // A refused call answers the entry's failure result and leaves every snapshot
                // field as it was.
                EXPECT_EQ (result, NativeFunctions::failureResult (entry.failure));
                EXPECT_EQ (snapshot(), before);
            }
            else
            {
                // Objects and arrays read as 0 where a number is wanted (var's conversion).
                EXPECT_FALSE (result.isVoid());
            }

            // A non-dialog native must never leave a dialog open.
            EXPECT_TRUE (dialogs.pending.empty());
        }
    }
}

// Huge values: clamped where the natives clamp, refused where a value can't be narrowed.
TEST_F (NativeFixture, HugeValuesAreClampedOrRefusedWithoutUndefinedBehaviour)
{
    // Finite but far beyond any range the natives accept, unlike the non-finite cases above.
    const double huge = 1.0e300;
    // Largest int64, which can't be narrowed to int without a check.
    const juce::var hugeInt { juce::int64 { std::numeric_limits<juce::int64>::max() } };

    // The tonic clamps into 0..11, so 1e300 gives 11 and -1e300 gives 0, and both calls answer
    // true.
    EXPECT_EQ (callOnce ("setTonicNote", { huge }), juce::var (true));
    EXPECT_EQ (engine().getTonic(), 11);
    EXPECT_EQ (callOnce ("setTonicNote", { -huge }), juce::var (true));
    EXPECT_EQ (engine().getTonic(), 0);

    // Stretch clamps to the engine's 0.95..1.25 range, and the parameter's normalised value goes
    // to its ends, 1.0 and 0.0.
    EXPECT_EQ (callOnce ("setOctaveStretch", { huge }), juce::var (true));
    EXPECT_FLOAT_EQ (engine().getOctaveStretch(), 1.25f);
    EXPECT_FLOAT_EQ (parameter ("octaveStretch"), 1.0f);
    EXPECT_EQ (callOnce ("setOctaveStretch", { -huge }), juce::var (true));
    EXPECT_FLOAT_EQ (engine().getOctaveStretch(), 0.95f);
    EXPECT_FLOAT_EQ (parameter ("octaveStretch"), 0.0f);

    // Note numbers clamp to 0..127 and velocities to 0..1. The third event is the note-off for
    // -1e300: note 0 with velocity 0.
    EXPECT_EQ (callOnce ("triggerNoteOn", { huge, huge }), juce::var (true));
    EXPECT_EQ (callOnce ("triggerNoteOn", { hugeInt, -huge }), juce::var (true));
    EXPECT_EQ (callOnce ("triggerNoteOff", { -huge }), juce::var (true));
    // Events arrive in the order the calls were made.
    EXPECT_EQ (drainNotesToEditor(), (std::vector<std::pair<int, float>> { { 127, 1.0f }, { 127, 0.0f }, { 0, 0.0f } }));

    const auto before = snapshot();
    // Values that can't be clamped into an index, a cents value or a 32-bit half are refused with
    // false, not wrapped.
    EXPECT_EQ (callOnce ("setTemperamentPreset", { huge }), juce::var (false));
    EXPECT_EQ (callOnce ("setTemperamentPreset", { hugeInt }), juce::var (false));
    EXPECT_EQ (callOnce ("setSingleIntervalEncoded", { huge }), juce::var (false));
    EXPECT_EQ (callOnce ("setGlissCustomDegrees", { huge, 0 }), juce::var (false));
    // 2^32 doesn't fit in a 32-bit mask half, so the whole call is refused.
    EXPECT_EQ (callOnce ("setGlissCustomDegrees", { 0, juce::var (juce::int64 (1) << 32) }), juce::var (false));
    EXPECT_EQ (callOnce ("setSingleInterval", { 3, huge }), juce::var (false));
    EXPECT_EQ (callOnce ("setTuningIntervals", { juce::Array<juce::var> { 0, huge }, "x" }), juce::var (false));
    // A scale given as text is checked value by value like a direct list, so one value out of
    // range refuses it all.
    EXPECT_EQ (callOnce ("applyGeneratedScale", { "[0,1e300]", "x" }), juce::var (false));
    EXPECT_EQ (callOnce ("applyGeneratedScale", { "[0,1e999]", "x" }), juce::var (false));
    // None of the refusals above changed anything.
    EXPECT_EQ (snapshot(), before);

    // The generators clamp their inputs and answer at once.
    const std::vector<std::pair<const char*, juce::Array<juce::var>>> calls {
        { "generateEDO", args (huge, huge) },
        { "generateEDO", args (hugeInt, -huge) },
        { "generateHarmonicSeries", args (hugeInt, hugeInt) },
        { "generateRank2", args (1.0e20, 1.0e21, hugeInt) },
        { "generateRank2", args (-huge, huge, -huge) },
    };

    // Each generator still answers a JSON array text of at least two values after clamping its
    // inputs.
    for (const auto& [name, args] : calls)
    {
        SCOPED_TRACE (name);
        const auto text = callOnce (name, args).toString();
        const auto parsed = juce::JSON::parse (text);
        ASSERT_TRUE (parsed.isArray()) << text;
        EXPECT_GE (parsed.size(), 2);
    }
}

//==============================================================================
// The natives of the preset, voice, keyboard, tooltip and degree families.
TEST_F (NativeFixture, NoteEntryClampsAndAlwaysAnswersTrue)
{
    // A note-on call, its answer, and the events it must queue for the editor.
    struct Row
    {
        juce::Array<juce::var> args;
        juce::var result;
        std::vector<std::pair<int, float>> queued;
    };
    // Note text is parsed ("60" gives 60), text that isn't a number reads as 0 ("abc"), and
    // fractional notes truncate (61.9 gives 61). A missing velocity or any NaN refuses the call
    // and queues nothing.
    const Row rows[] = {
        { args (200, 1.7), true, { { 127, 1.0f } } },
        { args (60, -0.5), true, { { 60, 0.0f } } },
        { args ("60", 0.25), true, { { 60, 0.25f } } },
        { args ("abc", "0.5"), true, { { 0, 0.5f } } },
        { args (61.9, 1), true, { { 61, 1.0f } } },
        { args (60), false, {} },
        { args (60, kNaN), false, {} },
        { args (kNaN, 0.5), false, {} },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (juce::JSON::toString (juce::var (row.args)));
        EXPECT_EQ (callOnce ("triggerNoteOn", row.args), row.result);
        EXPECT_EQ (drainNotesToEditor(), row.queued);
    }

    // Note-off queues a velocity-0 event even for a note not sounding. A negative note clamps to
    // 0.
    EXPECT_EQ (callOnce ("triggerNoteOff", { 64 }), juce::var (true)); // not sounding: still true
    EXPECT_EQ (callOnce ("triggerNoteOff", { -3 }), juce::var (true));
    EXPECT_EQ (drainNotesToEditor(), (std::vector<std::pair<int, float>> { { 64, 0.0f }, { 0, 0.0f } }));
}

// Each half is taken as 32 bits and zero-extended into its place in the 64-bit mask. Example: low
// -2 gives 0xfffffffe with the high half untouched, and reading it back as signed gives -2 again.
TEST_F (NativeFixture, DegreeMaskHalvesAreZeroExtendedAndReadBackSigned)
{
    struct Row
    {
        juce::var low, high;
        std::uint64_t mask;
        int lowBack, highBack;
    };
    // Row 1: both halves 4294967295 give all 64 bits set, read back as -1 each. Row 4: high
    // -2147483648 sets only bit 63. Row 5: the text "3" and true convert to 3 and 1.
    const Row rows[] = {
        { juce::var (juce::int64 (4294967295LL)), juce::var (juce::int64 (4294967295LL)), ~std::uint64_t { 0 }, -1, -1 },
        { -2, 0, 0x00000000fffffffeULL, -2, 0 },
        { 0, 1, 0x0000000100000000ULL, 0, 1 },
        { 5, -2147483648.0, 0x8000000000000005ULL, 5, std::numeric_limits<int>::min() },
        { "3", true, 0x0000000100000003ULL, 3, 1 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.mask);
        EXPECT_EQ (callOnce ("setGlissCustomDegrees", { row.low, row.high }), juce::var (true));
        EXPECT_EQ (processor->getGlissCustomDegrees(), row.mask);

        const auto back = callOnce ("getGlissCustomDegrees", {});
        ASSERT_NE (back.getDynamicObject(), nullptr);
        // The answer object lists "low" first, so property order is part of the contract.
        EXPECT_EQ (back.getDynamicObject()->getProperties().getName (0).toString(), "low");
        EXPECT_EQ (static_cast<int> (back["low"]), row.lowBack);
        EXPECT_EQ (static_cast<int> (back["high"]), row.highBack);
    }
}

// Non-numeric flags follow var's conversion: 0 and "false" store false, "yes" stores true. NaN is
// refused, and the flag keeps its previous value.
TEST_F (NativeFixture, TooltipFlagIsStoredAndRead)
{
    struct Row
    {
        juce::var in;
        juce::var result;
        bool stored;
    };
    const Row rows[] = {
        { true, true, true }, { 0, true, false }, { "yes", true, true }, { "false", true, false }, { kNaN, false, false }, // refused: the flag keeps its value
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.in.toString());
        EXPECT_EQ (callOnce ("setTooltipsEnabled", { row.in }), row.result);
        EXPECT_EQ (processor->areTooltipsEnabled(), row.stored);
        EXPECT_EQ (callOnce ("getTooltipsEnabled", {}), juce::var (row.stored));
    }
}

// Follows one preset folder under the temporary home through saving, listing, loading and
// stepping, in this order.
TEST_F (NativeFixture, PresetNativesFollowThePresetManager)
{
    if (! hasPresets())
        GTEST_SKIP() << "the processor has no preset manager yet";

    // A fresh home has no presets, and the current name starts as "Default".
    EXPECT_EQ (callOnce ("getPresetList", {}), juce::var (juce::Array<juce::var>()));
    EXPECT_EQ (callOnce ("getCurrentPreset", {}), juce::var ("Default"));

    // With no presets, stepping answers the current name.
    EXPECT_EQ (callOnce ("selectNextPreset", {}), juce::var ("Default"));
    EXPECT_EQ (callOnce ("selectPreviousPreset", {}), juce::var ("Default"));

    // Names that are empty, contain a path separator or start with a dot are refused. The number
    // 42 is saved under its text "42".
    const struct
    {
        juce::var name;
        juce::var result;
    } saves[] = {
        { "Bright Harp", true },
        { "Another", true },
        { "", false },
        { "../escape", false },
        { "a/b", false },
        { ".hidden", false },
        { 42, true },
        { kNaN, false },
    };
    for (const auto& row : saves)
        EXPECT_EQ (callOnce ("savePreset", { row.name }), row.result) << row.name.toString();

    // The refused "../escape" must not have written a file outside the presets folder.
    EXPECT_FALSE (home.getChildFile ("Library/K-Velisto/escape.json").exists());
    // The list is sorted as text, so "42" comes before the letters.
    EXPECT_EQ (callOnce ("getPresetList", {}), juce::var (juce::Array<juce::var> { "42", "Another", "Bright Harp" }));

    // Asked with true, each preset says whether it is the user's own; any other argument keeps the names.
    const auto factoryPreset = home.getChildFile ("Library/K-Velisto/Presets/Factory/Harp Hall.json");
    // A factory preset is placed by hand in the Factory folder to tell the two kinds apart.
    ASSERT_TRUE (factoryPreset.getParentDirectory().createDirectory());
    ASSERT_TRUE (factoryPreset.replaceWithText ("{}"));
    // With true, each item is an object with name and user, and a factory preset has user false.
    const auto kinds = callOnce ("getPresetList", { true });
    ASSERT_TRUE (kinds.isArray());
    juce::StringArray listed;
    for (const auto& entry : *kinds.getArray())
        listed.add (entry["name"].toString() + (static_cast<bool> (entry["user"]) ? " (user)" : " (factory)"));
    EXPECT_EQ (listed.joinIntoString (", "), "42 (user), Another (user), Bright Harp (user), Harp Hall (factory)");
    // "yes" converts to true elsewhere, but here it still gives plain names, so only a real true
    // asks for kinds.
    EXPECT_EQ (callOnce ("getPresetList", { "yes" }), juce::var (juce::Array<juce::var> { "42", "Another", "Bright Harp", "Harp Hall" }));
    // Removed so that stepping below sees only the three user presets.
    ASSERT_TRUE (factoryPreset.deleteFile());

    EXPECT_EQ (callOnce ("loadPreset", { "Another" }), juce::var (true));
    EXPECT_EQ (callOnce ("getCurrentPreset", {}), juce::var ("Another"));
    // Stepping follows list order from the current preset and wraps around: Another, Bright Harp,
    // 42, then back to Bright Harp.
    EXPECT_EQ (callOnce ("selectNextPreset", {}), juce::var ("Bright Harp"));
    EXPECT_EQ (callOnce ("selectNextPreset", {}), juce::var ("42"));
    EXPECT_EQ (callOnce ("selectPreviousPreset", {}), juce::var ("Bright Harp"));
    // A failed load leaves the current preset unchanged.
    EXPECT_EQ (callOnce ("loadPreset", { "Missing" }), juce::var (false));
    EXPECT_EQ (callOnce ("getCurrentPreset", {}), juce::var ("Bright Harp"));
    // No notes are playing, so no voices are in use.
    EXPECT_EQ (callOnce ("getVoiceCount", {}), juce::var (0));
}

//==============================================================================
// The tuning natives.
TEST_F (NativeFixture, TuningEditsAndTheParametersTheyMove)
{
    // Fresh processor defaults: 12 degrees, the 12-TET name, tonic 0.
    EXPECT_EQ (callOnce ("getScaleDegreeCount", {}), juce::var (12));
    EXPECT_EQ (callOnce ("getTuningName", {}), juce::var ("12-TET Standard"));
    EXPECT_EQ (callOnce ("getTonicNote", {}), juce::var (0));

    // setTuningIntervals: the list as given, "Custom" mode through the parameter.
    EXPECT_EQ (callOnce ("setTuningIntervals", { "[0,100]", "x" }), juce::var (false));
    // Array items are converted one by one, so "500" becomes 500. The mode parameter moves to 0.5
    // normalised.
    EXPECT_EQ (callOnce ("setTuningIntervals", { juce::Array<juce::var> { 0, 200, "500", 1200 }, "Four" }), juce::var (true));
    EXPECT_EQ (intervals(), (std::vector<double> { 0, 200, 500, 1200 }));
    EXPECT_FLOAT_EQ (parameter ("tuningMode"), 0.5f);

    // setSingleIntervalEncoded: index and cents by truncating division.
    setIntervals12();
    // Encoded as index * 10000 + cents: 30386 / 10000 truncates to index 3, and the remainder 386
    // is the cents.
    EXPECT_EQ (callOnce ("setSingleIntervalEncoded", { 30386 }), juce::var (true));
    EXPECT_DOUBLE_EQ (intervals()[3], 386.0);
    // The two-argument form keeps fractional cents.
    EXPECT_EQ (callOnce ("setSingleInterval", { 4, 390.5 }), juce::var (true));
    EXPECT_DOUBLE_EQ (intervals()[4], 390.5);

    // An edited scale is called "Custom" from then on; the edit stands and the rest stays.
    EXPECT_EQ (callOnce ("applyGeneratedScale", { "[0,203.9,386.3,1200]", "Harmonics 8-16" }), juce::var (true));
    EXPECT_EQ (callOnce ("getTuningName", {}), juce::var ("Harmonics 8-16"));
    // 10204 sets degree 1 to 204 cents. Any edit renames the tuning "Custom" while the other
    // values stay.
    EXPECT_EQ (callOnce ("setSingleIntervalEncoded", { 10204 }), juce::var (true));
    EXPECT_EQ (callOnce ("getTuningName", {}), juce::var ("Custom"));
    EXPECT_EQ (intervals(), (std::vector<double> { 0, 204, 386.3, 1200 }));

    // setTonicNote clamps; the same tonic again still answers true.
    EXPECT_EQ (callOnce ("setTonicNote", { 14 }), juce::var (true));
    EXPECT_EQ (callOnce ("getTonicNote", {}), juce::var (11));
    EXPECT_EQ (callOnce ("setTonicNote", { 11 }), juce::var (true));
    EXPECT_EQ (callOnce ("setTonicNote", { -1 }), juce::var (true));
    EXPECT_EQ (engine().getTonic(), 0);
}

TEST_F (NativeFixture, TemperamentPresetMovesBothParameters)
{
    // A preset index and the expected parameters and engine index after it. engineIndex -1 means
    // the engine index isn't checked.
    struct Row
    {
        int index;
        float temperament;
        std::optional<float> mode;
        int engineIndex;
    };
    // The parameter is index / 10 clamped to 0..1 (4 gives 0.4). Index 0 sets the mode parameter
    // to 0 and index 4 sets it to 0.5, while 10 and the clamped indices leave the mode as it was.
    const Row rows[] = {
        { 0, 0.0f, 0.0f, 0 },
        { 4, 0.4f, 0.5f, 4 },
        { 10, 1.0f, std::nullopt, 10 },
        { -3, 0.0f, std::nullopt, -1 },
        { 25, 1.0f, std::nullopt, -1 },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.index);
        // The mode is reset to 1.0 before each row, so "unchanged" shows as 1.0 through value_or.
        setParameter ("tuningMode", 1.0f);
        EXPECT_EQ (callOnce ("setTemperamentPreset", { row.index }), juce::var (true));
        EXPECT_NEAR (parameter ("temperamentPreset"), row.temperament, 1.0e-6);
        EXPECT_FLOAT_EQ (parameter ("tuningMode"), row.mode.value_or (1.0f));

        if (row.engineIndex >= 0)
        {
            EXPECT_EQ (callOnce ("getTemperamentPreset", {}), juce::var (row.engineIndex));
        }
    }
}

TEST_F (NativeFixture, OctaveStretchSetsEngineAndParameter)
{
    struct Row
    {
        double x;
        float engineAfter;
        float parameterAfter;
    };
    // The parameter normalises over 0.95..1.25, so 1.0 gives (1.0 - 0.95) / 0.3 ≈ 0.167. 2.0 and
    // 0.5 clamp to the ends.
    const Row rows[] = {
        { 2.0, 1.25f, 1.0f },
        { 1.0, 1.0f, (1.0f - 0.95f) / 0.3f },
        { 1.0005, 1.0f, (1.0005f - 0.95f) / 0.3f }, // within 0.001: the engine keeps 1.0
        { 0.5, 0.95f, 0.0f },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.x);
        EXPECT_EQ (callOnce ("setOctaveStretch", { row.x }), juce::var (true));
        EXPECT_FLOAT_EQ (engine().getOctaveStretch(), row.engineAfter);
        // The parameter keeps its 0.01 grid; its normalised value follows the closest step.
        EXPECT_NEAR (parameter ("octaveStretch"), row.parameterAfter, 0.02);
    }

    EXPECT_EQ (callOnce ("setOctaveStretch", { 1.1 }), juce::var (true));
    // The getter answers the engine's float, so 1.1 comes back as 1.1f widened, not as the double
    // 1.1.
    EXPECT_EQ (static_cast<double> (callOnce ("getOctaveStretch", {})), static_cast<double> (1.1f));
}

// Generators answer JSON text with six decimals. EDO(4, 1200) steps by 1200 / 4 = 300 and includes
// both ends, giving five values.
TEST_F (NativeFixture, GeneratorsAnswerSixDecimalTexts)
{
    struct Row
    {
        const char* name;
        juce::Array<juce::var> args;
        juce::String text;
    };
    // Number texts convert like numbers. Too few arguments answer the emptyList failure "[]".
    const Row rows[] = {
        { "generateEDO", { 4, 1200 }, "[0.000000,300.000000,600.000000,900.000000,1200.000000]" },
        { "generateEDO", { "4", "1200" }, "[0.000000,300.000000,600.000000,900.000000,1200.000000]" },
        { "generateEDO", { 4 }, "[]" },
        { "generateRank2", { 700.0, 1200.0 }, "[]" },
        { "generateHarmonicSeries", { 8 }, "[]" },
    };

    for (const auto& row : rows)
        EXPECT_EQ (callOnce (row.name, row.args), juce::var (row.text)) << row.name;

    // 12 divisions give 13 values, and the last is exactly the period, with no rounding drift.
    const auto twelve = juce::JSON::parse (callOnce ("generateEDO", { 12, 1200 }).toString());
    ASSERT_EQ (twelve.size(), 13);
    EXPECT_EQ (static_cast<double> (twelve[12]), 1200.0);

    const auto before = snapshot();
    callOnce ("generateRank2", { 701.955, 1200, 7 });
    callOnce ("generateHarmonicSeries", { 8, 16 });
    // Generators only compute: engine, parameters and files stay the same.
    EXPECT_EQ (snapshot(), before); // generators change nothing
}

TEST_F (NativeFixture, ApplyGeneratedScaleInstallsOrRefuses)
{
    // A temperament value that isn't the default, so the end of the test can show that a
    // successful apply leaves it alone.
    setParameter ("temperamentPreset", 0.4f);

    // Empty lists, invalid JSON, objects, cut-off arrays and empty text are each refused without a
    // change.
    for (const auto* refused : { "[]", "not json", "{\"a\":1}", "[0,", "" })
    {
        SCOPED_TRACE (refused);
        const auto before = snapshot();
        EXPECT_EQ (callOnce ("applyGeneratedScale", { refused, "Nothing" }), juce::var (false));
        EXPECT_EQ (snapshot(), before);
    }

    // Three values make two degrees, the first value being the origin. The engine's temperament
    // index becomes 10 and the mode 0.5, while the temperament parameter keeps 0.4.
    EXPECT_EQ (callOnce ("applyGeneratedScale", { "[0,700,1200]", "Fifths" }), juce::var (true));
    EXPECT_EQ (intervals(), (std::vector<double> { 0, 700, 1200 }));
    EXPECT_EQ (callOnce ("getScaleDegreeCount", {}), juce::var (2));
    EXPECT_EQ (engine().getTemperamentIndex(), 10);
    EXPECT_FLOAT_EQ (parameter ("tuningMode"), 0.5f);
    EXPECT_NEAR (parameter ("temperamentPreset"), 0.4f, 1.0e-6); // left alone
}

TEST_F (NativeFixture, LibraryNativesListAndLoadExactly)
{
    // Categories come as one JSON text, in this fixed order.
    EXPECT_EQ (callOnce ("getEmbeddedTuningCategories", {}),
               juce::var ("[\"Historical\",\"Just Intonation\",\"Equal Divisions\",\"Non-Octave\",\"World\"]"));

    const auto list = juce::JSON::parse (callOnce ("getEmbeddedTuningList", {}).toString());
    ASSERT_TRUE (list.isArray());
    // The list follows TuningLibrary::getEntries one to one and in the same order, checked item by
    // item below.
    ASSERT_EQ (list.size(), 24);
    EXPECT_EQ (list[0]["id"], juce::var ("historical/young1799"));

    const auto& entries = TuningLibrary::getEntries();
    for (int i = 0; i < list.size(); ++i)
    {
        const auto& e = entries[(size_t) i];
        EXPECT_EQ (list[i]["description"].toString(), juce::String::fromUTF8 (e.description));
        EXPECT_EQ (static_cast<int> (list[i]["noteCount"]), (int) e.pitches.size());
        EXPECT_NEAR (static_cast<double> (list[i]["period"]), e.period, 0.05);
        const auto keys = list[i].getDynamicObject()->getProperties();
        // Each item has exactly six keys, with id first and period last.
        ASSERT_EQ (keys.size(), 6);
        EXPECT_EQ (keys.getName (0).toString(), "id");
        EXPECT_EQ (keys.getName (5).toString(), "period");
    }

    const auto text = callOnce ("getEmbeddedTuningList", {}).toString();
    // Periods are written with one decimal, so 1200 appears as 1200.0.
    EXPECT_TRUE (text.contains ("\"noteCount\":13,\"period\":1902.0}")) << "Bohlen-Pierce";
    EXPECT_TRUE (text.contains ("\"period\":1200.0}"));

    // Ids match exactly: different case, a trailing space, a bare prefix or empty text are refused
    // without a change.
    for (const auto* id : { "EDO/19", "edo/19 ", "edo", "" })
    {
        const auto before = snapshot();
        EXPECT_EQ (callOnce ("loadEmbeddedTuning", { id }), juce::var (false)) << id;
        EXPECT_EQ (snapshot(), before);
    }

    // A 19-degree scale gives 20 values, 0 through the 1200-cent period.
    EXPECT_EQ (callOnce ("loadEmbeddedTuning", { "edo/19" }), juce::var (true));
    EXPECT_EQ (callOnce ("getScaleDegreeCount", {}), juce::var (19));
    const auto values = callOnce ("getTuningIntervals", {});
    ASSERT_EQ (values.size(), 20);
    EXPECT_EQ (static_cast<double> (values[0]), 0.0);
    EXPECT_NEAR (static_cast<double> (values[19]), 1200.0, 1.0e-9);
    EXPECT_EQ (callOnce ("getTuningName", {}), juce::var ("19-EDO"));
    // Loading from the library moves the mode parameter to 0.5 and the temperament parameter to
    // its top, and the engine index to 10.
    EXPECT_FLOAT_EQ (parameter ("tuningMode"), 0.5f);
    EXPECT_FLOAT_EQ (parameter ("temperamentPreset"), 1.0f);
    EXPECT_EQ (engine().getTemperamentIndex(), 10);
}

TEST_F (NativeFixture, JsonTextsEscapeWhatWouldBreakThem)
{
    using NativeFunctions::detail::jsonQuoted;
    EXPECT_EQ (jsonQuoted ("plain"), "\"plain\"");
    EXPECT_EQ (jsonQuoted ("a\"b\\c"), "\"a\\\"b\\\\c\"");
    EXPECT_EQ (jsonQuoted ("line\nbreak\ttab"), "\"line\\nbreak\\ttab\"");
    EXPECT_EQ (jsonQuoted (juce::String::charToString (1)), "\"\\u0001\"");
    EXPECT_EQ (jsonQuoted (juce::String::fromUTF8 ("3\xc2\xa2")), juce::String::fromUTF8 ("\"3\xc2\xa2\"")); // a cent sign stays
}

} // namespace kvelisto
