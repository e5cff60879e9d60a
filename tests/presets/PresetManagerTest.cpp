/*
 * Drives PresetManager through a fixture that owns a temporary HOME and a test processor, so every
 * folder the manager works with lies inside a throwaway directory. The tests cover the folder
 * layout, the shape of the saved JSON, a full parameter and tuning round trip, refusal of factory
 * overwrites and of unsafe names, failure under a file size limit, rejection of malformed files,
 * partial use of odd values, list order with next and previous wrap-around, and reading the
 * current name while another thread writes it. snapshotHome compares the whole home tree before
 * and after, which is how refused operations are shown to write nothing.
 */
#include "PresetTestSupport.h"

#include "util/SafeJson.h"

#include <atomic>
#include <cmath>
#include <csignal>
#include <map>
#include <thread>

#include <sys/resource.h>

namespace kvelisto
{

using namespace kvpresets;

namespace
{
class PresetManagerTest : public ::testing::Test
{
protected:
    // Members are built in declaration order, so HOME already points at the temporary folder when
    // the processor and its preset manager are built. They are also destroyed in reverse order, so
    // HOME is restored only after the processor is gone.
    ScopedTemporaryHome home;
    PresetTestProcessor processor;
    // A reference into processor, which lives exactly as long as the fixture, so it stays valid
    // for every test.
    PresetManager& presets = processor.presets;

    juce::File userFolder() const { return presets.getUserPresetsFolder(); }
    juce::File factoryFolder() const { return presets.getFactoryPresetsFolder(); }

    static void writeFile (const juce::File& file, const juce::String& text)
    {
        // The parent is created first so tests can write into preset folders the manager has not
        // made yet.
        file.getParentDirectory().createDirectory();
        // A fatal assertion inside this void helper only returns from the helper, not from the
        // calling test.
        ASSERT_TRUE (file.replaceWithText (text, false, false, nullptr));
    }

    // Minimal valid preset files, named in the folders as given.
    void addPresets (const juce::File& folder, const juce::StringArray& names) const
    {
        // Each file holds only a brightness value; an empty name yields a file called just
        // ".json", which the list test relies on.
        for (const auto& name : names)
            writeFile (folder.getChildFile (name + ".json"), R"({"parameters": {"brightness": 0.25}})");
    }

    void resetParameters()
    {
        // Goes through setValueNotifyingHost so the values really change and a later load must set
        // them back.
        for (auto* p : processor.getParameters())
            p->setValueNotifyingHost (p->getDefaultValue());
    }

    // Every file below the home folder with its bytes.
    std::map<juce::String, juce::String> snapshotHome() const
    {
        // An ordered map keyed by path relative to home, so equality compares both the set of
        // files and their exact bytes.
        std::map<juce::String, juce::String> files;

        // Recursive search over the whole home tree, so a stray write anywhere under it shows up,
        // not only in the presets folders.
        for (const auto& f : home.get().findChildFiles (juce::File::findFiles, true, "*"))
            files[f.getRelativePathFrom (home.get())] = readBytesAsString (f);

        return files;
    }
};
} // namespace

TEST_F (PresetManagerTest, FoldersLieUnderTheHomeFolder)
{
    EXPECT_EQ (presets.getPresetsFolder(), home.get().getChildFile ("Library/K-Velisto/Presets"));
    EXPECT_EQ (factoryFolder(), home.get().getChildFile ("Library/K-Velisto/Presets/Factory"));
    EXPECT_EQ (userFolder(), home.get().getChildFile ("Library/K-Velisto/Presets/User"));
    // The name before any save or load.
    EXPECT_EQ (presets.getCurrentPresetName(), "Default");
}

TEST_F (PresetManagerTest, UserPresetRoundTripRestoresEveryParameterAndTheWholeTuning)
{
    // A fixed seed makes the random parameter values the same on every run.
    juce::Random random (20260101);
    randomiseParameters (processor, random);

    auto& tuning = processor.tuning;
    // Eight pitches from 0 to 1200 give a seven-step scale, matching mapSize and octaveDegree of 7
    // below.
    ASSERT_TRUE (tuning.installScale ({ 0.0, 150.0, 320.0, 498.0, 702.0, 850.0, 1017.0, 1200.0 }, "Seven Test", TuningMode::custom, 10));
    tuning.setTonic (3);
    KeyboardMapping mapping;
    mapping.mapSize = 7;
    mapping.middleNote = 62;
    mapping.referenceNote = 69;
    mapping.referenceFrequency = 432.0;
    mapping.octaveDegree = 7;
    mapping.mappingEntries = { 0, 1, 2, -1, 3, 4, 6 };
    ASSERT_TRUE (tuning.setKeyboardMapping (mapping));
    // The plug-in's blocks keep the mode parameter and the engine in step; nothing runs blocks here.
    processor.parameters.getParameter ("tuningMode")->setValueNotifyingHost (0.5f);

    // Captured after every change, so the load is compared against exactly what was saved.
    const auto savedValues = normalisedValues (processor);
    const auto savedTable = frequencyTable (tuning);

    // A name with non-ASCII UTF-8 bytes checks that such names survive as file names and in the
    // current name.
    const auto name = juce::String (juce::CharPointer_UTF8 ("Round Trip \xc3\x9c"));
    ASSERT_TRUE (presets.savePreset (name));
    const auto file = userFolder().getChildFile (name + ".json");
    ASSERT_TRUE (file.existsAsFile());

    // One line of JSON, every parameter in parameter order, then the tuning and the tags.
    const auto text = readBytesAsString (file);
    // containsAnyOf tests each character, so the file holds neither a carriage return nor a line
    // feed.
    EXPECT_FALSE (text.containsAnyOf ("\r\n"));
    const auto parsed = juce::JSON::parse (text);
    auto* root = parsed.getDynamicObject();
    ASSERT_NE (root, nullptr);
    const auto& rootProps = root->getProperties();
    // JUCE's DynamicObject keeps properties in insertion order, so the index checks below really
    // test the written order.
    ASSERT_EQ (rootProps.size(), 4);
    EXPECT_EQ (rootProps.getName (0).toString(), "parameters");
    EXPECT_EQ (rootProps.getName (1).toString(), "customState");
    EXPECT_EQ (rootProps.getName (2).toString(), "version");
    EXPECT_EQ (rootProps.getName (3).toString(), "plugin");
    EXPECT_EQ (rootProps.getValueAt (2).toString(), "1.0.0");
    EXPECT_EQ (rootProps.getValueAt (3).toString(), "K-Velisto");

    const auto& params = parsed["parameters"].getDynamicObject()->getProperties();
    // The count must match both the processor and a fixed 68, and the loop then compares IDs index
    // by index, so any reordering in the writer fails.
    ASSERT_EQ (params.size(), processor.getParameters().size());
    ASSERT_EQ (params.size(), 68);
    for (int i = 0; i < params.size(); ++i)
    {
        auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (processor.getParameters()[i]);
        EXPECT_EQ (params.getName (i).toString(), ranged->getParameterID());
    }

    // Everything is reset to something different from what was saved.
    resetParameters();
    tuning.setTemperamentPreset (0);
    tuning.clearKeyboardMapping();
    tuning.setTonic (0);
    // Guards against a trivial pass: if the reset left the table unchanged, the check after
    // loading would prove nothing.
    ASSERT_NE (frequencyTable (tuning), savedTable);

    ASSERT_TRUE (presets.loadPreset (name));
    EXPECT_EQ (normalisedValues (processor), savedValues);
    EXPECT_EQ (frequencyTable (tuning), savedTable);
    EXPECT_EQ (tuning.getTonic(), 3);
    EXPECT_EQ (tuning.getKeyboardMapping(), mapping);
    // A successful load makes the loaded name current.
    EXPECT_EQ (presets.getCurrentPresetName(), name);
}

TEST_F (PresetManagerTest, SavingCreatesFoldersOverwritesAndLogs)
{
    // Installed before the saves so both log lines are captured.
    ScopedLogCapture log;

    // The folder must not exist yet, proving that saving creates it.
    ASSERT_FALSE (presets.getPresetsFolder().exists());
    ASSERT_TRUE (presets.savePreset ("Twice"));
    // The value changes between the two saves, so the stored 0.25 shows that the second save
    // replaced the first file.
    processor.parameters.getParameter ("brightness")->setValueNotifyingHost (0.25f);
    ASSERT_TRUE (presets.savePreset ("Twice"));

    const auto stored = SafeJson::parseFile (userFolder().getChildFile ("Twice.json"));
    EXPECT_FLOAT_EQ ((float) (double) stored["parameters"]["brightness"], 0.25f);
    // Exactly one file means the overwrite left no temporary file behind.
    EXPECT_EQ (userFolder().findChildFiles (juce::File::findFiles, false, "*").size(), 1); // no temporary left

    EXPECT_EQ (log.getLines(), juce::StringArray ({ "[PresetManager] Preset saved: Twice", "[PresetManager] Preset saved: Twice" }));
}

TEST_F (PresetManagerTest, FactoryPresetsCannotBeOverwritten)
{
    addPresets (factoryFolder(), { "Bell Tones" });
    // Taken after the factory file exists, so any write, even a new user file, makes the snapshots
    // differ.
    const auto before = snapshotHome();
    ScopedLogCapture log;

    EXPECT_FALSE (presets.savePreset ("Bell Tones"));
    EXPECT_EQ (snapshotHome(), before);
    // Unlike an invalid name, a refused factory overwrite is logged.
    EXPECT_EQ (log.getLines(), juce::StringArray ({ "[PresetManager] Cannot overwrite factory preset: Bell Tones" }));
}

TEST_F (PresetManagerTest, NamesThatAreNotPlainFileNamesAreRefused)
{
    // Something to find if a bad name ever escaped the presets folder.
    writeFile (home.get().getChildFile ("Library/K-Velisto/secret.json"), R"({"parameters": {"brightness": 0.0}})");
    // Decoy presets outside the presets folders; the snapshot comparison would catch any escaping
    // save or load touching them.
    writeFile (home.get().getChildFile ("outside.json"), R"({"parameters": {"brightness": 0.0}})");

    // Covers empty and blank names, dot names, both path separators, absolute and drive paths,
    // reserved punctuation, control characters, reserved device names in any case or with an
    // extension, and one character over the maximum length.
    const juce::String badNames[] = {
        "",
        "   ",
        ".",
        "..",
        ".hidden",
        "../secret",
        "../../outside",
        "..\\secret",
        "a/b",
        "a\\b",
        "/tmp/absolute",
        "C:\\Windows\\evil",
        "C:relative",
        "star*",
        "what?",
        "quote\"",
        "less<",
        "more>",
        "pipe|",
        "colon:",
        "tab\tname",
        "line\nbreak",
        juce::String::charToString (0x7f) + "del",
        juce::String::charToString (0x85) + "nel",
        "CON",
        "nul",
        "com1",
        "LPT9.txt",
        juce::String::repeatedString ("x", PresetManager::maxPresetNameLength + 1),
    };

    const auto before = snapshotHome();
    ScopedLogCapture log;

    for (const auto& name : badNames)
    {
        // Every bad name is checked against all four entry points, not only the validator.
        EXPECT_FALSE (PresetManager::isValidPresetName (name)) << name;
        EXPECT_FALSE (presets.savePreset (name)) << name;
        EXPECT_FALSE (presets.loadPreset (name)) << name;
        EXPECT_FALSE (presets.isFactoryPreset (name)) << name;
    }

    // Refused names write nothing, load nothing, keep brightness at its default of 0.5, leave the
    // current name alone and log nothing.
    EXPECT_EQ (snapshotHome(), before);
    EXPECT_FLOAT_EQ (processor.parameters.getParameter ("brightness")->getValue(), 0.5f);
    EXPECT_EQ (presets.getCurrentPresetName(), "Default");
    EXPECT_TRUE (log.getLines().isEmpty());

    // Names with blanks, dots inside and letters of any script stay usable.
    const juce::String goodNames[] = { "My Harp", "Harp Take.old", juce::String (juce::CharPointer_UTF8 ("\xce\xa9 \xc3\x9cmlaut \xe7\xab\x96\xe7\x90\xb4")), "a",
                                       juce::String::repeatedString ("x", PresetManager::maxPresetNameLength),
                                       "trailing.", "CONSOLE", "~tilde", "50% wet" };

    // These show how narrow the refusal rules are: dots inside or trailing, a device name only as
    // a prefix, a leading tilde, a percent sign, and exactly the maximum length all pass.
    for (const auto& name : goodNames)
    {
        EXPECT_TRUE (presets.savePreset (name)) << name;
        // The path is joined as plain text, so the check looks for a file under exactly the given
        // name.
        EXPECT_TRUE (juce::File (userFolder().getFullPathName() + "/" + name + ".json").existsAsFile()) << name;
        EXPECT_TRUE (presets.loadPreset (name)) << name;
    }
}

TEST_F (PresetManagerTest, SaveUnderAFileSizeLimitFailsAndKeepsTheOldFile)
{
    ASSERT_TRUE (presets.savePreset ("Limited"));
    const auto file = userFolder().getChildFile ("Limited.json");
    const auto oldBytes = readBytesAsString (file);
    // The old file is over 2000 bytes and the limit below is 1000, so rewriting it must cross the
    // limit.
    ASSERT_GT (oldBytes.length(), 2000);

    processor.parameters.getParameter ("brightness")->setValueNotifyingHost (0.75f);

    // As `ulimit -f` does: writing past the limit fails with EFBIG once SIGXFSZ is ignored.
    rlimit previousLimit {};
    ASSERT_EQ (::getrlimit (RLIMIT_FSIZE, &previousLimit), 0);
    // SIGXFSZ would otherwise end the test process; ignored, the write just fails with EFBIG.
    const auto previousHandler = std::signal (SIGXFSZ, SIG_IGN);
    rlimit limit = previousLimit;
    // Only the soft limit is lowered, so it can be raised back without privileges.
    limit.rlim_cur = 1000;
    ASSERT_EQ (::setrlimit (RLIMIT_FSIZE, &limit), 0);

    const bool saved = presets.savePreset ("Limited");

    ::setrlimit (RLIMIT_FSIZE, &previousLimit);
    std::signal (SIGXFSZ, previousHandler);

    EXPECT_FALSE (saved);
    // A failed save leaves the old bytes, no temporary file and the same current name.
    EXPECT_EQ (readBytesAsString (file), oldBytes);
    EXPECT_EQ (userFolder().findChildFiles (juce::File::findFiles, false, "*").size(), 1);
    EXPECT_EQ (presets.getCurrentPresetName(), "Limited");
}

TEST_F (PresetManagerTest, LoadingRefusesFilesThatAreNotPresetsAndChangesNothing)
{
    auto* brightness = processor.parameters.getParameter ("brightness");
    const auto& folder = userFolder();

    struct Case
    {
        const char* name;
        std::string text;
    };
    // Empty, non-JSON, an array root, an object without parameters, a number where an object is
    // expected, truncated JSON, nesting 100000 deep, a file over SafeJson::maxBytes, and invalid
    // UTF-8.
    const Case cases[] = {
        { "Empty", "" },
        { "Text", "not json at all" },
        { "Array", "[1, 2, 3]" },
        { "Other", R"({"name": "a settings file", "brightness": 0.1})" },
        { "NumberState", R"({"customState": 5})" },
        { "Truncated", R"({"parameters": {"brightness": 0.1)" },
        { "Deep", "{\"parameters\": " + std::string (100000, '[') + std::string (100000, ']') + "}" },
        { "Huge", "{\"parameters\": {\"brightness\": 0.1}, \"pad\": \"" + std::string (SafeJson::maxBytes, ' ') + "\"}" },
        { "BadUtf8", "{\"parameters\": {\"brightness\": 0.1}, \"n\": \"\xff\"}" },
    };

    for (const auto& c : cases)
    {
        const auto file = folder.getChildFile (juce::String (c.name) + ".json");
        file.getParentDirectory().createDirectory();
        ASSERT_TRUE (file.create());
        // For the empty case the short-circuit skips the write, because file.create already left
        // an empty file.
        ASSERT_TRUE (c.text.empty() || file.replaceWithData (c.text.data(), c.text.size()));
    }

    const auto tuningBefore = frequencyTable (processor.tuning);
    ScopedLogCapture log;

    for (const auto& c : cases)
    {
        const auto file = folder.getChildFile (juce::String (c.name) + ".json");
        // Each bad file is tried by name and by path, and each attempt must log the full path.
        EXPECT_FALSE (presets.loadPreset (c.name)) << c.name;
        EXPECT_FALSE (presets.loadPresetFromFile (file)) << c.name;
        EXPECT_TRUE (log.getLines().contains ("[PresetManager] Failed to parse preset file: " + file.getFullPathName())) << c.name;
    }

    // Brightness stays at its default of 0.5, so no partly read file applied anything.
    EXPECT_FLOAT_EQ (brightness->getValue(), 0.5f);
    EXPECT_EQ (frequencyTable (processor.tuning), tuningBefore);
    EXPECT_EQ (presets.getCurrentPresetName(), "Default");

    EXPECT_FALSE (presets.loadPresetFromFile (folder.getChildFile ("missing.json")));
    // A directory passed as a file is refused and logged as not found.
    EXPECT_FALSE (presets.loadPresetFromFile (folder));
    EXPECT_FALSE (presets.loadPreset ("Missing"));
    EXPECT_TRUE (log.getLines().contains ("[PresetManager] File not found: " + folder.getFullPathName()));
    EXPECT_TRUE (log.getLines().contains ("[PresetManager] Preset not found: Missing"));
}

TEST_F (PresetManagerTest, LoadingAppliesOnlyUsableValues)
{
    // The ".old" inside the name checks that only the final .json is dropped, giving the current
    // name "Mixed.old".
    const auto file = userFolder().getChildFile ("Mixed.old.json");
    // 1e999 and -1e999 overflow to infinities when parsed; the unknown key and the extra factory
    // flag are ignored.
    writeFile (file, R"({"parameters": {"brightness": 0.25, "noSuchParameter": 0.5, "timbre": 1e999,)"
                     R"( "bodySize": -1e999, "woodType": 5, "decayTime": -3}, "factory": true})");

    auto* timbre = processor.parameters.getParameter ("timbre");
    auto* bodySize = processor.parameters.getParameter ("bodySize");
    const auto timbreBefore = timbre->getValue();
    const auto bodySizeBefore = bodySize->getValue();

    ASSERT_TRUE (presets.loadPresetFromFile (file));
    EXPECT_FLOAT_EQ (processor.parameters.getParameter ("brightness")->getValue(), 0.25f);
    EXPECT_EQ (timbre->getValue(), timbreBefore); // infinite: ignored
    EXPECT_EQ (bodySize->getValue(), bodySizeBefore);
    // Out-of-range finite values are clamped: woodType 5 ends at the top (1.0) and decayTime -3 at
    // the bottom (0.0).
    EXPECT_FLOAT_EQ (processor.parameters.getParameter ("woodType")->getValue(), 1.0f);
    EXPECT_FLOAT_EQ (processor.parameters.getParameter ("decayTime")->getValue(), 0.0f);
    EXPECT_EQ (presets.getCurrentPresetName(), "Mixed.old");

    for (auto* p : processor.getParameters())
        EXPECT_TRUE (std::isfinite (p->getValue()));
}

TEST_F (PresetManagerTest, ListIsSortedIgnoringCaseWithStableTiesAndSkipsDotFiles)
{
    // With no presets, next and previous both fall back to "Default".
    EXPECT_TRUE (presets.getPresetList().isEmpty());
    EXPECT_EQ (presets.getNextPresetName(), "Default");
    EXPECT_EQ (presets.getPreviousPresetName(), "Default");

    addPresets (factoryFolder(), { "Bell Tones", "Ancient Lyre", "Zephyr" });
    // The user names differ only in case; ".Crash_temp1234" and the empty name (a file called
    // ".json") start with a dot and are skipped.
    addPresets (userFolder(), { "ancient lyre", "Ancient Lyre", "bell", "ANCIENT LYRE", ".Crash_temp1234", "" });
    writeFile (factoryFolder().getChildFile (".version"), "2.0.1");
    writeFile (userFolder().getChildFile ("notes.txt"), "not a preset");
    // A text file, a dotted version file and a directory named like a preset are all kept out of
    // the list.
    userFolder().getChildFile ("Folder.json").createDirectory();

    // Sorted ignoring case, so "bell" precedes "Bell Tones"; "Ancient Lyre" exists in both folders
    // yet appears once.
    const juce::StringArray expected { "ANCIENT LYRE", "Ancient Lyre", "ancient lyre", "bell", "Bell Tones", "Zephyr" };
    EXPECT_EQ (presets.getPresetList(), expected);

    struct Step
    {
        const char* current;
        const char* next;
        const char* previous;
    };
    // Wrap-around traced: previous of the first entry "ANCIENT LYRE" is the last, "Zephyr", and
    // next of "Zephyr" is the first.
    const Step steps[] = {
        { "Default", "ANCIENT LYRE", "ANCIENT LYRE" }, // not listed: both give the first
        { "ANCIENT LYRE", "Ancient Lyre", "Zephyr" },
        { "ancient lyre", "bell", "Ancient Lyre" },
        { "Zephyr", "ANCIENT LYRE", "Bell Tones" },
        { "zephyr", "ANCIENT LYRE", "ANCIENT LYRE" }, // exact match only
    };

    for (const auto& s : steps)
    {
        presets.setCurrentPresetName (s.current);
        EXPECT_EQ (presets.getNextPresetName(), s.next) << s.current;
        EXPECT_EQ (presets.getPreviousPresetName(), s.previous) << s.current;
    }

    // A user preset with exactly a factory preset's name is listed once and loads the factory one.
    ASSERT_TRUE (presets.loadPreset ("Ancient Lyre"));
    EXPECT_TRUE (presets.isFactoryPreset ("Ancient Lyre"));
    EXPECT_FALSE (presets.isFactoryPreset ("bell"));
}

TEST_F (PresetManagerTest, ListWithOnlyOneFolderAndOneName)
{
    addPresets (userFolder(), { "Only" });
    EXPECT_EQ (presets.getPresetList(), juce::StringArray ({ "Only" }));

    presets.setCurrentPresetName ("Only");
    // With one entry, both next and previous return it.
    EXPECT_EQ (presets.getNextPresetName(), "Only");
    EXPECT_EQ (presets.getPreviousPresetName(), "Only");
}

TEST_F (PresetManagerTest, CurrentNameIsSafeToReadWhileAnotherThreadWritesIt)
{
    std::atomic<bool> stop { false };
    std::thread writer ([&]
                        {
        for (int i = 0; ! stop.load(); ++i)
            presets.setCurrentPresetName (i % 2 == 0 ? juce::String ("First Name") : juce::String::repeatedString ("Long Name ", 20)); });

    for (int i = 0; i < 20000; ++i)
    {
        const auto name = presets.getCurrentPresetName();
        // "Default" is allowed because the reader may run before the writer's first call.
        ASSERT_TRUE (name == "First Name" || name == juce::String::repeatedString ("Long Name ", 20) || name == "Default");
    }

    // Stopped and joined before the fixture is destroyed, since the writer uses presets.
    stop = true;
    writer.join();
}

} // namespace kvelisto
