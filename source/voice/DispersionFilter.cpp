#include "voice/DispersionFilter.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <complex>

namespace
{
constexpr float stageMultipliers[DispersionFilter::numStages] = { 1.0f, 0.875f, 0.75f, 0.625f };
}

float DispersionFilter::pitchFactor (double p) noexcept
{
    const auto r = static_cast<float> (p / 440.0);

    // A pitch of zero, below zero or not a number would make the power meaningless: such a
    // string counts as the lowest.
    if (! (r > 0.0f))
        return 2.0f;

    const float pf = 1.0f / std::pow (r, 0.3f);
    return std::clamp (pf, 0.5f, 2.0f);
}

std::array<float, DispersionFilter::numStages> DispersionFilter::coefficientsFor (double p, float a) noexcept
{
    std::array<float, numStages> c {};

    if (! (a >= 0.001f))
        return c;

    const float e = pitchFactor (p) * a;

    for (int k = 0; k < numStages; ++k)
        c[(size_t) k] = std::clamp (stageMultipliers[k] * e * 0.8f, -0.9f, 0.9f);

    return c;
}

void DispersionFilter::setPitchAndAmount (double newPitch, float newAmount) noexcept
{
    // A non-finite amount would poison the loop for good; it counts as no stiffness.
    const float clamped = std::isfinite (newAmount) ? std::clamp (newAmount, 0.0f, 1.0f) : 0.0f;

    if (juce::exactlyEqual (newPitch, pitch) && juce::exactlyEqual (clamped, amount))
        return;

    pitch = newPitch;
    amount = clamped;
    updateCoefficients();
}

void DispersionFilter::updateCoefficients() noexcept
{
    const auto c = coefficientsFor (pitch, amount);

    for (size_t k = 0; k < stages.size(); ++k)
        stages[k].coefficient = c[k];
}

void DispersionFilter::setSampleRate (double) noexcept
{
    reset();
    updateCoefficients();
}

void DispersionFilter::reset() noexcept
{
    for (auto& s : stages)
        s.state = 0.0f;
}

double DispersionFilter::phaseDelay (double w) const noexcept
{
    // Each stage's phase lies in (-pi, 0], so the stages are measured one by one and summed.
    const std::complex<double> z (std::cos (w), -std::sin (w));
    double phase = 0.0;

    for (const auto& s : stages)
    {
        const double a = s.coefficient;
        phase += std::arg ((a + z) * std::conj (1.0 + a * z));
    }

    return -phase / w;
}
