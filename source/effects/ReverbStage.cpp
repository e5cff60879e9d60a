#include "effects/ReverbStage.h"
#include "effects/ResidentDelayLine.h"
#include "effects/SilenceSleep.h"

namespace kvelisto
{

ReverbStage::ReverbStage()
{
    // The framework mixer starts fully wet; starting dry means the first mix the user sets
    // fades the reverb in instead of fading the dry signal out and back.
    mixer.setWetMixProportion (0.0f);
}

float ReverbStage::combFeedbackFor (float size) noexcept
{
    // As the framework reverb sets its combs' feedback.
    return 0.7f + 0.28f * (size >= 0.0f ? juce::jmin (size, 1.0f) : 0.0f);
}

float ReverbStage::wetLevelFor (float size) noexcept
{
    const float f = combFeedbackFor (size);
    return std::sqrt (juce::jmin (1.0f, maxWetEnergyGain * (1.0f - f * f)));
}

void ReverbStage::applyReverbParameters()
{
    juce::dsp::Reverb::Parameters parameters;
    parameters.roomSize = roomSize;
    parameters.damping = damping;
    parameters.wetLevel = wetLevelFor (roomSize);
    parameters.dryLevel = 0.0f;
    parameters.width = 1.0f;
    parameters.freezeMode = 0.0f;
    reverb.setParameters (parameters);
}

void ReverbStage::prepare (const juce::dsp::ProcessSpec& spec)
{
    sampleRate = (float) spec.sampleRate;
    numChannels = (int) juce::jlimit<juce::uint32> (1, 2, spec.numChannels);
    maxBlockSize = (int) juce::jmax<juce::uint32> (1, spec.maximumBlockSize);

    // Parameters go in before the sample rate: setting the rate snaps the reverb's smoothed
    // gains to their targets, so it starts fully wet instead of ramping out of the
    // framework's default dry level (which would leak undelayed dry sound for 10 ms).
    applyReverbParameters();
    reverb.prepare (spec);
    reverb.reset();
    applyReverbParameters();

    const juce::dsp::ProcessSpec monoSpec { spec.sampleRate, (juce::uint32) maxBlockSize, 1 };
    preDelayLeft.prepare (monoSpec);
    preDelayRight.prepare (monoSpec);
    writeEveryDelaySlot (preDelayLeft, 1);
    writeEveryDelaySlot (preDelayRight, 1);

    mixer.prepare ({ spec.sampleRate, (juce::uint32) maxBlockSize, (juce::uint32) numChannels });
    preDelayTime.prepare (spec.sampleRate);
    inputDcLeft.prepare (spec.sampleRate);
    inputDcRight.prepare (spec.sampleRate);
}

void ReverbStage::reset() noexcept
{
    silence();
    mixer.reset();
    preDelayTime.reset();
}

void ReverbStage::silence() noexcept
{
    reverb.reset();
    preDelayLeft.reset();
    preDelayRight.reset();
    inputDcLeft.reset();
    inputDcRight.reset();
    wetSilent = true;
}

void ReverbStage::process (const juce::dsp::ProcessContextReplacing<float>& context) noexcept
{
    if (numChannels == 0)
        return; // never prepared

    if (! juce::exactlyEqual (roomSize, lastRoomSize) || ! juce::exactlyEqual (damping, lastDamping))
    {
        applyReverbParameters();
        lastRoomSize = roomSize;
        lastDamping = damping;
        ++reverbParameterUpdates;
    }

    if (! juce::exactlyEqual (mix, lastMix))
    {
        const auto wet = mix >= 0.0f ? juce::jmin (mix, 1.0f) : 0.0f; // NaN counts as dry
        mixer.setWetMixProportion (wet);
        lastMix = mix;
        ++mixUpdates;
    }

    auto& outputBlock = context.getOutputBlock();
    const auto channels = juce::jmin ((size_t) numChannels, outputBlock.getNumChannels());

    if (channels == 0)
        return;

    auto block = outputBlock.getSubsetChannelBlock (0, channels);
    wetSilent = true;

    // The mixer's dry store holds one prepared block; a host that sends more is served in
    // pieces rather than overrunning it.
    for (size_t start = 0; start < block.getNumSamples(); start += (size_t) maxBlockSize)
        processChunk (block.getSubBlock (start, juce::jmin ((size_t) maxBlockSize, block.getNumSamples() - start)));
}

void ReverbStage::processChunk (juce::dsp::AudioBlock<float> block) noexcept
{
    const auto numSamples = block.getNumSamples();
    const bool stereo = block.getNumChannels() > 1;

    mixer.pushDrySamples (block);

    // The lines always run (a zero delay passes the sample straight through), so a new pre-delay
    // crossfades from what the wet path carries now rather than from stale line content.
    preDelayTime.setTarget (juce::jlimit (0.0f, (float) maxPreDelaySamples, preDelayMs * 0.001f * sampleRate));

    auto* left = block.getChannelPointer (0);
    auto* right = stereo ? block.getChannelPointer (1) : left;

    for (size_t i = 0; i < numSamples; ++i)
    {
        preDelayLeft.pushSample (0, inputDcLeft.process (left[i]));
        preDelayRight.pushSample (0, inputDcRight.process (right[i]));

        const auto taps = preDelayTime.next();
        left[i] = CrossfadedDelayTime::read (preDelayLeft, taps);
        right[i] = CrossfadedDelayTime::read (preDelayRight, taps); // in mono this overwrites the equal left value
    }

    reverb.process (juce::dsp::ProcessContextReplacing<float> (block));
    mixer.mixWetSamples (block);

    // Judged as heard, after the mix: the framework reverb's guard against denormals rounds its
    // state to a grid, and a long tail ends in a small cycle on that grid (about -117 dBFS fully
    // wet) rather than in silence.
    for (size_t ch = 0; ch < block.getNumChannels(); ++ch)
        wetSilent = wetSilent && SilenceSleep::isSilent (block.getChannelPointer (ch), (int) numSamples);
}

} // namespace kvelisto
