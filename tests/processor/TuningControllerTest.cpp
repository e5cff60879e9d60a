// Every change of the tuning (the page's edits, the dialogs, a restored state, the host's
// automation) leaves the "tuningMode" parameter and the engine saying the same mode, and the
// saved tuning says it too.

#include <gtest/gtest.h>

#include "processor/PluginProcessor.h"
#include "support/AllocationCounter.h"

#include <functional>
#include <memory>
#include <optional>

namespace kvelisto
{

namespace
{
float normalised (KVelistoAudioProcessor& processor, const char* id)
{
    return processor.getParameterState().getParameter (id)->getValue();
}

TuningMode modeParameter (KVelistoAudioProcessor& processor)
{
    return tuningModeFromIndex ((int) processor.getParameterState().getRawParameterValue ("tuningMode")->load());
}

// As a host automates it: the plain value through the parameter's own range.
void automate (KVelistoAudioProcessor& processor, const char* id, float plainValue)
{
    auto* parameter = processor.getParameterState().getParameter (id);
    parameter->setValueNotifyingHost (parameter->convertTo0to1 (plainValue));
}

TuningMode savedMode (const TuningController& controller)
{
    return tuningModeFromIndex ((int) controller.saveState().getProperty ("tuningMode", -1));
}

juce::var tuningStateWith (TuningMode mode, std::vector<double> cents)
{
    auto* object = new juce::DynamicObject();
    juce::Array<juce::var> list;
    for (const auto c : cents)
        list.add (c);
    object->setProperty ("intervals", list);
    object->setProperty ("scaleName", "Restored");
    object->setProperty ("tuningMode", tuningModeIndex (mode));
    return juce::var (object);
}

void expectAgreement (KVelistoAudioProcessor& processor, TuningMode expected)
{
    auto& controller = processor.getTuningController();
    EXPECT_EQ (modeParameter (processor), expected);
    EXPECT_EQ (processor.getTuningEngine().getTuningMode(), expected);
    EXPECT_EQ (savedMode (controller), expected);
}
} // namespace

TEST (TuningController, EveryChangeEndsWithParameterAndEngineAgreeing)
{
    juce::TemporaryFile scl (".scl");
    ASSERT_TRUE (scl.getFile().replaceWithText ("! five.scl\nFive notes\n 5\n!\n 200.0\n 400.0\n 700.0\n 900.0\n 2/1\n"));
    juce::TemporaryFile kbm (".kbm");
    ASSERT_TRUE (kbm.getFile().replaceWithText ("! map\n0\n0\n127\n60\n69\n440.0\n0\n"));

    using Change = std::function<bool (TuningController&)>;
    struct Row
    {
        const char* name;
        Change change;
        std::optional<TuningMode> mode;   // nullopt: the mode stays where it was
        std::optional<float> temperament; // normalised; nullopt: left alone
    };
    const auto custom = TuningMode::custom;
    const auto twelve = TuningMode::twelveTone;
    const Row rows[] = {
        { "setIntervals", [] (TuningController& t)
          { return t.setIntervals ({ 0, 250, 700, 1200 }, "Four"); },
          custom, std::nullopt },
        { "editInterval", [] (TuningController& t)
          { return t.editInterval (3, 310.0); },
          custom, std::nullopt },
        { "temperament 0", [] (TuningController& t)
          { t.selectTemperament (0); return true; },
          twelve, 0.0f },
        { "temperament 4", [] (TuningController& t)
          { t.selectTemperament (4); return true; },
          custom, 0.4f },
        { "temperament 10", [] (TuningController& t)
          { t.selectTemperament (10); return true; },
          std::nullopt, 1.0f },
        { "generated scale", [] (TuningController& t)
          { return t.installGeneratedScale ({ 0, 386.3, 1200 }, "Thirds"); },
          custom, std::nullopt },
        { "library scale", [] (TuningController& t)
          { return t.installLibraryScale ({ 0, 498, 1200 }, "Fourths"); },
          custom, 1.0f },
        { "Scala file", [&] (TuningController& t)
          { return t.loadScalaFile (scl.getFile(), nullptr); },
          custom, 1.0f },
        { "keyboard map", [&] (TuningController& t)
          { return t.loadKeyboardMapFile (kbm.getFile(), nullptr); },
          std::nullopt, std::nullopt },
        { "tonic", [] (TuningController& t)
          { t.setTonic (5); return true; },
          std::nullopt, std::nullopt },
        { "stretch", [] (TuningController& t)
          { t.setOctaveStretch (1.1f); return true; },
          std::nullopt, std::nullopt },
        { "restored 12-tone", [] (TuningController& t)
          { t.restoreState (tuningStateWith (TuningMode::twelveTone, { 0, 1200 })); return true; },
          twelve, std::nullopt },
        { "restored custom", [] (TuningController& t)
          { t.restoreState (tuningStateWith (TuningMode::custom, { 0, 700, 1200 })); return true; },
          custom, std::nullopt },
    };

    // Each change starts from the engine and parameter agreeing on another mode than it leads to.
    for (const auto startMode : { TuningMode::mtsEsp, TuningMode::twelveTone })
    {
        for (const auto& row : rows)
        {
            SCOPED_TRACE (juce::String (row.name) + " from mode " + juce::String (tuningModeIndex (startMode)));
            KVelistoAudioProcessor processor;
            auto& controller = processor.getTuningController();
            automate (processor, "temperamentPreset", 3.0f);
            automate (processor, "tuningMode", (float) tuningModeIndex (startMode));
            controller.pushParameters();
            expectAgreement (processor, startMode);
            const auto temperamentBefore = normalised (processor, "temperamentPreset");

            ASSERT_TRUE (row.change (controller));

            const auto expected = row.mode.value_or (startMode);
            expectAgreement (processor, expected); // at once, before any block
            EXPECT_NEAR (normalised (processor, "temperamentPreset"), row.temperament.value_or (temperamentBefore), 1.0e-6);

            controller.pushParameters(); // and the next block keeps it so
            expectAgreement (processor, expected);
        }
    }
}

TEST (TuningController, HostAutomationOfTheModeReachesTheEngineAtTheNextBlock)
{
    KVelistoAudioProcessor processor;
    auto& controller = processor.getTuningController();
    const auto& engine = processor.getTuningEngine();
    ASSERT_TRUE (controller.setIntervals ({ 0, 200, 500, 1200 }, "Four"));
    controller.pushParameters();

    for (const auto mode : { TuningMode::twelveTone, TuningMode::mtsEsp, TuningMode::custom, TuningMode::twelveTone })
    {
        SCOPED_TRACE (tuningModeIndex (mode));
        const auto before = engine.getTuningMode();
        automate (processor, "tuningMode", (float) tuningModeIndex (mode));

        // No block yet: the engine has not taken it, but a state saved now carries it.
        EXPECT_EQ (engine.getTuningMode(), before);
        EXPECT_EQ (savedMode (controller), mode);

        // A block in a restore leaves the mode to the restored tuning.
        controller.beginStateRestore();
        controller.pushParameters();
        EXPECT_EQ (engine.getTuningMode(), before);
        controller.endStateRestore();

        {
            kvtest::ScopedAllocationCounter counter;
            controller.pushParameters();
            EXPECT_EQ (counter.allocations(), 0u);
            EXPECT_EQ (counter.frees(), 0u);
        }
        expectAgreement (processor, mode);
    }

    // The other pushed parameters reach the engine the same way.
    automate (processor, "masterTune", 432.0f);
    automate (processor, "octaveStretch", 1.02f);
    automate (processor, "pitchBendRange", 7.0f);
    controller.pushParameters();
    EXPECT_NEAR (engine.getReferenceFrequency(), 432.0, 1.0e-3);
    EXPECT_NEAR (engine.getOctaveStretch(), 1.02f, 1.0e-4);
    EXPECT_NEAR (engine.getPitchBendRange(), 7.0f, 1.0e-4);
}

TEST (TuningController, AWholeStateRestoresTheTuningWithTheParameterInStep)
{
    struct Row
    {
        TuningMode saved;
        TuningMode restoredInto;
    };
    const Row rows[] = {
        { TuningMode::custom, TuningMode::twelveTone },
        { TuningMode::twelveTone, TuningMode::custom },
        { TuningMode::mtsEsp, TuningMode::custom },
    };

    for (const auto& row : rows)
    {
        SCOPED_TRACE (tuningModeIndex (row.saved));
        KVelistoAudioProcessor original;
        auto& from = original.getTuningController();
        ASSERT_TRUE (from.setIntervals ({ 0, 180, 390, 700, 1200 }, "Five"));
        from.setTonic (2);
        automate (original, "tuningMode", (float) tuningModeIndex (row.saved));
        juce::MemoryBlock block;
        original.getStateInformation (block); // saved before any block took the mode

        KVelistoAudioProcessor restored;
        automate (restored, "tuningMode", (float) tuningModeIndex (row.restoredInto));
        restored.getTuningController().pushParameters();
        restored.setStateInformation (block.getData(), (int) block.getSize());

        EXPECT_FALSE (restored.isRestoringState());
        expectAgreement (restored, row.saved);
        restored.getTuningController().pushParameters();
        expectAgreement (restored, row.saved);
        EXPECT_EQ (restored.getTuningEngine().getIntervals(), original.getTuningEngine().getIntervals());
        EXPECT_EQ (restored.getTuningEngine().getTonic(), 2);
    }
}

} // namespace kvelisto
