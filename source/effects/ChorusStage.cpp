/*
 * Runs a chorus whose per-sample arithmetic follows juce::dsp::Chorus. A sine sweep scaled by the
 * smoothed depth sets each sample's delay in a linearly interpolated delay line, feedback
 * subtracts the previous wet output, and a DryWetMixer blends the result with the dry input.
 * prepare sizes the delay line and the delay-time buffer, and it must come before process, which
 * returns at once while numChannels is 0. The setters store values and retarget the smoothers
 * through update. skip advances only the sweep phase, and isMoving reports whether anything
 * besides that phase would change.
 */
#include "effects/ChorusStage.h"
#include "effects/ResidentDelayLine.h"

#include <cmath>

namespace kvelisto
{

ChorusStage::ChorusStage()
{
    // The linear rule keeps the wet and dry weights summing to 1.
    dryWet.setMixingRule (juce::dsp::DryWetMixingRule::linear);
}

void ChorusStage::prepare (const juce::dsp::ProcessSpec& spec)
{
    sampleRate = spec.sampleRate;
    // Clamped to 1 or 2 channels because lastOutput and feedbackVolume each hold two slots.
    numChannels = (size_t) juce::jlimit<juce::uint32> (1, 2, spec.numChannels);

    // The longest delay the sweep can request is 20 ms × 1 × 0.5 + 100 ms = 110 ms; at 48000 Hz
    // that is 5280 samples.
    const auto maxPossibleDelay = std::ceil ((maximumDelayModulation * maxDepth * oscVolumeMultiplier + maxCentreDelayMs)
                                             * sampleRate / 1000.0);
    delay = juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Linear> { static_cast<int> (maxPossibleDelay) };
    const juce::dsp::ProcessSpec channelSpec { spec.sampleRate, spec.maximumBlockSize, (juce::uint32) numChannels };
    delay.prepare (channelSpec);
    writeEveryDelaySlot (delay, (int) numChannels);
    dryWet.prepare (channelSpec);

    // The sweep steps once per output sample, so its rate is the sample rate.
    sweepRate = static_cast<float> (spec.sampleRate);
    phase.reset();
    sweepFrequency.reset (sweepRate, 0.05);
    // One channel of per-sample delay times, sized for the largest block; process assumes no block
    // is longer than this.
    bufferDelayTimes.setSize (1, (int) spec.maximumBlockSize, false, false, true);

    // update sets the targets first, so reset then snaps the smoothers onto them and nothing
    // glides at the start.
    update();
    reset();
}

void ChorusStage::reset() noexcept
{
    lastOutput.fill (0.0f);
    delay.reset();
    phase.reset();
    // Skipped while no usable rate has been set, so the glide is never timed against 0.
    if (sweepRate > 0.0f)
        sweepFrequency.reset (sweepRate, 0.05);
    dryWet.reset();
    oscVolume.reset (sampleRate, 0.05);
    for (auto& volume : feedbackVolume)
        volume.reset (sampleRate, 0.05);
}

void ChorusStage::silence() noexcept
{
    lastOutput.fill (0.0f);
    // Only the delayed sound and the feedback go; the phase and the smoothers keep their state.
    delay.reset();
}

void ChorusStage::update() noexcept
{
    sweepFrequency.setTargetValue (rate);
    oscVolume.setTargetValue (depth * oscVolumeMultiplier);
    dryWet.setWetMixProportion (mix);
    for (auto& volume : feedbackVolume)
        volume.setTargetValue (feedback);
}

// clang-format off
void ChorusStage::setRate (float newRateHz) noexcept           { rate = newRateHz; update(); }
void ChorusStage::setDepth (float newDepth) noexcept           { depth = newDepth; update(); }
void ChorusStage::setFeedback (float newFeedback) noexcept     { feedback = newFeedback; update(); }
void ChorusStage::setMix (float newMix) noexcept               { mix = newMix; update(); }
// clang-format on

void ChorusStage::setCentreDelay (float newDelayMs) noexcept
{
    // Limiting the centre delay to 1–100 ms keeps it inside the delay line that prepare sized.
    centreDelay = juce::jlimit (1.0f, maxCentreDelayMs, newDelayMs);
}

bool ChorusStage::isMoving() const noexcept
{
    if (sweepFrequency.isSmoothing() || oscVolume.isSmoothing())
        return true;
    for (const auto& volume : feedbackVolume)
        if (volume.isSmoothing())
            return true;
    return false;
}

// The sweep, added to `out`: the framework oscillator's own steps, a per-sample increment while
// its frequency glides and one increment for the block otherwise.
void ChorusStage::runSweep (float* out, size_t numSamples) noexcept
{
    // Radians per sample for 1 Hz, multiplied by the sweep frequency; at 48000 Hz, 1 Hz steps
    // 2π/48000 per sample.
    const auto baseIncrement = juce::MathConstants<float>::twoPi / sweepRate;

    if (sweepFrequency.isSmoothing())
    {
        for (size_t i = 0; i < numSamples; ++i)
            out[i] += std::sin (phase.advance (baseIncrement * sweepFrequency.getNextValue()) - juce::MathConstants<float>::pi);
        return;
    }

    const auto increment = baseIncrement * sweepFrequency.getNextValue();
    auto p = phase;
    for (size_t i = 0; i < numSamples; ++i)
        out[i] += std::sin (p.advance (increment) - juce::MathConstants<float>::pi);
    phase = p;
}

void ChorusStage::skip (int numSamples) noexcept
{
    // The same phase steps as runSweep's steady branch, without the sine.
    const auto increment = juce::MathConstants<float>::twoPi / sweepRate * sweepFrequency.getNextValue();
    auto p = phase;
    for (int i = 0; i < numSamples; ++i)
        p.advance (increment);
    phase = p;
}

void ChorusStage::process (const juce::dsp::ProcessContextReplacing<float>& context) noexcept
{
    if (numChannels == 0)
        return; // never prepared

    auto& outputBlock = context.getOutputBlock();
    const auto channels = juce::jmin (numChannels, outputBlock.getNumChannels());
    const auto numSamples = outputBlock.getNumSamples();
    if (channels == 0 || numSamples == 0)
        return;
    auto block = outputBlock.getSubsetChannelBlock (0, channels);

    // Cleared first, because runSweep adds into the buffer rather than overwriting it.
    auto delayValuesBlock = juce::dsp::AudioBlock<float> (bufferDelayTimes).getSubBlock (0, numSamples);
    delayValuesBlock.clear();
    auto* delaySamples = bufferDelayTimes.getWritePointer (0);
    runSweep (delaySamples, numSamples);
    // Multiplying by the SmoothedValue advances the depth one step per sample, so a depth change
    // ramps within the block.
    delayValuesBlock.multiplyBy (oscVolume);

    for (size_t i = 0; i < numSamples; ++i)
    {
        // Delay in ms is 20 × sweep + centre, floored at 1 ms. With centre 7 and depth 0.25 (scale
        // 0.125), a sweep peak of 1 gives 9.5 ms, or 456 samples at 48 kHz.
        const auto lfo = juce::jmax (1.0f, maximumDelayModulation * delaySamples[i] + centreDelay);
        delaySamples[i] = static_cast<float> (lfo * sampleRate / 1000.0);
    }

    // The dry copy is taken before the block is overwritten in place.
    dryWet.pushDrySamples (block);

    for (size_t channel = 0; channel < channels; ++channel)
    {
        auto* samples = block.getChannelPointer (channel);

        for (size_t i = 0; i < numSamples; ++i)
        {
            // Feedback subtracts the previous wet sample, already scaled by that channel's
            // feedback amount.
            auto output = samples[i] - lastOutput[channel];

            // Each sample is written before the delay is set and read, so the read uses this
            // sample's delay.
            delay.pushSample ((int) channel, output);
            delay.setDelay (delaySamples[i]);
            output = delay.popSample ((int) channel);

            samples[i] = output;
            lastOutput[channel] = output * feedbackVolume[channel].getNextValue();
        }
    }

    dryWet.mixWetSamples (block);
}

void prepareChorus (ChorusStage& chorus, const juce::dsp::ProcessSpec& spec)
{
    chorus.prepare (spec);
    // The mixer starts half wet, and it only moves while the chorus runs; starting dry makes the
    // first mix the user sets fade the chorus in rather than dip the dry sound.
    chorus.setMix (0.0f);
    chorus.reset();
    // The centre delay and the feedback (0) are fixed here; updateChorus sets neither.
    chorus.setCentreDelay (chorusCentreDelayMs);
    chorus.setFeedback (0.0f);
}

void updateChorus (ChorusStage& chorus, float rateHz, float depth, float mix) noexcept
{
    // Depth 1 moves the delay at most 10 ms either side of the centre.
    chorus.setRate (juce::jlimit (0.0f, 99.0f, rateHz));
    chorus.setDepth (juce::jlimit (0.0f, 1.0f, depth));
    chorus.setMix (juce::jlimit (0.0f, 1.0f, mix));
}

} // namespace kvelisto
