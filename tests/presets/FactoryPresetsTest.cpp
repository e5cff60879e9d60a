/*
 * Checks the factory preset catalogue and how it is installed into a temporary home. The catalogue
 * tests check the rules each of the 48 presets follows. The fixture tests prepare the presets
 * folder and inspect the result. That result is one JSON file per preset plus a ".version" marker
 * holding "2.0.1", with nothing else under the presets root. Later tests cover what happens on a
 * repeated preparation, an outdated or missing marker, leftover staging folders, and loading a
 * preset. The last tests run preparation from several threads and several child processes at once;
 * each round must still end with one complete set.
 */
#include "PresetTestSupport.h"

#include "presets/FactoryPresets.h"
#include "util/SafeJson.h"

#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include <sys/stat.h>

namespace kvelisto
{

using namespace kvpresets;

namespace
{
// Each test gets its own temporary home, so the presets folder starts absent. It also gets a
// processor whose PresetManager knows the preset folders.
class FactoryPresetTest : public ::testing::Test
{
protected:
    ScopedTemporaryHome home;
    PresetTestProcessor processor;
    PresetManager& presets = processor.presets;

    juce::File factoryFolder() const { return presets.getFactoryPresetsFolder(); }
    // The marker records which version of the set is installed. It is compared on later
    // preparations.
    juce::File marker() const { return factoryFolder().getChildFile (".version"); }

    juce::Array<juce::File> presetFiles() const
    {
        // The search is not recursive and only finds files ending in ".json".
        return factoryFolder().findChildFiles (juce::File::findFiles, false, "*.json");
    }

    // Everything an installation leaves in the presets root must be the finished set.
    void expectCompleteSet() const
    {
        // The set must hold exactly numPresets files. Each must parse as a JSON object flagged as
        // factory.
        const auto files = presetFiles();
        EXPECT_EQ (files.size(), FactoryPresetSet::numPresets);

        for (const auto& f : files)
        {
            const auto data = SafeJson::parseFile (f);
            EXPECT_TRUE (data.isObject()) << f.getFullPathName();
            EXPECT_TRUE ((bool) data["factory"]) << f.getFullPathName();
        }

        // The marker must be exactly the five bytes "2.0.1", with no line end after them.
        EXPECT_EQ (readBytesAsString (marker()), "2.0.1");
        EXPECT_EQ (marker().getSize(), 5);

        // The presets root may hold one entry, the factory folder. No staging or backup folder may
        // be left behind.
        const auto leftovers = presets.getPresetsFolder().findChildFiles (juce::File::findFilesAndDirectories, false, "*");
        EXPECT_EQ (leftovers.size(), 1) << leftovers.size();
        // The factory folder holds the presets plus the marker, and nothing else.
        EXPECT_EQ (factoryFolder().findChildFiles (juce::File::findFilesAndDirectories, false, "*").size(),
                   FactoryPresetSet::numPresets + 1);
    }

    // Returns the file's inode number, or 0 when stat fails. An equal inode before and after a
    // preparation shows the file was not replaced by a new one.
    static ino_t inodeOf (const juce::File& f)
    {
        // Empty braces zero the stat struct before the call fills it.
        struct stat info
        {
        };
        return ::stat (f.getFullPathName().toRawUTF8(), &info) == 0 ? info.st_ino : 0;
    }
};

// The three files below are spelled out in full: every number is the 32-bit float of the
// catalogue value widened to double, written with at most 15 decimals.
const std::map<juce::String, juce::String> expectedFiles {
    { "Ancient Lyre",
      R"({"parameters": {"attackNoise": 0.600000023841858, "bodyModeSpread": 0.550000011920929, "bodyResonance": 0.699999988079071, "bodySize": 0.600000023841858, "bridgeBrightness": 0.400000005960464, "brightness": 0.349999994039536, "chorusBypass": 0.0, "chorusMix": 0.0, "decayTime": 0.400000005960464, "delayBypass": 0.0, "delayMix": 0.0, "eqBypass": 0.0, "eqHighGain": 0.5, "eqLowGain": 0.5, "eqMidGain": 0.5, "fingerHardness": 0.300000011920929, "humanize": 0.349999994039536, "pluckPosition": 0.400000005960464, "reverbBypass": 0.0, "reverbDamp": 0.600000023841858, "reverbMix": 0.200000002980232, "reverbPredelay": 0.050000000745058, "reverbSize": 0.300000011920929, "stringCrosstalk": 0.400000005960464, "stringGauge": 0.550000011920929, "stringLength": 0.449999988079071, "stringMaterial": 0.0, "stringStiffness": 0.150000005960464, "stringTension": 0.400000005960464, "sympatheticAmount": 0.400000005960464, "sympatheticQ": 0.03999999910593, "timbre": 0.600000023841858, "woodType": 0.666666686534882}, "version": "1.0.0", "plugin": "K-Velisto", "factory": true})" },
    { "Harmonic Dreams",
      R"({"parameters": {"attackNoise": 0.25, "bodyModeSpread": 0.550000011920929, "bodyResonance": 0.720000028610229, "bodySize": 0.680000007152557, "bridgeBrightness": 0.46000000834465, "brightness": 0.519999980926514, "chorusBypass": 0.0, "chorusDepth": 0.349999994039536, "chorusMix": 0.200000002980232, "chorusRate": 0.03999999910593, "decayTime": 0.600000023841858, "delayBypass": 0.0, "delayMix": 0.0, "eqBypass": 0.0, "eqHighGain": 0.5, "eqLowGain": 0.5, "eqMidGain": 0.5, "fingerHardness": 0.300000011920929, "humanize": 0.150000005960464, "pluckPosition": 0.550000011920929, "reverbBypass": 0.0, "reverbDamp": 0.5, "reverbMix": 0.25, "reverbPredelay": 0.100000001490116, "reverbSize": 0.600000023841858, "stringCrosstalk": 0.349999994039536, "stringGauge": 0.439999997615814, "stringLength": 0.550000011920929, "stringMaterial": 0.142857149243355, "stringStiffness": 0.100000001490116, "stringTension": 0.46000000834465, "sympatheticAmount": 0.600000023841858, "sympatheticQ": 0.079999998211861, "technique": 0.333333343267441, "timbre": 0.759999990463257, "woodType": 0.0}, "version": "1.0.0", "plugin": "K-Velisto", "factory": true})" },
    { "Cosmic Harp",
      R"({"parameters": {"attackNoise": 0.5, "bodyModeSpread": 0.519999980926514, "bodyResonance": 0.550000011920929, "bodySize": 0.449999988079071, "bridgeBrightness": 0.699999988079071, "brightness": 0.779999971389771, "chorusBypass": 0.0, "chorusMix": 0.0, "decayTime": 0.699999988079071, "delayBypass": 0.0, "delayFeedback": 0.400000005960464, "delayMix": 0.200000002980232, "delayMode": 1.0, "delayTime": 0.200000002980232, "eqBypass": 0.0, "eqHighGain": 0.5, "eqLowGain": 0.5, "eqMidGain": 0.5, "fingerHardness": 0.699999988079071, "humanize": 0.25, "pluckPosition": 0.600000023841858, "reverbBypass": 0.0, "reverbDamp": 0.449999988079071, "reverbMix": 0.25, "reverbPredelay": 0.100000001490116, "reverbSize": 0.600000023841858, "stringCrosstalk": 0.150000005960464, "stringGauge": 0.449999988079071, "stringLength": 0.5, "stringMaterial": 1.0, "stringStiffness": 0.419999986886978, "stringTension": 0.699999988079071, "sympatheticAmount": 0.550000011920929, "sympatheticQ": 0.100000001490116, "timbre": 0.5, "woodType": 1.0}, "version": "1.0.0", "plugin": "K-Velisto", "factory": true})" }
};
} // namespace

TEST (FactoryPresets, CatalogueHoldsFortyEightPresetsWithTheirRules)
{
    PresetTestProcessor processor;
    const auto all = createFactoryPresets();
    ASSERT_EQ ((int) all.size(), FactoryPresetSet::numPresets);

    std::set<juce::String> names;
    int withReverb = 0, withChorus = 0;

    // Preset numbers are 1-based here, so index 0 is preset number 1.
    for (size_t i = 0; i < all.size(); ++i)
    {
        const auto& preset = all[i];
        const auto& p = preset.parameters;
        const int number = (int) i + 1;
        names.insert (preset.name);

        // Names must be unique and valid preset names, because each becomes a file name.
        EXPECT_TRUE (PresetManager::isValidPresetName (preset.name));
        EXPECT_TRUE (preset.customState.isVoid());
        // stringMaterial moves up one step every six presets through integer division. Presets 1
        // to 6 get 0, presets 7 to 12 get 1/7, and preset 48 gets (47 / 6) / 7 = 7 / 7 = 1.
        EXPECT_EQ (p.at ("stringMaterial"), (float) ((number - 1) / 6) / 7.0f) << preset.name;
        // bridgeBrightness always equals stringTension. For example, Ancient Lyre stores 0.4 for
        // both.
        EXPECT_EQ (p.at ("bridgeBrightness"), p.at ("stringTension")) << preset.name;
        EXPECT_EQ (p.at ("eqLowGain"), 0.5f);

        for (const char* bypass : { "chorusBypass", "delayBypass", "eqBypass", "reverbBypass" })
            EXPECT_EQ (p.at (bypass), 0.0f);

        // These parameters never appear in a preset, so loading one leaves them as they are.
        for (const char* untouched : { "masterVolume", "masterTune", "pitchBendRange", "tuningMode", "octaveStretch",
                                       "temperamentPreset", "eqMidFreq", "freeToggle", "glissandoSpeed", "glissandoVelEnd" })
            EXPECT_EQ (p.count (untouched), 0u) << preset.name << " " << untouched;

        const bool reverb = p.at ("reverbMix") > 0.0f, chorus = p.at ("chorusMix") > 0.0f, delay = p.at ("delayMix") > 0.0f;
        withReverb += reverb ? 1 : 0;
        withChorus += chorus ? 1 : 0;
        // Each effect's detail parameters appear all together or not at all. They appear exactly
        // when that effect's mix is above zero.
        EXPECT_EQ (p.count ("reverbSize") + p.count ("reverbDamp") + p.count ("reverbPredelay"), reverb ? 3u : 0u);
        EXPECT_EQ (p.count ("chorusRate") + p.count ("chorusDepth"), chorus ? 2u : 0u);
        EXPECT_EQ (p.count ("delayTime") + p.count ("delayFeedback"), delay ? 2u : 0u);
        // Only presets 43 to 46 use the delay.
        EXPECT_EQ (delay, number >= 43 && number <= 46);
        EXPECT_EQ (p.count ("technique") == 1, number == 12 || number == 24 || number == 36 || number == 42);
        EXPECT_EQ (p.count ("delayMode") == 1, number == 46);

        for (const auto& [id, value] : p)
        {
            EXPECT_GE (value, 0.0f);
            EXPECT_LE (value, 1.0f);
            // Every id in a preset must name a real parameter of the processor.
            EXPECT_NE (processor.parameters.getParameter (id), nullptr) << id;
        }
    }

    EXPECT_EQ (names.size(), all.size());
    EXPECT_EQ (withReverb, 22);
    EXPECT_EQ (withChorus, 10);
    // all[11] is preset number 12. Its technique is the choice value 1/3.
    EXPECT_FLOAT_EQ (all[11].parameters.at ("technique"), 1.0f / 3.0f);
    // normalisedChoiceValue (index, count) gives index / (count - 1). Index 2 of 4 gives 2 / 3,
    // and index 7 of 8 gives 7 / 7 = 1.
    EXPECT_EQ (normalisedChoiceValue (2, 4), 2.0f / 3.0f);
    EXPECT_EQ (normalisedChoiceValue (7, 8), 1.0f);
}

TEST_F (FactoryPresetTest, FirstPreparationInstallsTheSetExactly)
{
    ScopedLogCapture log;
    // The temporary home guarantees that nothing is installed before this preparation.
    ASSERT_FALSE (presets.getPresetsFolder().exists());

    FactoryPresetInstaller (presets);

    expectCompleteSet();
    // A first install must log exactly one line, carrying the preset count.
    EXPECT_EQ (log.getLines(), juce::StringArray ({ "[PresetManager] Factory presets initialized: 48" }));

    for (const auto& preset : createFactoryPresets())
        EXPECT_TRUE (factoryFolder().getChildFile (preset.name + ".json").existsAsFile()) << preset.name;

    for (const auto& [name, text] : expectedFiles)
    {
        const auto file = factoryFolder().getChildFile (name + ".json");
        // The file's bytes must match the expected text exactly. The size check also rules out any
        // extra bytes after the text.
        EXPECT_EQ (readBytesAsString (file), text) << name;
        EXPECT_EQ (file.getSize(), (juce::int64) text.getNumBytesAsUTF8()) << name;
    }
}

TEST_F (FactoryPresetTest, LaterPreparationsWriteNothingWhileTheMarkerIsCurrent)
{
    FactoryPresetInstaller (presets);

    // A stray file and the files' identities show whether the folder was rewritten.
    const auto stray = factoryFolder().getChildFile ("Stray.json");
    // The stray file survives only if the folder is not rewritten.
    ASSERT_TRUE (stray.replaceWithText ("{}"));
    const auto lyre = factoryFolder().getChildFile ("Ancient Lyre.json");
    const auto lyreInode = inodeOf (lyre);
    const auto markerInode = inodeOf (marker());

    ScopedLogCapture log;
    FactoryPresetInstaller (presets);
    EXPECT_TRUE (log.getLines().isEmpty());
    EXPECT_TRUE (stray.existsAsFile());
    EXPECT_EQ (inodeOf (lyre), lyreInode);
    EXPECT_EQ (inodeOf (marker()), markerInode);

    // A line end after the version still counts as current.
    ASSERT_TRUE (marker().replaceWithText ("2.0.1\r\n"));
    FactoryPresetInstaller (presets);
    EXPECT_TRUE (stray.existsAsFile());

    // Deleted presets stay deleted until the marker changes.
    ASSERT_TRUE (lyre.deleteFile());
    FactoryPresetInstaller (presets);
    EXPECT_FALSE (lyre.exists());
}

TEST_F (FactoryPresetTest, AnOutdatedOrMissingMarkerRewritesTheWholeFolder)
{
    // Four outdated states are covered: an older version, an empty marker, a prerelease suffix,
    // and nullptr, which means the marker is deleted.
    for (const char* oldMarker : std::initializer_list<const char*> { "2.0.0", "", "2.0.1-beta", nullptr })
    {
        FactoryPresetInstaller (presets);
        const auto stray = factoryFolder().getChildFile ("Stray.json");
        ASSERT_TRUE (stray.replaceWithText ("{}"));
        // The damaged preset must come back exactly as the catalogue writes it.
        ASSERT_TRUE (factoryFolder().getChildFile ("Ancient Lyre.json").replaceWithText ("damaged"));

        if (oldMarker != nullptr)
            ASSERT_TRUE (marker().replaceWithText (oldMarker));
        else
            ASSERT_TRUE (marker().deleteFile());

        FactoryPresetInstaller (presets);

        // The stray file being gone shows the whole folder was replaced. Simply filling in missing
        // or damaged files would have kept it.
        EXPECT_FALSE (stray.exists()) << (oldMarker != nullptr ? oldMarker : "no marker");
        EXPECT_EQ (readBytesAsString (factoryFolder().getChildFile ("Ancient Lyre.json")), expectedFiles.at ("Ancient Lyre"));
        expectCompleteSet();
    }
}

TEST_F (FactoryPresetTest, LeftoversOfAnInterruptedInstallationAreCleanedUp)
{
    const auto root = presets.getPresetsFolder();
    // These folders are named like the staging and backup folders an interrupted installation
    // leaves behind.
    const auto staleNew = root.getChildFile (".Factory-new-1234");
    const auto staleOld = root.getChildFile (".Factory-old-5678");
    ASSERT_TRUE (staleNew.createDirectory());
    // create() also makes the missing parent folder, so the backup folder ends up with a file
    // inside it.
    ASSERT_TRUE (staleOld.getChildFile ("Ancient Lyre.json").create());

    FactoryPresetInstaller (presets);

    EXPECT_FALSE (staleNew.exists());
    EXPECT_FALSE (staleOld.exists());
    expectCompleteSet();
}

TEST_F (FactoryPresetTest, LoadingAFactoryPresetChangesOnlyItsOwnParameters)
{
    FactoryPresetInstaller (presets);

    // masterVolume is in no preset, so its value must survive loading one.
    auto* masterVolume = processor.parameters.getParameter ("masterVolume");
    masterVolume->setValueNotifyingHost (0.25f);
    // Presets carry no custom state, so loading one must leave the frequency table as it was.
    const auto tableBefore = frequencyTable (processor.tuning);

    ASSERT_TRUE (presets.loadPreset ("Cosmic Harp"));
    // Cosmic Harp stores 1.0 for delayMode, woodType and stringMaterial. These read back as the
    // listed choice names.
    EXPECT_EQ (processor.parameters.getParameter ("delayMode")->getCurrentValueAsText(), "PingPong");
    EXPECT_EQ (processor.parameters.getParameter ("woodType")->getCurrentValueAsText(), "Synthetic");
    EXPECT_EQ (processor.parameters.getParameter ("stringMaterial")->getCurrentValueAsText(), "Energy");
    EXPECT_FLOAT_EQ (masterVolume->getValue(), 0.25f);
    EXPECT_EQ (frequencyTable (processor.tuning), tableBefore);
    EXPECT_EQ (presets.getCurrentPresetName(), "Cosmic Harp");

    EXPECT_EQ (presets.getPresetList().size(), FactoryPresetSet::numPresets);
    // Saving under the name of a factory preset must be refused.
    EXPECT_FALSE (presets.savePreset ("Cosmic Harp"));
}

TEST_F (FactoryPresetTest, InstancesPreparingAtOnceEndWithOneCompleteSet)
{
    for (int round = 0; round < 3; ++round)
    {
        // From the second round on, the marker exists. Making it outdated forces every round to
        // install again at the same moment.
        if (marker().exists())
        {
            ASSERT_TRUE (marker().replaceWithText ("2.0.0"));
        }

        std::vector<std::unique_ptr<PresetTestProcessor>> instances;
        for (int i = 0; i < 4; ++i)
            instances.push_back (std::make_unique<PresetTestProcessor>());

        std::atomic<int> ready { 0 };
        std::vector<std::thread> threads;

        for (auto& instance : instances)
        {
            // Each thread uses its own instance. All four spin until ready reaches 4, so their
            // preparations start as close together as possible.
            threads.emplace_back ([&ready, &instance]
                                  {
                ++ready;
                while (ready.load() < 4) {}
                FactoryPresetInstaller (instance->presets); });
        }

        for (auto& t : threads)
            t.join();

        expectCompleteSet();
    }
}

TEST_F (FactoryPresetTest, ProcessesPreparingAtOnceEndWithOneCompleteSet)
{
    // Separate processes share only the file system and the inter-process lock.
    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName();

    for (int round = 0; round < 2; ++round)
    {
        if (marker().exists())
        {
            ASSERT_TRUE (marker().replaceWithText ("2.0.0"));
        }

        std::vector<std::unique_ptr<juce::ChildProcess>> children;

        for (int i = 0; i < 3; ++i)
        {
            children.push_back (std::make_unique<juce::ChildProcess>());
            // The disabled-tests flag is needed because the DISABLED_ prefix would otherwise skip
            // the child test.
            ASSERT_TRUE (children.back()->start (juce::StringArray { self, "--gtest_filter=FactoryPresetChild.DISABLED_Install",
                                                                     "--gtest_also_run_disabled_tests" }));
        }

        for (auto& child : children)
        {
            // The output is read before waiting so it can be shown if a child fails. Google Test
            // exits with a nonzero code when a test fails.
            const auto output = child->readAllProcessOutput();
            // Each child gets up to 60 seconds to finish.
            EXPECT_TRUE (child->waitForProcessToFinish (60000));
            EXPECT_EQ (child->getExitCode(), 0u) << output;
        }

        expectCompleteSet();
    }
}

// Run only as a child of the test above, with its HOME.
TEST (FactoryPresetChild, DISABLED_Install)
{
    PresetTestProcessor processor;
    FactoryPresetInstaller (processor.presets);
    // The marker exists only once this process has finished or found a complete set.
    EXPECT_TRUE (processor.presets.getFactoryPresetsFolder().getChildFile (".version").existsAsFile());
}

} // namespace kvelisto
