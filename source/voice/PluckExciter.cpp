#include "voice/PluckExciter.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>

namespace kvelisto
{

using Coeffs = juce::dsp::IIR::ArrayCoefficients<float>;

namespace
{
// Limits v to lo..hi; a value that is not a number becomes lo.
float limit (float v, float lo, float hi) noexcept
{
    return v >= lo ? (v <= hi ? v : hi) : lo;
}
} // namespace

namespace
{
// The fraction of the period the hardest pluck covers; its burst peaks at 1.
constexpr float hardestBurstFraction = 0.2f;

int burstCapacity (double sampleRate) noexcept
{
    return static_cast<int> (0.5 * PluckExciter::longestPluckedPeriod * sampleRate) + 2;
}
} // namespace

float PluckExciter::burstFraction (float velocity) noexcept
{
    return 0.5f - 0.3f * limit (velocity, 0.0f, 1.0f);
}

PluckExciter::PluckExciter()
    : ring ((size_t) ringSize, 0.0f),                 // sized once here, so a note can never find it missing
      burst ((size_t) burstCapacity (44100.0), 0.0f), // the rate before any prepare
      shape (burst.size(), 0.0),
      burstEnvelope (burst.size(), 0.0),
      shapeResidual (burst.size(), 0.0),
      nextShape (burst.size(), 0.0),
      nextEnvelope (burst.size(), 0.0),
      nextResidual (burst.size(), 0.0),
      nextNoise (burst.size(), 0.0f)
{
    resetDrafts();
    envelope.setSampleRate (sampleRate);
    envelope.setParameters (envelopeParameters);
    envelope.reset();
}

void PluckExciter::prepare (double newSampleRate)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 44100.0;
    std::fill (ring.begin(), ring.end(), 0.0f);
    written = burstsFrom = burstsTo = 0;
    burst.assign ((size_t) burstCapacity (sampleRate), 0.0f);
    shape.assign (burst.size(), 0.0);
    burstEnvelope.assign (burst.size(), 0.0);
    shapeResidual.assign (burst.size(), 0.0);
    nextShape.assign (burst.size(), 0.0);
    nextEnvelope.assign (burst.size(), 0.0);
    nextResidual.assign (burst.size(), 0.0);
    nextNoise.assign (burst.size(), 0.0f);
    resetDrafts();
    writeIndex = 0;
    combDelay = 0.0f;
    hardnessFilter.reset();
    techniqueFilter.reset();
    envelope.setSampleRate (sampleRate);
    envelope.reset();
    zeroRun = ringSize;
    lineLag = pendingLineLag = 0;
    reset();
}

void PluckExciter::resetDrafts() noexcept
{
    ownDraft = {};
    ownDraft.pass = 3;
    nextDraft = {};
    nextDraft.pass = 3;
    nextDraft.length = -1; // a draft of nothing yet
}

void PluckExciter::reset() noexcept
{
    envelope.reset();

    if (zeroRun < ringSize && burstsTo > burstsFrom) // otherwise the ring holds nothing but zeros already
    {
        const auto span = static_cast<int> (std::min<std::int64_t> (burstsTo - burstsFrom, ringSize));
        const int from = static_cast<int> ((static_cast<std::int64_t> (writeIndex) - (written - burstsTo) - span) & ringMask);
        const int first = std::min (span, ringSize - from);
        std::fill (ring.begin() + from, ring.begin() + from + first, 0.0f);
        std::fill (ring.begin(), ring.begin() + (span - first), 0.0f);
    }

    burstsFrom = burstsTo = written;

    zeroRun = ringSize;
    writeIndex = 0;
    hardnessFilter.reset();
    techniqueFilter.reset();
    burstRemaining = 0;
    burstPending = false;
    quiescent = false;
    pendingZeros = 0;
    lagged.fill (0.0f);
    laggedIndex = 0;
    silentOutputs = ringSize;
}

void PluckExciter::takeLineLag() noexcept
{
    if (pendingLineLag == lineLag)
        return;

    // What the lagging line still had to take belongs to another lag.
    lineLag = pendingLineLag;
    lagged.fill (0.0f);
    laggedIndex = 0;
}

void PluckExciter::writePendingZeros() noexcept
{
    // As the samples passed since the pluck settled would have written them, one by one.
    const int count = std::min (pendingZeros, ringSize - zeroRun);

    for (int k = 0; k < count; ++k)
        ring[(size_t) ((writeIndex + k) & ringMask)] = 0.0f;

    writeIndex = (writeIndex + std::max (0, count)) & ringMask;
    written += std::max (0, count);
    zeroRun += std::max (0, count);
    pendingZeros = 0;
}

void PluckExciter::noteOn (float velocity, float position, float newHardness, double newFrequency) noexcept
{
    writePendingZeros();

    const float v = velocity > 0.0f ? std::min (velocity, 1.0f) : 0.0f;

    pluckPosition = limit (position, 0.0f, 1.0f);
    hardness = limit (newHardness, 0.0f, 1.0f);
    frequency = newFrequency;

    const float softness = glissandoSoftness;
    if (softness > 0.0f)
        hardness = limit (hardness - 0.3f * softness, 0.0f, 1.0f);

    updatePluckDelay();
    updateHardnessFilter();
    updateTechniqueFilter();
    updateEnvelope();

    // The burst is built at the first sample, so that a noise mix set after the note start
    // (the voice refreshes its parameters before a note's first sample) still applies.
    pendingVelocity = v;
    pendingSoftness = softness;
    burstPending = true;
    burstLength = burstRemaining = 0;

    quiescent = false;
    envelope.noteOn();
}

void PluckExciter::setTechnique (int newTechnique) noexcept
{
    technique = newTechnique;
    updateEnvelope();
    updateTechniqueFilter();
}

void PluckExciter::setNoiseMix (float mix) noexcept
{
    noiseMix = limit (mix, 0.0f, 1.0f);
}

void PluckExciter::setGlissandoSoftness (float softness) noexcept
{
    glissandoSoftness = limit (softness, 0.0f, 1.0f);
}

void PluckExciter::updatePluckDelay() noexcept
{
    float d = static_cast<float> (sampleRate / frequency) * limit (pluckPosition, 0.05f, 0.95f);

    if (! (d >= 1.0f)) // also a pitch of 0 or one that is not a number
        d = 1.0f;
    if (d > maxCombDelay)
        d = maxCombDelay;

    combDelay = d;
}

void PluckExciter::updateHardnessFilter() noexcept
{
    const float cutoff = limitCutoff (800.0f + 11200.0f * hardness, sampleRate);
    hardnessFilter.setCoefficients (Coeffs::makeFirstOrderLowPass (sampleRate, cutoff));
}

void PluckExciter::updateTechniqueFilter() noexcept
{
    switch (technique)
    {
        case normal:
            techniqueFilter.setCoefficients (Coeffs::makeFirstOrderLowPass (sampleRate, limitCutoff (10000.0f, sampleRate)));
            break;

        case harmonic:
        {
            const float inverse = 1.0f / limit (pluckPosition, 0.1f, 0.5f);
            const float h = std::clamp (std::round (inverse), 2.0f, 8.0f);
            const float centre = limit (static_cast<float> (static_cast<double> (h) * frequency), 100.0f, 10000.0f);
            techniqueFilter.setCoefficients (Coeffs::makePeakFilter (sampleRate, limitCutoff (centre, sampleRate), 2.0f, 3.0f));
            break;
        }

        case muted:
            techniqueFilter.setCoefficients (Coeffs::makeFirstOrderLowPass (sampleRate, limitCutoff (600.0f, sampleRate)));
            break;

        case presDeLaTable:
            techniqueFilter.setCoefficients (Coeffs::makeHighShelf (sampleRate, limitCutoff (2000.0f, sampleRate), 0.7f, 2.5f));
            break;

        default:
            break; // an unknown technique keeps the last filter
    }
}

juce::ADSR::Parameters PluckExciter::envelopeFor (int pluckTechnique, float softness) noexcept
{
    juce::ADSR::Parameters p;

    switch (pluckTechnique)
    {
        // clang-format off
        case harmonic:      p = { 0.005f, 0.08f, 0.0f, 0.01f }; break;
        case muted:         p = { 0.001f, 0.02f, 0.0f, 0.005f }; break;
        case presDeLaTable: p = { 0.001f, 0.06f, 0.0f, 0.01f }; break;
        default:            p = { 0.002f, 0.05f, 0.0f, 0.01f }; break;
            // clang-format on
    }

    if (softness > 0.0f)
        p.attack *= 1.0f - 0.5f * softness;

    return p;
}

void PluckExciter::updateEnvelope() noexcept
{
    envelopeParameters = envelopeFor (technique, glissandoSoftness);
    envelope.setParameters (envelopeParameters);
}

int PluckExciter::burstLengthFor (float v, float softness, double burstFrequency) const noexcept
{
    const double longest = longestPluckedPeriod * sampleRate;
    const double period = burstFrequency > 0.0 && std::isfinite (burstFrequency) ? sampleRate / burstFrequency : longest;
    const double plucked = std::min (period, longest);

    // Glissando notes are plucked more softly: a shorter, lower burst.
    const double length = burstFraction (v) * plucked * (1.0 - 0.5 * softness);
    return std::clamp (static_cast<int> (std::lround (length)), 1, maximumBurstLength());
}

void PluckExciter::beginDraft (float velocity, double nextFrequency, int nextTechnique, float nextSoftness,
                               bool nextWithNoise) noexcept
{
    const float v = velocity > 0.0f ? std::min (velocity, 1.0f) : 0.0f;
    const float softness = limit (nextSoftness, 0.0f, 1.0f);
    const auto p = envelopeFor (nextTechnique, softness);
    nextDraft.begin (burstLengthFor (v, softness, nextFrequency), samplesOf (p.attack), samplesOf (p.decay),
                     nextWithNoise, randomDraws, random);
}

void PluckExciter::draftNextBurst (int samples, int samplesLeft) noexcept
{
    if (! nextDraft.isBegunFor (randomDraws))
        return;

    // As much of what is left as this call's share of the samples left.
    const int left = nextDraft.workLeft();
    const auto budget = samples >= samplesLeft ? left
                                               : static_cast<int> ((static_cast<std::int64_t> (left) * std::max (0, samples)
                                                                    + samplesLeft - 1)
                                                                   / samplesLeft);
    nextDraft.advance (budget, nextBuffers());
}

void PluckExciter::BurstDraft::begin (int n, double a, double d, bool noisy, std::uint64_t drawCount,
                                      const juce::Random& r) noexcept
{
    length = n;
    attack = a;
    decay = d;
    withNoise = noisy;
    draws = drawCount;
    random = r;
    pass = 0;
    next = 0;

    // The half-sine comes from a recurrence (sin (x + t) = 2 cos t sin x - sin (x - t)) rather
    // than a library sine per sample: it drifts from the exact values by about n x 1e-16 / sin t,
    // far below what a float sample holds.
    const double step = juce::MathConstants<double>::pi / n;
    sine = std::sin (0.5 * step);
    previous = -sine;
    area = energy = rampShape = rampEnergy = 0.0;
    noiseMean = noiseRamp = noiseShape = shapeResidualEnergy = noiseEnergy = 0.0;
}

void PluckExciter::BurstDraft::advance (int budget, const Buffers& buffers) noexcept
{
    const int n = length;
    double* const envelope = buffers.envelope;
    double* const shape = buffers.shape;
    double* const residual = buffers.residual;
    float* const noise = buffers.noise;
    const double centre = 0.5 * (n - 1);

    while (budget > 0 && pass < 3)
    {
        const int from = next;
        const int to = std::min (n, from + budget);
        budget -= to - from;

        if (pass == 0)
        {
            // The envelope rises and falls over the burst (linear, from 0 at every pluck).
            const double twiceCos = 2.0 * std::cos (juce::MathConstants<double>::pi / n);
            double s0 = sine, s1 = previous, a = area, e = energy, rs = rampShape, re = rampEnergy;

            for (int k = from; k < to; ++k)
            {
                const double t = k + 1.0;
                envelope[k] = t < attack ? t / attack : std::max (0.0, 1.0 - (t - attack) / decay);
                const double s = s0 * envelope[k];
                shape[k] = s;
                const double following = twiceCos * s0 - s1;
                s1 = s0;
                s0 = following;

                a += s;
                e += s * s;
                rs += s * (k - centre);
                re += (k - centre) * (k - centre);
            }

            sine = s0;
            previous = s1;
            area = a;
            energy = e;
            rampShape = rs;
            rampEnergy = re;
        }
        else if (pass == 1)
        {
            double nm = noiseMean, nr = noiseRamp, ns = noiseShape, sre = shapeResidualEnergy;

            for (int k = from; k < to; ++k)
            {
                const double r = (2.0 * random.nextFloat() - 1.0) * envelope[k];
                noise[k] = static_cast<float> (r);
                const double u = shape[k] - mean - slope * (k - centre);
                residual[k] = u;
                nm += r;
                nr += r * (k - centre);
                ns += r * u;
                sre += u * u;
            }

            noiseMean = nm;
            noiseRamp = nr;
            noiseShape = ns;
            shapeResidualEnergy = sre;
        }
        else
        {
            double ne = noiseEnergy;

            for (int k = from; k < to; ++k)
            {
                const double r = noise[k] - noiseMean - noiseRamp * (k - centre) - noiseShape * residual[k];
                noise[k] = static_cast<float> (r);
                ne += r * r;
            }

            noiseEnergy = ne;
        }

        next = to;

        if (next < n)
            break;

        // A pass is through: what the next one needs of its sums.
        next = 0;

        if (pass == 0)
        {
            mean = area / n;
            slope = rampEnergy > 0.0 ? rampShape / rampEnergy : 0.0;
            pass = withNoise ? 1 : 3;
        }
        else if (pass == 1)
        {
            noiseMean /= n;
            noiseRamp = rampEnergy > 0.0 ? noiseRamp / rampEnergy : 0.0;
            noiseShape = shapeResidualEnergy > 1.0e-12 * energy ? noiseShape / shapeResidualEnergy : 0.0;
            pass = 2;
        }
        else
        {
            pass = 3;
        }

        if (pass == 3)
            noiseScale = withNoise && noiseEnergy > 1.0e-9 * energy ? std::sqrt (energy / noiseEnergy) : 0.0;
    }
}

void PluckExciter::buildBurst (float v, float softness) noexcept
{
    const double longest = longestPluckedPeriod * sampleRate;
    const double period = frequency > 0.0 && std::isfinite (frequency) ? sampleRate / frequency : longest;
    const double plucked = std::min (period, longest);

    const bool withNoise = noiseMix > 0.0f;

    // A chord starts many strings in one block: the burst worked on ahead (while this string
    // faded out for the note) is taken, shaped as the note was played, and only its level is
    // left to do.
    BurstDraft* draft = &nextDraft;
    auto buffers = nextBuffers();
    burstFromDraft = nextDraft.isBegunFor (randomDraws) && nextDraft.withNoise == withNoise;

    if (! burstFromDraft)
    {
        draft = &ownDraft;
        buffers = ownBuffers();
        draft->begin (burstLengthFor (v, softness, frequency), samplesOf (envelopeParameters.attack),
                      samplesOf (envelopeParameters.decay), withNoise, randomDraws, random);
    }

    burstLength = burstRemaining = draft->length;
    const int n = burstLength;
    takeLineLag();

    // The burst goes into the ring from the next sample written on. Bursts written a whole ring
    // ago, or a ring that holds only zeros again, leave nothing to empty.
    if (burstsTo == burstsFrom || written - burstsTo >= ringSize || zeroRun >= ringSize)
        burstsFrom = written;
    burstsTo = written + n;

    draft->advance (burstWork (n, withNoise), buffers);
    random = draft->random;
    ++randomDraws;
    nextDraft.length = -1; // its noise is drawn now

    // The area of the shape, as a share of the hardest pluck's full-height half-sine.
    const double wanted = std::pow (static_cast<double> (v), 1.4) * (1.0 - 0.4 * softness)
        * hardestBurstFraction * plucked * 2.0 / juce::MathConstants<double>::pi;
    const double amplitude = draft->area > 0.0 ? wanted / draft->area : 0.0;
    const double noiseScale = draft->noiseScale;
    const double m = noiseMix;
    const double* const shapeAt = buffers.shape;
    const float* const noiseAt = buffers.noise;
    float* const b = burst.data();

    for (int k = 0; k < n; ++k)
    {
        const double noise = withNoise ? noiseAt[k] * noiseScale : 0.0;
        b[k] = static_cast<float> (amplitude * ((1.0 - m) * shapeAt[k] + m * noise));
    }
}

} // namespace kvelisto
