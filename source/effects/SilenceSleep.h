#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <cmath>

namespace kvelisto
{

// Whether a stage works on silence. A stage whose input and ring have stayed below -120 dBFS
// for its tail length is cleared and stops working; its output is then its input (silence).
// The first block with sound in it, or a setting that moves, wakes it, and it runs on from the
// cleared state: what it held was below the threshold, so the output is what running on would
// have given, within that threshold.
class SilenceSleep
{
public:
    static constexpr float threshold = 1.0e-6f; // -120 dBFS

    void prepare (double sampleRate, double tailSeconds) noexcept
    {
        tailSamples = juce::jmax (1, (int) std::ceil (sampleRate * tailSeconds));
        wake();
    }

    void setTailSamples (int samples) noexcept { tailSamples = juce::jmax (1, samples); }

    // A stage that may not sleep works on every block, as it did before sleeping existed.
    void allowSleep (bool allowed) noexcept
    {
        maySleep = allowed;
        if (! allowed)
            wake();
    }

    void wake() noexcept
    {
        asleep = false;
        quietSamples = 0;
    }

    bool isAsleep() const noexcept { return asleep; }

    // Whether the stage works on this block. `stillQuiet`: the input is silent and no setting
    // of the stage moves.
    bool runs (bool stillQuiet) noexcept
    {
        if (asleep && stillQuiet)
            return false;
        if (asleep)
            wake();
        return true;
    }

    // After a block that ran. `quiet`: input, ring and settings were quiet through the block.
    // True when they have been for the tail length: the caller clears the stage now.
    bool fallsAsleep (bool quiet, int numSamples) noexcept
    {
        quietSamples = quiet ? quietSamples + numSamples : 0;
        if (! maySleep || quietSamples < tailSamples)
            return false;
        asleep = true;
        return true;
    }

    static bool isSilent (const float* samples, int numSamples) noexcept
    {
        if (numSamples <= 0)
            return true;
        const auto range = juce::FloatVectorOperations::findMinAndMax (samples, numSamples);
        return range.getStart() > -threshold && range.getEnd() < threshold;
    }

    static bool isSilent (const juce::AudioBuffer<float>& buffer, int numChannels) noexcept
    {
        for (int ch = 0; ch < juce::jmin (numChannels, buffer.getNumChannels()); ++ch)
            if (! isSilent (buffer.getReadPointer (ch), buffer.getNumSamples()))
                return false;
        return true;
    }

private:
    int tailSamples = 1;
    int quietSamples = 0;
    bool asleep = false;
    bool maySleep = true;
};

} // namespace kvelisto
