#include "processor/ThreeBandEq.h"

namespace
{
using Designs = juce::dsp::IIR::ArrayCoefficients<float>;

float gainFactor (float decibels) noexcept
{
    return juce::Decibels::decibelsToGain (decibels);
}
} // namespace

float ThreeBandEq::limitFrequency (float frequency) const noexcept
{
    return juce::jlimit (10.0f, maxFrequencyRatio * sampleRate, frequency);
}

void ThreeBandEq::computeLow() noexcept
{
    *lowShelf.state = Designs::makeLowShelf (sampleRate, limitFrequency (lowShelfFrequency), shelfQ, gainFactor (lowGainDb));
    ++updates.low;
}

void ThreeBandEq::computeMid() noexcept
{
    *midPeak.state = Designs::makePeakFilter (sampleRate, limitFrequency (midFrequency), peakQ, gainFactor (midGainDb));
    ++updates.mid;
}

void ThreeBandEq::computeHigh() noexcept
{
    *highShelf.state = Designs::makeHighShelf (sampleRate, limitFrequency (highShelfFrequency), shelfQ, gainFactor (highGainDb));
    ++updates.high;
}

void ThreeBandEq::prepare (const juce::dsp::ProcessSpec& spec)
{
    sampleRate = (float) spec.sampleRate;
    numChannels = (int) juce::jlimit<juce::uint32> (1, 2, spec.numChannels);

    const juce::dsp::ProcessSpec bandSpec { spec.sampleRate, spec.maximumBlockSize, (juce::uint32) numChannels };

    for (auto* band : { &lowShelf, &midPeak, &highShelf })
        band->prepare (bandSpec);

    // New rate, same settings; the "last" values stay, so process() recomputes only on change.
    // The first assignment also sizes each shared coefficient store, off the audio thread.
    computeLow();
    computeMid();
    computeHigh();
}

void ThreeBandEq::process (const juce::dsp::ProcessContextReplacing<float>& context) noexcept
{
    if (numChannels == 0)
        return; // never prepared

    // Exact comparisons: any automation step recomputes, a NaN always does.
    if (! juce::exactlyEqual (lowGainDb, lastLowGainDb))
    {
        computeLow();
        lastLowGainDb = lowGainDb;
    }

    if (! juce::exactlyEqual (midGainDb, lastMidGainDb) || ! juce::exactlyEqual (midFrequency, lastMidFrequency))
    {
        computeMid();
        lastMidGainDb = midGainDb;
        lastMidFrequency = midFrequency;
    }

    if (! juce::exactlyEqual (highGainDb, lastHighGainDb))
    {
        computeHigh();
        lastHighGainDb = highGainDb;
    }

    auto& outputBlock = context.getOutputBlock();
    const auto channels = juce::jmin ((size_t) numChannels, outputBlock.getNumChannels());

    if (channels == 0)
        return;

    auto bandBlock = outputBlock.getSubsetChannelBlock (0, channels);
    const juce::dsp::ProcessContextReplacing<float> bandContext (bandBlock);
    lowShelf.process (bandContext);
    midPeak.process (bandContext);
    highShelf.process (bandContext);
}

void prepareChorus (juce::dsp::Chorus<float>& chorus, const juce::dsp::ProcessSpec& spec)
{
    chorus.prepare (spec);
    // The framework's mixer starts half wet, and it only moves while the chorus runs; starting
    // dry makes the first mix the user sets fade the chorus in rather than dip the dry sound.
    chorus.setMix (0.0f);
    chorus.reset();
    chorus.setCentreDelay (chorusCentreDelayMs);
    chorus.setFeedback (0.0f);
}

void updateChorus (juce::dsp::Chorus<float>& chorus, float rateHz, float depth, float mix) noexcept
{
    // The framework asserts on values outside these; the parameter ranges are inside them.
    chorus.setRate (juce::jlimit (0.0f, 99.0f, rateHz));
    chorus.setDepth (juce::jlimit (0.0f, 1.0f, depth));
    chorus.setMix (juce::jlimit (0.0f, 1.0f, mix));
}
