// Every change of the tuning (the page's edits, the dialogs, a restored state, the host's
// automation) leaves the "tuningMode" parameter and the engine saying the same mode, and the
// saved tuning says it too.

#include <gtest/gtest.h>

#include "processor/PluginProcessor.h"
#include "support/AllocationCounter.h"
#include "tuning/ScalaFiles.h"

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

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

// A voice that keeps the frequency its note starts at, as a string takes it from the tuning.
struct RecordingVoice : juce::SynthesiserVoice
{
    explicit RecordingVoice (const TuningEngine& t) : tuning (t) {}

    const TuningEngine& tuning;
    juce::AudioBuffer<float> own { 1, 4096 };
    double startedAt = 0.0;

    bool canPlaySound (juce::SynthesiserSound*) override { return true; }
    void startNote (int note, float, juce::SynthesiserSound*, int) override { startedAt = tuning.getFrequencyForNote (note); }
    void stopNote (float, bool) override { clearCurrentNote(); }
    void pitchWheelMoved (int) override {}
    void controllerMoved (int, int) override {}
    void renderNextBlock (juce::AudioBuffer<float>&, int, int) override {}
    using juce::SynthesiserVoice::renderNextBlock;
};

struct AnySound : juce::SynthesiserSound
{
    bool appliesToNote (int) override { return true; }
    bool appliesToChannel (int) override { return true; }
};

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

// A scale loaded (or 12-TET chosen) while another thread plays blocks: every note starts in the
// tuning before the change or in the one after it, and once a block has met the new tuning no
// later note plays the old one. Each change waits for the player to pass two blocks after it, so
// that one change at a time is under way, and the host takes its time over the gesture with
// which a change moves "tuningMode": the player plays two blocks meanwhile, so that blocks meet
// every change that moves the parameter midway. What is asserted never depends on the timing.
TEST (TuningController, NotesStartedWhileTheTuningChangesNeverFallBackToTheOldTuning)
{
    std::vector<double> edo19;
    for (int i = 0; i <= 19; ++i)
        edo19.push_back (i * 1200.0 / 19.0);
    juce::TemporaryFile scl (".scl");
    ASSERT_TRUE (scl.getFile().replaceWithText (makeSclText ("19-EDO", edo19)));

    KVelistoAudioProcessor processor;
    auto& controller = processor.getTuningController();
    const auto& engine = processor.getTuningEngine();
    auto* voice = new RecordingVoice (engine);
    processor.getEngine().replaceVoicesForTesting ({ { voice, &voice->own } });
    processor.getEngine().getSynth().clearSounds();
    processor.getEngine().getSynth().addSound (new AnySound());
    constexpr int blockSize = 64;
    processor.prepareToPlay (48000.0, blockSize);

    // Changes alternate between the 19-note scale in the custom mode (even steps) and 12-TET
    // (odd steps), through every installer that switches the mode.
    using Change = std::function<void()>;
    // clang-format off
    const Change changes[] = {
        [&] { EXPECT_TRUE (controller.loadScalaFile (scl.getFile(), nullptr)); },
        [&] { controller.selectTemperament (0); },
        [&] { EXPECT_TRUE (controller.installLibraryScale (edo19, "19 from the library")); },
        [&] { controller.restoreState (tuningStateWith (TuningMode::twelveTone, edo19)); },
        [&] { EXPECT_TRUE (controller.editInterval (1, edo19[1])); },
        [&] { controller.selectTemperament (0); },
        [&] { EXPECT_TRUE (controller.installGeneratedScale (edo19, "19 generated")); },
        [&] { controller.selectTemperament (0); },
        [&] { EXPECT_TRUE (controller.setIntervals (edo19, "19")); },
        [&] { controller.restoreState (tuningStateWith (TuningMode::twelveTone, edo19)); },
    };
    // clang-format on
    constexpr int note = 62;
    const double twelveToneHz = 440.0 * std::exp2 ((note - 69) / 12.0);
    const double scaleHz = 440.0 * std::exp2 (-9.0 / 12.0) * std::exp2 (2.0 / 19.0);
    // -1 before the first change; step k's tuning after it.
    const auto tuningOf = [&] (double hz) -> int
    {
        if (std::abs (hz / twelveToneHz - 1.0) < 1e-9)
            return 1;
        if (std::abs (hz / scaleHz - 1.0) < 1e-9)
            return 0;
        return -1;
    };
    const auto tuningAfter = [] (long step)
    { return step < 0 ? 1 : (int) (step % 2); };

    constexpr long steps = 2000;
    std::atomic<long> begun { 0 }, ended { 0 }, blocksPlayed { 0 };
    std::atomic<bool> stop { false };

    struct Fault
    {
        long block, stepsEnded, stepsBegun, seen;
        double tableHz, playedHz;
    };
    std::vector<Fault> faults;
    faults.reserve (64);
    long blocksAcrossAChange = 0, notesInAnOlderTuning = 0;

    std::thread player ([&]
                        {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer midi;
        midi.ensureSize (64);
        long seen = -1; // the latest step whose tuning a block has met
        for (long block = 0; ! stop.load(); ++block)
        {
            const long done = ended.load();
            // What the table holds as the block starts, then what its note plays.
            const double tableHz = engine.getTableFrequency (note);
            midi.clear();
            midi.addEvent (juce::MidiMessage::noteOff (1, note), 0);
            midi.addEvent (juce::MidiMessage::noteOn (1, note, (juce::uint8) 90), 1);
            processor.processBlock (buffer, midi);
            const double playedHz = voice->startedAt;
            const long started = begun.load();
            if (started > done)
                ++blocksAcrossAChange;

            // Each observation is the tuning of a step from the last one ended before the block
            // to the last one begun after it, and none is older than one met before.
            bool fine = true;
            for (const double hz : { tableHz, playedHz })
            {
                const int tuning = tuningOf (hz);
                long step = -2;
                for (long k = std::max (seen, done - 1); k <= started - 1 && step < -1; ++k)
                    if (tuningAfter (k) == tuning)
                        step = k;
                fine = fine && step >= -1;
                seen = std::max (seen, step);
            }
            notesInAnOlderTuning += fine ? 0 : 1;
            if (! fine && faults.size() < faults.capacity())
            {
                faults.push_back ({ block, done, started, seen, tableHz, playedHz });
            }
            blocksPlayed.store (block + 1);
        } });

    struct SlowHost : juce::AudioProcessorParameter::Listener
    {
        std::atomic<long>& blocks;
        explicit SlowHost (std::atomic<long>& b) : blocks (b) {}
        void parameterValueChanged (int, float) override {}
        void parameterGestureChanged (int, bool starting) override
        {
            const long mark = blocks.load();
            while (starting && blocks.load() < mark + 2)
                std::this_thread::yield();
        }
    } slowHost { blocksPlayed };
    auto* modeParameter = processor.getParameterState().getParameter ("tuningMode");
    modeParameter->addListener (&slowHost);

    for (long step = 0; step < steps; ++step)
    {
        begun.store (step + 1);
        changes[(size_t) step % std::size (changes)]();
        ended.store (step + 1);
        const long mark = blocksPlayed.load();
        while (blocksPlayed.load() < mark + 2)
            std::this_thread::yield();
    }
    stop.store (true);
    player.join();
    modeParameter->removeListener (&slowHost);

    std::cout << "[ measured ] " << steps << " changes, " << blocksPlayed.load() << " blocks, " << blocksAcrossAChange
              << " of them while a change was under way, " << notesInAnOlderTuning << " notes in an older tuning\n";
    for (const auto& f : faults)
        ADD_FAILURE() << "block " << f.block << " (changes ended " << f.stepsEnded << ", begun " << f.stepsBegun
                      << ", last met " << f.seen << "): table " << f.tableHz << " Hz, note " << f.playedHz << " Hz";
}

// With no editor open, whatever changes the number of degrees (the page's installers, a preset,
// a restored project, the host's automation through a block) puts the scale glide's custom
// degrees back on; a restored project's own degrees survive their restore, and a block after
// a change leaves them as they are.
TEST (TuningController, ANewNumberOfDegreesPutsTheCustomDegreesBackOnWithNoEditor)
{
    const auto edo = [] (int n)
    {
        std::vector<double> cents;
        for (int i = 0; i <= n; ++i)
            cents.push_back (i * 1200.0 / n);
        return cents;
    };
    juce::TemporaryFile scl (".scl");
    ASSERT_TRUE (scl.getFile().replaceWithText (makeSclText ("17-EDO", edo (17))));

    // A project saved with 19 degrees and a choice among them, and the same without its degrees
    // (as saved before they were kept).
    juce::MemoryBlock project, projectWithoutDegrees;
    {
        KVelistoAudioProcessor saved;
        ASSERT_TRUE (saved.getTuningController().setIntervals (edo (19), "19-EDO"));
        saved.setGlissCustomDegrees (0b1011);
        saved.getStateInformation (project);
        auto xml = juce::AudioProcessor::getXmlFromBinary (project.getData(), (int) project.getSize());
        ASSERT_NE (xml, nullptr);
        xml->removeAttribute ("glissCustomDegrees");
        juce::AudioProcessor::copyXmlToBinary (*xml, projectWithoutDegrees);
    }

    constexpr auto everyDegree = ~std::uint64_t { 0 };
    constexpr std::uint64_t chosen = 0b110110;
    using Change = std::function<void (KVelistoAudioProcessor&)>;
    struct Row
    {
        const char* what;
        int from; // the scale size the custom degrees were chosen for
        Change change;
        int degrees;            // after the change
        std::uint64_t expected; // the custom degrees after it
    };
    // clang-format off
    const Row rows[] = {
        { "Scala file of 17 notes", 9, [&] (KVelistoAudioProcessor& p) { p.getTuningController().loadScalaFile (scl.getFile(), nullptr); }, 17, everyDegree },
        { "another 17-note scale", 17, [&] (KVelistoAudioProcessor& p) { p.getTuningController().installLibraryScale (edo (17), "17 again"); }, 17, chosen },
        { "12-TET chosen", 9, [] (KVelistoAudioProcessor& p) { p.getTuningController().selectTemperament (0); }, 12, everyDegree },
        { "generated 7 notes", 9, [&] (KVelistoAudioProcessor& p) { p.getTuningController().installGeneratedScale (edo (7), "7"); }, 7, everyDegree },
        { "an edited interval", 7, [] (KVelistoAudioProcessor& p) { p.getTuningController().editInterval (2, 350.0); }, 7, chosen },
        { "preset of 5 notes", 9, [&] (KVelistoAudioProcessor& p) { p.getTuningController().restoreState (tuningStateWith (TuningMode::custom, edo (5))); }, 5, everyDegree },
        { "project of 19 notes with its degrees", 9, [&] (KVelistoAudioProcessor& p) { p.setStateInformation (project.getData(), (int) project.getSize()); }, 19, 0b1011 },
        { "project of 19 notes without degrees", 9, [&] (KVelistoAudioProcessor& p) { p.setStateInformation (projectWithoutDegrees.getData(), (int) projectWithoutDegrees.getSize()); }, 19, everyDegree },
        // A scale of no degrees plays 12-TET once the host moves the mode to "Custom": the
        // block that takes the mode gives it its 12 degrees.
        { "mode automated onto a scale of no degrees", 9, [] (KVelistoAudioProcessor& p) {
              p.getTuningController().restoreState (tuningStateWith (TuningMode::twelveTone, { 0 }));
              p.setGlissCustomDegrees (chosen);
              automate (p, "tuningMode", 1.0f);
              juce::AudioBuffer<float> buffer (2, 64);
              juce::MidiBuffer midi;
              p.processBlock (buffer, midi); }, 12, everyDegree },
    };
    // clang-format on

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.what);
        KVelistoAudioProcessor processor;
        processor.prepareToPlay (48000.0, 64);
        // Some degrees off, chosen for a scale of `from` degrees.
        auto& controller = processor.getTuningController();
        ASSERT_TRUE (controller.setIntervals (edo (row.from), "start"));
        processor.setGlissCustomDegrees (chosen);
        const auto resetsBefore = controller.getLastDegreesReset().serial;

        row.change (processor);
        EXPECT_EQ (processor.getTuningEngine().getNotesPerPeriod(), row.degrees);
        EXPECT_EQ (processor.getGlissCustomDegrees(), row.expected);
        const bool undone = row.expected == everyDegree;
        EXPECT_EQ (controller.getLastDegreesReset().serial, resetsBefore + (undone ? 1u : 0u));
        if (undone)
            EXPECT_EQ (controller.getLastDegreesReset().degreeCount, row.degrees);

        juce::AudioBuffer<float> buffer (2, 64);
        juce::MidiBuffer midi;
        processor.processBlock (buffer, midi);
        EXPECT_EQ (processor.getGlissCustomDegrees(), row.expected) << "after a block";
    }
}

} // namespace kvelisto
