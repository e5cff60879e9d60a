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
      shapeResidual (burst.size(), 0.0)
{
    envelope.setSampleRate (sampleRate);
    envelope.setParameters (envelopeParameters);
    envelope.reset();
}

void PluckExciter::prepare (double newSampleRate)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 44100.0;
    std::fill (ring.begin(), ring.end(), 0.0f);
    burst.assign ((size_t) burstCapacity (sampleRate), 0.0f);
    shape.assign (burst.size(), 0.0);
    burstEnvelope.assign (burst.size(), 0.0);
    shapeResidual.assign (burst.size(), 0.0);
    writeIndex = 0;
    combDelay = 0.0f;
    hardnessFilter.reset();
    techniqueFilter.reset();
    envelope.setSampleRate (sampleRate);
    envelope.reset();
    zeroRun = ringSize;
    reset();
}

void PluckExciter::reset() noexcept
{
    envelope.reset();

    if (zeroRun < ringSize) // otherwise the ring holds nothing but zeros already
        std::fill (ring.begin(), ring.end(), 0.0f);

    zeroRun = ringSize;
    writeIndex = 0;
    hardnessFilter.reset();
    techniqueFilter.reset();
    burstRemaining = 0;
    burstPending = false;
    quiescent = false;
    pendingZeros = 0;
}

void PluckExciter::writePendingZeros() noexcept
{
    // As the samples passed since the pluck settled would have written them, one by one.
    const int count = std::min (pendingZeros, ringSize - zeroRun);

    for (int k = 0; k < count; ++k)
        ring[(size_t) ((writeIndex + k) & ringMask)] = 0.0f;

    writeIndex = (writeIndex + std::max (0, count)) & ringMask;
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

void PluckExciter::updateEnvelope() noexcept
{
    juce::ADSR::Parameters p;

    switch (technique)
    {
        // clang-format off
        case harmonic:      p = { 0.005f, 0.08f, 0.0f, 0.01f }; break;
        case muted:         p = { 0.001f, 0.02f, 0.0f, 0.005f }; break;
        case presDeLaTable: p = { 0.001f, 0.06f, 0.0f, 0.01f }; break;
        default:            p = { 0.002f, 0.05f, 0.0f, 0.01f }; break;
            // clang-format on
    }

    if (glissandoSoftness > 0.0f)
        p.attack *= 1.0f - 0.5f * glissandoSoftness;

    envelopeParameters = p;
    envelope.setParameters (p);
}

void PluckExciter::buildBurst (float v, float softness) noexcept
{
    const double longest = longestPluckedPeriod * sampleRate;
    const double period = frequency > 0.0 && std::isfinite (frequency) ? sampleRate / frequency : longest;
    const double plucked = std::min (period, longest);

    // Glissando notes are plucked more softly: a shorter, lower burst.
    const double length = burstFraction (v) * plucked * (1.0 - 0.5 * softness);
    burstLength = burstRemaining = std::clamp (static_cast<int> (std::lround (length)), 1, maximumBurstLength());
    const int n = burstLength;

    // The envelope rises and falls over the burst (linear, from 0 at every pluck).
    const double attack = std::max (1.0, static_cast<double> (envelopeParameters.attack) * sampleRate);
    const double decay = std::max (1.0, static_cast<double> (envelopeParameters.decay) * sampleRate);
    const auto envelopeAt = [&] (int k)
    {
        const double t = k + 1.0;
        return t < attack ? t / attack : std::max (0.0, 1.0 - (t - attack) / decay);
    };
    const double centre = 0.5 * (n - 1);

    // A chord starts many strings in one block: every sample's envelope, shape and residual is
    // worked out once and kept for the passes that follow, and the sums each pass needs are
    // gathered in that pass (each in the order of the samples, so the burst does not depend on
    // how the passes are arranged). The half-sine comes from a recurrence (sin (x + t) =
    // 2 cos t sin x - sin (x - t)) rather than a library sine per sample: it drifts from the exact
    // values by about n x 1e-16 / sin t, far below what a float sample holds.
    const double step = juce::MathConstants<double>::pi / n;
    const double twiceCos = 2.0 * std::cos (step);
    double sine = std::sin (0.5 * step), previous = -sine;
    double* const env = burstEnvelope.data();
    double* const shapeAt = shape.data();
    double* const residual = shapeResidual.data();
    float* const b = burst.data();

    double area = 0.0, energy = 0.0, rampShape = 0.0, rampEnergy = 0.0;
    for (int k = 0; k < n; ++k)
    {
        env[k] = envelopeAt (k);
        const double s = sine * env[k];
        shapeAt[k] = s;
        const double next = twiceCos * sine - previous;
        previous = sine;
        sine = next;

        area += s;
        energy += s * s;
        rampShape += s * (k - centre);
        rampEnergy += (k - centre) * (k - centre);
    }

    // The area of the shape, as a share of the hardest pluck's full-height half-sine.
    const double wanted = std::pow (static_cast<double> (v), 1.4) * (1.0 - 0.4 * softness)
        * hardestBurstFraction * plucked * 2.0 / juce::MathConstants<double>::pi;
    const double amplitude = area > 0.0 ? wanted / area : 0.0;

    // Noise: random, then rid of what a constant, a ramp and the shape itself carry (the low
    // partials), then scaled to the shape's energy.
    const double mean = area / n;
    const double slope = rampEnergy > 0.0 ? rampShape / rampEnergy : 0.0;

    double noiseMean = 0.0, noiseRamp = 0.0, noiseShape = 0.0, shapeResidualEnergy = 0.0;
    const bool withNoise = noiseMix > 0.0f;

    if (withNoise)
    {
        for (int k = 0; k < n; ++k)
        {
            const double r = (2.0 * random.nextFloat() - 1.0) * env[k];
            b[k] = static_cast<float> (r);
            const double u = shapeAt[k] - mean - slope * (k - centre);
            residual[k] = u;
            noiseMean += r;
            noiseRamp += r * (k - centre);
            noiseShape += r * u;
            shapeResidualEnergy += u * u;
        }
        noiseMean /= n;
        noiseRamp = rampEnergy > 0.0 ? noiseRamp / rampEnergy : 0.0;
        noiseShape = shapeResidualEnergy > 1.0e-12 * energy ? noiseShape / shapeResidualEnergy : 0.0;
    }

    double noiseEnergy = 0.0;
    if (withNoise)
    {
        for (int k = 0; k < n; ++k)
        {
            const double r = b[k] - noiseMean - noiseRamp * (k - centre) - noiseShape * residual[k];
            b[k] = static_cast<float> (r);
            noiseEnergy += r * r;
        }
    }

    const double noiseScale = noiseEnergy > 1.0e-9 * energy ? std::sqrt (energy / noiseEnergy) : 0.0;
    const double m = noiseMix;

    for (int k = 0; k < n; ++k)
    {
        const double noise = withNoise ? b[k] * noiseScale : 0.0;
        b[k] = static_cast<float> (amplitude * ((1.0 - m) * shapeAt[k] + m * noise));
    }
}

} // namespace kvelisto
