#pragma once

#include <juce_dsp/juce_dsp.h>

#include <array>

namespace kvelisto
{

// First stage of the effects chain: the framework chorus (juce::dsp::Chorus), computed the same
// way sample for sample, with one thing the framework's does not offer: its sweep can move on
// without computing the rest (skip), so the chorus can sleep through silence and wake with its
// sweep where running on would have had it. Works on one or two channels.
class ChorusStage
{
public:
    ChorusStage();

    void prepare (const juce::dsp::ProcessSpec& spec);
    void reset() noexcept;
    void process (const juce::dsp::ProcessContextReplacing<float>& context) noexcept;

    // Moves the sweep on by this many samples, as process() would, without computing the sound.
    // Only while nothing glides (isMoving() false): then the sweep is all that moves.
    void skip (int numSamples) noexcept;
    bool isMoving() const noexcept;
    // Empties the delay line and the feedback; the sweep and the settings stay.
    void silence() noexcept;

    void setRate (float newRateHz) noexcept;
    void setDepth (float newDepth) noexcept;
    void setCentreDelay (float newDelayMs) noexcept;
    void setFeedback (float newFeedback) noexcept;
    void setMix (float newMix) noexcept;

private:
    void update() noexcept;
    void runSweep (float* out, size_t numSamples) noexcept;

    static constexpr float maxDepth = 1.0f, maxCentreDelayMs = 100.0f, oscVolumeMultiplier = 0.5f,
                           maximumDelayModulation = 20.0f;

    // The framework oscillator's sweep: its phase, its smoothed frequency and its rate.
    juce::dsp::Phase<float> phase;
    juce::SmoothedValue<float> sweepFrequency { 440.0f };
    float sweepRate = 48000.0f;

    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> delay;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear> oscVolume;
    std::array<juce::SmoothedValue<float, juce::ValueSmoothingTypes::Linear>, 2> feedbackVolume;
    juce::dsp::DryWetMixer<float> dryWet;
    std::array<float, 2> lastOutput {};
    juce::AudioBuffer<float> bufferDelayTimes;
    size_t numChannels = 0;

    double sampleRate = 44100.0;
    float rate = 1.0f, depth = 0.25f, feedback = 0.0f, mix = 0.5f, centreDelay = 7.0f;
};

// The chorus's whole set-up: prepareChorus once per prepareToPlay (the same ProcessSpec as the
// other effects), updateChorus every block in which the chorus is not bypassed, before deciding
// whether to process it.
constexpr float chorusCentreDelayMs = 7.0f;

void prepareChorus (ChorusStage& chorus, const juce::dsp::ProcessSpec& spec);
void updateChorus (ChorusStage& chorus, float rateHz, float depth, float mix) noexcept;

} // namespace kvelisto
