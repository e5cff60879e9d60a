/*
 * Exercises the processor's host state: getStateInformation's binary block, decoded back to XML,
 * and setStateInformation restoring it. giveEverythingAValue sets parameters, scale, mapping,
 * tonic, tooltips, custom glissando degrees and preset name, so expectSame can compare two
 * processors field by field. The tests cover a fresh instance's document layout, exact restore, a
 * single CustomState after repeated cycles, short or corrupted blocks, clamping of the tonic
 * attribute, and one-time installation of the factory presets, including two instances preparing
 * at once.
 */
#include "PresetTestSupport.h"

#include "presets/FactoryPresets.h"
#include "presets/PluginStateData.h"

#include <atomic>
#include <string>
#include <thread>

namespace kvelisto
{

using namespace kvpresets;

namespace
{
class ProcessorStateTest : public ::testing::Test
{
protected:
    // prepareToPlay installs factory presets under HOME, so they land in the temporary folder.
    ScopedTemporaryHome home;

    static juce::MemoryBlock saveState (KVelistoAudioProcessor& p)
    {
        juce::MemoryBlock block;
        p.getStateInformation (block);
        return block;
    }

    static std::unique_ptr<juce::XmlElement> documentOf (const juce::MemoryBlock& block)
    {
        // Returns null when the block cannot be decoded as JUCE's binary XML.
        return juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
    }

    static void giveEverythingAValue (KVelistoAudioProcessor& p, int tonic)
    {
        // Seeding from the tonic makes two calls with the same tonic give the same values, which
        // lets a test build an identical reference processor.
        juce::Random random (tonic + 1);
        randomiseParameters (p, random);
        // The block road keeps one of the two glissando switches off; so does the state.
        p.getParameterState().getParameter ("scaleToggle")->setValueNotifyingHost (0.0f);

        // The scale as the page installs it (the custom degrees then belong to its 7 degrees).
        auto& tuning = p.getTuningEngine();
        ASSERT_TRUE (p.getTuningController().installLibraryScale ({ 0.0, 204.0, 386.0, 498.0, 702.0, 906.0, 1088.0, 1200.0 }, "State Test"));
        KeyboardMapping mapping;
        mapping.mapSize = 7;
        mapping.mappingEntries = { 0, 1, 2, 3, 4, 5, 6 };
        mapping.octaveDegree = 7;
        mapping.referenceFrequency = 441.5;
        ASSERT_TRUE (tuning.setKeyboardMapping (mapping));
        p.getTuningController().setTonic (tonic);

        p.setTooltipsEnabled (true);
        // Only the top bit is set, so the full 64-bit value must survive saving and restoring.
        p.setGlissCustomDegrees (std::uint64_t { 1 } << 63);
        p.getPresetManager().setCurrentPresetName ("Evening");
    }

    static void expectSame (KVelistoAudioProcessor& a, KVelistoAudioProcessor& b)
    {
        EXPECT_EQ (normalisedValues (a), normalisedValues (b));
        EXPECT_EQ (frequencyTable (a.getTuningEngine()), frequencyTable (b.getTuningEngine()));
        EXPECT_EQ (a.getTuningEngine().getTonic(), b.getTuningEngine().getTonic());
        EXPECT_EQ (a.getTuningEngine().getKeyboardMapping(), b.getTuningEngine().getKeyboardMapping());
        EXPECT_EQ (a.getTuningEngine().getScaleName(), b.getTuningEngine().getScaleName());
        EXPECT_EQ (a.areTooltipsEnabled(), b.areTooltipsEnabled());
        EXPECT_EQ (a.getGlissCustomDegrees(), b.getGlissCustomDegrees());
        EXPECT_EQ (a.getPresetManager().getCurrentPresetName(), b.getPresetManager().getCurrentPresetName());
    }
};
} // namespace

TEST_F (ProcessorStateTest, FreshInstanceSavesTheDocumentedDocument)
{
    KVelistoAudioProcessor processor;
    const auto xml = documentOf (saveState (processor));
    ASSERT_NE (xml, nullptr);

    EXPECT_EQ (xml->getTagName(), "Parameters");
    ASSERT_EQ (xml->getNumAttributes(), 4);
    EXPECT_EQ (xml->getAttributeName (0), "currentPreset");
    EXPECT_EQ (xml->getAttributeName (1), "directTonic");
    EXPECT_EQ (xml->getAttributeName (2), "tooltipsEnabled");
    EXPECT_EQ (xml->getAttributeName (3), "glissCustomDegrees");
    EXPECT_EQ (xml->getStringAttribute ("currentPreset"), "Default");
    EXPECT_EQ (xml->getStringAttribute ("directTonic"), "0");
    EXPECT_EQ (xml->getStringAttribute ("tooltipsEnabled"), "0");
    EXPECT_EQ (xml->getStringAttribute ("glissCustomDegrees"), "-1");

    // 68 parameter children plus the CustomState, which comes last at index 68.
    ASSERT_EQ (xml->getNumChildElements(), 69);
    EXPECT_EQ (xml->getChildElement (68)->getTagName(), "CustomState");
    const auto state = juce::JSON::parse (xml->getChildElement (68)->getStringAttribute ("data"));
    EXPECT_EQ (state["scaleName"].toString(), "12-TET Standard");
}

TEST_F (ProcessorStateTest, RestoreIntoAFreshInstanceIsExact)
{
    KVelistoAudioProcessor original;
    giveEverythingAValue (original, 3);
    const auto block = saveState (original);

    KVelistoAudioProcessor fresh;
    fresh.setStateInformation (block.getData(), (int) block.getSize());
    // The restoring flag must be cleared again once setStateInformation returns.
    EXPECT_FALSE (fresh.isRestoringState());
    expectSame (fresh, original);
    EXPECT_EQ (fresh.getGlissCustomDegrees(), std::uint64_t { 1 } << 63);

    // Saving the restored instance gives the same document.
    EXPECT_EQ (documentOf (saveState (fresh))->toString(), documentOf (block)->toString());
}

TEST_F (ProcessorStateTest, ThreeCyclesKeepExactlyOneCustomState)
{
    KVelistoAudioProcessor processor;
    auto block = saveState (processor);

    for (int cycle = 1; cycle <= 3; ++cycle)
    {
        KVelistoAudioProcessor next;
        next.setStateInformation (block.getData(), (int) block.getSize());
        // The temperament changes each cycle, so the restored table check below fails if a stale
        // CustomState were read.
        next.getTuningEngine().setTemperamentPreset (cycle + 2);
        block = saveState (next);

        const auto xml = documentOf (block);
        int customStates = 0;
        for (auto* child : xml->getChildIterator())
            customStates += child->hasTagName ("CustomState") ? 1 : 0;
        // A restore followed by a save must replace the CustomState, not add another.
        EXPECT_EQ (customStates, 1) << cycle;

        KVelistoAudioProcessor check;
        check.setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_EQ (frequencyTable (check.getTuningEngine()), frequencyTable (next.getTuningEngine())) << cycle;
    }
}

TEST_F (ProcessorStateTest, ShortOrWrongBlocksChangeNothing)
{
    KVelistoAudioProcessor processor;
    giveEverythingAValue (processor, 5);
    KVelistoAudioProcessor reference;
    giveEverythingAValue (reference, 5);

    const auto valid = saveState (processor);
    std::vector<juce::MemoryBlock> blocks;
    // Empty, the first 8 bytes only, a header followed by a cut-off element, the last 20 bytes
    // dropped, and one header byte changed.
    blocks.emplace_back();
    blocks.emplace_back (valid.getData(), 8);
    blocks.emplace_back ("VC2!\x0c\0\0\0<Parameters", 19);
    blocks.emplace_back (valid.getData(), valid.getSize() - 20);
    auto wrongMagic = valid;
    static_cast<char*> (wrongMagic.getData())[3] = '?';
    blocks.push_back (wrongMagic);

    for (const auto& b : blocks)
    {
        processor.setStateInformation (b.getData(), (int) b.getSize());
        EXPECT_FALSE (processor.isRestoringState());
        // The reference was given the same values with the same seed, so any partial restore shows
        // up as a difference.
        expectSame (processor, reference);
    }
}

TEST_F (ProcessorStateTest, TonicAttributeWinsAndIsClamped)
{
    KVelistoAudioProcessor processor;
    const auto block = saveState (processor);
    auto xml = documentOf (block);

    // Upper and lower clamps (15 to 11, -3 to 0), text that is not a number falling to 0, and an
    // in-range 7; only the attribute differs in each document.
    for (const auto& [text, expected] : std::vector<std::pair<const char*, int>> { { "15", 11 }, { "-3", 0 }, { "no number", 0 }, { "7", 7 } })
    {
        xml->setAttribute ("directTonic", text);
        juce::MemoryBlock changed;
        juce::AudioProcessor::copyXmlToBinary (*xml, changed);
        processor.setStateInformation (changed.getData(), (int) changed.getSize());
        EXPECT_EQ (processor.getTuningEngine().getTonic(), expected) << text;
    }
}

TEST_F (ProcessorStateTest, PreparingInstallsTheFactorySetOnce)
{
    KVelistoAudioProcessor processor;
    processor.prepareToPlay (48000.0, 256);

    const auto factory = processor.getPresetManager().getFactoryPresetsFolder();
    EXPECT_EQ (factory.findChildFiles (juce::File::findFiles, false, "*.json").size(), FactoryPresetSet::numPresets);
    // The install writes one JSON file per factory preset plus a version file.
    EXPECT_EQ (factory.getChildFile (".version").loadFileAsString(), "2.0.1");

    ScopedLogCapture log;
    processor.prepareToPlay (44100.0, 512);
    // A second prepare logs nothing, as nothing is installed again.
    EXPECT_TRUE (log.getLines().isEmpty());
}

TEST_F (ProcessorStateTest, TwoInstancesPreparingAtOnceInstallOneCompleteSet)
{
    KVelistoAudioProcessor first, second;
    std::atomic<int> ready { 0 };
    const auto prepare = [&ready] (KVelistoAudioProcessor& p)
    {
        ++ready;
        // Busy-waits until both threads have started, so the two prepareToPlay calls overlap as
        // closely as possible.
        while (ready.load() < 2)
        {
        }
        p.prepareToPlay (44100.0, 128);
    };

    std::thread a (prepare, std::ref (first)), b (prepare, std::ref (second));
    a.join();
    b.join();

    const auto root = first.getPresetManager().getPresetsFolder();
    const auto factory = first.getPresetManager().getFactoryPresetsFolder();
    EXPECT_EQ (factory.findChildFiles (juce::File::findFiles, false, "*.json").size(), FactoryPresetSet::numPresets);
    EXPECT_EQ (factory.getChildFile (".version").loadFileAsString(), "2.0.1");
    // The presets root holds only the factory folder, with no leftover temporary entries from the
    // racing installs.
    EXPECT_EQ (root.findChildFiles (juce::File::findFilesAndDirectories, false, "*").size(), 1);
}

} // namespace kvelisto
