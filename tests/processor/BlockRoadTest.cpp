/*
 * Drives the processor's audio path with test voices whose output is known exactly, so crosstalk,
 * gain, keyswitches, glissando switches, tempo, bypass and allocation-free processing can be
 * checked against hand-computed numbers. Rig builds a processor, swaps in TestVoices paired with
 * their own buffers, installs a sound that accepts every note, turns the effects and limiter off
 * and then prepares it; tests push plain parameter values through set and cleared buffers through
 * run. notes builds MIDI, drain empties the editor's note queue, and runMessagesUntil pumps the
 * message loop so timer-driven work such as the switch exclusion can happen. renderNoise and
 * maxDifference compare whole effect renders.
 */
#include <gtest/gtest.h>

#include "processor/PluginProcessor.h"
#include "support/AllocationCounter.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

namespace juce::detail
{
// One step of JUCE's message loop (what runDispatchLoop repeats; plug-in builds have no
// runDispatchLoopUntil).
bool dispatchNextMessageOnSystemQueue (bool returnIfNoPendingMessages);
} // namespace juce::detail

namespace kvelisto
{

namespace
{
// Runs the message loop until `done` holds. False after a minute: a stuck test, not a slow one.
template <typename Done>
bool runMessagesUntil (Done done)
{
    // The deadline is fixed once, so a condition that never becomes true ends the wait after 60000
    // ms instead of hanging the run.
    const auto end = juce::Time::getMillisecondCounter() + 60000u;
    while (! done())
    {
        if (juce::Time::getMillisecondCounter() > end)
            return false;
        // With true, the call returns false when nothing is pending; sleeping 1 ms then keeps the
        // loop from spinning while a timer is still due.
        if (! juce::detail::dispatchNextMessageOnSystemQueue (true))
            juce::Thread::sleep (1);
    }
    return true;
}

// Accepting every note and channel means any note-on in these tests finds a sound, so voices start
// whatever the note number.
struct AnySound : juce::SynthesiserSound
{
    bool appliesToNote (int) override { return true; }
    bool appliesToChannel (int) override { return true; }
};

// A voice whose output is known exactly: a constant level per note, so what the block road adds
// to it can be computed by hand. It records the glissando mode it saw at note start.
struct TestVoice : juce::SynthesiserVoice
{
    // Rig hands this one-channel buffer to the engine alongside the voice; its 8192 samples bound
    // the block positions a voice can write into it.
    juce::AudioBuffer<float> own { 1, 8192 };
    const KVelistoAudioProcessor* owner = nullptr;
    // Stays empty until a note starts, and stays empty if no owner was set, so a test can tell
    // "never started" from a real mode.
    std::optional<GlideMode> modeAtStart;
    float level = 0.0f;

    bool noisy = false; // a broadband signal, for the effects
    juce::Random random { 1234 };

    // Levels repeat every 50 notes and run 0.01 to 0.50: note 60 gives 60 % 50 + 1 = 11, so 0.11;
    // note 61 gives 0.12.
    static float levelFor (int note) { return 0.01f * (float) (note % 50 + 1); }

    bool canPlaySound (juce::SynthesiserSound*) override { return true; }
    void startNote (int note, float, juce::SynthesiserSound*, int) override
    {
        level = levelFor (note);
        // Read at note start, so it records the glissando mode the processor exposes at the moment
        // the synth starts this voice within the block.
        modeAtStart = owner != nullptr ? std::optional<GlideMode> (owner->getGlissandoMode()) : std::nullopt;
    }
    void stopNote (float, bool) override { clearCurrentNote(); }
    void pitchWheelMoved (int) override {}
    void controllerMoved (int, int) override {}
    using juce::SynthesiserVoice::renderNextBlock;
    void renderNextBlock (juce::AudioBuffer<float>& out, int start, int n) override
    {
        // Idle voices add nothing, so the mix holds only sounding notes and the hand-computed sums
        // stay exact.
        if (! isVoiceActive())
            return;
        for (int i = start; i < start + n; ++i)
        {
            // Noisy voices give a value uniform in [-level, level), drawn from a generator seeded
            // 1234, so two renders of the same notes are identical.
            const float x = noisy ? level * (random.nextFloat() * 2.0f - 1.0f) : level;
            // addSample mixes into the shared output, while setSample overwrites the voice's own
            // buffer, which therefore holds this voice alone.
            out.addSample (0, i, x);
            own.setSample (0, i, x);
        }
    }
};

// Owns one processor set up for exact checks; each test builds its own, so no state carries over
// between tests.
struct Rig
{
    std::unique_ptr<KVelistoAudioProcessor> processor = std::make_unique<KVelistoAudioProcessor>();
    // Pointers kept after the list goes to the engine, so tests can read modeAtStart or switch a
    // voice to noise.
    std::vector<TestVoice*> voices;

    explicit Rig (int numVoices = 4, double rate = 48000.0, int block = 256)
    {
        std::vector<std::pair<juce::SynthesiserVoice*, juce::AudioBuffer<float>*>> list;
        for (int i = 0; i < numVoices; ++i)
        {
            auto* v = new TestVoice();
            v->owner = processor.get();
            voices.push_back (v);
            list.emplace_back (v, &v->own);
        }
        // Each voice is paired with its own buffer, the same one renderNextBlock writes into.
        processor->getEngine().replaceVoicesForTesting (list);
        // Clearing first leaves AnySound as the only sound the synth can choose.
        processor->getEngine().getSynth().clearSounds();
        processor->getEngine().getSynth().addSound (new AnySound());
        // A clean signal path, so the voices' own output can be checked exactly.
        set ("bodyResonance", 0.0f);
        set ("eqBypass", 1.0f);
        // With the limiter off, the output equals the voices' sum plus crosstalk exactly, which
        // the equality checks below depend on.
        processor->getEngine().limitOutputForTesting (false);
        // Preparing comes last, after the voices, sound and parameters are in place; the crosstalk
        // coefficient depends on the rate given here.
        processor->prepareToPlay (rate, block);
    }

    void set (const char* id, float plain)
    {
        auto* p = processor->getParameterState().getParameter (id);
        // convertTo0to1 maps a plain value in the parameter's own unit (6 dB for masterVolume, 450
        // for masterTune) to the normalised value the host call expects.
        p->setValueNotifyingHost (p->convertTo0to1 (plain));
    }

    // Each call processes a fresh cleared buffer, so the result holds only what the processor
    // wrote; the MIDI is taken by value, so the caller's copy is untouched.
    juce::AudioBuffer<float> run (juce::MidiBuffer midi = {}, int samples = 256, int channels = 2)
    {
        juce::AudioBuffer<float> buffer (channels, samples);
        buffer.clear();
        processor->processBlock (buffer, midi);
        return buffer;
    }
};

// Each tuple is (note on?, note, velocity, sample position), all on channel 1; velocity is only
// used for note-ons.
juce::MidiBuffer notes (std::initializer_list<std::tuple<bool, int, int, int>> events)
{
    juce::MidiBuffer midi;
    for (auto [on, note, velocity, position] : events)
        midi.addEvent (on ? juce::MidiMessage::noteOn (1, note, (juce::uint8) velocity)
                          : juce::MidiMessage::noteOff (1, note),
                       position);
    return midi;
}

// Returns every event queued since the previous drain, in queue order, and leaves the queue empty.
std::vector<UiNoteQueue::Event> drain (UiNoteQueue& q)
{
    std::vector<UiNoteQueue::Event> out;
    q.drain ([&] (auto e)
             { out.push_back (e); });
    return out;
}

class FixedPlayHead : public juce::AudioPlayHead
{
public:
    juce::Optional<double> bpm;
    bool hasPosition = true;
    // Without a position the processor gets nothing from the host; with one, bpm may still be an
    // empty Optional.
    juce::Optional<PositionInfo> getPosition() const override
    {
        if (! hasPosition)
            return {};
        PositionInfo info;
        info.setBpm (bpm);
        return info;
    }
};
} // namespace

TEST (Processor, IdentityAndDefaults)
{
    KVelistoAudioProcessor p;
    EXPECT_EQ (p.getName(), "K-Velisto");
    // 25 seconds of tail are reported to the host after input stops.
    EXPECT_EQ (p.getTailLengthSeconds(), 25.0);
    EXPECT_TRUE (p.acceptsMidi());
    EXPECT_FALSE (p.producesMidi());
    EXPECT_EQ (p.getNumPrograms(), 1);
    EXPECT_EQ (p.getProgramName (0), "");
    EXPECT_EQ (p.getBusCount (true), 0);
    ASSERT_EQ (p.getBusCount (false), 1);
    EXPECT_EQ (p.getBus (false, 0)->getName(), "Output");
    EXPECT_EQ (p.getBus (false, 0)->getDefaultLayout(), juce::AudioChannelSet::stereo());
    EXPECT_EQ (p.getGlissandoMode(), GlideMode::off);
    EXPECT_EQ (p.getHostBpm(), 120.0);
    // All 64 bits set: by default every degree counts for the custom glissando.
    EXPECT_EQ (p.getGlissCustomDegrees(), ~std::uint64_t { 0 });
    EXPECT_FALSE (p.areTooltipsEnabled());

    p.prepareToPlay (44100.0, 512);
    // The coefficient differs between 44.1 kHz and 48 kHz, so it is recomputed from the rate at
    // each prepareToPlay.
    EXPECT_NEAR (p.getEngine().getCrosstalkCoefficient(), 0.24795f, 1e-5);
    p.prepareToPlay (48000.0, 512);
    EXPECT_NEAR (p.getEngine().getCrosstalkCoefficient(), 0.23034f, 1e-5);
}

TEST (Processor, OnlyMonoAndStereoOutputsAreAccepted)
{
    KVelistoAudioProcessor p;
    juce::AudioProcessor::BusesLayout layout;
    // Mono and stereo are accepted; a surround layout and a disabled bus are refused.
    for (auto [set, ok] : { std::pair { juce::AudioChannelSet::mono(), true },
                            std::pair { juce::AudioChannelSet::stereo(), true },
                            std::pair { juce::AudioChannelSet::create5point1(), false },
                            std::pair { juce::AudioChannelSet::disabled(), false } })
    {
        layout.outputBuses = { set };
        EXPECT_EQ (p.checkBusesLayoutSupported (layout), ok) << set.getDescription();
    }
}

TEST (Processor, GlissandoTogglesExcludeEachOther)
{
    Rig rig;
    auto& state = rig.processor->getParameterState();
    // Reads the raw atomic the audio thread sees, not the host-facing normalised value.
    const auto value = [&] (const char* id)
    { return state.getRawParameterValue (id)->load(); };

    // The switch turned on wins at once; the message thread then switches the other one off
    // (publishToggleExclusion is what its timer calls; this test's thread is the message thread).
    const auto set = [&] (const char* id, float plain)
    {
        rig.set (id, plain);
        // Publishing right after each change stands in for the timer tick, so the exclusion takes
        // effect at once.
        rig.processor->publishToggleExclusion();
    };

    set ("scaleToggle", 1.0f);
    EXPECT_EQ (rig.processor->getGlissandoMode(), GlideMode::scale);
    // rig.set without publishing: both switches are on for now, and the one switched on last
    // decides the mode.
    rig.set ("freeToggle", 1.0f);
    EXPECT_EQ (rig.processor->getGlissandoMode(), GlideMode::free) << "before the other switch is seen off";
    rig.processor->publishToggleExclusion();
    EXPECT_EQ (value ("scaleToggle"), 0.0f);
    EXPECT_EQ (rig.processor->getGlissandoMode(), GlideMode::free);
    set ("scaleToggle", 1.0f);
    EXPECT_EQ (value ("freeToggle"), 0.0f);
    EXPECT_EQ (rig.processor->getGlissandoMode(), GlideMode::scale);
    // Scale is on and free goes off; the exclusion only acts when a switch goes on.
    set ("freeToggle", 0.0f); // switching one off never touches the other
    EXPECT_EQ (value ("scaleToggle"), 1.0f);
    set ("scaleToggle", 0.0f);
    EXPECT_EQ (rig.processor->getGlissandoMode(), GlideMode::off);

    // The host is told the other switch went off, even when it was already off.
    struct Recorder : juce::AudioProcessorListener
    {
        std::vector<std::pair<int, float>> changes;
        void audioProcessorParameterChanged (juce::AudioProcessor*, int index, float v) override { changes.emplace_back (index, v); }
        void audioProcessorChanged (juce::AudioProcessor*, const ChangeDetails&) override {}
    } recorder;
    rig.processor->addListener (&recorder);
    set ("freeToggle", 1.0f);
    rig.processor->removeListener (&recorder);
    // Scale was already off after the earlier step, yet an (index, 0) report must still appear, so
    // the host's view cannot lag behind.
    const int scaleIndex = state.getParameter ("scaleToggle")->getParameterIndex();
    EXPECT_NE (std::find (recorder.changes.begin(), recorder.changes.end(), std::pair { scaleIndex, 0.0f }),
               recorder.changes.end());
}

TEST (Processor, TheGlissandoSwitchesExcludeEachOtherThroughTheMessageLoop)
{
    Rig rig;
    auto& state = rig.processor->getParameterState();
    const auto value = [&] (const char* id)
    { return state.getRawParameterValue (id)->load(); };

    // Both on until the message thread runs: a block in between plays the one switched on last.
    rig.set ("freeToggle", 1.0f);
    rig.set ("scaleToggle", 1.0f);
    rig.set ("freeToggle", 0.0f);
    rig.set ("freeToggle", 1.0f);
    rig.run (notes ({ { true, 60, 100, 0 } }));
    EXPECT_EQ (rig.voices[0]->modeAtStart, GlideMode::free);

    // Only the message loop switches scale off; the mode stays free throughout.
    EXPECT_TRUE (runMessagesUntil ([&]
                                   { return value ("scaleToggle") < 0.5f; }));
    EXPECT_GE (value ("freeToggle"), 0.5f);
    EXPECT_EQ (rig.processor->getGlissandoMode(), GlideMode::free);
}

// A host may automate one switch on its audio thread while the user clicks the other one: the
// two threads must never wait for each other (ThreadSanitizer checks the lock order).
TEST (Processor, GlissandoSwitchesChangedConcurrentlyFromTwoThreads)
{
    Rig rig;
    auto& state = rig.processor->getParameterState();
    auto* freeToggle = state.getParameter ("freeToggle");
    auto* scaleToggle = state.getParameter ("scaleToggle");

    std::atomic<bool> done { false };
    // 2000 toggles of free, ending on, from a second thread while this thread toggles scale and
    // publishes the exclusion.
    std::thread automation ([&]
                            {
        for (int i = 0; i < 2000; ++i)
            freeToggle->setValueNotifyingHost ((float) (i % 2 == 0));
        freeToggle->setValueNotifyingHost (1.0f);
        done = true; });
    // Runs at least 2000 rounds and keeps going until the automation thread has finished, so the
    // two threads overlap.
    for (int i = 0; ! done.load() || i < 2000; ++i)
    {
        scaleToggle->setValueNotifyingHost ((float) (i % 2 == 0));
        rig.processor->publishToggleExclusion();
    }
    automation.join();

    // Settled: at most one switch on, and the mode is that switch's.
    rig.processor->publishToggleExclusion();
    const bool freeOn = freeToggle->getValue() >= 0.5f, scaleOn = scaleToggle->getValue() >= 0.5f;
    EXPECT_FALSE (freeOn && scaleOn);
    // The mode must follow the surviving switch: scale if on, else free if on, else off.
    EXPECT_EQ (rig.processor->getGlissandoMode(), scaleOn ? GlideMode::scale : freeOn ? GlideMode::free
                                                                                      : GlideMode::off);
}

TEST (Processor, KeyswitchesSetTheModeForTheWholeBlockAndAreConsumed)
{
    Rig rig;
    // A note earlier in the block than the keyswitch still starts in free glissando.
    rig.run (notes ({ { true, 60, 100, 0 }, { true, 12, 100, 10 } }));
    EXPECT_TRUE (rig.processor->isFreeKeyswitchHeld());
    EXPECT_EQ (rig.voices[0]->modeAtStart, GlideMode::free);
    EXPECT_EQ (rig.processor->getActiveVoiceCount(), 1); // the keyswitch itself sounds nothing

    // The keyswitch is consumed: only note 60 reaches the editor, with velocity 100 normalised to
    // 100/127.
    auto events = drain (rig.processor->getNotesToEditor());
    ASSERT_EQ (events.size(), 1u);
    EXPECT_EQ (events[0].note, 60);
    EXPECT_FLOAT_EQ (events[0].velocity, 100.0f / 127.0f);

    // Scale keyswitch wins over free, and its release hands back to the switches.
    rig.run (notes ({ { true, 14, 90, 0 } }));
    EXPECT_TRUE (rig.processor->isScaleKeyswitchHeld());
    EXPECT_FALSE (rig.processor->isFreeKeyswitchHeld());
    EXPECT_EQ (rig.processor->getGlissandoMode(), GlideMode::scale);
    rig.run (notes ({ { false, 14, 0, 0 } }));
    EXPECT_EQ (rig.processor->getGlissandoMode(), GlideMode::off);

    // Pressed and released within one block: the flag ends false.
    rig.run (notes ({ { true, 12, 100, 0 }, { false, 12, 0, 5 } }));
    EXPECT_FALSE (rig.processor->isFreeKeyswitchHeld());
    EXPECT_TRUE (drain (rig.processor->getNotesToEditor()).empty());

    // Both keyswitches on one note: it acts as the free one; its release clears only that.
    rig.set ("scaleKeyswitchNote", 12.0f);
    rig.run (notes ({ { true, 12, 100, 0 } }));
    EXPECT_TRUE (rig.processor->isFreeKeyswitchHeld());
    EXPECT_FALSE (rig.processor->isScaleKeyswitchHeld());
    rig.run (notes ({ { false, 12, 0, 0 } }));
    EXPECT_FALSE (rig.processor->isFreeKeyswitchHeld());
}

TEST (Processor, NoteEventsReachTheEditorQueue)
{
    Rig rig;
    // Velocity 127 maps to 1.0, 64 to 64/127, and velocity 0 is reported as a release with
    // velocity 0.
    rig.run (notes ({ { true, 60, 127, 0 }, { true, 62, 64, 1 }, { true, 64, 0, 2 }, { false, 60, 0, 3 } }));
    const auto events = drain (rig.processor->getNotesToEditor());
    ASSERT_EQ (events.size(), 4u);
    EXPECT_FLOAT_EQ (events[0].velocity, 1.0f);
    EXPECT_FLOAT_EQ (events[1].velocity, 64.0f / 127.0f);
    EXPECT_EQ (events[2].note, 64); // velocity 0 is a release
    EXPECT_FLOAT_EQ (events[2].velocity, 0.0f);
    EXPECT_FLOAT_EQ (events[3].velocity, 0.0f);
}

TEST (Processor, ShortOrMalformedMidiIsIgnoredSafely)
{
    Rig rig;
    juce::MidiBuffer midi;
    // A lone note-on status byte and one missing its velocity byte: neither may start a voice or
    // read past the message.
    const juce::uint8 lone[] = { 0x90 };
    const juce::uint8 two[] = { 0x90, 60 };
    midi.addEvent (lone, 1, 0);
    midi.addEvent (two, 2, 1);
    const auto out = rig.run (midi);
    EXPECT_EQ (rig.processor->getActiveVoiceCount(), 0);
    EXPECT_EQ (out.getMagnitude (0, 0, out.getNumSamples()), 0.0f);
}

TEST (Processor, StringCrosstalkCouplesOnlyNeighbouringStrings)
{
    // The crosstalk parameter at 0.5, used both in the processor and in the hand model below.
    const float c = 0.5f;
    struct Case
    {
        int noteA, noteB;
        float weight; // 0: no coupling
    };
    // One semitone apart couples at full weight, two at half, three not at all.
    for (const auto& tc : { Case { 60, 61, 1.0f }, Case { 60, 62, 0.5f }, Case { 60, 63, 0.0f } })
    {
        SCOPED_TRACE (tc.noteB);
        Rig rig;
        rig.set ("stringCrosstalk", c);
        // 64 samples on one channel.
        const auto out = rig.run (notes ({ { true, tc.noteA, 100, 0 }, { true, tc.noteB, 100, 0 } }), 64, 1);

        const float a = TestVoice::levelFor (tc.noteA), b = TestVoice::levelFor (tc.noteB);
        const float g = rig.processor->getEngine().getCrosstalkCoefficient();
        // The pair's coupling gain: 0.5 × 1.0 × 0.05 = 0.025 for neighbours one semitone apart.
        const float k = c * tc.weight * 0.05f;
        float yA = 0, yB = 0;
        for (int i = 0; i < 64; ++i)
        {
            // Each string's signal runs through a one-pole low-pass starting at 0 (y moves g of
            // the way towards the level each sample); the filtered pair, scaled by k, is added to
            // the dry sum. First sample for notes 60 and 61: 0.11 + 0.12 + (0.11g + 0.12g) ×
            // 0.025.
            yA = a * g + (1 - g) * yA;
            yB = b * g + (1 - g) * yB;
            EXPECT_NEAR (out.getSample (0, i), a + b + (yA + yB) * k, 1e-6f) << i;
        }
    }

    // Off: exactly the sum of the voices.
    Rig rig;
    rig.set ("stringCrosstalk", 0.0f);
    const auto out = rig.run (notes ({ { true, 60, 100, 0 }, { true, 61, 100, 0 } }), 64);
    // With crosstalk at zero the output is exactly the dry sum, 0.11 + 0.12.
    EXPECT_EQ (out.getSample (0, 10), TestVoice::levelFor (60) + TestVoice::levelFor (61));
    EXPECT_EQ (out.getSample (1, 10), out.getSample (0, 10)); // channel 1 copies channel 0
}

TEST (Processor, AllThirtyTwoVoicesTakePartInCrosstalk)
{
    // 32 voices on notes 40 to 71, all started at sample 0.
    Rig rig (32);
    rig.set ("stringCrosstalk", 1.0f);
    juce::MidiBuffer midi;
    for (int i = 0; i < 32; ++i)
        midi.addEvent (juce::MidiMessage::noteOn (1, 40 + i, (juce::uint8) 100), 0);
    // Only sample 0 is checked: there every filter output is g times its string's level.
    const auto out = rig.run (midi, 32, 1);
    ASSERT_EQ (rig.processor->getActiveVoiceCount(), 32);

    // Every voice has neighbours one and two semitones away; the last pair (70, 71) couples only
    // if the table really holds 32 entries.
    const float g = rig.processor->getEngine().getCrosstalkCoefficient();
    double expected = 0.0;
    for (int a = 0; a < 32; ++a)
    {
        expected += TestVoice::levelFor (40 + a);
        for (int b = a + 1; b < 32; ++b)
        {
            const int d = b - a;
            if (d == 1 || d == 2)
                expected += (TestVoice::levelFor (40 + a) + TestVoice::levelFor (40 + b)) * g * (d == 1 ? 1.0 : 0.5) * 0.05;
        }
    }
    EXPECT_NEAR (out.getSample (0, 0), expected, 1e-4);
}

// Many strings, cut into blocks in different ways: each string's low-pass runs on from block
// to block, and the sum is that of the neighbouring pairs whatever the cuts. 27 notes on 32
// voices, so some strings are filtered in groups, some alone and some voices are idle.
TEST (Processor, CrosstalkOfManyStringsDoesNotDependOnTheBlockCuts)
{
    // 27 notes over 600 samples: every cut in the list below adds up to 600.
    constexpr int numNotes = 27, firstNote = 40, total = 600;
    const float c = 0.8f;
    // Cuts of 256+256+88, of 1+37+200+255+107 and six blocks of 100; the 1-sample block checks a
    // filter can advance by a single step.
    const std::vector<std::vector<int>> cuts { { 256, 256, 88 }, { 1, 37, 200, 255, 107 }, { 100, 100, 100, 100, 100, 100 } };

    std::vector<double> expected ((size_t) total, 0.0);
    {
        // This rig only supplies g at 48 kHz, the same rate the rigs below are prepared with.
        Rig rig (32);
        const float g = rig.processor->getEngine().getCrosstalkCoefficient();
        std::vector<float> y ((size_t) numNotes, 0.0f);
        for (int i = 0; i < total; ++i)
        {
            for (int a = 0; a < numNotes; ++a)
                y[(size_t) a] = TestVoice::levelFor (firstNote + a) * g + (1 - g) * y[(size_t) a];
            double sum = 0.0;
            for (int a = 0; a < numNotes; ++a)
            {
                sum += TestVoice::levelFor (firstNote + a);
                // Only pairs one or two semitones apart couple, at weights 1.0 and 0.5.
                for (int b = a + 1; b < numNotes && b <= a + 2; ++b)
                    sum += (double) (y[(size_t) a] + y[(size_t) b]) * c * (b - a == 1 ? 1.0 : 0.5) * 0.05;
            }
            expected[(size_t) i] = sum;
        }
    }

    for (const auto& blockSizes : cuts)
    {
        SCOPED_TRACE (blockSizes.size());
        Rig rig (32);
        rig.set ("stringCrosstalk", c);
        juce::MidiBuffer midi;
        for (int a = 0; a < numNotes; ++a)
            midi.addEvent (juce::MidiMessage::noteOn (1, firstNote + a, (juce::uint8) 100), 0);

        int at = 0;
        double worst = 0.0;
        for (const int size : blockSizes)
        {
            // std::exchange hands the note-ons to the first block only; later blocks get an empty
            // buffer.
            const auto out = rig.run (std::exchange (midi, {}), size, 1);
            for (int i = 0; i < size; ++i)
                worst = std::max (worst, std::abs (out.getSample (0, i) - expected[(size_t) (at + i)]));
            at += size;
        }
        ASSERT_EQ (at, total);
        EXPECT_EQ (rig.processor->getActiveVoiceCount(), numNotes);
        // Any difference above 2e-6 means a filter restarted or skipped at a block boundary.
        EXPECT_LT (worst, 2e-6);
    }
}

TEST (Processor, MasterGain)
{
    // 6 dB is 10^(6/20) ≈ 1.9953 times, −60 dB is 0.001 times, and 0 dB must leave the level
    // untouched.
    for (auto [db, factor] : { std::pair { 6.0f, 1.9953f }, std::pair { -60.0f, 0.001f }, std::pair { 0.0f, 1.0f } })
    {
        Rig rig;
        rig.set ("stringCrosstalk", 0.0f);
        rig.set ("masterVolume", db);
        const auto out = rig.run (notes ({ { true, 60, 100, 0 } }), 64);
        const float dry = TestVoice::levelFor (60);
        // At 0 dB the sample must equal the dry level exactly, not merely come close.
        if (juce::exactlyEqual (db, 0.0f))
            EXPECT_EQ (out.getSample (0, 5), dry);
        else
            EXPECT_NEAR (out.getSample (0, 5) / dry, factor, 1e-4f) << db;
        EXPECT_EQ (out.getSample (1, 5), out.getSample (0, 5));
    }
}

TEST (Processor, HostTempoFallsBackTo120)
{
    Rig rig;
    FixedPlayHead head;
    rig.processor->setPlayHead (&head);

    struct Case
    {
        bool hasPosition;
        juce::Optional<double> bpm;
        double expected;
    };
    // Positive finite tempos up to 1000 are taken; a missing position or tempo, zero, negative,
    // NaN, infinite or above 1000 (1000.5) falls back to 120.
    const Case cases[] = {
        { true, 90.0, 90.0 },
        { true, {}, 120.0 },
        { false, {}, 120.0 },
        { true, 0.0, 120.0 },
        { true, -10.0, 120.0 },
        { true, std::numeric_limits<double>::quiet_NaN(), 120.0 },
        { true, std::numeric_limits<double>::infinity(), 120.0 },
        { true, 1000.0, 1000.0 },
        { true, 1000.5, 120.0 },
    };
    for (const auto& c : cases)
    {
        head.hasPosition = c.hasPosition;
        head.bpm = c.bpm;
        // Each block reads the play head again, so each case is seen at once.
        rig.run();
        EXPECT_EQ (rig.processor->getHostBpm(), c.expected);
    }
    // Without a play head at all, the tempo falls back to 120 as well.
    rig.processor->setPlayHead (nullptr);
    rig.run();
    EXPECT_EQ (rig.processor->getHostBpm(), 120.0);
}

TEST (Processor, BlocksLongerThanPreparedAreProcessedInPieces)
{
    // Prepared for 64 samples but asked for 200: the block is processed in pieces, and the note at
    // sample 150 must still begin exactly there, with silence before it.
    Rig rig (4, 48000.0, 64);
    rig.set ("stringCrosstalk", 0.0f);
    const auto out = rig.run (notes ({ { true, 60, 100, 150 } }), 200);
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ (out.getSample (0, i), i < 150 ? 0.0f : TestVoice::levelFor (60)) << i;

    // A buffer without channels or samples returns at once.
    juce::AudioBuffer<float> empty;
    juce::MidiBuffer midi;
    // Passes if the call returns without touching anything.
    rig.processor->processBlock (empty, midi);
}

TEST (Processor, EditorNoteEntryIsClampedQueuedAndPlayedAtTheNextBlock)
{
    Rig rig;
    // Note 200 is clamped to 127 and velocity 1.5 to 1.0; note −5 and velocity −0.2 both become 0.
    rig.processor->noteOnFromUi (200, 1.5f);
    rig.processor->noteOnFromUi (-5, -0.2f);
    rig.processor->noteOffFromUi (61);
    auto events = drain (rig.processor->getNotesToEditor());
    ASSERT_EQ (events.size(), 3u);
    EXPECT_EQ (events[0].note, 127);
    EXPECT_FLOAT_EQ (events[0].velocity, 1.0f);
    EXPECT_EQ (events[1].note, 0);
    EXPECT_FLOAT_EQ (events[1].velocity, 0.0f);
    EXPECT_EQ (events[2].note, 61);
    EXPECT_FLOAT_EQ (events[2].velocity, 0.0f);

    std::vector<int> held;
    std::vector<double> freqs;
    // Fills the notes and their frequencies in matching order.
    rig.processor->getHeldNotes (held, freqs);
    EXPECT_TRUE (held.empty()); // nothing sounds until the audio thread has run

    rig.run();
    // The note-off for 61 finds nothing held; notes 127 and 0 both start, the second despite
    // velocity 0.
    EXPECT_EQ (rig.processor->getActiveVoiceCount(), 2); // velocity 0 still starts a voice
    rig.processor->getHeldNotes (held, freqs);
    ASSERT_EQ (held.size(), 2u);
    ASSERT_EQ (freqs.size(), 2u);
    for (size_t i = 0; i < held.size(); ++i)
        EXPECT_NEAR (freqs[i], 440.0 * std::pow (2.0, (held[i] - 69) / 12.0), 1e-6);
}

TEST (Processor, BypassedBlocksAreSilentAndKeepTheTuningAndTheKeysCurrent)
{
    Rig rig;
    auto& engine = rig.processor->getTuningEngine();

    // The free keyswitch and a note held when the host starts bypassing.
    rig.run (notes ({ { true, 12, 100, 0 }, { true, 60, 100, 0 } }));
    ASSERT_TRUE (rig.processor->isFreeKeyswitchHeld());
    ASSERT_EQ (rig.processor->getActiveVoiceCount(), 1);
    // Empties the editor queue of this block's events.
    drain (rig.processor->getNotesToEditor());

    // Parameter changes and an editor note queued before the bypassed block: the first must reach
    // the engine, the second must not sound later.
    rig.set ("masterTune", 450.0f);
    rig.set ("pitchBendRange", 12.0f);
    rig.set ("tuningMode", 1.0f);
    rig.set ("octaveStretch", 1.1f);
    rig.processor->noteOnFromUi (67, 1.0f);

    juce::AudioBuffer<float> buffer (2, 256);
    // Filling with 0.5 makes it visible whether the bypassed block really clears the buffer.
    for (int ch = 0; ch < 2; ++ch)
        juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.5f, 256);
    // Releases the keyswitch and note 60 and tries to start note 64, all inside the bypassed
    // block.
    auto midi = notes ({ { false, 12, 0, 0 }, { false, 60, 0, 3 }, { true, 64, 100, 5 } });
    {
        // The bypassed block must neither allocate nor free memory.
        kvtest::ScopedAllocationCounter counter;
        rig.processor->processBlockBypassed (buffer, midi);
        EXPECT_EQ (counter.allocations(), 0u);
        EXPECT_EQ (counter.frees(), 0u);
    }

    EXPECT_EQ (buffer.getMagnitude (0, 256), 0.0f);
    // The engine mirrors the parameters as a processed block would have left it.
    EXPECT_DOUBLE_EQ (engine.getReferenceFrequency(), 450.0);
    EXPECT_FLOAT_EQ (engine.getPitchBendRange(), 12.0f);
    // tuningMode at plain value 1.0 is the custom mode.
    EXPECT_EQ (engine.getTuningMode(), TuningMode::custom);
    EXPECT_NEAR (engine.getOctaveStretch(), 1.1f, 1.0e-6f);
    // Keys let go while bypassed are let go; nothing new starts.
    EXPECT_FALSE (rig.processor->isFreeKeyswitchHeld());
    EXPECT_EQ (rig.processor->getGlissandoMode(), GlideMode::off);
    EXPECT_EQ (rig.processor->getActiveVoiceCount(), 0);

    // Back from the bypass, the page's note played meanwhile does not start late.
    rig.run();
    EXPECT_EQ (rig.processor->getActiveVoiceCount(), 0);
}

TEST (Processor, NoAllocationInProcessBlockAfterWarmUp)
{
    // A warm-up block with one note lets any first-use allocations happen before counting starts.
    Rig rig (32);
    juce::MidiBuffer warm = notes ({ { true, 60, 100, 0 } });
    rig.run (warm);

    std::vector<juce::MidiBuffer> script;
    // Twenty scripted blocks: a note-on at sample b, a note-off at 100 and a pitch wheel at 50
    // rising 100 per block from centre 8192.
    for (int b = 0; b < 20; ++b)
    {
        juce::MidiBuffer m;
        m.addEvent (juce::MidiMessage::noteOn (1, 40 + b, (juce::uint8) 90), b);
        m.addEvent (juce::MidiMessage::noteOff (1, 30 + b), 100);
        m.addEvent (juce::MidiMessage::pitchWheel (1, 8192 + b * 100), 50);
        script.push_back (m);
    }
    juce::AudioBuffer<float> buffer (2, 256);
    auto& state = rig.processor->getParameterState();

    size_t allocations = 0, frees = 0;
    for (int b = 0; b < 20; ++b)
    {
        // Parameter changes and the editor note are made outside the counter's scope; only
        // processBlock is counted.
        state.getParameter ("masterVolume")->setValueNotifyingHost ((float) b / 20.0f);
        state.getParameter ("chorusMix")->setValueNotifyingHost ((float) b / 20.0f);
        rig.processor->noteOnFromUi (70 + b, 0.5f);

        kvtest::ScopedAllocationCounter counter;
        rig.processor->processBlock (buffer, script[(size_t) b]);
        allocations += counter.allocations();
        frees += counter.frees();
    }
    EXPECT_EQ (allocations, 0u);
    EXPECT_EQ (frees, 0u);

    // The real voices, with every parameter automated the way a host automates it: on its audio
    // thread, right before the block that plays with the new value. From the first change of
    // each on: every choice steps through all its choices, every switch goes on and off (the
    // glissando switches among them), every float sweeps its range. Notes start and end all the
    // while, gliding whenever a switch or a keyswitch says so, with the pitch wheel and the
    // sustain pedal moving.
    KVelistoAudioProcessor processor;
    // A fresh processor with its real voices, prepared at 48 kHz with 256-sample blocks.
    processor.prepareToPlay (48000.0, 256);
    {
        juce::AudioBuffer<float> first (2, 256);
        auto midi = notes ({ { true, 60, 100, 0 } });
        // The first block warms up the real voices before anything is counted.
        processor.processBlock (first, midi);
    }

    const auto& parameters = processor.getParameters();
    // Starts at 2 so switches get both states; the block count below is this plus 8, enough for
    // every choice to visit all its values.
    int longestChoiceList = 2;
    for (auto* p : parameters)
        if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (p))
            longestChoiceList = std::max (longestChoiceList, choice->choices.size());

    const auto automatedValue = [] (juce::AudioProcessorParameter* p, int index, int block)
    {
        if (auto* choice = dynamic_cast<juce::AudioParameterChoice*> (p))
            return choice->convertTo0to1 ((float) ((block + 1) % choice->choices.size()));
        if (dynamic_cast<juce::AudioParameterBool*> (p) != nullptr)
            return block % 2 == 0 ? 1.0f : 0.0f;
        // Floats take twenty steps over 0 to 1, offset per parameter: block 1, index 2 gives (7 +
        // 6) % 20 = 13, so 13/19.
        return (float) ((block * 7 + index * 3) % 20) / 19.0f;
    };

    std::map<juce::String, size_t> allocationsByParameter;
    size_t blockAllocations = 0, blockFrees = 0;
    int blocksRun = 0;
    // Automation and processing both run on a second thread, the way a host calls them from its
    // audio thread.
    std::thread audioThread ([&]
                             {
        juce::AudioBuffer<float> block (2, 256);
        for (int b = 0; b < longestChoiceList + 8; ++b)
        {
            juce::MidiBuffer midi;
            // Note-ons fall on sample b % 200 and on notes 36 to 91 in steps of 5; velocities run
            // 40 to 119.
            midi.addEvent (juce::MidiMessage::noteOn (1, 36 + (b * 5) % 60, (juce::uint8) (40 + b % 80)), b % 200);
            midi.addEvent (juce::MidiMessage::noteOff (1, 36 + ((b + 9) * 5) % 60), 100);
            // Notes 0 to 47 now and then hit a keyswitch note.
            midi.addEvent (juce::MidiMessage::noteOn (1, b % 48, (juce::uint8) 90), 150); // now and then a keyswitch
            midi.addEvent (juce::MidiMessage::pitchWheel (1, (b * 997) % 16384), 60);
            // Sustain pedal (controller 64) down every third block, up otherwise.
            midi.addEvent (juce::MidiMessage::controllerEvent (1, 64, b % 3 == 0 ? 127 : 0), 80);

            for (int i = 0; i < parameters.size(); ++i)
            {
                // One counter per parameter change, so any allocation is blamed on the parameter
                // by name.
                kvtest::ScopedAllocationCounter counter;
                parameters[i]->setValueNotifyingHost (automatedValue (parameters[i], i, b));
                allocationsByParameter[parameters[i]->getName (64)] += counter.allocations() + counter.frees();
            }

            kvtest::ScopedAllocationCounter counter;
            processor.processBlock (block, midi);
            blockAllocations += counter.allocations();
            blockFrees += counter.frees();
            ++blocksRun;
        } });
    audioThread.join();

    EXPECT_EQ (blocksRun, longestChoiceList + 8);
    EXPECT_EQ (blockAllocations, 0u);
    EXPECT_EQ (blockFrees, 0u);
    for (auto& [name, count] : allocationsByParameter)
        EXPECT_EQ (count, 0u) << "automating \"" << name << "\" allocates or frees on the audio thread";
}

// The exclusion's timer runs only while a switch waits for the other one to be switched off: a
// switch turned on by the message thread starts it, one turned on by any other thread (a host's
// audio thread) reaches it through the parameter state's tree, and it stops once it has run.
TEST (Processor, TheExclusionTimerRunsOnlyWhileAnExclusionWaits)
{
    Rig rig;
    auto& state = rig.processor->getParameterState();
    const auto value = [&] (const char* id)
    { return state.getRawParameterValue (id)->load(); };
    // No exclusion waits, so the timer is idle.
    EXPECT_FALSE (rig.processor->isExclusionTimerRunning()) << "idle from the start";

    // A switch turned on from the message thread starts the timer directly.
    rig.set ("scaleToggle", 1.0f);
    EXPECT_TRUE (rig.processor->isExclusionTimerRunning());
    // The timer stops itself once it has run.
    EXPECT_TRUE (runMessagesUntil ([&]
                                   { return ! rig.processor->isExclusionTimerRunning(); }));

    // Changes that start nothing: a switch turned off, any other parameter.
    rig.set ("scaleToggle", 0.0f);
    rig.set ("brightness", 0.3f);
    EXPECT_FALSE (rig.processor->isExclusionTimerRunning());

    for (const auto& [on, other] : { std::pair { "freeToggle", "scaleToggle" }, std::pair { "scaleToggle", "freeToggle" } })
    {
        SCOPED_TRACE (on);
        // The other switch goes on from this (message) thread; waiting lets its timer run and stop
        // before the next step.
        rig.set (other, 1.0f);
        ASSERT_TRUE (runMessagesUntil ([&]
                                       { return ! rig.processor->isExclusionTimerRunning(); }));
        // The switch turned on from another thread must not start the timer there, yet the message
        // loop must still switch the other one off.
        std::thread automation ([&]
                                { state.getParameter (on)->setValueNotifyingHost (1.0f); });
        automation.join();
        EXPECT_FALSE (rig.processor->isExclusionTimerRunning()) << "started from a thread that may be the audio thread";
        EXPECT_TRUE (runMessagesUntil ([&]
                                       { return value (other) < 0.5f; }))
            << "the switch turned on by another thread never switched the other one off";
        EXPECT_GE (value (on), 0.5f);
        EXPECT_TRUE (runMessagesUntil ([&]
                                       { return ! rig.processor->isExclusionTimerRunning(); }));
    }
}

namespace
{
// Renders 20 blocks of 256 from one noisy voice with the EQ in the path and the given settings;
// only the first block carries a note-on, so the later blocks also hold the effects' tails.
juce::AudioBuffer<float> renderNoise (std::initializer_list<std::pair<const char*, float>> settings)
{
    Rig rig (1);
    // Each render makes a new voice seeded 1234, so renders with equal settings get identical
    // noise and differ only by the effects.
    rig.voices[0]->noisy = true;
    rig.set ("eqBypass", 0.0f);
    for (auto [id, value] : settings)
        rig.set (id, value);

    juce::AudioBuffer<float> all (2, 256 * 20);
    for (int b = 0; b < 20; ++b)
    {
        auto block = rig.run (b == 0 ? notes ({ { true, 60, 100, 0 } }) : juce::MidiBuffer {});
        for (int ch = 0; ch < 2; ++ch)
            all.copyFrom (ch, b * 256, block, ch, 0, 256);
    }
    return all;
}

// Largest absolute sample difference over all of a's channels and samples; b must be at least as
// large as a.
float maxDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    float m = 0.0f;
    for (int ch = 0; ch < a.getNumChannels(); ++ch)
        for (int i = 0; i < a.getNumSamples(); ++i)
            m = std::max (m, std::abs (a.getSample (ch, i) - b.getSample (ch, i)));
    return m;
}
} // namespace

TEST (ProcessorEffects, MixZeroIsTheSameAsBypassed)
{
    for (auto [bypass, mix] : { std::pair { "chorusBypass", "chorusMix" },
                                std::pair { "delayBypass", "delayMix" },
                                std::pair { "reverbBypass", "reverbMix" } })
    {
        SCOPED_TRACE (mix);
        // A bypassed effect and one with its mix at zero must give the same samples exactly, while
        // mix 0.5 must change them by more than 0.01.
        const auto bypassed = renderNoise ({ { bypass, 1.0f }, { mix, 0.5f } });
        EXPECT_EQ (maxDifference (bypassed, renderNoise ({ { bypass, 0.0f }, { mix, 0.0f } })), 0.0f);
        EXPECT_GT (maxDifference (bypassed, renderNoise ({ { bypass, 0.0f }, { mix, 0.5f } })), 0.01f);
    }

    // Everything bypassed, the EQ included, against everything on at zero mix with the EQ left in
    // at its defaults: within 1e-5.
    const auto allBypassed = renderNoise ({ { "chorusBypass", 1.0f }, { "delayBypass", 1.0f }, { "eqBypass", 1.0f }, { "reverbBypass", 1.0f } });
    const auto allOnButSilent = renderNoise ({ { "chorusMix", 0.0f }, { "delayMix", 0.0f }, { "reverbMix", 0.0f } });
    EXPECT_LE (maxDifference (allBypassed, allOnButSilent), 1e-5f);
}

TEST (ProcessorEffects, NoAllocationWithEveryEffectOnAndTheEqAutomated)
{
    // One noisy voice with every effect in the path, the delay mode set to plain value 1.0; the
    // note starts in the warm-up block.
    Rig rig (1);
    rig.voices[0]->noisy = true;
    for (auto [id, value] : { std::pair { "eqBypass", 0.0f }, std::pair { "chorusMix", 0.5f },
                              std::pair { "delayMix", 0.5f }, std::pair { "reverbMix", 0.5f },
                              std::pair { "delayMode", 1.0f } })
        rig.set (id, value);
    rig.run (notes ({ { true, 60, 100, 0 } }));

    auto& state = rig.processor->getParameterState();
    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer none;
    size_t allocations = 0;
    for (int b = 0; b < 50; ++b)
    {
        // Six EQ and effect parameters take normalised (7b mod 20)/20 each block, so filters and
        // delay lines are retuned while running.
        for (auto* id : { "eqLowGain", "eqMidGain", "eqMidFreq", "eqHighGain", "delayTime", "reverbSize" })
            state.getParameter (id)->setValueNotifyingHost ((float) ((b * 7) % 20) / 20.0f);

        kvtest::ScopedAllocationCounter counter;
        rig.processor->processBlock (buffer, none);
        allocations += counter.allocations();
    }
    EXPECT_EQ (allocations, 0u);
    // After 50 automated blocks every sample of the last block must still be finite.
    for (int i = 0; i < buffer.getNumSamples(); ++i)
        ASSERT_TRUE (std::isfinite (buffer.getSample (0, i)));
}

} // namespace kvelisto
