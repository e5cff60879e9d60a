/*
 * Runs five peaking biquads in parallel on each sample, sums them by their levels and mixes that
 * sum with the dry input. The setters only store limited values and raise settingsPending;
 * processSample applies them at its next sample through applyPendingSettings, which re-designs the
 * modes in updateModes. The amount reaches the signal through a SmoothedValue, and a wood change
 * glides over woodGlideLength samples, re-designing the modes once every woodGlideStep samples.
 * startAtSettings is set by prepare() and cleared by the first processed sample; while it is set,
 * changes take effect at once.
 */
#include "voice/BodyResonator.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <numeric>

namespace kvelisto
{

BodyResonator::BodyResonator()
{
    // Sized for a biquad once, here: later designs are written into the same storage.
    design = std::array<float, 6> { 1.0f, 0.0f, 0.0f, 1.0f, 0.0f, 0.0f };

    for (int i = 0; i < numModes; ++i)
        modeFrequencies[i] = modeFrequency (baseFrequencies[i], i);
}

void BodyResonator::prepare (double newSampleRate)
{
    if (std::isfinite (newSampleRate) && newSampleRate > 0.0)
        sampleRate = newSampleRate;

    reset();

    amount = targetAmount;
    // Sets the ramp to 0.03 s at the new rate. Current and target both start at the target, so
    // prepare itself never ramps.
    smoothedAmount.reset (sampleRate, amountSmoothingSeconds);
    smoothedAmount.setCurrentAndTargetValue (targetAmount);
    startAtSettings = true;

    wood = woodShape (woodType);
    woodGlideLeft = 0;
    // The glide is at least one step long, so the division in glideWood always has a positive
    // length. For example, 0.03 s at 48 kHz gives 1440 samples.
    woodGlideLength = std::max (woodGlideStep, (int) std::lround (woodGlideSeconds * sampleRate));

    updateModes();
}

void BodyResonator::setBody (float newSize, int newWoodType, float newAmount) noexcept
{
    // A non-finite amount counts as 0, which leaves the output dry at an output level of 1.
    targetAmount = std::isfinite (newAmount) ? juce::jlimit (0.0f, 1.0f, newAmount) : 0.0f;
    if (startAtSettings)
    {
        amount = targetAmount;
        smoothedAmount.setCurrentAndTargetValue (targetAmount);
    }
    else
    {
        smoothedAmount.setTargetValue (targetAmount);
    }

    bool sizeChanged = false;

    if (std::isfinite (newSize))
    {
        const auto s = juce::jlimit (0.0f, 1.0f, newSize);

        // A change of less than 0.001 leaves the modes as they are.
        if (std::abs (pendingSize - s) > 0.001f)
        {
            pendingSize = s;
            sizeChanged = true;
        }
    }

    // Any wood number is stored as it is; the switches below treat every value other than 1, 2 and
    // 3 like 0.
    if (newWoodType != pendingWoodType)
    {
        pendingWoodType = newWoodType;
        settingsPending = true;
    }
    else if (sizeChanged)
    {
        settingsPending = true;
    }
}

void BodyResonator::setModeSpread (float newSpread) noexcept
{
    if (! std::isfinite (newSpread))
        return;

    const auto s = juce::jlimit (-1.0f, 1.0f, newSpread);

    if (std::abs (s - pendingSpread) >= 0.01f)
    {
        pendingSpread = s;
        settingsPending = true;
    }
}

void BodyResonator::applyPendingSettings() noexcept
{
    if (! settingsPending)
        return;

    size = pendingSize;
    spread = pendingSpread;

    if (pendingWoodType != woodType)
    {
        woodType = pendingWoodType;

        // Nothing has sounded since prepare(): the wood is taken as it is. Otherwise it glides
        // from where it stands (also part way through another glide).
        if (startAtSettings)
        {
            wood = woodShape (woodType);
            woodGlideLeft = 0;
        }
        else
        {
            woodFrom = wood;
            woodGlideLeft = woodGlideLength;
        }
    }

    updateModes();
    settingsPending = false;
}

BodyResonator::WoodShape BodyResonator::woodShape (int wood) noexcept
{
    WoodShape w;
    w.q = modeQ (wood);
    w.gain = modeGainFactor (wood);

    for (int i = 0; i < numModes; ++i)
        w.levels[i] = modeLevel (i, wood);

    return w;
}

void BodyResonator::glideWood() noexcept
{
    // Where the glide stands at the end of this step; the last step lands on the wood itself.
    const int reached = woodGlideLength - woodGlideLeft + woodGlideStep;
    const auto target = woodShape (woodType);

    if (reached >= woodGlideLength)
    {
        wood = target;
    }
    else
    {
        const float t = (float) reached / (float) woodGlideLength;
        const auto towards = [t] (float from, float to)
        { return from + t * (to - from); };
        wood.q = towards (woodFrom.q, target.q);
        wood.gain = towards (woodFrom.gain, target.gain);

        for (int i = 0; i < numModes; ++i)
            wood.levels[i] = towards (woodFrom.levels[i], target.levels[i]);
    }

    updateModes();
}

float BodyResonator::processSample (float x) noexcept
{
    applyPendingSettings();

    // A gliding wood moves at the first sample of each of the glide's steps.
    if (woodGlideLeft > 0)
    {
        // Counts samples from the glide's start, so glideWood runs at samples 0, 8, 16 and so on.
        if ((woodGlideLength - woodGlideLeft) % woodGlideStep == 0)
            glideWood();

        --woodGlideLeft;
    }

    float sum = 0.0f;

    for (int i = 0; i < numModes; ++i)
        sum += levels[i] * modes[i].process (x);

    amount = smoothedAmount.getNextValue();
    // From here on, a wood change glides and an amount change ramps.
    startAtSettings = false;
    // For example, at amount 1 with levels summing to 3.1, the broadband gain is 0.4 + 2.17 =
    // 2.57. That is above 2, so outputLevel scales the output by 2 / 2.57, about 0.78.
    return ((1.0f - 0.6f * amount) * x + 0.7f * amount * sum) * outputLevel();
}

float BodyResonator::outputLevel() noexcept
{
    // The gain is worked out again only when the amount or the level sum differs from the values
    // it was last computed for.
    if (! juce::exactlyEqual (amount, outputGainAmount) || ! juce::exactlyEqual (levelSum, outputGainLevelSum))
    {
        outputGainAmount = amount;
        outputGainLevelSum = levelSum;
        outputGain = broadbandGainToLevel (broadbandGain (amount, levelSum));
    }
    return outputGain;
}

float BodyResonator::broadbandGainToLevel (float gain) noexcept
{
    return gain > maxBroadbandGain ? maxBroadbandGain / gain : 1.0f;
}

float BodyResonator::modeFrequency (float base, int i) const noexcept
{
    // Size 0 doubles the base frequency and size 1 halves it. Spread moves each mode by 15% per
    // index away from mode 2; for example, base 300 at size 0.5 and spread 1 gives 1.25 * 300 *
    // 0.7 = 262.5 Hz.
    auto f = (2.0f - 1.5f * size) * base * (1.0f + 0.15f * spread * (float) (i - 2));

    if (f < 20.0f)
        return 20.0f;

    // The upper limit keeps each centre frequency below the Nyquist frequency.
    return juce::jmin (f, (float) (0.45 * sampleRate));
}

float BodyResonator::modeLevel (int i, int wood) noexcept
{
    float factor = 1.0f;

    switch (wood)
    {
        case 1: factor = (i <= 1) ? 1.2f : 0.8f; break;
        case 2: factor = (i == 2 || i == 3) ? 1.3f : 0.9f; break;
        case 3: factor = (i <= 2) ? 0.7f : 1.3f; break;
        default: break;
    }

    // The level falls by 0.15 per mode from 1 and is then scaled by the wood; for example, wood 3
    // at mode 4 gives 0.4 * 1.3 = 0.52.
    return (1.0f - 0.15f * (float) i) * factor;
}

float BodyResonator::modeQ (int wood) noexcept
{
    switch (wood)
    {
        case 1: return 2.5f;
        case 2: return 4.0f;
        case 3: return 5.0f;
        default: return 3.0f;
    }
}

float BodyResonator::modeGainFactor (int wood) noexcept
{
    switch (wood)
    {
        case 1: return 2.8f;
        case 2: return 4.5f;
        case 3: return 5.5f;
        default: return 3.5f;
    }
}

void BodyResonator::updateModes() noexcept
{
    const auto q = wood.q;
    const auto gain = wood.gain;

    for (int i = 0; i < numModes; ++i)
    {
        const auto f = modeFrequency (baseFrequencies[i], i);
        modeFrequencies[i] = f;

        // Written into the existing storage: the filter state keeps running, nothing is allocated.
        design = juce::dsp::IIR::ArrayCoefficients<float>::makePeakFilter (sampleRate, f, q, gain);
        // Takes the first five normalised coefficients, in the order Mode::process reads them as
        // b0, b1, b2, a1 and a2.
        std::copy_n (design.getRawCoefficients(), 5, modes[i].c);
        levels[i] = wood.levels[i];
    }
    // outputLevel compares this sum with the one its gain was computed for.
    levelSum = std::accumulate (std::begin (levels), std::end (levels), 0.0f);
}

void BodyResonator::reset() noexcept
{
    // Only the filter states are cleared; the coefficients and any pending settings stay as they
    // are.
    for (auto& m : modes)
        m.s0 = m.s1 = 0.0f;
}

bool BodyResonator::isRinging (float level) const noexcept
{
    for (const auto& m : modes)
        if (! (std::abs (m.s0) < level && std::abs (m.s1) < level))
            return true;
    return false;
}

} // namespace kvelisto
