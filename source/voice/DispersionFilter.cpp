#include "voice/DispersionFilter.h"

#include <juce_core/juce_core.h>

#include <algorithm>
#include <cmath>
#include <complex>
#include <limits>

namespace kvelisto
{

namespace
{
// B for (amount x pitchFactor) = 1: amount 0.3 (nylon at full stiffness) on A2 stretches the
// 8th partial by about 6 cents, amount 0.1 (no stiffness) by about 0.2.
constexpr double inharmonicityScale = 1.17e-3;

// Largest stage coefficient magnitude (the stages stay well inside stability; a low string at
// 96 kHz needs about 0.93 for the stretch it has at 48 kHz), and the largest share of the period
// the chain may take at DC (so that the lines keep the rest).
constexpr double largestCoefficient = 0.95;
constexpr double largestShareOfPeriod = 0.25;
} // namespace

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

double DispersionFilter::inharmonicityFor (double p, float a) noexcept
{
    if (! (a >= 0.001f))
        return 0.0;

    const double e = static_cast<double> (pitchFactor (p)) * static_cast<double> (a);
    return inharmonicityScale * e * e * e;
}

double DispersionFilter::design (double p, float a, double sampleRate, double start) noexcept
{
    const double b = inharmonicityFor (p, a);
    const double w = juce::MathConstants<double>::twoPi * p / sampleRate;

    if (! (b > 0.0) || ! (w > 0.0 && w < juce::MathConstants<double>::pi))
        return 1.0;

    // A stage with coefficient -r delays by tau0 = (1 + r) / (1 - r) at DC and, at low
    // frequencies, by tau0 (1 - w^2 / (3 wc^2)) with wc^2 = (1 - r)^2 / r. The partials of a loop
    // of period 2 pi / w1 then stretch as B n^2 / 2 with B = 2 M tau0 w1^3 / (6 pi wc^2), so r
    // solves r (1 + r) / (1 - r)^3 = 3 pi B / (M w1^3).
    const double wanted = 3.0 * juce::MathConstants<double>::pi * b / (numStages * w * w * w);

    const double q = largestShareOfPeriod * (juce::MathConstants<double>::twoPi / w) / numStages;
    const double top = std::min (largestCoefficient, q > 1.0 ? (q - 1.0) / (q + 1.0) : 0.0);

    // In x = 1 - r: f (x) = (1 - x) (2 - x) - wanted x^3 falls monotonically from 2 at x = 0 to
    // -wanted at x = 1. Newton's method, from the last design or from the root of the small-x
    // form 2 = wanted x^3.
    const double bottom = 1.0 - top;
    double x = std::clamp (start > 0.0 && start < 1.0 ? start : std::cbrt (2.0 / wanted), bottom, 1.0);
    for (int i = 0; i < maxIterations; ++i)
    {
        const double f = (1.0 - x) * (2.0 - x) - wanted * x * x * x;
        const double slope = 2.0 * x - 3.0 - 3.0 * wanted * x * x;
        const double next = std::clamp (x - f / slope, bottom, 1.0);
        const bool settled = std::abs (next - x) < 1.0e-10;
        x = next;
        if (settled)
            break;
    }
    return x;
}

std::array<float, DispersionFilter::numStages> DispersionFilter::coefficientsFor (double p, float a, double sampleRate) noexcept
{
    std::array<float, numStages> c {};
    c.fill (static_cast<float> (design (p, a, sampleRate, 0.0) - 1.0));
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

    // Glides move the pitch a little at a time: the last design is a close start.
    designedX = design (pitch, amount, rate, designedX);
    applyDesign();
}

void DispersionFilter::setPitchAndAmountKeepingWave (double newPitch, float newAmount) noexcept
{
    const float before = stages[0].coefficient;
    setPitchAndAmount (newPitch, newAmount);

    // Coefficients are never positive: 1 - coefficient is at least 1.
    if (const float after = stages[0].coefficient; ! juce::exactlyEqual (after, before))
        for (auto& s : stages)
            s.state *= (1.0f - after) / (1.0f - before);
}

void DispersionFilter::updateCoefficients() noexcept
{
    designedX = design (pitch, amount, rate, 0.0);
    applyDesign();
}

void DispersionFilter::applyDesign() noexcept
{
    for (auto& s : stages)
        s.coefficient = static_cast<float> (designedX - 1.0);
}

void DispersionFilter::setSampleRate (double sampleRate) noexcept
{
    if (sampleRate > 0.0 && std::isfinite (sampleRate))
        rate = sampleRate;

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
    return phaseDelay (w, std::complex<double> (std::cos (w), -std::sin (w)));
}

double DispersionFilter::phaseDelay (double w, const std::complex<double>& z) const noexcept
{
    // Each stage's phase lies in (-pi, 0], so the stages are measured one by one and summed (a
    // stage like the one before it adds the same phase: its angle is not worked out again).
    double phase = 0.0, stagePhase = 0.0;
    float measured = std::numeric_limits<float>::quiet_NaN();

    for (const auto& s : stages)
    {
        if (! juce::exactlyEqual (s.coefficient, measured))
        {
            const double a = s.coefficient;
            stagePhase = std::arg ((a + z) * std::conj (1.0 + a * z));
            measured = s.coefficient;
        }

        phase += stagePhase;
    }

    return -phase / w;
}

} // namespace kvelisto
