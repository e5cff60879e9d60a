#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include <array>
#include <cstdint>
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

    // The pluck enters the string's two lines at once, split by its position; the part entering
    // one of them may lag the other's by whole samples (see setLineLag). One sample: what enters
    // the first line is returned, what enters the second goes into `second`.
    float renderSample (float& second) noexcept
    {
        if (isSilent())
        {
            skip (1);
            second = 0.0f;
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
        ++written;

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

        const float y = env > 0.0f ? x : 0.0f;
        silentOutputs = juce::exactlyEqual (y, 0.0f) ? std::min (silentOutputs + 1, ringSize) : 0;

        if (settles (env, zeroRun, burstRemaining, silentOutputs, hardnessFilter, techniqueFilter))
            quiescent = true;

        return toLines (y, second);
    }

    float renderSample() noexcept
    {
        float second = 0.0f;
        return renderSample (second);
    }

    // Renders up to numSamples samples (as many calls of renderSample would) into first and
    // second, and stops after a sample that leaves it silent; returns how many. The filters and
    // the envelope run on copies the compiler keeps in registers.
    int render (float* first, float* second, int numSamples) noexcept
    {
        if (isSilent() || numSamples <= 0)
            return 0;

        first[0] = renderSample (second[0]); // builds a pending burst
        if (isSilent())
            return 1;

        const int done = renderPluck (first + 1, numSamples - 1);
        splitToLines (first + 1, second + 1, done);
        return 1 + done;
    }

    // The part of the pluck entering the string's second line lags the part entering its first
    // by `samples` whole samples (the first lags for a negative number), from the next pluck on:
    // a string at another rate than its loop's reference uses it to keep where the pluck lies
    // along its loop (see StringModel::matchReferenceLoop).
    void setLineLag (int samples) noexcept { pendingLineLag = std::clamp (samples, -maxLineLag, maxLineLag); }
    int getLineLag() const noexcept { return lineLag; }
    static constexpr int maxLineLag = 15;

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
    void setRandomSeed (juce::int64 seed) noexcept
    {
        random.setSeed (seed);
        ++randomDraws;
    }

    // The next pluck's burst, shaped as it is played now (velocity, frequency, technique,
    // softness and noise as the exciter would hold them then), to be worked on ahead while its
    // note waits for the string: everything of it but its level and noise mix. The pluck takes it
    // over whatever moved meanwhile, so that the block a note starts in only scales it, unless its
    // noise was switched on or off (it then builds its own). The burst of the note sounding now
    // is left as it is.
    void beginDraft (float velocity, double nextFrequency, int nextTechnique, float nextSoftness,
                     bool nextWithNoise) noexcept;
    // Works on the begun draft by about `samples` samples' worth: `samples` of `samplesLeft`
    // before the note starts pass meanwhile, and the work is spread evenly over them.
    void draftNextBurst (int samples, int samplesLeft) noexcept;
    // The note the draft was for will not start.
    void discardDraft() noexcept { nextDraft.length = -1; }
    // Whether the last burst built was taken from the draft (only its level was left to do).
    bool lastBurstWasDrafted() const noexcept { return burstFromDraft; }
    // The work a burst of this length takes in all (counted in samples of its passes).
    static int burstWork (int length, bool withNoise) noexcept { return withNoise ? 3 * length : length; }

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

    // The lag between the lines (see setLineLag), the one the next pluck takes, the pluck's last
    // outputs for the lagging line and how many of them in a row were silent (up to ringSize).
    static constexpr int laggedMask = 15;
    static_assert (maxLineLag <= laggedMask, "the lagging line's samples are all still kept");
    int lineLag = 0;
    int pendingLineLag = 0;
    std::array<float, laggedMask + 1> lagged {};
    int laggedIndex = 0;
    int silentOutputs = ringSize;
    void takeLineLag() noexcept;
    int pendingZeros = 0; // zeros the ring has still to take in since the pluck settled

    // Once the envelope rests at 0 (nothing releases it) and both filters have come to rest,
    // every further sample is exactly 0 as long as the comb reads only zeros: with the burst over,
    // that holds once the ring's newest samples up to the comb's reach are zeros (it reads ever
    // newer ones). Then nothing changes but zeros written into the ring (until it holds nothing
    // else): the pluck stops computing and counts those samples, and writes their zeros at once
    // before a new pluck, which would read them.
    // With a lag between the lines, the lagging one has its last samples still to take: the pluck
    // settles once that many of its outputs were silent.
    bool settles (float env, int zeros, int remaining, int silent, const FirstOrderSection& h,
                  const BiquadSection& t) const noexcept
    {
        return juce::exactlyEqual (env, 0.0f) && h.isSilent() && t.isSilent()
            && (zeros >= ringSize || (remaining == 0 && zeros > static_cast<int> (combDelay) + 1))
            && silent >= std::abs (lineLag);
    }

    void writePendingZeros() noexcept;

    // Samples written into the ring since prepare, and the span of them that bursts wrote since
    // the ring was last emptied (from == to: nothing but zeros): only a burst writes anything but
    // zeros, so emptying the ring means emptying that span (a few hundred samples, not the ring).
    std::int64_t written = 0;
    std::int64_t burstsFrom = 0;
    std::int64_t burstsTo = 0;

    bool burstPending = false;
    float pendingVelocity = 0.0f;
    float pendingSoftness = 0.0f;

    // Draws taken from `random` (and reseeds): a draft whose noise started from the same count
    // drew the very numbers the burst would.
    std::uint64_t randomDraws = 0;
    bool burstFromDraft = false;

    // What a burst is before its level and noise mix: the finger's shape under the envelope, and
    // noise rid of a constant, a ramp and the shape, with the scale that brings it to the shape's
    // energy. Its passes can be left and taken up again at any sample; each sum is gathered in
    // the order of the samples, so a burst does not depend on how its work was cut up.
    struct BurstDraft
    {
        // What the draft is of.
        int length = 0;
        double attack = 0.0, decay = 0.0;
        bool withNoise = false;
        std::uint64_t draws = 0;
        juce::Random random; // the exciter's generator as it stood, drawn on by the noise pass

        // Where the work stands: the pass (0: shape, 1: noise, 2: noise residual, 3: done) and
        // the sample it goes on from.
        int pass = 0;
        int next = 0;
        double sine = 0.0, previous = 0.0;
        double area = 0.0, energy = 0.0, rampShape = 0.0, rampEnergy = 0.0;
        double mean = 0.0, slope = 0.0;
        double noiseMean = 0.0, noiseRamp = 0.0, noiseShape = 0.0, shapeResidualEnergy = 0.0;
        double noiseEnergy = 0.0, noiseScale = 0.0;

        // Begun for the pluck that makes the exciter's drawCount-th draw.
        bool isBegunFor (std::uint64_t drawCount) const noexcept { return length >= 0 && draws == drawCount; }
        void begin (int n, double a, double d, bool noisy, std::uint64_t drawCount, const juce::Random& r) noexcept;
        bool isDone() const noexcept { return pass == 3; }
        int workLeft() const noexcept { return pass == 3 ? 0 : burstWork (length, withNoise) - pass * length - next; }
        // Where a draft keeps its samples (the exciter's own vectors, looked up at each use so
        // that a copied exciter works on its own).
        struct Buffers
        {
            double* envelope;
            double* shape;
            double* residual;
            float* noise;
        };

        // Does up to `budget` samples of the passes' work.
        void advance (int budget, const Buffers& buffers) noexcept;
    };

    // The note's own draft (its noise in `burst`) and one worked on ahead for the next note.
    BurstDraft ownDraft;
    BurstDraft nextDraft;
    std::vector<double> nextShape, nextEnvelope, nextResidual;
    std::vector<float> nextNoise;
    void resetDrafts() noexcept;
    BurstDraft::Buffers ownBuffers() noexcept { return { burstEnvelope.data(), shape.data(), shapeResidual.data(), burst.data() }; }
    BurstDraft::Buffers nextBuffers() noexcept { return { nextEnvelope.data(), nextShape.data(), nextResidual.data(), nextNoise.data() }; }

    int maximumBurstLength() const noexcept { return static_cast<int> (burst.size()); }
    // The burst's length and its envelope's attack and decay in samples, for these values.
    int burstLengthFor (float velocity, float softness, double burstFrequency) const noexcept;
    static juce::ADSR::Parameters envelopeFor (int technique, float softness) noexcept;
    double samplesOf (float seconds) const noexcept { return std::max (1.0, static_cast<double> (seconds) * sampleRate); }
    void buildBurst (float velocity, float softness) noexcept;

    // The samples after the first of a render (see render), the pluck as it is, into out.
    int renderPluck (float* out, int numSamples) noexcept
    {
        auto hardnessCopy = hardnessFilter;
        auto techniqueCopy = techniqueFilter;
        auto envelopeCopy = envelope;
        float* const ringSamples = ring.data();
        const float* const burstSamples = burst.data();
        const float comb = combDelay;
        int position = writeIndex, remaining = burstRemaining, zeros = zeroRun, silent = silentOutputs;
        int i = 0;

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

            const float y = env > 0.0f ? x : 0.0f;
            out[i++] = y;
            silent = juce::exactlyEqual (y, 0.0f) ? std::min (silent + 1, ringSize) : 0;

            if (settles (env, zeros, remaining, silent, hardnessCopy, techniqueCopy))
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
        written += i;
        writeIndex = position;
        burstRemaining = remaining;
        zeroRun = zeros;
        silentOutputs = silent;
        return i;
    }

    // The lines' shares of a pluck sample y: the one that lags gets y of lineLag samples ago.
    float toLines (float y, float& second) noexcept
    {
        if (lineLag == 0)
        {
            second = y;
            return y;
        }

        lagged[(size_t) laggedIndex] = y;
        const float earlier = lagged[(size_t) ((laggedIndex - std::abs (lineLag)) & laggedMask)];
        laggedIndex = (laggedIndex + 1) & laggedMask;
        second = lineLag > 0 ? earlier : y;
        return lineLag > 0 ? y : earlier;
    }

    // toLines for a run of samples, the pluck as it is in first.
    void splitToLines (float* first, float* second, int numSamples) noexcept
    {
        if (lineLag == 0)
        {
            std::copy (first, first + numSamples, second);
            return;
        }

        for (int i = 0; i < numSamples; ++i)
            first[i] = toLines (first[i], second[i]);
    }
};

} // namespace kvelisto
