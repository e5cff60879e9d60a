#pragma once

#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_dsp/juce_dsp.h>

#include "engine/InstrumentEngine.h"
#include "parameters/Parameters.h"
#include "processor/TuningController.h"
#include "presets/PresetManager.h"
#include "tuning/TuningEngine.h"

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
    void noteOnFromUi (int note, float velocity) { engine.noteOnFromUi (note, velocity); }
    void noteOffFromUi (int note) { engine.noteOffFromUi (note); }
    // The notes held and still sounding at the end of the last block (see InstrumentEngine).
    void getHeldNotes (std::vector<int>& notes, std::vector<double>& frequencies) const
    {
        engine.getHeldNotes (notes, frequencies);
    }
    int getActiveVoiceCount() const { return engine.getActiveVoiceCount(); }

    juce::AudioProcessorValueTreeState& getParameterState() noexcept { return parameters; }
    // The instrument itself, as the last block set it up.
    InstrumentEngine& getEngine() noexcept { return engine; }
    TuningEngine& getTuningEngine() noexcept { return tuningEngine; }
    // Every change of the tuning goes through here (the engine above is for reading).
    TuningController& getTuningController() noexcept { return tuningController; }
    PresetManager& getPresetManager() noexcept { return presetManager; }
    UiNoteQueue& getNotesToEditor() noexcept { return engine.getNotesToEditor(); }
    // MIDI events that did not fit the storage reserved for one block, since construction.
    std::uint64_t getDroppedMidiEventCount() const noexcept { return engine.getDroppedMidiEventCount(); }

    //==============================================================================
    // Any thread.
    GlideMode getGlissandoMode() const noexcept { return engine.getGlissandoMode(); }
    double getHostBpm() const noexcept { return engine.getHostBpm(); }
    bool isRestoringState() const noexcept { return tuningController.isRestoringState(); }
    bool isFreeKeyswitchHeld() const noexcept { return engine.isFreeKeyswitchHeld(); }
    bool isScaleKeyswitchHeld() const noexcept { return engine.isScaleKeyswitchHeld(); }

    // The scale glide's custom degrees (bit d: degree d counts) and the page's tooltip switch,
    // both saved with the state. The tuning controller puts the degrees back on whenever the
    // number of degrees changes.
    std::uint64_t getGlissCustomDegrees() const noexcept { return engine.getGlissCustomDegrees(); }
    void setGlissCustomDegrees (std::uint64_t mask) noexcept { engine.setGlissCustomDegrees (mask); }
    bool areTooltipsEnabled() const noexcept { return tooltipsEnabled.load (std::memory_order_acquire); }
    void setTooltipsEnabled (bool enabled) noexcept { tooltipsEnabled.store (enabled, std::memory_order_release); }

private:
    juce::AudioProcessorValueTreeState parameters;
    TuningEngine tuningEngine;
    InstrumentEngine engine { tuningEngine };
    TuningController tuningController { tuningEngine, parameters, engine };
    PresetManager presetManager;

    std::atomic<bool> tooltipsEnabled { false };

    // Every parameter the blocks read, looked up once (in the order of the settings table in
    // the source), and the settings they fill once per block.
    std::vector<params::CachedValue> settingValues;
    EngineSettings settings;
    void fillSettings() noexcept;

    // What the glissando switches read, on any thread.
    struct BlockParameters
    {
        params::CachedValue freeToggle;
        params::CachedValue scaleToggle;
    } blockParams;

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

    static float readParam (const params::CachedValue& p) noexcept { return p.get(); }
    params::CachedValue cachedValue (const params::Spec& spec);

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KVelistoAudioProcessor)
};

} // namespace kvelisto
