#include "effects/StereoDelay.h"
#include "effects/SilenceSleep.h"

namespace kvelisto
{

StereoDelay::StereoDelay()
{
    // The framework mixer starts fully wet; starting dry means the first mix the user sets
    // fades the echoes in instead of dipping the dry signal.
    mixer.setWetMixProportion (0.0f);
}

void StereoDelay::setMix (float newMix) noexcept
{
    mixer.setWetMixProportion (newMix >= 0.0f ? juce::jmin (newMix, 1.0f) : 0.0f); // NaN counts as dry
}

void StereoDelay::prepare (const juce::dsp::ProcessSpec& spec)
{
    sampleRate = (float) spec.sampleRate;
    numChannels = (int) juce::jlimit<juce::uint32> (1, 2, spec.numChannels);
    maxBlockSize = (int) juce::jmax<juce::uint32> (1, spec.maximumBlockSize);

    const juce::dsp::ProcessSpec monoSpec { spec.sampleRate, (juce::uint32) maxBlockSize, 1 };
    delayLeft.prepare (monoSpec);
    delayRight.prepare (monoSpec);

    const auto cutoff = juce::jmin (feedbackCutoffHz, maxCutoffRatio * sampleRate);

    for (auto* filter : { &feedbackFilterLeft, &feedbackFilterRight })
    {
        filter->prepare (monoSpec);
        filter->setType (juce::dsp::StateVariableTPTFilterType::lowpass);
        filter->setCutoffFrequency (cutoff);
    }
    feedbackDcLeft.prepare (spec.sampleRate);
    feedbackDcRight.prepare (spec.sampleRate);

    mixer.prepare ({ spec.sampleRate, (juce::uint32) maxBlockSize, (juce::uint32) numChannels });

    delaySamples = 0.375f * sampleRate;
    delayTime.prepare (spec.sampleRate);
    smoothedFeedback.reset (spec.sampleRate, smoothingSeconds);
    smoothedFeedback.setCurrentAndTargetValue (feedback);
}

void StereoDelay::reset() noexcept
{
    silence();
    mixer.reset();
    delayTime.reset();
    smoothedFeedback.setCurrentAndTargetValue (feedback);
}

void StereoDelay::silence() noexcept
{
    delayLeft.reset();
    delayRight.reset();
    feedbackFilterLeft.reset();
    feedbackFilterRight.reset();
    feedbackDcLeft.reset();
    feedbackDcRight.reset();
    wetSilent = true;
}

void StereoDelay::process (const juce::dsp::ProcessContextReplacing<float>& context) noexcept
{
    if (numChannels == 0)
        return; // never prepared

    auto& outputBlock = context.getOutputBlock();
    const auto channels = juce::jmin ((size_t) numChannels, outputBlock.getNumChannels());

    if (channels == 0)
        return;

    // Limited here rather than by the line, whose own check asserts on long delays. Reading
    // before writing leaves the interpolator no newer neighbour below two samples.
    delayTime.setTarget (delaySamples > minDelaySamples ? juce::jmin (delaySamples, (float) maxDelaySamples) : minDelaySamples);
    smoothedFeedback.setTargetValue (feedback);

    auto block = outputBlock.getSubsetChannelBlock (0, channels);
    wetSilent = true;

    // The mixer's dry store holds one prepared block; a host that sends more is served in
    // pieces rather than overrunning it.
    for (size_t start = 0; start < block.getNumSamples(); start += (size_t) maxBlockSize)
        processChunk (block.getSubBlock (start, juce::jmin ((size_t) maxBlockSize, block.getNumSamples() - start)));

    feedbackFilterLeft.snapToZero();
    feedbackFilterRight.snapToZero();
}

void StereoDelay::processChunk (juce::dsp::AudioBlock<float> block) noexcept
{
    const auto numSamples = block.getNumSamples();
    const bool stereo = block.getNumChannels() > 1;

    mixer.pushDrySamples (block);

    auto* left = block.getChannelPointer (0);
    auto* right = stereo ? block.getChannelPointer (1) : left;

    const bool crossed = pingPong != 0;

    for (size_t i = 0; i < numSamples; ++i)
    {
        const auto inLeft = left[i];
        const auto inRight = right[i];

        // Read before writing, so the echo filtered now re-enters the line at once and every
        // round trip takes exactly the delay time.
        const auto taps = delayTime.next();
        const auto echoLeft = CrossfadedDelayTime::read (delayLeft, taps);
        const auto echoRight = CrossfadedDelayTime::read (delayRight, taps);
        const auto gain = smoothedFeedback.getNextValue();

        const auto filteredLeft = feedbackDcLeft.process (feedbackFilterLeft.processSample (0, echoLeft));
        const auto filteredRight = feedbackDcRight.process (feedbackFilterRight.processSample (0, echoRight));

        delayLeft.pushSample (0, inLeft + gain * (crossed ? filteredRight : filteredLeft));
        delayRight.pushSample (0, inRight + gain * (crossed ? filteredLeft : filteredRight));

        left[i] = echoLeft;
        right[i] = echoRight; // in mono this overwrites the equal left echo
    }

    for (size_t ch = 0; ch < block.getNumChannels(); ++ch)
        wetSilent = wetSilent && SilenceSleep::isSilent (block.getChannelPointer (ch), (int) numSamples);

    mixer.mixWetSamples (block);
}

} // namespace kvelisto
