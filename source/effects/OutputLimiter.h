#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace kvelisto
{

// The instrument's last stage: keeps the output's true peak (the peaks between the samples too,
// as a four-times oversampled meter sees them) at or below -1 dBFS when many strings pile up,
// and passes everything below that through exactly as it came, only later.
//
// The sound is delayed by lookAheadSeconds (the latency the processor reports; under 2 ms at
// every rate); the gain is worked out from the undelayed sound, so it is already down when a
// loud moment comes out and holds through it:
//   - detector: each sample and the three points between it and the next, interpolated with a
//     windowed sinc, on every channel; a sample counts with the points on both sides of it;
//   - the gain a sample needs (1 up to the threshold, threshold / peak above it), held at its
//     lowest over the look-ahead and holdSeconds after it: the gain goes down as soon as a loud
//     moment comes into view, while what comes out is still the quieter sound before it;
//   - release: from there the gain rises back at releaseDecibelsPerSecond, slower than the
//     strings die away, so a dense chord whose peaks come and go as the strings beat does not
//     make it swing;
//   - the gain is averaged over attackSeconds, so it falls in a short ramp rather than a step,
//     never lower than it needs to.
// All channels take the same gain (the stereo image stays). A stretch whose gain is 1 throughout
// comes out bit for bit as it went in.
//
//   prepareToPlay:              limiter.prepare (sampleRate, numChannels) (allocates)
//   end of each block:          limiter.process (buffer)
//   output silenced (tails cleared):  limiter.reset()
class OutputLimiter
{
public:
    // -1 dBFS true peak; the detector aims 0.1 dB lower, for what its interpolation can miss.
    static constexpr float ceiling = 0.89125094f;
    static constexpr float threshold = 0.8810f; // -1.1 dBFS
    static constexpr double lookAheadSeconds = 0.0019;
    static constexpr double attackSeconds = 0.00025;
    static constexpr double holdSeconds = 0.05;
    static constexpr double releaseDecibelsPerSecond = 3.0;
    // The detector's interpolation: four points per sample, from 2 * halfTaps samples around them.
    static constexpr int oversampling = 4;
    static constexpr int halfTaps = 16;

    // The latency (in samples) that a given rate gives: lookAheadSeconds, rounded.
    static int latencyFor (double sampleRate) noexcept { return std::max (halfTaps + 1, (int) std::lround (lookAheadSeconds * validRate (sampleRate))); }

    // Allocates: never on the audio thread.
    void prepare (double sampleRate, int numChannels = 2)
    {
        const double rate = validRate (sampleRate);
        channels = std::max (1, numChannels);
        latency = latencyFor (rate);
        aheadLength = latency - halfTaps + 1;
        rampLength = std::clamp ((int) std::lround (attackSeconds * rate), 1, aheadLength);
        holdLength = std::max (1, (int) std::lround (holdSeconds * rate));
        releaseStep = (float) std::pow (10.0, releaseDecibelsPerSecond / 20.0 / rate);

        delaySize = (int) juce::nextPowerOfTwo (latency + 1);
        delay.assign ((size_t) (channels * delaySize), 0.0f);
        history.assign ((size_t) (channels * 2 * historySize), 0.0f);
        lastFinite.assign ((size_t) channels, 0.0f);
        ramp.assign ((size_t) rampLength, 1.0f);
        window.assign ((size_t) (aheadLength + holdLength + 1), {});
        reset();
    }

    // Empties the delay and lets the gain go back to 1 at once.
    void reset() noexcept
    {
        std::fill (delay.begin(), delay.end(), 0.0f);
        std::fill (history.begin(), history.end(), 0.0f);
        std::fill (lastFinite.begin(), lastFinite.end(), 0.0f);
        std::fill (ramp.begin(), ramp.end(), 1.0f);
        position = 0;
        rampPosition = 0;
        rampSum = (double) rampLength;
        rampBelowOne = 0;
        windowFront = windowCount = 0;
        sampleIndex = 0;
        quietFor = historySize;
        lastSegment = 0.0f;
        released = 1.0f;
        gain = 1.0f;
    }

    int getLatencySamples() const noexcept { return latency; }
    // The gain given to the last sample that came out.
    float getGain() const noexcept { return gain; }

    void process (juce::AudioBuffer<float>& buffer) noexcept
    {
        // Channels beyond those prepared for (never, from the processor) pass as they are.
        const int numChannels = std::min (buffer.getNumChannels(), channels);
        const int numSamples = buffer.getNumSamples();
        if (numChannels <= 0 || numSamples <= 0 || delay.empty())
            return;

        auto* const* data = buffer.getArrayOfWritePointers();
        for (int n = 0; n < numSamples; ++n)
        {
            const float needed = neededGain (data, numChannels, n);
            pushNeeded (needed);
            const float g = nextGain();

            const int read = (position + delaySize - latency) & (delaySize - 1);
            for (int c = 0; c < numChannels; ++c)
            {
                float* line = delay.data() + c * delaySize;
                line[position] = data[c][n];
                data[c][n] = juce::exactlyEqual (g, 1.0f) ? line[read] : line[read] * g;
            }
            position = (position + 1) & (delaySize - 1);
            gain = g;
        }
    }

private:
    static constexpr int historySize = 2 * halfTaps;

    static double validRate (double sampleRate) noexcept { return sampleRate > 0.0 && std::isfinite (sampleRate) ? sampleRate : 44100.0; }

    // taps[k - 1][j]: the weight of the j-th oldest of the last 2 * halfTaps samples for the point
    // k / 4 of a sample past the one halfTaps samples ago. Each phase sums to 1.
    using Taps = std::array<std::array<float, historySize>, oversampling - 1>;
    static const Taps& taps() noexcept
    {
        static const Taps t = []
        {
            Taps made {};
            const auto besselI0 = [] (double v)
            {
                double sum = 1.0, term = 1.0;
                for (int k = 1; k < 30; ++k)
                {
                    term *= (v / (2.0 * k)) * (v / (2.0 * k));
                    sum += term;
                }
                return sum;
            };
            constexpr double beta = 8.0;
            for (int k = 1; k < oversampling; ++k)
            {
                double sum = 0.0;
                for (int j = 0; j < historySize; ++j)
                {
                    const double d = (double) k / oversampling + halfTaps - 1 - j; // from sample to point
                    const double x = juce::MathConstants<double>::pi * d;
                    const double r = d / (halfTaps + 0.5);
                    const double w = besselI0 (beta * std::sqrt (std::max (0.0, 1.0 - r * r))) / besselI0 (beta);
                    made[(size_t) k - 1][(size_t) j] = (float) (std::sin (x) / x * w);
                    sum += made[(size_t) k - 1][(size_t) j];
                }
                for (auto& w : made[(size_t) k - 1])
                    w = (float) (w / sum);
            }
            return made;
        }();
        return t;
    }

    // The most an interpolated point can exceed the largest sample it is made of.
    static float tapsGain() noexcept
    {
        static const float g = []
        {
            float most = 1.0f;
            for (const auto& phase : taps())
            {
                float sum = 0.0f;
                for (float w : phase)
                    sum += std::abs (w);
                most = std::max (most, sum);
            }
            return most * 1.001f;
        }();
        return g;
    }

    // Takes sample n into the detector's history and returns the gain the sample halfTaps ago
    // needs, for itself and the points on both sides of it.
    float neededGain (const float* const* data, int numChannels, int n) noexcept
    {
        const int slot = (int) (sampleIndex % historySize);
        float loudest = 0.0f;
        for (int c = 0; c < numChannels; ++c)
        {
            // A sample that is not a finite number is passed over (the one before it is taken
            // again): it must not hold the gain down.
            const float x = data[c][n];
            float& last = lastFinite[(size_t) c];
            const float v = std::abs (x) <= std::numeric_limits<float>::max() ? x : last;
            last = v;
            // Written twice, so the last 2 * halfTaps samples always lie in a row.
            history[(size_t) (c * 2 * historySize + slot)] = v;
            history[(size_t) (c * 2 * historySize + slot + historySize)] = v;
            loudest = std::max (loudest, std::abs (v));
        }
        ++sampleIndex;

        // Where every sample an interpolated point is made of is this quiet, no point reaches the
        // threshold: nothing to work out.
        quietFor = loudest * tapsGain() <= threshold ? std::min (quietFor + 1, historySize) : 0;
        float segment = 0.0f;
        if (quietFor < historySize)
        {
            const auto& t = taps();
            const int oldest = (int) (sampleIndex % historySize);
            for (int c = 0; c < numChannels; ++c)
            {
                const float* h = history.data() + c * 2 * historySize + oldest;
                segment = std::max (segment, std::abs (h[halfTaps - 1]));
                for (const auto& phase : t)
                {
                    float sum = 0.0f;
                    for (int j = 0; j < historySize; ++j)
                        sum += phase[(size_t) j] * h[j];
                    segment = std::max (segment, std::abs (sum));
                }
            }
        }

        const float peak = std::max (segment, lastSegment);
        lastSegment = segment;
        return peak > threshold ? threshold / peak : 1.0f;
    }

    // The lowest gain needed over the last aheadLength + holdLength samples, kept in a queue whose
    // values rise from front to back.
    void pushNeeded (float needed) noexcept
    {
        const int size = (int) window.size();
        const auto at = [this, size] (int i) -> Held&
        { return window[(size_t) ((windowFront + i) % size)]; };
        while (windowCount > 0 && at (0).index + aheadLength + holdLength <= sampleIndex)
        {
            windowFront = (windowFront + 1) % size;
            --windowCount;
        }
        if (needed < 1.0f)
        {
            while (windowCount > 0 && at (windowCount - 1).gain >= needed)
                --windowCount;
            at (windowCount) = { sampleIndex, needed };
            ++windowCount;
        }
    }

    float nextGain() noexcept
    {
        const float held = windowCount > 0 ? window[(size_t) windowFront].gain : 1.0f;
        released = std::min (held, released * releaseStep);

        // The average of the last rampLength released gains: exactly 1 when they all are.
        float& oldest = ramp[(size_t) rampPosition];
        rampBelowOne += (released < 1.0f ? 1 : 0) - (oldest < 1.0f ? 1 : 0);
        rampSum += (double) released - (double) oldest;
        oldest = released;
        rampPosition = rampPosition + 1 == rampLength ? 0 : rampPosition + 1;
        if (rampBelowOne == 0)
        {
            rampSum = (double) rampLength;
            return 1.0f;
        }
        return (float) std::min (1.0, rampSum / rampLength);
    }

    struct Held
    {
        long long index = 0;
        float gain = 1.0f;
    };

    int channels = 0;
    int latency = halfTaps + 1;
    int aheadLength = 2; // the look-ahead, less the detector's own
    int rampLength = 1;
    int holdLength = 1;
    float releaseStep = 1.0f;

    std::vector<float> delay; // channels x delaySize
    int delaySize = 0;
    int position = 0;
    std::vector<float> history; // channels x 2 historySize
    std::vector<float> lastFinite;
    long long sampleIndex = 0;
    int quietFor = historySize;
    float lastSegment = 0.0f;

    std::vector<Held> window;
    int windowFront = 0, windowCount = 0;
    float released = 1.0f;

    std::vector<float> ramp;
    int rampPosition = 0;
    double rampSum = 0.0;
    int rampBelowOne = 0;
    float gain = 1.0f;
};

} // namespace kvelisto
