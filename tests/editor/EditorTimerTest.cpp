#include <gtest/gtest.h>

#include "editor/EditorTimer.h"
#include "editor/TimerScripts.h"
#include "processor/PluginProcessor.h"

#include <algorithm>
#include <clocale>
#include <functional>
#include <limits>

namespace kvelisto
{

namespace
{
const juce::String tonicPrefix = "if (typeof window.syncTonicFromProcessor === 'function') window.syncTonicFromProcessor(";
const juce::String tooltipPrefix = "if (typeof window.restoreTooltipState === 'function') window.restoreTooltipState(";
const juce::String activePrefix = "if (typeof setNoteActive === 'function') setNoteActive(";
const juce::String inactivePrefix = "if (typeof setNoteInactive === 'function') setNoteInactive(";
const juce::String heldPrefix = "if (typeof window.updateHeldNotes === 'function') window.updateHeldNotes(";
const juce::String tuningChangedScript = "if (typeof window.tuningChanged === 'function') window.tuningChanged();";

// What one tick sent, in order: scripts as they are, events as "event:<count>".
struct RecordingPage final : EditorTimerTick::Page
{
    juce::StringArray sent;

    void runScript (const juce::String& script) override { sent.add (script); }
    void emitScaleDegreeCount (int count) override { sent.add ("event:" + juce::String (count)); }

    juce::StringArray take()
    {
        auto s = sent;
        sent.clear();
        return s;
    }
};

juce::StringArray lines (std::initializer_list<juce::String> texts)
{
    juce::StringArray a;
    for (const auto& t : texts)
        a.add (t);
    return a;
}
} // namespace

TEST (TimerScripts, ExactTexts)
{
    struct Row
    {
        juce::String actual;
        juce::String expected;
    };
    const Row rows[] = {
        { TimerScripts::syncTonic (7), tonicPrefix + "7);" },
        { TimerScripts::restoreTooltipState (true), tooltipPrefix + "true);" },
        { TimerScripts::restoreTooltipState (false), tooltipPrefix + "false);" },
        { TimerScripts::setNoteActive (60, 100.0 / 127.0), activePrefix + "60, 0.787);" },
        { TimerScripts::setNoteActive (61, 0.8f), activePrefix + "61, 0.800);" },
        { TimerScripts::setNoteActive (127, 1.0), activePrefix + "127, 1.000);" },
        { TimerScripts::setNoteActive (0, 0.0005), activePrefix + "0, 0.001);" },
        { TimerScripts::setNoteInactive (64), inactivePrefix + "64);" },
        { TimerScripts::updateHeldNotes ({}, {}), heldPrefix + "[],[]);" },
        { TimerScripts::updateHeldNotes ({ 60, 64 }, { 261.6255653005986, 329.6275569128699 }), heldPrefix + "[60,64],[261.6256,329.6276]);" },
        { TimerScripts::updateHeldNotes ({ 60, 60 }, { 440.0, 440.0 }), heldPrefix + "[60,60],[440.0000,440.0000]);" },
        // JavaScript has no NaN literal a script could take safely here: 0 instead.
        { TimerScripts::updateHeldNotes ({ 1 }, { std::numeric_limits<double>::quiet_NaN() }), heldPrefix + "[1],[0.0000]);" },
        { TimerScripts::setNoteActive (5, std::numeric_limits<double>::infinity()), activePrefix + "5, 0.000);" },
    };

    for (const auto& row : rows)
        EXPECT_EQ (row.actual, row.expected);
}

TEST (TimerScripts, NumbersIgnoreTheLocale)
{
    const auto* previous = std::setlocale (LC_ALL, nullptr);
    const std::string saved = previous != nullptr ? previous : "C";

    if (std::setlocale (LC_ALL, "de_DE.UTF-8") == nullptr)
        GTEST_SKIP() << "de_DE.UTF-8 is not installed";

    EXPECT_EQ (TimerScripts::setNoteActive (60, 0.5), activePrefix + "60, 0.500);");
    EXPECT_EQ (TimerScripts::updateHeldNotes ({ 69 }, { 440.25 }), heldPrefix + "[69],[440.2500]);");
    std::setlocale (LC_ALL, saved.c_str());
}

class EditorTimerTickTest : public ::testing::Test
{
protected:
    KVelistoAudioProcessor processor;
    EditorTimerTick tick;
    RecordingPage page;
};

TEST_F (EditorTimerTickTest, FirstTickReportsTonicTooltipAndDegreeCountThenOnlyHeldNotes)
{
    tick.run (processor, page);
    EXPECT_EQ (page.take(), lines ({ tonicPrefix + "0);", tooltipPrefix + "false);", "event:12", heldPrefix + "[],[]);" }));

    tick.run (processor, page);
    EXPECT_EQ (page.take(), lines ({ heldPrefix + "[],[]);" }));
}

TEST_F (EditorTimerTickTest, TooltipSettingIsHandedOverOnceAsText)
{
    processor.setTooltipsEnabled (true);
    tick.run (processor, page);
    EXPECT_TRUE (page.take().contains (tooltipPrefix + "true);"));

    processor.setTooltipsEnabled (false);
    tick.run (processor, page);
    EXPECT_FALSE (page.take().joinIntoString ("\n").contains ("restoreTooltipState"));
}

TEST_F (EditorTimerTickTest, TonicAndDegreeChangesAreReportedOnceEach)
{
    tick.run (processor, page);
    page.take();

    processor.getTuningEngine().setTonic (4);
    tick.run (processor, page);
    EXPECT_EQ (page.take(), lines ({ tonicPrefix + "4);", heldPrefix + "[],[]);" }));

    std::vector<double> nineteen;
    for (int i = 0; i <= 19; ++i)
        nineteen.push_back (i * 1200.0 / 19.0);

    ASSERT_TRUE (processor.getTuningEngine().setIntervals (nineteen, "19-EDO"));
    tick.run (processor, page);
    EXPECT_EQ (page.take(), lines ({ "event:19", tuningChangedScript, heldPrefix + "[],[]);" }));

    // Another 19-note scale: same count, no event, but the tuning did change.
    nineteen[3] += 5.0;
    ASSERT_TRUE (processor.getTuningEngine().setIntervals (nineteen, "19 other"));
    tick.run (processor, page);
    EXPECT_EQ (page.take(), lines ({ tuningChangedScript, heldPrefix + "[],[]);" }));
}

// Whatever changes the tuning (a preset, the host's state, a native), the page hears of it
// once; the tonic alone has its own report.
TEST_F (EditorTimerTickTest, EveryOtherTuningChangeIsSignalledOnce)
{
    auto& engine = processor.getTuningEngine();
    tick.run (processor, page);
    EXPECT_FALSE (page.take().contains (tuningChangedScript)) << "the page reads the tuning itself at start";

    // clang-format off
    const std::function<void()> changes[] = {
        [&] { ASSERT_TRUE (engine.setIntervals ({ 0, 100, 200, 300, 400, 500, 600, 700, 800, 900, 1000, 1110, 1200 }, "Wider")); },
        [&] { engine.setTuningMode (TuningMode::custom); },
        [&] { engine.setTemperamentPreset (3); },
        [&] { engine.setOctaveStretch (1.1f); },
    };
    // clang-format on
    for (size_t i = 0; i < std::size (changes); ++i)
    {
        SCOPED_TRACE (i);
        changes[i]();
        tick.run (processor, page);
        const auto sent = page.take();
        EXPECT_EQ (std::count (sent.begin(), sent.end(), tuningChangedScript), 1);
        tick.run (processor, page);
        EXPECT_FALSE (page.take().contains (tuningChangedScript)) << "signalled again without a change";
    }

    engine.setTonic (7);
    tick.run (processor, page);
    EXPECT_FALSE (page.take().contains (tuningChangedScript));
}

TEST_F (EditorTimerTickTest, NoteEventsAreDrainedInOrderWithinOneTick)
{
    tick.run (processor, page);
    page.take();

    auto& queue = processor.getNotesToEditor();
    queue.push (60, 100.0f / 127.0f);
    queue.push (60, 0.0f);
    queue.push (62, 0.8f);
    queue.push (62, -0.2f);

    tick.run (processor, page);
    EXPECT_EQ (page.take(), lines ({ activePrefix + "60, 0.787);", inactivePrefix + "60);", activePrefix + "62, 0.800);", inactivePrefix + "62);", heldPrefix + "[],[]);" }));
    EXPECT_TRUE (queue.isEmpty());
}

TEST_F (EditorTimerTickTest, EachEditorStartsAfresh)
{
    tick.run (processor, page);
    page.take();

    EditorTimerTick reopened;
    reopened.run (processor, page);
    EXPECT_EQ (page.take().size(), 4);
}

namespace
{
struct TestSound final : juce::SynthesiserSound
{
    bool appliesToNote (int) override { return true; }
    bool appliesToChannel (int) override { return true; }
};

// Sounds as long as its key is held: enough to see which notes the processor reports.
struct HeldVoice final : juce::SynthesiserVoice
{
    bool canPlaySound (juce::SynthesiserSound* s) override { return dynamic_cast<TestSound*> (s) != nullptr; }
    void startNote (int, float, juce::SynthesiserSound*, int) override {}
    void stopNote (float, bool) override { clearCurrentNote(); }
    void pitchWheelMoved (int) override {}
    void controllerMoved (int, int) override {}
    using juce::SynthesiserVoice::renderNextBlock;
    void renderNextBlock (juce::AudioBuffer<float>&, int, int) override {}
};
} // namespace

TEST_F (EditorTimerTickTest, HeldNotesCarryTheirFrequencies)
{
    std::vector<juce::AudioBuffer<float>> buffers (4, juce::AudioBuffer<float> (1, 512));
    std::vector<std::pair<juce::SynthesiserVoice*, juce::AudioBuffer<float>*>> voices;
    for (auto& b : buffers)
        voices.emplace_back (new HeldVoice(), &b);
    processor.replaceVoicesForTesting (voices);
    processor.getSynth().addSound (new TestSound());

    processor.prepareToPlay (48000.0, 512);
    processor.noteOnFromUi (60, 0.8f);
    processor.noteOnFromUi (64, 0.8f);

    juce::AudioBuffer<float> buffer (2, 512);
    juce::MidiBuffer midi;
    processor.processBlock (buffer, midi);

    tick.run (processor, page);
    const auto sent = page.take();
    ASSERT_FALSE (sent.isEmpty());
    EXPECT_EQ (sent[sent.size() - 1], heldPrefix + "[60,64],[261.6256,329.6276]);");
    EXPECT_TRUE (sent.contains (activePrefix + "60, 0.800);"));
    processor.releaseResources();
}

} // namespace kvelisto
