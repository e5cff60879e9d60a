// The seven file-dialog natives, answered through the dialog seam without a display.

#include <gtest/gtest.h>

#include "NativeTestSupport.h"

#include <cmath>
#include <vector>

namespace kvelisto
{

using namespace NativeTest;

namespace
{
// Used by the tests that must reach every dialog native. Where the processor has no presets, the
// two preset natives are left out through usesPresets and hasPresets.
const char* const dialogNatives[] = { "savePresetWithDialog", "loadPresetFromFile", "loadScalaFile", "loadKBMFile",
                                      "saveScalaFile", "saveKBMFile", "exportTuningHTML" };

// Reads the file's bytes as they are, so the CR LF line ends survive for the tests that count
// them. A file that is missing gives an empty string.
juce::String readAll (const juce::File& f)
{
    juce::MemoryBlock block;
    f.loadFileAsData (block);
    return block.toString();
}
} // namespace

class DialogNatives : public NativeFixture
{
protected:
    // Folders under the fixture's home: the Scala, keyboard-map and HTML dialogs are expected to
    // start in Documents, and the preset dialogs under the presets folder.
    juce::File documents() const { return home.getChildFile ("Documents"); }
    juce::File presetsFolder() const { return home.getChildFile ("Library/K-Velisto/Presets"); }

    // Opens one dialog native and returns the request it made.
    FileDialogRequest open (const char* name)
    {
        // Counting the pending requests before and after the call shows that it opened exactly one
        // dialog. The new request is the last one queued.
        const auto before = dialogs.pending.size();
        callOnce (name, {});
        EXPECT_EQ (dialogs.pending.size(), before + 1) << name;
        return dialogs.pending.back().request;
    }

    Answer openAndAnswer (const char* name, const juce::File& chosen)
    {
        // Answers the dialog just opened, which is the last pending one, with the chosen file, and
        // returns what the native's completion answered.
        open (name);
        return answerDialog (dialogs.pending.size() - 1, chosen);
    }

    juce::File writeFile (const juce::String& relative, const juce::String& text)
    {
        // Writes the text under home after making its parent folders, so a test can give the load
        // natives files with any content. With no Unicode mark and no line-end conversion, each \n
        // stays as written.
        const auto f = home.getChildFile (relative);
        f.getParentDirectory().createDirectory();
        f.replaceWithText (text, false, false, nullptr);
        return f;
    }
};

TEST_F (DialogNatives, EachDialogHasItsTitleStartAndPattern)
{
    struct Row
    {
        const char* name;
        const char* title;
        juce::File start;
        const char* pattern;
        bool save;
    };
    // Save dialogs start at a file name the user may edit, and load dialogs at a folder. With the
    // default tuning, the proposed names come from the scale name 12-TET Standard.
    const Row rows[] = {
        { "savePresetWithDialog", "Save Preset", presetsFolder().getChildFile ("User"), "*.json", true },
        { "loadPresetFromFile", "Load Preset", presetsFolder(), "*.json", false },
        { "loadScalaFile", "Load Scala File", documents(), "*.scl", false },
        { "loadKBMFile", "Load Keyboard Mapping", documents(), "*.kbm", false },
        { "saveScalaFile", "Save Scala File", documents().getChildFile ("12-TET Standard.scl"), "*.scl", true },
        { "saveKBMFile", "Save Keyboard Mapping", documents().getChildFile ("12-TET Standard.kbm"), "*.kbm", true },
        { "exportTuningHTML", "Export Tuning as HTML", documents().getChildFile ("12-TET Standard.html"), "*.html", true },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);

        // When the processor has no preset manager, the preset natives are skipped, so the table
        // still checks the four tuning dialogs.
        if (usesPresets (row.name) && ! hasPresets())
            continue;

        const auto request = open (row.name);
        EXPECT_EQ (request.title, row.title);
        EXPECT_EQ (request.startLocation, row.start);
        EXPECT_EQ (request.pattern, row.pattern);
        EXPECT_EQ (request.isSave, row.save);
        // The request alone decides the browser flags: a save asks before it overwrites, an open
        // only opens, and both pick files, not folders.
        EXPECT_EQ (JuceFileDialogService::flagsFor (request),
                   (row.save ? juce::FileBrowserComponent::saveMode | juce::FileBrowserComponent::warnAboutOverwriting
                             : juce::FileBrowserComponent::openMode)
                       | juce::FileBrowserComponent::canSelectFiles);
    }

    // Opening the save-preset dialog makes the User folder.
    if (hasPresets())
    {
        EXPECT_TRUE (presetsFolder().getChildFile ("User").isDirectory());
    }
}

TEST_F (DialogNatives, CancelAnswersNothingAndChangesNothing)
{
    for (const auto* name : dialogNatives)
    {
        SCOPED_TRACE (name);

        if (usesPresets (name) && ! hasPresets())
            continue;

        open (name);
        const auto before = snapshot();
        // Each earlier pass answered its own dialog, so index 0 is the only one pending here. An
        // empty File stands for cancel, and the completion then runs once with a void value.
        const auto answer = answerDialog (0, juce::File());
        EXPECT_EQ (answer.count, 1);
        EXPECT_TRUE (answer.value.isVoid());
        // Equal snapshots before and after show that the cancel changed nothing the snapshot
        // covers.
        EXPECT_EQ (snapshot(), before);
    }
}

TEST_F (DialogNatives, ProposedNamesCannotBecomeFolders)
{
    // A scale name that contains a slash: the proposed file name must keep it out of the path, so
    // the start location stays directly in Documents.
    ASSERT_TRUE (engine().setIntervals ({ 0, 90, 204, 1200 }, "Bach/Lehman"));
    engine().setTuningMode (TuningMode::custom);

    const auto request = open ("saveScalaFile");
    EXPECT_EQ (request.startLocation.getParentDirectory(), documents());
    EXPECT_FALSE (request.startLocation.getFileName().containsChar ('/'));
    EXPECT_TRUE (request.startLocation.getFileName().endsWith (".scl"));
}

TEST_F (DialogNatives, SavedTextsGetTheirExtensionAndCrLfLineEnds)
{
    documents().createDirectory();

    struct Row
    {
        const char* name;
        const char* typed;
        const char* written;
    };
    const Row rows[] = {
        { "saveKBMFile", "map.txt", "map.kbm" },        // another extension is replaced
        { "saveKBMFile", "plain", "plain.kbm" },        // a missing one is added
        { "exportTuningHTML", "Doc.HTML", "Doc.HTML" }, // the right one in any case stays
        { "saveScalaFile", "scale.scl", "scale.scl" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.typed);
        // The answer is the name actually written, extension included, as the rows' written column
        // gives it.
        const auto answer = openAndAnswer (row.name, documents().getChildFile (row.typed));
        EXPECT_EQ (answer.count, 1);
        EXPECT_EQ (answer.value, juce::var (row.written));

        const auto written = documents().getChildFile (row.written);
        ASSERT_TRUE (written.existsAsFile());
        const auto text = readAll (written);
        // Each line must end in CR LF. An existing CR LF must not be turned into a doubled CR, and
        // no LF may be left without its CR.
        EXPECT_TRUE (text.contains ("\r\n"));
        EXPECT_FALSE (text.contains ("\r\r"));
        EXPECT_EQ (text.replace ("\r\n", "").indexOfChar ('\n'), -1) << "a bare line feed is left";
    }

    // The typed map.txt is never created; only map.kbm is written.
    EXPECT_FALSE (documents().getChildFile ("map.txt").exists());
    // With the default tuning, the Scala text starts with a comment naming the file, an empty
    // comment line, the description and the note count 12.
    EXPECT_TRUE (readAll (documents().getChildFile ("scale.scl")).startsWith ("! 12-TET Standard.scl\r\n!\r\n12-TET Standard\r\n12\r\n"));
}

TEST_F (DialogNatives, TextIsTakenWhenTheDialogOpens)
{
    documents().createDirectory();
    engine().setTuningMode (TuningMode::custom);
    ASSERT_TRUE (engine().setIntervals ({ 0, 400, 1200 }, "Earlier"));
    // The text to save is taken when the dialog opens, so a tuning set while the dialog is open
    // never reaches the file: Earlier is written and Later is not.
    open ("saveScalaFile");
    ASSERT_TRUE (engine().setIntervals ({ 0, 500, 1200 }, "Later"));

    const auto answer = answerDialog (0, documents().getChildFile ("then.scl"));
    EXPECT_EQ (answer.value, juce::var ("then.scl"));
    const auto written = readAll (documents().getChildFile ("then.scl"));
    EXPECT_TRUE (written.contains ("Earlier"));
    EXPECT_FALSE (written.contains ("Later"));
}

// A failure answers {"error": reason}, which the page shows; a cancel answers nothing.
static ::testing::AssertionResult isFailureMentioning (const juce::var& answer, const juce::String& part)
{
    // Returning an assertion result lets a failed check print either the whole answer or the
    // reason that did not match.
    if (! answer.isObject() || ! answer.hasProperty ("error"))
        return ::testing::AssertionFailure() << "not a failure: " << juce::JSON::toString (answer, true);
    const auto reason = answer["error"].toString();
    if (! reason.contains (part))
        return ::testing::AssertionFailure() << "reason \"" << reason << "\" does not mention \"" << part << "\"";
    return ::testing::AssertionSuccess();
}

TEST_F (DialogNatives, AnUnwritableTargetAnswersWhy)
{
    // A target inside a folder that does not exist makes the save fail with a reason, and the
    // completion is called once.
    const auto answer = openAndAnswer ("saveScalaFile", home.getChildFile ("no/such/folder/x.scl"));
    EXPECT_EQ (answer.count, 1);
    EXPECT_TRUE (isFailureMentioning (answer.value, "does not exist"));

    // a file that exists read-only in a folder the user may write in
    const auto locked = home.getChildFile ("locked.kbm");
    ASSERT_TRUE (locked.replaceWithText ("old"));
    ASSERT_TRUE (locked.setReadOnly (true));
    const auto again = openAndAnswer ("saveKBMFile", locked);
    // The file is made writable again before any check, so the home folder can still be cleared if
    // an expectation fails.
    locked.setReadOnly (false);
    if (! again.value.isString()) // root may write anyway
    {
        EXPECT_TRUE (isFailureMentioning (again.value, "locked.kbm"));
    }
}

TEST_F (DialogNatives, SavePresetTakesOnlyTheNameAndSavesIntoTheUserFolder)
{
    if (! hasPresets())
        GTEST_SKIP() << "the processor has no preset manager yet";

    const auto elsewhere = home.getChildFile ("Elsewhere");
    elsewhere.createDirectory();

    // The folder of the chosen file is ignored. Only its base name becomes the preset, which is
    // saved into User, and the answer is that name without .json.
    const auto answer = openAndAnswer ("savePresetWithDialog", elsewhere.getChildFile ("My Pad.json"));
    EXPECT_EQ (answer.value, juce::var ("My Pad"));
    EXPECT_TRUE (presetsFolder().getChildFile ("User/My Pad.json").existsAsFile());
    EXPECT_FALSE (elsewhere.getChildFile ("My Pad.json").exists());

    // A name the preset manager refuses answers why.
    EXPECT_TRUE (isFailureMentioning (openAndAnswer ("savePresetWithDialog", elsewhere.getChildFile (".hidden.json")).value,
                                      "cannot be a preset name"));
}

TEST_F (DialogNatives, SavePresetRefusesFactoryNames)
{
    if (! hasPresets())
        GTEST_SKIP() << "the processor has no preset manager yet";

    processor->prepareToPlay (48000.0, 256); // installs the factory set
    const auto factory = presetsFolder().getChildFile ("Factory").findChildFiles (juce::File::findFiles, false, "*.json");

    if (factory.isEmpty())
        GTEST_SKIP() << "no factory presets in this build yet";

    // A file named like the first factory preset is refused by that name, whatever folder it was
    // chosen in.
    const auto answer = openAndAnswer ("savePresetWithDialog", home.getChildFile (factory[0].getFileName()));
    EXPECT_EQ (answer.count, 1);
    EXPECT_TRUE (isFailureMentioning (answer.value, "factory preset"));
    // Balances the prepareToPlay above, so the processor is released before the fixture ends.
    processor->releaseResources();
}

TEST_F (DialogNatives, LoadPresetFromFileAnswersTheNameOrNothing)
{
    if (! hasPresets())
        GTEST_SKIP() << "the processor has no preset manager yet";

    ASSERT_TRUE (presets().savePreset ("Keeper"));
    // Saving Keeper first gives a valid preset file to copy. The copy's name has an extra dot, and
    // the answer keeps everything before the final .json, which gives Harp Take.old.
    const auto copy = home.getChildFile ("Harp Take.old.json");
    ASSERT_TRUE (presetsFolder().getChildFile ("User/Keeper.json").copyFileTo (copy));

    auto answer = openAndAnswer ("loadPresetFromFile", copy);
    EXPECT_EQ (answer.value, juce::var ("Harp Take.old"));
    EXPECT_EQ (presets().getCurrentPresetName(), "Harp Take.old");

    const auto before = snapshot();
    answer = openAndAnswer ("loadPresetFromFile", writeFile ("junk.json", "this is not json"));
    EXPECT_EQ (answer.count, 1);
    EXPECT_TRUE (isFailureMentioning (answer.value, "junk.json is not a valid preset"));
    // Only the preset part of the snapshot is compared: a failed load must leave the current
    // preset as it was.
    EXPECT_EQ (snapshot().preset, before.preset);
}

TEST_F (DialogNatives, LoadScalaFileSetsCustomParametersOnlyOnSuccess)
{
    // These starting values show afterwards whether the failed load touched the tuning parameters.
    setParameter ("tuningMode", 0.0f);
    setParameter ("temperamentPreset", 0.3f);

    // The header says 7 pitches, but only one line follows it, so the load is refused with both
    // numbers in the reason.
    const auto bad = writeFile ("bad.scl", "! bad\nbroken\n7\n100.0\n");
    const auto before = snapshot();
    auto answer = openAndAnswer ("loadScalaFile", bad);
    EXPECT_EQ (answer.value["error"].toString(), "count says 7, file has 1 pitch");
    EXPECT_EQ (snapshot(), before);
    EXPECT_FLOAT_EQ (parameter ("tuningMode"), 0.0f);
    EXPECT_NEAR (parameter ("temperamentPreset"), 0.3f, 1.0e-6);

    const auto good = writeFile ("good.scl", "! good.scl\nThree Steps\n3\n400.0\n700.0\n2/1\n");
    answer = openAndAnswer ("loadScalaFile", good);
    EXPECT_EQ (answer.value, juce::var ("Three Steps"));
    EXPECT_EQ (engine().getNotesPerPeriod(), 3);
    // A successful load moves both parameters, tuningMode to 0.5 and temperamentPreset to 1.0, as
    // the parameter helper reads them.
    EXPECT_FLOAT_EQ (parameter ("tuningMode"), 0.5f);
    EXPECT_FLOAT_EQ (parameter ("temperamentPreset"), 1.0f);
}

TEST_F (DialogNatives, RefusedFilesAnswerTheReasonAndChangeNothing)
{
    struct Row
    {
        const char* native;
        const char* file;
        juce::String text;
        const char* reason;
    };
    // Each reason names the line and the value at fault, the header line count, or the size limit.
    // The last file goes over 1 MiB only because of the appended comment line of 2^20 exclamation
    // marks.
    const Row rows[] = {
        { "loadKBMFile", "bad.kbm", "not a mapping\n", "line 1: map size not is not an integer" },
        { "loadKBMFile", "short.kbm", "! short\n12\n0\n127\n", "file has 3 of the 7 header lines" },
        { "loadKBMFile", "half.kbm", "12\n0\n127\n60.5\n69\n440.0\n12\n", "line 4: middle note 60.5 is not an integer" },
        { "loadScalaFile", "ratio.scl", "! ratio.scl\nBroken\n2\n3/0\n2/1\n", "line 4: pitch 3/0 is not a ratio" },
        { "loadScalaFile", "big.scl", "Big\n1\n2/1\n" + juce::String::repeatedString ("!", 1 << 20), "file over 1 MiB" },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.file);
        const auto file = writeFile (row.file, row.text);
        const auto before = snapshot();
        const auto mapping = engine().getKeyboardMapping();
        const auto answer = openAndAnswer (row.native, file);
        EXPECT_EQ (answer.count, 1);
        ASSERT_TRUE (answer.value.isObject());
        // The failure object has exactly one property, the error, and nothing else.
        EXPECT_EQ (answer.value.getDynamicObject()->getProperties().size(), 1);
        EXPECT_EQ (answer.value["error"].toString(), row.reason);
        EXPECT_EQ (snapshot(), before);
        // The keyboard mapping is compared as well, so a refused .kbm cannot have replaced it.
        EXPECT_EQ (engine().getKeyboardMapping(), mapping);
    }
}

TEST_F (DialogNatives, LoadKbmAnswersTrueOrAReasonNeverFalse)
{
    const auto rejected = writeFile ("bad.kbm", "not a mapping\n");
    auto answer = openAndAnswer ("loadKBMFile", rejected);
    EXPECT_EQ (answer.count, 1);
    // A refused mapping answers an object that holds the reason, never false. An accepted one
    // answers true.
    EXPECT_TRUE (answer.value.isObject());

    // A 12-key map: size 12, keys 0 to 127, middle note 60, reference key 69 at 440 Hz, a period
    // of 12 degrees, then the twelve degrees 0 to 11.
    const auto good = writeFile ("good.kbm", "12\n0\n127\n60\n69\n440.0\n12\n0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n");
    answer = openAndAnswer ("loadKBMFile", good);
    EXPECT_EQ (answer.value, juce::var (true));
}

// The player's steps: A4 REF away from 440 Hz, a 12-key map loaded (key 69 at 440 Hz), saved
// with "saveKBMFile" and loaded again with "loadKBMFile": every key plays as it played, and the
// file says the frequency that sounded.
TEST_F (DialogNatives, AKeyboardMapSavedAwayFromA440LoadsBackAsItPlayed)
{
    documents().createDirectory();
    const auto map = writeFile ("a440.kbm", "12\n0\n127\n60\n69\n440.0\n12\n0\n1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n11\n");

    for (const double a4 : { 415.0, 466.0 })
    {
        SCOPED_TRACE (a4);
        auto* masterTune = processor->getParameterState().getParameter ("masterTune");
        // masterTune is set from a plain frequency, converted to the 0 to 1 value that the
        // parameter stores.
        setParameter ("masterTune", masterTune->convertTo0to1 ((float) a4));
        processor->getTuningController().selectTemperament (4);
        // Pushing the parameters as the next block would carries the new reference frequency into
        // the engine before the map is loaded, which the assertion below confirms.
        processor->getTuningController().pushParameters(); // as the next block
        ASSERT_DOUBLE_EQ (engine().getReferenceFrequency(), a4);
        ASSERT_EQ (openAndAnswer ("loadKBMFile", map).value, juce::var (true));

        std::vector<double> played;
        // The frequency of every key with the loaded map, for comparison after the round trip.
        for (int n = 0; n < TuningEngine::numNotes; ++n)
            played.push_back (engine().getTableFrequency (n));
        EXPECT_NEAR (played[69], a4, 1e-9);

        const auto saved = documents().getChildFile ("saved.kbm");
        ASSERT_EQ (openAndAnswer ("saveKBMFile", saved).value, juce::var ("saved.kbm"));
        // The saved file gives key 69 the frequency that sounded, written with six decimals,
        // rather than the map's 440.
        EXPECT_TRUE (readAll (saved).contains ("\r\n69\r\n" + juce::String (a4, 6) + "\r\n")) << readAll (saved);

        ASSERT_EQ (openAndAnswer ("loadKBMFile", saved).value, juce::var (true));
        processor->getTuningController().pushParameters();
        for (int n = 0; n < TuningEngine::numNotes; ++n)
            EXPECT_LT (std::abs (1200.0 * std::log2 (engine().getTableFrequency (n) / played[(size_t) n])), 0.001) << "key " << n;
    }
}

TEST_F (DialogNatives, TwoDialogsEachAnswerTheirOwnCall)
{
    documents().createDirectory();
    open ("saveScalaFile");
    open ("saveKBMFile");
    ASSERT_EQ (dialogs.pending.size(), 2u);

    // Closed in the opposite order.
    const auto second = answerDialog (1, documents().getChildFile ("second"));
    const auto first = answerDialog (0, documents().getChildFile ("first"));
    EXPECT_EQ (second.value, juce::var ("second.kbm"));
    EXPECT_EQ (first.value, juce::var ("first.scl"));
    EXPECT_EQ (first.count, 1);
    EXPECT_EQ (second.count, 1);
}

TEST_F (DialogNatives, NoCompletionRunsAfterTheEditorIsGone)
{
    documents().createDirectory();

    for (const auto* name : dialogNatives)
        if (hasPresets() || ! usesPresets (name))
            open (name);

    context.reset(); // what the editor's destructor does first

    // Answering index 0 until the queue is empty drains every dialog. Once the context is gone, no
    // completion runs (count 0) and nothing is written.
    while (! dialogs.pending.empty())
    {
        const auto answer = answerDialog (0, documents().getChildFile ("late.json"));
        EXPECT_EQ (answer.count, 0);
    }

    EXPECT_FALSE (documents().getChildFile ("late.json").exists());
    EXPECT_FALSE (presetsFolder().getChildFile ("User/late.json").exists());

    // Natives called after that answer with their failure result without touching anything.
    NativeFunctions::invoke (entry ("saveScalaFile"), context, {}, [] (const juce::var&) {});
    auto count = 0;
    // A native that opens no dialog still calls its completion exactly once, with a void value.
    NativeFunctions::invoke (entry ("getTonicNote"), context, {}, [&] (const juce::var& v)
                             { ++count; EXPECT_TRUE (v.isVoid()); });
    EXPECT_EQ (count, 1);
    EXPECT_TRUE (dialogs.pending.empty());
}

} // namespace kvelisto
