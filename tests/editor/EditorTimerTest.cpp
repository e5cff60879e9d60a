#include <gtest/gtest.h>

#include "editor/EditorTimer.h"
#include "editor/PageEvents.h"
#include "processor/PluginProcessor.h"
#include "support/AllocationCounter.h"

#include <algorithm>
#include <clocale>
#include <functional>
#include <iostream>
#include <limits>

namespace juce
{
// Readable failures.
inline void PrintTo (const StringArray& lines, std::ostream* os)
{
    *os << "[" << lines.joinIntoString (" | ") << "]";
}
} // namespace juce

namespace kvelisto
{

namespace
{
juce::String compact (const juce::var& value)
{
    return juce::JSON::toString (value, juce::JSON::FormatOptions {}.withSpacing (juce::JSON::Spacing::none).withMaxDecimalPlaces (6));
}

// What the ticks sent, in order: each event as "<name> <payload as JSON>".
struct RecordingPage final : EditorTimerTick::Page
{
    juce::StringArray sent;
    bool visible = true;

    bool emit (const juce::Identifier& event, const juce::var& payload) override
    {
        if (! visible)
            return false;
        sent.add (event.toString() + " " + compact (payload));
        return true;
    }

    juce::StringArray take()
    {
        auto s = sent;
        sent.clear();
        return s;
    }

    // The payloads of one kind of event, in order.
    static juce::StringArray of (const juce::StringArray& events, const juce::Identifier& event)
    {
        juce::StringArray out;
        for (const auto& e : events)
            if (e.upToFirstOccurrenceOf (" ", false, false) == event.toString())
                out.add (e.fromFirstOccurrenceOf (" ", false, false));
        return out;
    }
};

juce::StringArray lines (std::initializer_list<juce::String> texts)
{
    juce::StringArray a;
    for (const auto& t : texts)
        a.add (t);
    return a;
}

juce::String held (const juce::String& notes, const juce::String& velocities, const juce::String& frequencies)
{
    return "heldNotesChanged {\"notes\":" + notes + ",\"velocities\":" + velocities + ",\"frequencies\":" + frequencies + "}";
}

const juce::String nothingHeld = held ("[]", "[]", "[]");
} // namespace

TEST (PageEvents, HeldNotesPayload)
{
    struct Row
    {
        std::vector<int> notes;
        std::vector<float> velocities;
        std::vector<double> frequencies;
        juce::String expected;
    };
    const Row rows[] = {
        { {}, {}, {}, R"({"notes":[],"velocities":[],"frequencies":[]})" },
        { { 60, 64 }, { 100.0f / 127.0f, 0.8f }, { 261.6255653005986, 329.6275569128699 }, R"({"notes":[60,64],"velocities":[0.787,0.8],"frequencies":[261.6256,329.6276]})" },
        { { 60, 60 }, { 1.0f, 1.0f }, { 440.0, 440.0 }, R"({"notes":[60,60],"velocities":[1.0,1.0],"frequencies":[440.0,440.0]})" },
        // JSON has no NaN: a number that is not finite is sent as 0.
        { { 1 }, { std::numeric_limits<float>::infinity() }, { std::numeric_limits<double>::quiet_NaN() }, R"({"notes":[1],"velocities":[0.0],"frequencies":[0.0]})" },
        // Lists of unequal length are cut to the shortest.
        { { 1, 2 }, { 0.5f }, { 10.0, 20.0 }, R"({"notes":[1],"velocities":[0.5],"frequencies":[10.0]})" },
    };

    for (const auto& row : rows)
        EXPECT_EQ (compact (PageEvents::heldNotes (row.notes, row.velocities, row.frequencies)), row.expected);
}

TEST (PageEvents, NumbersIgnoreTheLocale)
{
    const auto* previous = std::setlocale (LC_ALL, nullptr);
    const std::string saved = previous != nullptr ? previous : "C";

    if (std::setlocale (LC_ALL, "de_DE.UTF-8") == nullptr)
        GTEST_SKIP() << "de_DE.UTF-8 is not installed";

    const auto text = compact (PageEvents::heldNotes ({ 69 }, { 0.5f }, { 440.25 }));
    std::setlocale (LC_ALL, saved.c_str());
    EXPECT_EQ (text, juce::String (R"({"notes":[69],"velocities":[0.5],"frequencies":[440.25]})"));
}

class EditorTimerTickTest : public ::testing::Test
{
protected:
    KVelistoAudioProcessor processor;
    EditorTimerTick tick;
    RecordingPage page;
};

TEST_F (EditorTimerTickTest, FirstTickTellsEverythingThenNothingWhileNothingChanges)
{
    tick.run (processor, page);
    EXPECT_EQ (page.take(), lines ({ "tonicChanged 0", "tooltipsRestored false", "scaleDegreeCountChanged 12", "voiceCountChanged 0", nothingHeld }));

    // Two seconds of ticks with nothing happening send the page nothing at all, and copy nothing
    // of the tuning to find that out.
    {
        kvtest::ScopedAllocationCounter counter;
        for (int i = 0; i < 40; ++i)
            tick.run (processor, page);
        EXPECT_EQ (counter.allocations(), 0u);
    }
    EXPECT_EQ (page.take(), juce::StringArray());
}

TEST_F (EditorTimerTickTest, TooltipSettingIsHandedOverOnce)
{
    processor.setTooltipsEnabled (true);
    tick.run (processor, page);
    EXPECT_TRUE (page.take().contains ("tooltipsRestored true"));

    processor.setTooltipsEnabled (false);
    tick.run (processor, page);
    EXPECT_TRUE (RecordingPage::of (page.take(), PageEvents::tooltipsRestored).isEmpty());
}

TEST_F (EditorTimerTickTest, TonicAndDegreeChangesAreReportedOnceEach)
{
    tick.run (processor, page);
    page.take();

    processor.getTuningEngine().setTonic (4);
    tick.run (processor, page);
    EXPECT_EQ (page.take(), lines ({ "tonicChanged 4" }));

    std::vector<double> nineteen;
    for (int i = 0; i <= 19; ++i)
        nineteen.push_back (i * 1200.0 / 19.0);

    ASSERT_TRUE (processor.getTuningEngine().setIntervals (nineteen, "19-EDO"));
    tick.run (processor, page);
    EXPECT_EQ (page.take(), lines ({ "scaleDegreeCountChanged 19", "tuningChanged true" }));

    // Another 19-note scale: same count, no count event, but the tuning did change.
    nineteen[3] += 5.0;
    ASSERT_TRUE (processor.getTuningEngine().setIntervals (nineteen, "19 other"));
    tick.run (processor, page);
    EXPECT_EQ (page.take(), lines ({ "tuningChanged true" }));
}

// Whatever changes the tuning (a preset, the host's state, a native), the page hears of it
// once; the tonic alone has its own report.
TEST_F (EditorTimerTickTest, EveryOtherTuningChangeIsSignalledOnce)
{
    auto& engine = processor.getTuningEngine();
    tick.run (processor, page);
    EXPECT_TRUE (RecordingPage::of (page.take(), PageEvents::tuningChanged).isEmpty()) << "the page reads the tuning itself at start";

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
        EXPECT_EQ (RecordingPage::of (page.take(), PageEvents::tuningChanged).size(), 1);
        tick.run (processor, page);
        EXPECT_TRUE (RecordingPage::of (page.take(), PageEvents::tuningChanged).isEmpty()) << "signalled again without a change";
    }

    engine.setTonic (7);
    tick.run (processor, page);
    EXPECT_TRUE (RecordingPage::of (page.take(), PageEvents::tuningChanged).isEmpty());
}

TEST_F (EditorTimerTickTest, ALoadedPageIsToldEverythingAgainButTheTuningSignal)
{
    tick.run (processor, page);
    page.take();

    tick.pageLoaded();
    tick.run (processor, page);
    EXPECT_EQ (page.take(), lines ({ "tonicChanged 0", "tooltipsRestored false", "scaleDegreeCountChanged 12", "voiceCountChanged 0", nothingHeld }));

    // Each editor starts afresh.
    EditorTimerTick reopened;
    reopened.run (processor, page);
    EXPECT_EQ (page.take().size(), 5);
}

TEST_F (EditorTimerTickTest, WhatAHiddenPageCouldNotTakeIsOfferedAgain)
{
    page.visible = false;
    processor.getTuningEngine().setTonic (3);
    tick.run (processor, page);
    EXPECT_TRUE (page.take().isEmpty());

    page.visible = true;
    tick.run (processor, page);
    EXPECT_EQ (page.take(), lines ({ "tonicChanged 3", "tooltipsRestored false", "scaleDegreeCountChanged 12", "voiceCountChanged 0", nothingHeld }));
}

namespace
{
std::vector<double> edo (int n)
{
    std::vector<double> cents;
    for (int i = 0; i <= n; ++i)
        cents.push_back (i * 1200.0 / n);
    return cents;
}

constexpr auto everyDegree = ~std::uint64_t { 0 };
} // namespace

// Custom degrees are chosen for one scale size: the tuning controller puts them all back on when
// the number of degrees changes, and the page hears first that a choice was undone, then the number.
TEST_F (EditorTimerTickTest, ANewNumberOfDegreesPutsTheCustomDegreesBackOn)
{
    auto& tuning = processor.getTuningController();
    tick.run (processor, page);
    page.take();

    struct Row
    {
        int degrees;            // the new scale's size
        std::uint64_t chosen;   // the custom degrees before it
        std::uint64_t expected; // after the change
        const char* events;     // what the page is told about degrees
    };
    // clang-format off
    const Row rows[] = {
        { 19, 0b101010101010ull, everyDegree,       "customDegreesReset 19 | scaleDegreeCountChanged 19" },
        { 19, 0b1111ull,         0b1111ull,         "" },   // another 19-note scale keeps the choice
        { 12, everyDegree,       everyDegree,       "scaleDegreeCountChanged 12" },   // nothing to undo
        { 70, ~std::uint64_t { 1 } << 62, everyDegree, "customDegreesReset 70 | scaleDegreeCountChanged 70" },
        { 5,  everyDegree >> 1,  everyDegree,       "customDegreesReset 5 | scaleDegreeCountChanged 5" },
    };
    // clang-format on
    int step = 0;
    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.degrees);
        processor.setGlissCustomDegrees (row.chosen);
        auto cents = edo (row.degrees);
        cents[1] += 0.5 * ++step; // a scale other than the last, whatever its size
        ASSERT_TRUE (tuning.setIntervals (cents, "scale"));
        EXPECT_EQ (processor.getGlissCustomDegrees(), row.expected) << "the rule does not wait for the tick";
        tick.run (processor, page);
        juce::StringArray events;
        for (const auto& e : page.take())
            if (e.startsWith ("customDegreesReset") || e.startsWith ("scaleDegreeCountChanged"))
                events.add (e);
        EXPECT_EQ (events.joinIntoString (" | "), juce::String (row.events));
    }
}

TEST_F (EditorTimerTickTest, DegreesPutBackOnBehindAHiddenPageAreToldWhenItShows)
{
    tick.run (processor, page);
    page.take();

    processor.setGlissCustomDegrees (0b110);
    ASSERT_TRUE (processor.getTuningController().setIntervals (edo (7), "7-EDO"));
    page.visible = false;
    tick.run (processor, page);
    EXPECT_EQ (processor.getGlissCustomDegrees(), everyDegree);

    page.visible = true;
    tick.run (processor, page);
    const auto sent = page.take();
    EXPECT_EQ (RecordingPage::of (sent, PageEvents::customDegreesReset), lines ({ "7" }));
    EXPECT_LT (sent.indexOf ("customDegreesReset 7"), sent.indexOf ("scaleDegreeCountChanged 7"));
    tick.run (processor, page);
    EXPECT_TRUE (page.take().isEmpty());
}

// Degrees that come with their own tuning (a restored state) are kept, whatever the size before;
// a page that has just loaded reads the degrees as they are and is told no earlier reset.
TEST_F (EditorTimerTickTest, RestoredDegreesAreKeptAndANewPageHearsOnlyLaterResets)
{
    auto& tuning = processor.getTuningController();
    tick.run (processor, page);
    page.take();

    // A state saved with 19 degrees and a choice among them, restored over a 12-note tuning.
    ASSERT_TRUE (tuning.setIntervals (edo (19), "19-EDO"));
    processor.setGlissCustomDegrees (0b1011);
    juce::MemoryBlock saved;
    processor.getStateInformation (saved);

    ASSERT_TRUE (tuning.setIntervals (edo (12), "12-EDO"));
    processor.setGlissCustomDegrees (0b1);
    tick.run (processor, page);
    page.take();

    processor.setStateInformation (saved.getData(), (int) saved.getSize());
    ASSERT_EQ (processor.getTuningEngine().getNotesPerPeriod(), 19);
    EXPECT_EQ (processor.getGlissCustomDegrees(), 0b1011u);
    tick.run (processor, page);
    EXPECT_TRUE (RecordingPage::of (page.take(), PageEvents::customDegreesReset).isEmpty());

    // A size that changes with no page to tell: the degrees go back on all the same, and the
    // page that loads afterwards reads them so.
    page.visible = false;
    ASSERT_TRUE (tuning.setIntervals (edo (31), "31-EDO"));
    EXPECT_EQ (processor.getGlissCustomDegrees(), everyDegree);
    tick.pageLoaded();
    page.visible = true;
    tick.run (processor, page);
    EXPECT_TRUE (RecordingPage::of (page.take(), PageEvents::customDegreesReset).isEmpty());

    // From then on the page hears each reset.
    processor.setGlissCustomDegrees (0b111);
    ASSERT_TRUE (tuning.setIntervals (edo (12), "12-EDO"));
    tick.run (processor, page);
    EXPECT_EQ (processor.getGlissCustomDegrees(), everyDegree);
    EXPECT_EQ (RecordingPage::of (page.take(), PageEvents::customDegreesReset), lines ({ "12" }));
}

//==============================================================================
// The real processor and its strings: however a note ends, the page's held notes follow the
// voices, and a tick that finds nothing new sends nothing, with the audio running.
class HeldNotesTest : public ::testing::Test
{
public:
    static constexpr int blockSize = 512;

    void SetUp() override
    {
        processor.prepareToPlay (48000.0, blockSize);
        tick.run (processor, page);
        page.take();
    }

    void TearDown() override { processor.releaseResources(); }

    void set (const char* id, float plainValue)
    {
        auto* parameter = processor.getParameterState().getParameter (id);
        ASSERT_NE (parameter, nullptr) << id;
        parameter->setValueNotifyingHost (parameter->convertTo0to1 (plainValue));
    }

    void block (juce::MidiBuffer midi = {}, bool bypassed = false)
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        if (bypassed)
            processor.processBlockBypassed (buffer, midi);
        else
            processor.processBlock (buffer, midi);
    }

    static juce::MidiBuffer messages (std::initializer_list<juce::MidiMessage> list)
    {
        juce::MidiBuffer midi;
        for (const auto& m : list)
            midi.addEvent (m, 0);
        return midi;
    }

    // The notes of the one heldNotesChanged a tick sends (or "(none)" when it sends none).
    juce::String heldAfterTick()
    {
        tick.run (processor, page);
        const auto events = RecordingPage::of (page.take(), PageEvents::heldNotesChanged);
        if (events.isEmpty())
            return "(none)";
        EXPECT_EQ (events.size(), 1);
        return compact (juce::JSON::parse (events[0])["notes"]);
    }

    // What the page shows after a tick: the notes it lights and the voices it counts.
    juce::String shownAfterTick()
    {
        tick.run (processor, page);
        const auto events = page.take();
        for (const auto& notes : RecordingPage::of (events, PageEvents::heldNotesChanged))
            shownNotes = compact (juce::JSON::parse (notes)["notes"]);
        for (const auto& count : RecordingPage::of (events, PageEvents::voiceCountChanged))
            shownVoices = count;
        return "lit " + shownNotes + " voices " + shownVoices;
    }

    KVelistoAudioProcessor processor;
    EditorTimerTick tick;
    RecordingPage page;
    juce::String shownNotes = "[]", shownVoices = "0";
};

// The lights are the keys held, the counter the voices in use: a string released with the pedal
// up rings on and keeps its voice until it has rung out; one stopped outright frees it at once.
TEST_F (HeldNotesTest, TheCounterCountsVoicesInUseAndTheLightsTheKeysHeld)
{
    using M = juce::MidiMessage;
    struct Case
    {
        const char* how;
        std::function<void (HeldNotesTest&)> end;
        const char* shownAfter;
    };
    // clang-format off
    const Case cases[] = {
        { "note-offs",               [] (HeldNotesTest& t) { t.block (messages ({ M::noteOff (1, 60), M::noteOff (1, 64), M::noteOff (1, 67) })); }, "lit [] voices 3" },
        { "all notes off (123)",     [] (HeldNotesTest& t) { t.block (messages ({ M::allNotesOff (1) })); },                       "lit [] voices 3" },
        { "one note-off",            [] (HeldNotesTest& t) { t.block (messages ({ M::noteOff (1, 64) })); },                       "lit [60,67] voices 3" },
        { "all sound off (120)",     [] (HeldNotesTest& t) { t.block (messages ({ M::allSoundOff (1) })); },                       "lit [] voices 0" },
        { "the host's reset",        [] (HeldNotesTest& t) { t.processor.reset(); t.block(); },                                    "lit [] voices 0" },
    };
    // clang-format on

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.how);
        block (messages ({ M::noteOn (1, 60, (juce::uint8) 100), M::noteOn (1, 64, (juce::uint8) 100), M::noteOn (1, 67, (juce::uint8) 100) }));
        EXPECT_EQ (shownAfterTick(), "lit [60,64,67] voices 3");

        c.end (*this);
        EXPECT_EQ (shownAfterTick(), c.shownAfter);

        block (messages ({ M::allSoundOff (1) }));
        EXPECT_EQ (shownAfterTick(), "lit [] voices 0");
    }
}

// Released strings are counted for as long as they sound, and no longer: the count falls to 0 as
// they ring out, told once per change.
TEST_F (HeldNotesTest, ReleasedStringsAreCountedUntilTheyHaveRungOut)
{
    using M = juce::MidiMessage;
    set ("decayTime", 0.3f);
    block();
    block (messages ({ M::noteOn (1, 48, (juce::uint8) 110), M::noteOn (1, 55, (juce::uint8) 110), M::noteOn (1, 64, (juce::uint8) 110) }));
    EXPECT_EQ (shownAfterTick(), "lit [48,55,64] voices 3");
    block (messages ({ M::noteOff (1, 48), M::noteOff (1, 55), M::noteOff (1, 64) }));
    EXPECT_EQ (shownAfterTick(), "lit [] voices 3");

    juce::StringArray counts;
    float loudestWhileCounted = 0.0f, loudestAfter = 0.0f;
    for (int i = 0; i < 48000 * 8 / blockSize; ++i)
    {
        juce::AudioBuffer<float> buffer (2, blockSize);
        juce::MidiBuffer none;
        processor.processBlock (buffer, none);
        tick.run (processor, page);
        const auto events = page.take();
        counts.addArray (RecordingPage::of (events, PageEvents::voiceCountChanged));
        EXPECT_TRUE (RecordingPage::of (events, PageEvents::heldNotesChanged).isEmpty());
        const auto peak = buffer.getMagnitude (0, blockSize);
        if (processor.getActiveVoiceCount() > 0)
            loudestWhileCounted = std::max (loudestWhileCounted, peak);
        else if (counts.size() > 0)
            loudestAfter = std::max (loudestAfter, peak);
        if (counts.contains ("0"))
            break;
    }

    // 3 stays until the first string has rung out.
    ASSERT_FALSE (counts.isEmpty()) << "the count never changed";
    EXPECT_EQ (counts[counts.size() - 1], "0") << counts.joinIntoString (" ");
    for (int i = 1; i < counts.size(); ++i)
        EXPECT_LT (counts[i].getIntValue(), counts[i - 1].getIntValue()) << counts.joinIntoString (" ");
    EXPECT_LT (counts[0].getIntValue(), 3);
    EXPECT_GT (loudestWhileCounted, 0.01f) << "the released strings were counted but not heard";
    EXPECT_LT (loudestAfter, loudestWhileCounted * 0.1f);
    std::cout << "[ measured ] " << counts.joinIntoString (" ") << ", peak " << loudestWhileCounted << " while counted, " << loudestAfter << " after\n";
}

TEST_F (HeldNotesTest, EveryWayANoteEndsReachesThePage)
{
    using M = juce::MidiMessage;
    struct Case
    {
        const char* how;
        std::function<void (HeldNotesTest&)> end;
        const char* heldAfter;
    };
    // clang-format off
    const Case cases[] = {
        { "note-off",                 [] (HeldNotesTest& t) { t.block (messages ({ M::noteOff (1, 64) })); },                       "[60,67]" },
        { "all notes off (123)",      [] (HeldNotesTest& t) { t.block (messages ({ M::allNotesOff (1) })); },                       "[]" },
        { "all sound off (120)",      [] (HeldNotesTest& t) { t.block (messages ({ M::allSoundOff (1) })); },                       "[]" },
        { "the host's reset",         [] (HeldNotesTest& t) { t.processor.reset(); t.block(); },                                    "[]" },
        { "note-off while bypassed",  [] (HeldNotesTest& t) { t.block (messages ({ M::noteOff (1, 60), M::noteOff (1, 67) }), true); }, "[64]" },
        { "note-off, pedal down",     [] (HeldNotesTest& t) { t.block (messages ({ M::controllerEvent (1, 64, 127), M::noteOff (1, 60) })); }, "(none)" },
    };
    // clang-format on

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.how);
        block (messages ({ M::noteOn (1, 60, (juce::uint8) 100), M::noteOn (1, 64, (juce::uint8) 100), M::noteOn (1, 67, (juce::uint8) 100) }));
        EXPECT_EQ (heldAfterTick(), "[60,64,67]");

        c.end (*this);
        EXPECT_EQ (heldAfterTick(), juce::String (c.heldAfter));

        // Let go of everything before the next case.
        block (messages ({ M::controllerEvent (1, 64, 0), M::allSoundOff (1) }));
        heldAfterTick();
        EXPECT_EQ (processor.getActiveVoiceCount(), 0);
    }
}

TEST_F (HeldNotesTest, APedalKeepsANoteHeldUntilItLetsGo)
{
    using M = juce::MidiMessage;
    block (messages ({ M::controllerEvent (1, 64, 127), M::noteOn (1, 62, (juce::uint8) 90) }));
    EXPECT_EQ (heldAfterTick(), "[62]");
    block (messages ({ M::noteOff (1, 62) }));
    EXPECT_EQ (heldAfterTick(), "(none)");
    block (messages ({ M::controllerEvent (1, 64, 0) }));
    EXPECT_EQ (heldAfterTick(), "[]");

    // Reset all controllers (121) lets the pedal go too.
    block (messages ({ M::controllerEvent (1, 64, 127), M::noteOn (1, 62, (juce::uint8) 90) }));
    block (messages ({ M::noteOff (1, 62) }));
    EXPECT_EQ (heldAfterTick(), "[62]");
    block (messages ({ M::controllerEvent (1, 121, 0) }));
    EXPECT_EQ (heldAfterTick(), "[]");
}

TEST_F (HeldNotesTest, AStolenNoteGoesDarkAndTheNewOneLights)
{
    using M = juce::MidiMessage;
    juce::MidiBuffer all;
    for (int i = 0; i < InstrumentEngine::numVoices; ++i)
        all.addEvent (M::noteOn (1, 40 + i, (juce::uint8) 100), 0);
    block (all);
    tick.run (processor, page);
    page.take();
    ASSERT_EQ (processor.getActiveVoiceCount(), InstrumentEngine::numVoices);

    block (messages ({ M::noteOn (1, 100, (juce::uint8) 100) }));
    const auto notes = juce::JSON::parse (heldAfterTick());
    ASSERT_EQ (notes.size(), InstrumentEngine::numVoices);
    int stolen = 0;
    for (int i = 0; i < InstrumentEngine::numVoices; ++i)
        stolen += notes.getArray()->contains (40 + i) ? 0 : 1;
    EXPECT_EQ (stolen, 1);
    EXPECT_TRUE (notes.getArray()->contains (100));
}

TEST_F (HeldNotesTest, AHeldStringThatRingsOutGoesDark)
{
    set ("decayTime", 0.1f);
    block();
    block (juce::MidiBuffer (juce::MidiMessage::noteOn (1, 72, (juce::uint8) 100)));
    EXPECT_EQ (heldAfterTick(), "[72]");

    // The key stays down; the string fades below the end of the note within seconds.
    juce::String held = "[72]";
    for (int i = 0; i < 48000 * 8 / blockSize && held != "[]"; ++i)
    {
        block();
        if (const auto now = heldAfterTick(); now != "(none)")
            held = now;
    }
    EXPECT_EQ (held, "[]");
}

TEST_F (HeldNotesTest, NothingIsSentWhileNothingChangesWithTheAudioRunning)
{
    block (juce::MidiBuffer (juce::MidiMessage::noteOn (1, 60, (juce::uint8) 100)));
    tick.run (processor, page);
    EXPECT_EQ (RecordingPage::of (page.take(), PageEvents::heldNotesChanged), lines ({ R"({"notes":[60],"velocities":[0.787],"frequencies":[261.6256]})" }));

    // Two seconds: the note rings on, held, and the audio keeps running between the ticks.
    for (int i = 0; i < 40; ++i)
    {
        block();
        block();
        tick.run (processor, page);
    }
    EXPECT_EQ (page.take(), juce::StringArray());
}

TEST_F (HeldNotesTest, ANoteFromThePageCarriesItsVelocityAndFrequency)
{
    processor.noteOnFromUi (60, 0.8f);
    processor.noteOnFromUi (64, 0.8f);
    block();
    tick.run (processor, page);
    EXPECT_EQ (page.take(), lines ({ "voiceCountChanged 2", held ("[60,64]", "[0.8,0.8]", "[261.6256,329.6276]") }));

    // A retuned note is told again with its new frequency.
    set ("masterTune", 442.0f);
    block();
    tick.run (processor, page);
    const auto sent = RecordingPage::of (page.take(), PageEvents::heldNotesChanged);
    ASSERT_EQ (sent.size(), 1);
    EXPECT_NEAR ((double) juce::JSON::parse (sent[0])["frequencies"][0], 261.6256 * 442.0 / 440.0, 1e-3);
}

} // namespace kvelisto
