#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <cmath>

namespace kvelisto
{

// What "all sound off" does after the voices: the whole output fades to
// silence, the caller clears every tail (body, effects, resonators) while nothing is heard, and
// the output fades back in for whatever plays next. Neither the fade nor the clearing clicks.
//
//   prepareToPlay:         fade.prepare (sampleRate)
//   an event at sample i:  fade.start (i)
//   end of each block:     if (fade.process (buffer)) clear the tails
class SoundOffFade
{
public:
    static constexpr double fadeOutSeconds = 0.02;
    static constexpr double fadeInSeconds = 0.005;

    void prepare (double sampleRate) noexcept
    {
        fadeOutStep = 1.0f / std::max (1.0f, (float) std::ceil (fadeOutSeconds * sampleRate));
        fadeInStep = 1.0f / std::max (1.0f, (float) std::ceil (fadeInSeconds * sampleRate));
        cancel();
    }

    // Back to full level at once (for a new stream, where nothing was heard to fade from).
    void cancel() noexcept
    {
        gain = 1.0f;
        fadingOut = false;
        silent = false;
        startSample = 0;
    }

    // Fades out from sample `sample` of the coming block (already fading: nothing changes).
    void start (int sample) noexcept
    {
        if (fadingOut || silent)
            return;

        fadingOut = true;
        startSample = std::max (0, sample);
    }

    bool isIdle() const noexcept { return ! fadingOut && ! silent && gain >= 1.0f; }

    // Applies the fade to the block. True when the output reached silence in it: from there to
    // the block's end it is silent, and it fades back in from the next block.
    bool process (juce::AudioBuffer<float>& buffer) noexcept
    {
        if (isIdle())
            return false;

        const int numSamples = buffer.getNumSamples();
        const int numChannels = buffer.getNumChannels();
        float* const* channels = buffer.getArrayOfWritePointers();
        bool reachedSilence = false;

        for (int i = 0; i < numSamples; ++i)
        {
            if (fadingOut && i >= startSample)
            {
                gain = std::max (0.0f, gain - fadeOutStep);

                if (gain <= 0.0f)
                {
                    fadingOut = false;
                    silent = true;
                    reachedSilence = true;
                }
            }
            else if (! fadingOut && ! silent && gain < 1.0f)
            {
                gain = std::min (1.0f, gain + fadeInStep);
            }

            for (int ch = 0; ch < numChannels; ++ch)
                channels[ch][i] *= gain;
        }

        startSample = 0;
        silent = false;
        return reachedSilence;
    }

private:
    float fadeOutStep = 1.0f / 960.0f;
    float fadeInStep = 1.0f / 240.0f;
    float gain = 1.0f;
    bool fadingOut = false;
    bool silent = false;
    int startSample = 0;
};

} // namespace kvelisto
