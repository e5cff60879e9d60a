#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace kvelisto
{

// The instrument's last stage: keeps the output below -1 dBFS when many strings pile up, and
// leaves everything that stays below -3 dBFS exactly as it is.
//
// The gain follows a peak envelope of all channels together (the stereo image stays): the
// envelope takes a new peak at once (no look-ahead, so no latency), holds it for holdSeconds
// (longer than the period of the lowest string, so the gain does not ripple with the wave) and
// then falls back over releaseSeconds. An envelope at or below `threshold` gives a gain of
// exactly 1; above it, the level the envelope is taken to bends smoothly (slope 1 at the
// threshold) towards `ceiling` and never reaches it, so no sample leaves louder than that. As a
// new peak rises the output follows that curve sample by sample: nothing steps.
//
//   prepareToPlay:              limiter.prepare (sampleRate)
//   end of each block:          limiter.process (buffer)
//   output silenced (tails cleared):  limiter.reset()
class OutputLimiter
{
public:
    static constexpr float threshold = 0.70794576f; // -3 dBFS
    static constexpr float ceiling = 0.89f;         // just below -1 dBFS (0.8913)
    static constexpr double holdSeconds = 0.05;
    static constexpr double releaseSeconds = 0.15;

    void prepare (double sampleRate) noexcept
    {
        const double rate = sampleRate > 0.0 && std::isfinite (sampleRate) ? sampleRate : 44100.0;
        holdSamples = std::max (1, (int) std::lround (holdSeconds * rate));
        releaseFactor = (float) std::exp (-1.0 / (releaseSeconds * rate));
        reset();
    }

    void reset() noexcept
    {
        envelope = 0.0f;
        holdLeft = 0;
    }

    // Whether the gain is 1 now (the envelope rests at or below the threshold).
    bool isIdle() const noexcept { return envelope <= threshold; }

    // The level an envelope at `level` is taken to: itself up to the threshold, then bending
    // towards the ceiling.
    static float limitedLevel (float level) noexcept
    {
        if (! (level > threshold))
            return level;

        constexpr float reach = ceiling - threshold;
        return threshold + reach * std::tanh ((level - threshold) / reach);
    }

    static float gainFor (float level) noexcept { return level > threshold ? limitedLevel (level) / level : 1.0f; }

    void process (juce::AudioBuffer<float>& buffer) noexcept
    {
        const int numChannels = buffer.getNumChannels();
        const int numSamples = buffer.getNumSamples();

        if (numChannels <= 0 || numSamples <= 0)
            return;

        // Nothing reaches the threshold and nothing is held: the gain is 1 throughout. (What the
        // envelope does below the threshold never matters: a peak above it is taken as it comes.)
        if (isIdle() && blockPeak (buffer) <= threshold)
        {
            reset();
            return;
        }

        auto* const* channels = buffer.getArrayOfWritePointers();

        for (int n = 0; n < numSamples; ++n)
        {
            float peak = 0.0f;

            // A sample that is not a finite number is passed over: it must not hold the gain down.
            for (int c = 0; c < numChannels; ++c)
                if (const float a = std::abs (channels[c][n]); a <= std::numeric_limits<float>::max())
                    peak = std::max (peak, a);

            if (peak >= envelope)
            {
                envelope = peak;
                holdLeft = holdSamples;
            }
            else if (holdLeft > 0)
            {
                --holdLeft;
            }
            else
            {
                envelope = std::max (peak, envelope * releaseFactor);
            }

            if (envelope > threshold)
            {
                const float g = gainFor (envelope);

                for (int c = 0; c < numChannels; ++c)
                    channels[c][n] *= g;
            }
        }
    }

private:
    static float blockPeak (const juce::AudioBuffer<float>& buffer) noexcept
    {
        float peak = 0.0f;

        for (int c = 0; c < buffer.getNumChannels(); ++c)
        {
            const auto range = juce::FloatVectorOperations::findMinAndMax (buffer.getReadPointer (c), buffer.getNumSamples());
            peak = std::max ({ peak, -range.getStart(), range.getEnd() });
        }

        return peak;
    }

    int holdSamples = 1;
    float releaseFactor = 0.0f;
    float envelope = 0.0f;
    int holdLeft = 0;
};

} // namespace kvelisto
