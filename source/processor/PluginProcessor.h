#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include "presets/PresetManager.h"
#include "effects/ChorusStage.h"
#include "effects/EffectGate.h"
#include "effects/OutputLimiter.h"
#include "effects/ReverbStage.h"
#include "effects/SilenceSleep.h"
#include "effects/SoundOffFade.h"
#include "effects/StereoDelay.h"
#include "effects/ThreeBandEq.h"
#include "parameters/Parameters.h"
#include "processor/TuningController.h"
#include "processor/UiNoteQueue.h"
#include "tuning/TuningEngine.h"
#include "voice/BodyResonator.h"
#include "voice/HarpSynthVoice.h"
#include "voice/SympatheticStringPool.h"
#include "voice/VoiceSettings.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace kvelisto
{

class KVelistoAudioProcessor : public juce::AudioProcessor,
                               public juce::AudioProcessorValueTreeState::Listener
{
public:
    static constexpr int numVoices = 32;
    static constexpr int numVoiceFloatSettings = 20;
    static constexpr int numVoiceChoiceSettings = 12;

    KVelistoAudioProcessor();
    ~KVelistoAudioProcessor() override;

    static juce::AudioProcessorValueTreeState::ParameterLayout createParameterLayout();

    //==============================================================================
    const juce::String getName() const override { return "K-Velisto"; }
    void prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock) override;
    void releaseResources() override {}
    void reset() override;
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlock;
    // The host's bypass: silent, but what the editor and the saved state read keeps following
    // the parameters and the keys.
    void processBlockBypassed (juce::AudioBuffer<float>&, juce::MidiBuffer&) override;
    using juce::AudioProcessor::processBlockBypassed;
    bool isBusesLayoutSupported (const BusesLayout&) const override;

    double getTailLengthSeconds() const override { return 25.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    bool supportsMPE() const override { return false; }
    bool isMidiEffect() const override { return false; }

    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override { return true; }

    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}

    void getStateInformation (juce::MemoryBlock& destData) override;
    void setStateInformation (const void* data, int sizeInBytes) override;

    //==============================================================================
    void parameterChanged (const juce::String& parameterID, float newValue) override;
    void updateGlissandoMode();
    // Message thread (a timer calls it while a switch is waiting for it): tells the host which
    // glissando switch the exclusion turned off.
    void publishToggleExclusion();
    bool isExclusionTimerRunning() const noexcept { return exclusionPublisher.isTimerRunning(); }

    // Editor note entry (message thread). The notes are handed to the audio thread, which starts
    // and stops the voices at the next block, so nothing but the audio thread touches voices.
    void noteOnFromUi (int note, float velocity);
    void noteOffFromUi (int note);
    // Both read what the audio thread published at the end of its last block: the voices whose
    // notes are held (the key down, or kept by a pedal) and still sound. A note ends there however
    // it ends: released (at once, or when the pedal lets go), all notes off, all sound off, the
    // host's reset, stolen for another note, or rung out while held. A released string ringing
    // on is not counted, so that what the editor lights and counts is what the player holds.
    void getHeldNotes (std::vector<int>& notes, std::vector<double>& frequencies) const;
    int getActiveVoiceCount() const;

    juce::AudioProcessorValueTreeState& getParameterState() noexcept { return parameters; }
    // What the voices play with, as the last block read it from the parameters.
    const VoiceSettings& getVoiceSettings() const noexcept { return voiceSettings; }
    juce::Synthesiser& getSynth() noexcept { return synth; }
    TuningEngine& getTuningEngine() noexcept { return tuningEngine; }
    // Every change of the tuning goes through here (the engine above is for reading).
    TuningController& getTuningController() noexcept { return tuningController; }
    PresetManager& getPresetManager() noexcept { return presetManager; }
    UiNoteQueue& getNotesToEditor() noexcept { return notesToEditor; }
    float getCrosstalkCoefficient() const noexcept { return crosstalkCoefficient; }
    // MIDI events that did not fit the storage reserved for one block, since construction.
    std::uint64_t getDroppedMidiEventCount() const noexcept { return droppedMidiEvents.load (std::memory_order_relaxed); }

    // Master volume, resume fade and mix/bypass fades take this long.
    static constexpr double gainSmoothingSeconds = 0.03;
    static constexpr double resumeFadeSeconds = 0.02;
    // Bytes of MIDI one block can pass on; a denser block loses the excess.
    static constexpr int reservedMidiBytes = 8192;

    // Lets tests run the block road with voices of their own. Each voice brings the one-channel
    // buffer it fills with what it adds to the output (the crosstalk reads it).
    // Lets tests compare a render whose stages sleep on silence (and whose voices rest) with one
    // whose stages never do, and see which stages sleep now (bits: body 1, chorus 2, delay 4,
    // equaliser 8, reverb 16, voices at rest 32).
    void allowStagesToSleepForTesting (bool allowed) noexcept;
    int getSleepingStagesForTesting() const noexcept;

    void replaceVoicesForTesting (std::vector<std::pair<juce::SynthesiserVoice*, juce::AudioBuffer<float>*>> voices);
    // Lets tests whose stand-in voices add up far beyond full scale check the exact sum.
    void limitOutputForTesting (bool limited) noexcept { outputLimited = limited; }

    //==============================================================================
    // Any thread.
    GlideMode getGlissandoMode() const noexcept { return glissandoMode.load (std::memory_order_acquire); }
    double getHostBpm() const noexcept { return hostBpm.load (std::memory_order_acquire); }
    bool isRestoringState() const noexcept { return tuningController.isRestoringState(); }
    bool isFreeKeyswitchHeld() const noexcept { return freeKeyswitchHeld.load (std::memory_order_acquire); }
    bool isScaleKeyswitchHeld() const noexcept { return scaleKeyswitchHeld.load (std::memory_order_acquire); }

    // The scale glide's custom degrees (bit d: degree d counts) and the page's tooltip switch,
    // both saved with the state.
    std::uint64_t getGlissCustomDegrees() const noexcept { return glissCustomDegrees.load (std::memory_order_acquire); }
    void setGlissCustomDegrees (std::uint64_t mask) noexcept { glissCustomDegrees.store (mask, std::memory_order_release); }
    bool areTooltipsEnabled() const noexcept { return tooltipsEnabled.load (std::memory_order_acquire); }
    void setTooltipsEnabled (bool enabled) noexcept { tooltipsEnabled.store (enabled, std::memory_order_release); }

private:
    std::atomic<GlideMode> glissandoMode { GlideMode::off };
    std::atomic<double> hostBpm { 120.0 };
    std::atomic<std::uint64_t> glissCustomDegrees { ~std::uint64_t { 0 } };

    juce::AudioProcessorValueTreeState parameters;
    HarpSynthesiser synth;
    SympatheticStringPool sympatheticPool;
    TuningEngine tuningEngine;
    TuningController tuningController { tuningEngine, parameters };
    PresetManager presetManager;
    UiNoteQueue notesToEditor;

    std::atomic<bool> freeKeyswitchHeld { false };
    std::atomic<bool> scaleKeyswitchHeld { false };
    std::atomic<bool> tooltipsEnabled { false };

    params::CachedValue stringCrosstalkValue;
    float crosstalkCoefficient = 0.0f;

    BodyResonator body;
    ChorusStage chorus;
    StereoDelay delay;
    ThreeBandEq equaliser;
    ReverbStage reverb;
    EffectGate chorusGate, delayGate, eqGate, reverbGate;

    // Stages that stop working on silence. Each waits at least this long after its input and
    // its ring fell below the threshold, so every ramp and crossfade in it has ended.
    static constexpr double rampTailSeconds = 0.1;
    SilenceSleep bodySleep, chorusSleep, delaySleep, eqSleep, reverbSleep;
    int tailMarginSamples = 0;
    std::array<float, 4> chorusSettings {}, delaySettings {}, eqSettings {}, reverbSettings {};

    juce::SmoothedValue<float> masterGain { 1.0f };
    bool masterGainSnapPending = true;
    // After the master volume: what leaves the plug-in stays below -1 dBFS.
    OutputLimiter outputLimiter;
    bool outputLimited = true;
    // Set while the host runs the bypassed path; the next processed block starts the effects
    // empty and fades the output in, instead of resuming mid-waveform.
    std::atomic<bool> resumeAfterBypass { false };
    juce::SmoothedValue<float> resumeFade { 1.0f };

    // Each string's low-passed signal for the crosstalk, carried from block to block.
    std::array<float, numVoices> crosstalkLowPass {};
    // The block's crosstalk, summed before it joins the strings (sized in prepareToPlay).
    std::vector<float> crosstalkSum;
    std::atomic<std::uint64_t> droppedMidiEvents { 0 };

    enum CachedParameter
    {
        chorusBypass,
        chorusRate,
        chorusDepth,
        chorusMix,
        delayBypass,
        delayTime,
        delayFeedback,
        delayMode,
        delayMix,
        eqBypass,
        eqLowGain,
        eqMidGain,
        eqMidFreq,
        eqHighGain,
        reverbBypass,
        reverbSize,
        reverbDamp,
        reverbPredelay,
        reverbMix,
        numCachedParameters
    };
    std::array<params::CachedValue, numCachedParameters> cachedParameterValues {};

    // Parameters the block road reads every block, looked up once instead of by id each time.
    struct BlockParameters
    {
        params::CachedValue sympatheticAmount;
        params::CachedValue sympatheticQ;
        params::CachedValue freeKeyswitchNote;
        params::CachedValue scaleKeyswitchNote;
        params::CachedValue bodySize;
        params::CachedValue bodyResonance;
        params::CachedValue woodType;
        params::CachedValue bodyModeSpread;
        params::CachedValue masterVolume;
        params::CachedValue freeToggle;
        params::CachedValue scaleToggle;
    } blockParams;

    // The voices' parameters, read into voiceSettings at the start of every block (which
    // parameter fills which setting is a table in the source).
    std::array<params::CachedValue, numVoiceFloatSettings> voiceFloatValues {};
    std::array<params::CachedValue, numVoiceChoiceSettings> voiceChoiceValues {};
    VoiceSettings voiceSettings;

    // One-channel output of each voice, by voice index (what the crosstalk listens to).
    std::array<juce::AudioBuffer<float>*, numVoices> voiceBuffers {};
    // The synthesiser's voices in its order: its own getVoice takes its lock, which the audio
    // thread has no need for when only reading each voice's note once per block.
    std::array<juce::SynthesiserVoice*, numVoices> voicePointers {};
    int numVoiceBuffers = 0;

    // Voices at rest: a free voice with a silent string does nothing in a block that brings it
    // no event but mark its settings to be read at its next note. After a few rendered blocks
    // in a row in which no event reached the voices and none sounded after, every voice has
    // done so (the first such block shows they were free when the next began, the second lets
    // a voice finish a fade or hand back its resonator, the third marks them all), and the
    // voices can be left out of the blocks that follow until an event arrives.
    // The synthesiser's voices as strings, in its order (none when other voices were put in).
    std::array<HarpSynthVoice*, numVoices> harpVoices {};
    int numHarpVoices = 0;
    static constexpr int voiceRestBlocks = 3;
    int quietVoiceBlocks = 0;
    bool voicesMayRest = true;
    bool voicesAtRest() const noexcept;
    // Strings that stopped keep what their lines held, and notes struck again take spare lines;
    // the lines no note reads are emptied a voice at a time after each block, so that many
    // strings stopping or starting in one block don't all empty theirs in it.
    int nextVoiceToTidy = 0;
    void tidyIdleVoices (int numSamples) noexcept;

    int preparedBlockSize = 0;
    juce::MidiBuffer blockMidi; // the synthesiser's events for one block; sized in prepareToPlay
    juce::MidiBuffer chunkMidi; // host events of one chunk when a block is longer than prepared

    // Editor note entry, single producer (message thread), single consumer (audio thread).
    struct UiNoteEvent
    {
        int note = 0;
        float velocity = 0.0f;
        bool isNoteOn = false;
    };
    static constexpr int uiFifoSize = 256;
    juce::AbstractFifo notesFromEditor { uiFifoSize };
    std::array<UiNoteEvent, uiFifoSize> notesFromEditorSlots {};

    // Published by the audio thread after every block: the note of each voice whose note is held,
    // -1 for a voice that is free or rings on released.
    std::array<std::atomic<int>, numVoices> publishedVoiceNotes;

    // "All sound off": the output fades out, then every tail is cleared. A host's reset starts the
    // next block from silence.
    SoundOffFade soundOffFade;
    std::atomic<bool> hostResetPending { false };
    void clearTails() noexcept;

    // The glissando switches exclude each other. A switch turned on wins at once (the mode
    // follows the one switched on last); the other one is switched off for the host later, on
    // the message thread, because a parameter set from inside another parameter's listener
    // takes the two parameters' listener locks in opposite orders on two threads.
    enum Switch
    {
        noSwitch = 0,
        freeSwitch = 1,
        scaleSwitch = 2
    };
    std::atomic<int> lastSwitchedOn { noSwitch };
    std::atomic<bool> exclusionToPublish { false };
    // A switch was turned on, or both are on: publishToggleExclusion has work.
    bool exclusionWaits() const noexcept;
    bool bothTogglesOn() const noexcept;

    // Runs publishToggleExclusion once, a moment after a switch was turned on, and is idle the
    // rest of the time. A switch turned on by the message thread starts it at once. Any other
    // thread may be the audio thread, which must not touch a timer: the parameter state copies
    // each change into its tree on the message thread soon after (and a restored state arrives
    // as a new tree), and that starts it.
    struct ExclusionPublisher : juce::Timer,
                                juce::ValueTree::Listener
    {
        static constexpr int delayMs = 5;

        explicit ExclusionPublisher (KVelistoAudioProcessor& p) : owner (p) {}

        // Never from the audio thread.
        void schedule() { startTimer (delayMs); }
        void scheduleIfPending()
        {
            if (owner.exclusionWaits())
                schedule();
        }

        void timerCallback() override
        {
            stopTimer();
            owner.publishToggleExclusion();
        }
        void valueTreePropertyChanged (juce::ValueTree&, const juce::Identifier&) override { scheduleIfPending(); }
        void valueTreeRedirected (juce::ValueTree&) override { scheduleIfPending(); }

        KVelistoAudioProcessor& owner;
    };
    ExclusionPublisher exclusionPublisher { *this };

    void processChunk (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& hostMidi);
    // Whether any note came from the editor.
    bool applyUiNotes();
    // Each returns whether it may have written into the buffer (false: left it as it was).
    bool applyStringCrosstalk (juce::AudioBuffer<float>& buffer, int numSamples);
    // Adds the crosstalk of length samples from the block's sample start on, with the voices on
    // these notes (-1: none), to out (which points at sample start).
    void mixCrosstalk (const std::array<int, numVoices>& notes, float c, float* out, int start, int length) noexcept;
    // `silent`: the buffer is known to hold nothing but zeros (the stages skip their scan for
    // silence); cleared once a stage writes into it.
    void runEffects (juce::AudioBuffer<float>& buffer, bool silent);
    void resetEffects() noexcept;
    void applyOutputGain (juce::AudioBuffer<float>& buffer);
    void pushBodySettings() noexcept;
    bool runBody (float* mono, int numSamples, bool silent) noexcept;
    bool addWithinReserve (juce::MidiBuffer& target, const juce::uint8* data, int size, int position) noexcept;
    // Whether any voice plays a note or any string still sounds.
    bool publishVoiceSnapshot();
    void updateHostTempo();
    void cacheVoiceParameters();
    void fillVoiceSettings() noexcept;
    bool consumeKeyswitch (bool noteOn, bool noteOff, int note, int freeNote, int scaleNote) noexcept;
    static float readParam (const params::CachedValue& p) noexcept { return p.get(); }
    params::CachedValue cachedValue (const params::Spec& spec);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KVelistoAudioProcessor)
};

} // namespace kvelisto
