#pragma once

#include "voice/HarpSynthVoice.h"

#include <array>
#include <vector>

namespace kvelisto
{

// Neighbouring strings (a semitone or a tone apart) leak a low-passed share of each other's
// sound into the output, through the bridge they share.
class StringCrosstalk
{
public:
    static constexpr int maxStrings = 32;
    using VoiceBuffers = std::array<juce::AudioBuffer<float>*, maxStrings>;

    // Allocates: never on the audio thread. Starts every string's filter at rest.
    void prepare (double sampleRate, int maxBlockSize);

    // The one-pole low-pass's coefficient at the prepared rate.
    float getCoefficient() const noexcept { return coefficient; }

    // Adds the block's crosstalk at `amount` (0 to 1) to out, from what each of the
    // synthesiser's first `numBuffers` voices left in its one-channel buffer (null: none).
    // Returns whether it wrote into out.
    bool apply (float* out, int numSamples, float amount, const HarpSynthesiser& synth, const VoiceBuffers& buffers,
                int numBuffers) noexcept;

private:
    // Adds the crosstalk of length samples from the block's sample start on, with the voices on
    // these notes (-1: none), to out (which points at sample start).
    void mix (const std::array<int, maxStrings>& notes, float c, float* out, int start, int length, int n,
              const VoiceBuffers& buffers) noexcept;

    float coefficient = 0.0f;
    // Each string's low-passed signal, carried from block to block.
    std::array<float, maxStrings> lowPass {};
    // The block's crosstalk, summed before it joins the strings.
    std::vector<float> sum;
};

} // namespace kvelisto
