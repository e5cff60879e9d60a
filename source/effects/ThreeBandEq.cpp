#include "effects/ThreeBandEq.h"

#include <cmath>
#include <limits>

namespace kvelisto
{

namespace
{
using Designs = juce::dsp::IIR::ArrayCoefficients<float>;

float gainFactor (float decibels) noexcept
{
    return juce::Decibels::decibelsToGain (decibels);
}

// A design at 0 dB has the same numerator and denominator: once normalised, b1 = a1 and b2 = a2
// exactly, and b0 = a0 / a0, which the float division leaves within a rounding step of 1. Such a
// band passes its input through up to that rounding.
template <typename Band>
bool passesThrough (const Band& band) noexcept
{
    const auto* c = band.state->getRawCoefficients();
    return std::abs (c[0] - 1.0f) <= 2.0f * std::numeric_limits<float>::epsilon()
        && juce::exactlyEqual (c[1], c[3]) && juce::exactlyEqual (c[2], c[4]);
}
} // namespace

bool ThreeBandEq::isFlat() const noexcept
{
    return passesThrough (lowShelf) && passesThrough (midPeak) && passesThrough (highShelf);
}

float ThreeBandEq::limitFrequency (float frequency) const noexcept
{
    return juce::jlimit (10.0f, maxFrequencyRatio * sampleRate, frequency);
}

void ThreeBandEq::computeLow (float gainDb) noexcept
{
    *lowShelf.state = Designs::makeLowShelf (sampleRate, limitFrequency (lowShelfFrequency), shelfQ, gainFactor (gainDb));
    ++updates.low;
}

void ThreeBandEq::computeMid (float gainDb, float frequency) noexcept
{
    *midPeak.state = Designs::makePeakFilter (sampleRate, limitFrequency (frequency), peakQ, gainFactor (gainDb));
    ++updates.mid;
}

void ThreeBandEq::computeHigh (float gainDb) noexcept
{
    *highShelf.state = Designs::makeHighShelf (sampleRate, limitFrequency (highShelfFrequency), shelfQ, gainFactor (gainDb));
    ++updates.high;
}

void ThreeBandEq::prepare (const juce::dsp::ProcessSpec& spec)
{
    sampleRate = (float) spec.sampleRate;
    numChannels = (int) juce::jlimit<juce::uint32> (1, 2, spec.numChannels);

    const juce::dsp::ProcessSpec bandSpec { spec.sampleRate, spec.maximumBlockSize, (juce::uint32) numChannels };

    for (auto* band : { &lowShelf, &midPeak, &highShelf })
        band->prepare (bandSpec);
    reset();

    for (auto* smoother : { &smoothLowGainDb, &smoothMidGainDb, &smoothHighGainDb })
        smoother->reset (spec.sampleRate, smoothingSeconds);
    smoothMidFrequency.reset (spec.sampleRate, smoothingSeconds);
    snapToSettings = true;
    flatRingSamples = juce::jmax (1, (int) std::ceil (spec.sampleRate * flatRingSeconds));

    // New rate, same settings; the "last" values stay, so process() recomputes only on change.
    // The first assignment also sizes each shared coefficient store, off the audio thread.
    computeLow (lowGainDb);
    computeMid (midGainDb, midFrequency);
    computeHigh (highGainDb);
}

void ThreeBandEq::reset() noexcept
{
    for (auto* band : { &lowShelf, &midPeak, &highShelf })
        band->reset();
    empty = true;
    flatSamples = 0;
}

void ThreeBandEq::followSettings (int numSamples) noexcept
{
    // Exact comparisons: any step of a moving setting recomputes its band.
    const auto low = smoothLowGainDb.skip (numSamples);
    if (! juce::exactlyEqual (low, lastLowGainDb))
    {
        computeLow (low);
        lastLowGainDb = low;
    }

    const auto mid = smoothMidGainDb.skip (numSamples);
    const auto frequency = smoothMidFrequency.skip (numSamples);
    if (! juce::exactlyEqual (mid, lastMidGainDb) || ! juce::exactlyEqual (frequency, lastMidFrequency))
    {
        computeMid (mid, frequency);
        lastMidGainDb = mid;
        lastMidFrequency = frequency;
    }

    const auto high = smoothHighGainDb.skip (numSamples);
    if (! juce::exactlyEqual (high, lastHighGainDb))
    {
        computeHigh (high);
        lastHighGainDb = high;
    }
}

void ThreeBandEq::processBands (juce::dsp::AudioBlock<float> block) noexcept
{
    const juce::dsp::ProcessContextReplacing<float> bandContext (block);
    lowShelf.process (bandContext);
    midPeak.process (bandContext);
    highShelf.process (bandContext);
}

void ThreeBandEq::process (const juce::dsp::ProcessContextReplacing<float>& context) noexcept
{
    if (numChannels == 0)
        return; // never prepared

    // A value that is not a number is ignored: it would leave the band without a usable design.
    const auto target = [] (auto& smoother, float value)
    {
        if (std::isfinite (value))
            smoother.setTargetValue (value);
    };
    target (smoothLowGainDb, lowGainDb);
    target (smoothMidGainDb, midGainDb);
    target (smoothHighGainDb, highGainDb);
    if (std::isfinite (midFrequency))
        smoothMidFrequency.setTargetValue (limitFrequency (midFrequency));

    // A freshly prepared equaliser has no sound in it to click: it starts at its settings.
    if (snapToSettings)
    {
        for (auto* smoother : { &smoothLowGainDb, &smoothMidGainDb, &smoothHighGainDb })
            smoother->setCurrentAndTargetValue (smoother->getTargetValue());
        smoothMidFrequency.setCurrentAndTargetValue (smoothMidFrequency.getTargetValue());
        snapToSettings = false;
    }

    auto& outputBlock = context.getOutputBlock();
    const auto channels = juce::jmin ((size_t) numChannels, outputBlock.getNumChannels());

    if (channels == 0)
        return;

    auto bandBlock = outputBlock.getSubsetChannelBlock (0, channels);
    const auto numSamples = bandBlock.getNumSamples();
    const bool moving = smoothLowGainDb.isSmoothing() || smoothMidGainDb.isSmoothing()
        || smoothHighGainDb.isSmoothing() || smoothMidFrequency.isSmoothing();

    skippedAsFlat = false;

    if (! moving)
    {
        followSettings (0);
        if (isFlat())
        {
            if (empty)
            {
                skippedAsFlat = true;
                return;
            }
            flatSamples += (int) numSamples;
            if (flatSamples >= flatRingSamples)
            {
                reset();
                skippedAsFlat = true;
                return;
            }
        }
        else
        {
            flatSamples = 0;
            empty = false;
        }
        processBands (bandBlock);
        return;
    }

    flatSamples = 0;
    empty = false;

    for (size_t start = 0; start < numSamples; start += (size_t) smoothingStep)
    {
        const auto length = juce::jmin ((size_t) smoothingStep, numSamples - start);
        followSettings ((int) length);
        processBands (bandBlock.getSubBlock (start, length));
    }
}

} // namespace kvelisto
