#pragma once

#include <juce_dsp/juce_dsp.h>

#include "effects/CrossfadedDelayTime.h"
#include "effects/DcBlocker.h"
#include "effects/EchoLine.h"

namespace kvelisto
{

// Second stage of the effects chain: one echo line per channel with a low-passed feedback path,
// normal (each side repeats on itself) or ping-pong (each side feeds the other), and a dry/wet
// mix. The heard echoes are the raw line outputs; only what is fed back is filtered, so every
// repeat is one pass darker than the one before. The fed-back signal also loses its constant part:
// at high feedback the loop would otherwise multiply any offset in the sound (by 20 at 0.95).
// Works on one or two channels.
class StereoDelay
{
public:
    // 2 s (the longest delay time) at 96 kHz; longer delays are limited to it.
    static constexpr int maxDelaySamples = 192000;
    static constexpr float minDelaySamples = 2.0f;
    static constexpr float feedbackCutoffHz = 8000.0f;
    // The state-variable filter's design diverges at Nyquist; at low sample rates the
    // feedback cutoff stays below this fraction of the rate.
    static constexpr float maxCutoffRatio = 0.45f;
    // A feedback change is spread over this long, so the echoes' level never steps.
    static constexpr double smoothingSeconds = 0.03;

    StereoDelay();

    void prepare (const juce::dsp::ProcessSpec& spec);
    void process (const juce::dsp::ProcessContextReplacing<float>& context) noexcept;
    // Empties the lines and filters; the next block starts from silence at its settings.
    void reset() noexcept;
    // Empties the lines and filters only: settings, ramps and crossfades stay where they are.
    void silence() noexcept;
    // Whether every echo the last block heard was below -120 dBFS.
    bool wasWetSilent() const noexcept { return wetSilent; }

    // clang-format off
    void setDelaySeconds (float seconds) noexcept  { delaySamples = seconds * sampleRate; }
    void setFeedback (float newFeedback) noexcept   { feedback = newFeedback; }
    void setPingPong (int newPingPong) noexcept     { pingPong = newPingPong; }
    // clang-format on
    void setMix (float newMix) noexcept;

    // The delay as set; a change is heard through a crossfade from the previous one.
    // clang-format off
    float getDelaySamples() const noexcept          { return delaySamples; }
    float getFeedbackCutoffHz() const noexcept      { return feedbackFilterLeft.getCutoffFrequency(); }
    // clang-format on

private:
    void processChunk (juce::dsp::AudioBlock<float> block) noexcept;

    EchoLine delayLeft { maxDelaySamples };
    EchoLine delayRight { maxDelaySamples };
    juce::dsp::StateVariableTPTFilter<float> feedbackFilterLeft;
    juce::dsp::StateVariableTPTFilter<float> feedbackFilterRight;
    DcBlocker feedbackDcLeft, feedbackDcRight;
    juce::dsp::DryWetMixer<float> mixer;
    CrossfadedDelayTime delayTime;
    juce::SmoothedValue<float> smoothedFeedback;

    float delaySamples = 0.0f;
    float feedback = 0.3f;
    int pingPong = 0;
    float sampleRate = 44100.0f;

    int numChannels = 0;
    int maxBlockSize = 0;
    bool wetSilent = true;
};

} // namespace kvelisto
