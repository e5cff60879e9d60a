#include "voice/PluckExciter.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>

using Coeffs = juce::dsp::IIR::ArrayCoefficients<float>;

namespace
{
// Limits v to lo..hi; a value that is not a number becomes lo.
float limit (float v, float lo, float hi) noexcept
{
    return v >= lo ? (v <= hi ? v : hi) : lo;
}
} // namespace

PluckExciter::PluckExciter()
    : ring ((size_t) ringSize, 0.0f)  // sized once here, so a note can never find it missing
{
    envelope.setSampleRate (sampleRate);
    envelope.setParameters (envelopeParameters);
    envelope.reset();
}

void PluckExciter::prepare (double newSampleRate)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 44100.0;
    std::fill (ring.begin(), ring.end(), 0.0f);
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

    if (zeroRun < ringSize)  // otherwise the ring holds nothing but zeros already
        std::fill (ring.begin(), ring.end(), 0.0f);

    zeroRun = ringSize;
    writeIndex = 0;
    hardnessFilter.reset();
    techniqueFilter.reset();
    burstRemaining = 0;
    burstAmplitude = 0.0f;
    quiescent = false;
}

void PluckExciter::noteOn (float velocity, float position, float newHardness, double newFrequency) noexcept
{
    const float v = velocity > 0.0f ? std::min (velocity, 1.0f) : 0.0f;

    pluckPosition = limit (position, 0.0f, 1.0f);
    hardness = limit (newHardness, 0.0f, 1.0f);
    frequency = newFrequency;

    burstLength = burstRemaining = static_cast<int> (((10.0f - v * 8.0f) * 0.001f) * sampleRate);
    burstAmplitude = std::pow (v, 1.4f);

    if (const float s = glissandoSoftness; s > 0.0f)
    {
        burstAmplitude *= 1.0f - 0.4f * s;
        burstLength = burstRemaining = static_cast<int> ((1.0f - 0.5f * s) * static_cast<float> (burstLength));
        hardness = limit (hardness - 0.3f * s, 0.0f, 1.0f);
    }

    updatePluckDelay();
    updateHardnessFilter();
    updateTechniqueFilter();
    updateEnvelope();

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

    if (! (d >= 1.0f))  // also a pitch of 0 or one that is not a number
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
            break;  // an unknown technique keeps the last filter
    }
}

void PluckExciter::updateEnvelope() noexcept
{
    juce::ADSR::Parameters p;

    switch (technique)
    {
        case harmonic:      p = { 0.005f, 0.08f, 0.0f, 0.01f }; break;
        case muted:         p = { 0.001f, 0.02f, 0.0f, 0.005f }; break;
        case presDeLaTable: p = { 0.001f, 0.06f, 0.0f, 0.01f }; break;
        default:            p = { 0.002f, 0.05f, 0.0f, 0.01f }; break;
    }

    if (glissandoSoftness > 0.0f)
        p.attack *= 1.0f - 0.5f * glissandoSoftness;

    envelopeParameters = p;
    envelope.setParameters (p);
}

void PluckExciter::updateFilters() noexcept
{
    updatePluckDelay();
    updateHardnessFilter();
    updateTechniqueFilter();
}
