#pragma once

#include <juce_dsp/juce_dsp.h>

#include "effects/CrossfadedDelayTime.h"
#include "effects/DcBlocker.h"

namespace kvelisto
{

// Last stage of the effects chain: the framework reverb, always fully wet, behind a pre-delay
// on the wet path only, blended with the untouched dry signal. Works on one or two channels.
//
// A larger room is a longer ring, not a louder one: the reverb's combs gather energy as
// 1 / (1 - f^2) with their feedback f, so the wet level follows the room size to hold that gain
// (wetLevelFor): at mix 1 a chord through any room is about as loud as the chord itself. And what enters the combs has lost its constant part first:
// at size 1 they would hold an offset 50 times over.
// The setters are plain stores; process() hands values on only when they have changed, so the
// framework reverb's own smoothing is not restarted every block.
class ReverbStage
{
public:
    // 200 ms at 96 kHz; longer pre-delays (higher rates) are limited to it.
    static constexpr int maxPreDelaySamples = 19200;
    // The longest the reverb can hold sound without any of it reaching the output: the longest
    // pre-delay and the longest comb and all-pass round at any rate the framework reverb scales to.
    static constexpr double maxTailSeconds = 0.35;

    ReverbStage();

    // The framework reverb's wet level for a room size: the combs' energy gain times the wet
    // level squared, wet^2 / (1 - f^2), stays at or below maxWetEnergyGain.
    static float wetLevelFor (float roomSize) noexcept;
    // The framework reverb's comb feedback for a room size.
    static float combFeedbackFor (float roomSize) noexcept;
    static constexpr float maxWetEnergyGain = 1.7f;

    void prepare (const juce::dsp::ProcessSpec& spec);
    void process (const juce::dsp::ProcessContextReplacing<float>& context) noexcept;
    // Empties the reverb and the pre-delay; the next block starts from silence at its settings.
    void reset() noexcept;
    // Empties the reverb and the pre-delay lines only: settings and crossfades stay.
    void silence() noexcept;
    // Whether the last block's output (the dry part and the reverb as mixed) was below -120 dBFS.
    bool wasWetSilent() const noexcept { return wetSilent; }

    // clang-format off
    void setRoomSize (float newRoomSize) noexcept      { roomSize = newRoomSize; }
    void setDamping (float newDamping) noexcept        { damping = newDamping; }
    void setPreDelayMs (float newPreDelayMs) noexcept  { preDelayMs = newPreDelayMs; }
    void setMix (float newMix) noexcept                { mix = newMix; }
    // clang-format on

    // How many times process() has handed room size / damping to the reverb and the mix to
    // the mixer; lets tests see that steady settings cost nothing.
    int getReverbParameterUpdateCount() const noexcept { return reverbParameterUpdates; }
    int getMixUpdateCount() const noexcept { return mixUpdates; }

private:
    void processChunk (juce::dsp::AudioBlock<float> block) noexcept;
    void applyReverbParameters();

    juce::dsp::Reverb reverb;
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> preDelayLeft { maxPreDelaySamples };
    juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> preDelayRight { maxPreDelaySamples };
    juce::dsp::DryWetMixer<float> mixer;
    CrossfadedDelayTime preDelayTime;
    DcBlocker inputDcLeft, inputDcRight;

    float sampleRate = 44100.0f;
    float roomSize = 0.5f;
    float damping = 0.5f;
    float preDelayMs = 0.0f;
    float mix = 0.0f;

    // -999 is out of every parameter's range, so the first process() applies everything.
    float lastRoomSize = -999.0f;
    float lastDamping = -999.0f;
    float lastMix = -999.0f;

    int numChannels = 0;
    int maxBlockSize = 0;
    int reverbParameterUpdates = 0;
    int mixUpdates = 0;
    bool wetSilent = true;
};

} // namespace kvelisto
