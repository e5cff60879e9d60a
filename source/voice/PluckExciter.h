#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <vector>

namespace kvelisto
{

// Filter sections that run in the string's per-sample loop. They hold the coefficients the
// framework's IIR filter would hold (normalised by a0, same transposed direct form II order of
// operations, so the same numbers), but are written in place from
// juce::dsp::IIR::ArrayCoefficients: no heap, no reference counting, no order switch per sample.
struct FirstOrderSection
{
    float b0 = 1.0f, b1 = 0.0f, a1 = 0.0f;
    float s1 = 0.0f;

    // {b0, b1, a0, a1} as the first-order coefficient makers return them.
    void setCoefficients (const std::array<float, 4>& c) noexcept
    {
        const float a0Inv = ! juce::approximatelyEqual (c[2], 0.0f) ? 1.0f / c[2] : 0.0f;
        b0 = c[0] * a0Inv;
        b1 = c[1] * a0Inv;
        a1 = c[3] * a0Inv;
    }

    float processSample (float x) noexcept
    {
        const float y = b0 * x + s1;
        s1 = b1 * x - a1 * y;
        return y;
    }

    void reset() noexcept { s1 = 0.0f; }
    bool isSilent() const noexcept { return juce::exactlyEqual (s1, 0.0f); }
};

// A second-order section that also carries first-order designs (b2 = a2 = 0), so a filter that
// switches between the two kinds keeps its order, its storage and its state.
struct BiquadSection
{
    float b0 = 1.0f, b1 = 0.0f, b2 = 0.0f, a1 = 0.0f, a2 = 0.0f;
    float s1 = 0.0f, s2 = 0.0f;

    void setCoefficients (const std::array<float, 6>& c) noexcept
    {
        const float a0Inv = ! juce::approximatelyEqual (c[3], 0.0f) ? 1.0f / c[3] : 0.0f;
        b0 = c[0] * a0Inv;
        b1 = c[1] * a0Inv;
        b2 = c[2] * a0Inv;
        a1 = c[4] * a0Inv;
        a2 = c[5] * a0Inv;
    }

    void setCoefficients (const std::array<float, 4>& c) noexcept
    {
        const float a0Inv = ! juce::approximatelyEqual (c[2], 0.0f) ? 1.0f / c[2] : 0.0f;
        b0 = c[0] * a0Inv;
        b1 = c[1] * a0Inv;
        b2 = 0.0f;
        a1 = c[3] * a0Inv;
        a2 = 0.0f;
    }

    float processSample (float x) noexcept
    {
        const float y = b0 * x + s1;
        s1 = b1 * x - a1 * y + s2;
        s2 = b2 * x - a2 * y;
        return y;
    }

    void reset() noexcept { s1 = s2 = 0.0f; }
    bool isSilent() const noexcept { return juce::exactlyEqual (s1, 0.0f) && juce::exactlyEqual (s2, 0.0f); }
};

// Highest cutoff or centre frequency any of the string's filters is designed at, as a share of
// the sample rate: the bilinear first-order low-pass turns unstable above Nyquist.
constexpr double maxCutoffShareOfSampleRate = 0.45;

inline float limitCutoff (float hz, double sampleRate) noexcept
{
    const auto limit = static_cast<float> (maxCutoffShareOfSampleRate * sampleRate);
    return hz < limit ? hz : limit;
}

// The pluck: a short burst (half-sine finger shape blended with noise) shaped by a short
// attack-decay envelope, a feed-forward comb at the pluck position, a hardness low-pass and a
// technique filter.
//
// The burst covers a fraction of the note's period (shorter for a harder pluck), so every string
// is plucked with the same shape relative to its length and no spectral null of the burst moves
// through its low partials; on long bass strings it lasts at most that fraction of the period of
// a low A (a finger leaves a long string sooner than a period). Its area, which sets how far the
// string is pulled and so the level of its low partials, grows with velocity only; the noise part
// carries no low-frequency content and its energy is a fixed share of the burst's, so strikes of
// equal velocity sound equally loud.
class PluckExciter
{
public:
    static constexpr int ringSize = 8192;
    static constexpr int ringMask = ringSize - 1;
    static constexpr float maxCombDelay = 8190.0f;

    enum Technique
    {
        normal = 0,
        harmonic = 1,
        muted = 2,
        presDeLaTable = 3
    };

    PluckExciter();

    // Fraction of the period the burst covers: 0.5 at velocity 0, 0.2 at velocity 1.
    static float burstFraction (float velocity) noexcept;
    // Period in seconds beyond which a string's burst gets no longer (a low A, 55 Hz).
    static constexpr double longestPluckedPeriod = 1.0 / 55.0;

    // Allocates (the burst buffer): never on the audio thread.
    void prepare (double newSampleRate);
    void noteOn (float velocity, float position, float newHardness, double newFrequency) noexcept;

    float renderSample() noexcept
    {
        if (isSilent())
        {
            skip (1);
            return 0.0f;
        }

        if (burstPending)
        {
            buildBurst (pendingVelocity, pendingSoftness);
            burstPending = false;
        }

        float b = 0.0f;

        if (burstRemaining > 0)
        {
            b = burst[(size_t) (burstLength - burstRemaining)];
            --burstRemaining;
        }

        ring[(size_t) writeIndex] = b;

        float d = 0.0f;

        if (combDelay > 0.0f)
        {
            const int i = static_cast<int> (combDelay);
            const float fr = combDelay - static_cast<float> (i);
            const int j = (writeIndex - i) & ringMask;
            d = (1.0f - fr) * ring[(size_t) j] + fr * ring[(size_t) ((j - 1) & ringMask)];
        }

        writeIndex = (writeIndex + 1) & ringMask;

        float x = b - d;
        x = hardnessFilter.processSample (x);
        x = techniqueFilter.processSample (x);

        // The envelope's shape is already in the burst; here it only says how long the pluck
        // lasts: once it has fallen to 0 the exciter is silent.
        const float env = envelope.getNextSample();

        if (! juce::exactlyEqual (b, 0.0f))
            zeroRun = 0;
        else if (zeroRun < ringSize)
            ++zeroRun;

        if (settles (env, zeroRun, burstRemaining, hardnessFilter, techniqueFilter))
            quiescent = true;

        return env > 0.0f ? x : 0.0f;
    }

    // Renders up to numSamples samples (as many calls of renderSample would) into out, and stops
    // after a sample that leaves it silent; returns how many. The filters and the envelope run on
    // copies the compiler keeps in registers.
    int render (float* out, int numSamples) noexcept
    {
        if (isSilent() || numSamples <= 0)
            return 0;

        out[0] = renderSample(); // builds a pending burst
        if (isSilent())
            return 1;

        auto hardnessCopy = hardnessFilter;
        auto techniqueCopy = techniqueFilter;
        auto envelopeCopy = envelope;
        float* const ringSamples = ring.data();
        const float* const burstSamples = burst.data();
        const float comb = combDelay;
        int position = writeIndex, remaining = burstRemaining, zeros = zeroRun;
        int i = 1;

        while (i < numSamples)
        {
            float b = 0.0f;

            if (remaining > 0)
                b = burstSamples[burstLength - remaining--];

            ringSamples[position] = b;

            float d = 0.0f;

            if (comb > 0.0f)
            {
                const int k = static_cast<int> (comb);
                const float fr = comb - static_cast<float> (k);
                const int j = (position - k) & ringMask;
                d = (1.0f - fr) * ringSamples[j] + fr * ringSamples[(j - 1) & ringMask];
            }

            position = (position + 1) & ringMask;

            const float x = techniqueCopy.processSample (hardnessCopy.processSample (b - d));
            const float env = envelopeCopy.getNextSample();

            if (! juce::exactlyEqual (b, 0.0f))
                zeros = 0;
            else if (zeros < ringSize)
                ++zeros;

            out[i++] = env > 0.0f ? x : 0.0f;

            if (settles (env, zeros, remaining, hardnessCopy, techniqueCopy))
            {
                quiescent = true;
                break;
            }

            if (! envelopeCopy.isActive())
                break;
        }

        hardnessFilter = hardnessCopy;
        techniqueFilter = techniqueCopy;
        envelope = envelopeCopy;
        writeIndex = position;
        burstRemaining = remaining;
        zeroRun = zeros;
        return i;
    }

    // Samples passed while silent (as many calls of renderSample would), for a ring that still
    // has zeros to take in (see settles).
    void skip (int numSamples) noexcept
    {
        if (zeroRun < ringSize)
            pendingZeros = std::min (ringSize, pendingZeros + numSamples);
    }

    void reset() noexcept;
    bool isActive() const noexcept { return envelope.isActive(); }
    // Every further sample is 0 and renderSample changes nothing: a caller may skip it.
    bool isSilent() const noexcept { return quiescent || ! envelope.isActive(); }

    void setTechnique (int newTechnique) noexcept;
    void setNoiseMix (float mix) noexcept;
    void setGlissandoSoftness (float softness) noexcept;

    void updatePluckDelay() noexcept;
    void updateHardnessFilter() noexcept;
    void updateTechniqueFilter() noexcept;
    void updateEnvelope() noexcept;

    // Seeds the burst noise, for renders that must repeat exactly.
    void setRandomSeed (juce::int64 seed) noexcept { random.setSeed (seed); }

    float getNoiseMix() const noexcept { return noiseMix; }
    float getHardness() const noexcept { return hardness; }
    int getBurstLength() const noexcept { return burstLength; }
    int getBurstRemaining() const noexcept { return burstRemaining; }
    // The current note's burst (its first getBurstLength() samples), once its first sample ran.
    const std::vector<float>& getBurst() const noexcept { return burst; }
    float getCombDelay() const noexcept { return combDelay; }
    const juce::ADSR::Parameters& getEnvelopeParameters() const noexcept { return envelopeParameters; }
    const FirstOrderSection& getHardnessFilter() const noexcept { return hardnessFilter; }
    const BiquadSection& getTechniqueFilter() const noexcept { return techniqueFilter; }

private:
    juce::ADSR envelope;
    juce::ADSR::Parameters envelopeParameters { 0.002f, 0.05f, 0.0f, 0.01f };
    juce::Random random;
    std::vector<float> ring;
    std::vector<float> burst;  // the burst of the current note, envelope included
    std::vector<double> shape; // the finger's shape over the burst, computed once per burst
    // The burst's envelope and what of the shape a constant and a ramp leave, each worked out
    // once per sample of a burst and read again by the passes after.
    std::vector<double> burstEnvelope;
    std::vector<double> shapeResidual;
    int writeIndex = 0;
    float combDelay = 0.0f;
    FirstOrderSection hardnessFilter;
    BiquadSection techniqueFilter;
    int technique = normal;
    double sampleRate = 44100.0;
    double frequency = 440.0;
    float pluckPosition = 0.5f;
    float hardness = 0.5f;
    float noiseMix = 0.5f;
    float glissandoSoftness = 0.0f;
    int burstLength = 0;
    int burstRemaining = 0;

    int zeroRun = ringSize; // consecutive zero samples written to the ring, up to ringSize
    bool quiescent = false;
    int pendingZeros = 0; // zeros the ring has still to take in since the pluck settled

    // Once the envelope rests at 0 (nothing releases it) and both filters have come to rest,
    // every further sample is exactly 0 as long as the comb reads only zeros: with the burst over,
    // that holds once the ring's newest samples up to the comb's reach are zeros (it reads ever
    // newer ones). Then nothing changes but zeros written into the ring (until it holds nothing
    // else): the pluck stops computing and counts those samples, and writes their zeros at once
    // before a new pluck, which would read them.
    bool settles (float env, int zeros, int remaining, const FirstOrderSection& h, const BiquadSection& t) const noexcept
    {
        return juce::exactlyEqual (env, 0.0f) && h.isSilent() && t.isSilent()
            && (zeros >= ringSize || (remaining == 0 && zeros > static_cast<int> (combDelay) + 1));
    }

    void writePendingZeros() noexcept;

    bool burstPending = false;
    float pendingVelocity = 0.0f;
    float pendingSoftness = 0.0f;

    int maximumBurstLength() const noexcept { return static_cast<int> (burst.size()); }
    void buildBurst (float velocity, float softness) noexcept;
};

} // namespace kvelisto
