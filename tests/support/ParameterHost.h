#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include "presets/PresetManager.h"
#include "processor/PluginProcessor.h"
#include "tuning/TuningEngine.h"
#include "tuning/TuningState.h"

namespace kvelisto
{

// The smallest processor that owns a parameter state: for testing the parts that only need the
// parameters (presets, tuning state) without the whole instrument. Header-only so the fuzzers
// can use it too.
namespace kvtest
{
class ParameterHost : public juce::AudioProcessor
{
public:
    ParameterHost() : ParameterHost (KVelistoAudioProcessor::createParameterLayout()) {}
    explicit ParameterHost (juce::AudioProcessorValueTreeState::ParameterLayout layout)
        : state (*this, nullptr, "Parameters", std::move (layout))
    {
    }

    const juce::String getName() const override { return "ParameterHost"; }
    void prepareToPlay (double, int) override {}
    void releaseResources() override {}
    void processBlock (juce::AudioBuffer<float>&, juce::MidiBuffer&) override {}
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return true; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    // Stores a plain value behind the raw-value pointer, as the host's automation leaves it.
    bool set (const char* id, float plainValue)
    {
        auto* p = state.getRawParameterValue (id);
        if (p == nullptr)
            return false;
        p->store (plainValue);
        return true;
    }

    juce::AudioProcessorValueTreeState state;
};

// The instrument's parameters, a tuning engine and a preset manager wired as the plug-in wires
// them, without voices or effects.
class PresetHost : public ParameterHost
{
public:
    PresetHost()
    {
        presets.setCustomStateCallbacks ([this]
                                         { return buildTuningState (tuning); },
                                         [this] (const juce::var& s)
                                         {
                                             if (const auto mode = applyTuningState (tuning, s).tuningMode)
                                                 if (auto* p = parameters.getParameter ("tuningMode"))
                                                     p->setValueNotifyingHost (p->convertTo0to1 ((float) tuningModeIndex (*mode)));
                                         });
    }

    juce::AudioProcessorValueTreeState& parameters = state;
    TuningEngine tuning;
    PresetManager presets { parameters, "K-Velisto", "Default" };
};
} // namespace kvtest

} // namespace kvelisto
