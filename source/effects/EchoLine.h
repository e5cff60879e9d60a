#pragma once

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <vector>

namespace kvelisto
{

// One channel of a long echo line, read with third-order Lagrange interpolation: the framework's
// delay line (DelayLineInterpolationTypes::Lagrange3rd) computed the same way, sample for sample,
// except that emptying it costs nothing. Two seconds at 96 kHz is 750 kB per line; zeroing both
// lines whenever the delay falls asleep or its tail is cleared took longer than a whole small
// block. Instead the line counts the samples written since it was emptied, and a read of anything
// older gives zero, as the zeroed line would have.
//
// Reads come before the write of each sample (as the framework's line is used with one read that
// moves the read position and one write per sample), so one position serves both: the sample
// written m writes ago lies m slots past it.
class EchoLine
{
public:
    explicit EchoLine (int maximumDelayInSamples) : totalSize (std::max (4, maximumDelayInSamples + 2)) {}

    // Allocates: never on the audio thread.
    void prepare (const juce::dsp::ProcessSpec&)
    {
        buffer.assign ((size_t) totalSize, 0.0f);
        reset();
    }

    // The next read finds nothing written before now.
    void reset() noexcept
    {
        position = 0;
        written = 0;
    }

    float getMaximumDelayInSamples() const noexcept { return (float) (totalSize - 2); }
    float getDelay() const noexcept { return delay; }

    void setDelay (float newDelay) noexcept
    {
        delay = juce::jlimit (0.0f, getMaximumDelayInSamples(), newDelay);
        delayInt = static_cast<int> (std::floor (delay));
        delayFrac = delay - (float) delayInt;

        if (delayFrac < 2.0f && delayInt >= 1)
        {
            delayFrac++;
            delayInt--;
        }
    }

    // The framework line's signature, so the same readers serve both. The channel is always 0;
    // the read position moves with the write.
    float popSample (int, float delayInSamples = -1.0f, bool = true) noexcept
    {
        if (delayInSamples >= 0.0f)
            setDelay (delayInSamples);

        int index1 = position + delayInt;
        int index2 = index1 + 1;
        int index3 = index2 + 1;
        int index4 = index3 + 1;

        if (index4 >= totalSize)
        {
            index1 %= totalSize;
            index2 %= totalSize;
            index3 %= totalSize;
            index4 %= totalSize;
        }

        const float* samples = buffer.data();
        float value1 = samples[index1], value2 = samples[index2], value3 = samples[index3], value4 = samples[index4];

        // The four taps are the samples written delayInt .. delayInt + 3 writes ago (a tap on the
        // slot about to be written holds the oldest sample, written totalSize writes ago).
        if (written < delayInt + 3)
        {
            value1 = delayInt >= 1 && delayInt <= written ? value1 : 0.0f;
            value2 = delayInt + 1 <= written ? value2 : 0.0f;
            value3 = delayInt + 2 <= written ? value3 : 0.0f;
            value4 = 0.0f;
        }

        const float d1 = delayFrac - 1.f;
        const float d2 = delayFrac - 2.f;
        const float d3 = delayFrac - 3.f;

        const float c1 = -d1 * d2 * d3 / 6.f;
        const float c2 = d2 * d3 * 0.5f;
        const float c3 = -d1 * d3 * 0.5f;
        const float c4 = d1 * d2 / 6.f;

        return value1 * c1 + delayFrac * (value2 * c2 + value3 * c3 + value4 * c4);
    }

    void pushSample (int, float sample) noexcept
    {
        buffer[(size_t) position] = sample;
        position = (position + totalSize - 1) % totalSize;
        written = std::min (written + 1, totalSize);
    }

private:
    std::vector<float> buffer;
    int totalSize;
    int position = 0;
    int written = 0; // samples written since the line was emptied, up to totalSize
    float delay = 0.0f, delayFrac = 0.0f;
    int delayInt = 0;
};

} // namespace kvelisto
