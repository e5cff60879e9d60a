/*
 * Builds test signals, runs effect stages over buffers in host-sized blocks, and measures the
 * results for the effects tests. silence and noise make deterministic input buffers; runInBlocks
 * feeds them through any object with a process (ProcessContextReplacing) method, optionally
 * changing settings before each block. The remaining functions compare buffers, check for
 * non-finite samples, and measure a signal's spectrum, level, sum, energy and first onset over a
 * sample range.
 */
#pragma once

// Small signal helpers shared by the effects tests.

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <cmath>
#include <complex>

namespace kvelisto
{

namespace effects_test
{
inline juce::dsp::ProcessSpec makeSpec (double sampleRate, int blockSize, int channels)
{
    return { sampleRate, (juce::uint32) blockSize, (juce::uint32) channels };
}

inline juce::AudioBuffer<float> silence (int channels, int samples)
{
    juce::AudioBuffer<float> buffer (channels, samples);
    // The buffer constructor does not zero its samples, so the clear is what makes this silence.
    buffer.clear();
    return buffer;
}

inline juce::AudioBuffer<float> noise (int channels, int samples, juce::int64 seed, float level = 0.5f)
{
    // A fixed seed gives the same noise on every run, so tests comparing two runs or fixed
    // thresholds are repeatable.
    juce::Random random (seed);
    juce::AudioBuffer<float> buffer (channels, samples);
    for (int c = 0; c < channels; ++c)
        for (int i = 0; i < samples; ++i)
            buffer.setSample (c, i, level * (2.0f * random.nextFloat() - 1.0f));
    return buffer;
}

// Runs the stage over the whole buffer in host-sized blocks; beforeBlock (block index) may
// change settings between blocks, as the processor does.
template <typename Stage, typename BeforeBlock>
void runInBlocks (Stage& stage, juce::AudioBuffer<float>& buffer, int blockSize, BeforeBlock&& beforeBlock)
{
    juce::dsp::AudioBlock<float> whole (buffer);
    int index = 0;
    for (int start = 0; start < buffer.getNumSamples(); start += blockSize, ++index)
    {
        beforeBlock (index);
        // The last block is clamped to what remains: 20000 samples in blocks of 512 give 39 full
        // blocks (19968 samples) and a final block of 32.
        auto block = whole.getSubBlock ((size_t) start, (size_t) juce::jmin (blockSize, buffer.getNumSamples() - start));
        stage.process (juce::dsp::ProcessContextReplacing<float> (block));
    }
}

template <typename Stage>
void runInBlocks (Stage& stage, juce::AudioBuffer<float>& buffer, int blockSize = 512)
{
    // Passes a callback that does nothing, for stages whose settings stay fixed.
    runInBlocks (stage, buffer, blockSize, [] (int) {});
}

// Iterates over a's shape, so b must have at least as many channels and samples.
inline float maxAbsDifference (const juce::AudioBuffer<float>& a, const juce::AudioBuffer<float>& b)
{
    float worst = 0.0f;
    for (int c = 0; c < a.getNumChannels(); ++c)
        for (int i = 0; i < a.getNumSamples(); ++i)
            worst = juce::jmax (worst, std::abs (a.getSample (c, i) - b.getSample (c, i)));
    return worst;
}

inline bool allFinite (const juce::AudioBuffer<float>& buffer)
{
    for (int c = 0; c < buffer.getNumChannels(); ++c)
        for (int i = 0; i < buffer.getNumSamples(); ++i)
            if (! std::isfinite (buffer.getSample (c, i)))
                return false;
    return true;
}

// |X(f)| of x[start .. start + length), as a plain DFT bin at any frequency.
inline double magnitudeAt (const float* x, int start, int length, double frequency, double sampleRate)
{
    // Angular step per sample: 1000 Hz at 48000 Hz gives about 0.1309 radians.
    const double w = juce::MathConstants<double>::twoPi * frequency / sampleRate;
    std::complex<double> sum;
    for (int n = 0; n < length; ++n)
        sum += (double) x[start + n] * std::polar (1.0, -w * n);
    return std::abs (sum);
}

inline double decibels (double gain)
{
    // A gain of zero gives negative infinity.
    return 20.0 * std::log10 (gain);
}

inline double sum (const float* x, int start, int length)
{
    double total = 0.0;
    for (int n = 0; n < length; ++n)
        total += x[start + n];
    return total;
}

inline double energy (const float* x, int start, int length)
{
    double total = 0.0;
    for (int n = 0; n < length; ++n)
        total += (double) x[start + n] * x[start + n];
    return total;
}

// Index of the first sample at or after start whose magnitude exceeds threshold, or -1.
inline int firstAbove (const float* x, int start, int end, float threshold)
{
    for (int n = start; n < end; ++n)
        if (std::abs (x[n]) > threshold)
            return n;
    return -1;
}
} // namespace effects_test

} // namespace kvelisto
