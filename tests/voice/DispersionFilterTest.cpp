// The stiffness all-pass chain: its constants, its delay and the phase delay the string tunes by.

#include "voice/DispersionFilter.h"

#include <juce_core/juce_core.h>

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace kvelisto
{

namespace
{
std::vector<float> impulseResponse (DispersionFilter& f, int length)
{
    std::vector<float> y ((size_t) length);
    for (int i = 0; i < length; ++i)
        y[(size_t) i] = f.processSample (i == 0 ? 1.0f : 0.0f);
    return y;
}
} // namespace

TEST (DispersionFilter, PitchFactorTable)
{
    struct Case
    {
        double pitch;
        float factor;
    };
    const Case cases[] = {
        { 20.0, 2.0f },
        { 43.0, 2.0f },
        { 55.0, 1.86607f },
        { 110.0, 1.51572f },
        { 220.0, 1.23114f },
        { 440.0, 1.0f },
        { 880.0, 0.81225f },
        { 1760.0, 0.65975f },
        { 3520.0, 0.53589f },
        { 4500.0, 0.5f },
        { 20000.0, 0.5f },
        // A pitch of zero or below counts as the lowest string.
        { 0.0, 2.0f },
        { -100.0, 2.0f },
    };

    for (const auto& c : cases)
        EXPECT_NEAR (DispersionFilter::pitchFactor (c.pitch), c.factor, 2.0e-5f) << c.pitch << " Hz";
}

TEST (DispersionFilter, CoefficientTable)
{
    // Four equal stages, never positive (a positive coefficient would flatten the partials),
    // never beyond -0.95 and never delaying DC by more than a quarter of the period (or by the
    // four samples the chain takes without stiffness).
    struct Case
    {
        double pitch;
        float amount;
        double rate;
        float low, high;
    };
    const Case cases[] = {
        { 110.0, 0.3f, 48000.0, -0.8f, -0.65f },  // nylon at full stiffness on A2
        { 110.0, 0.1f, 48000.0, -0.5f, -0.3f },   // nylon without stiffness
        { 27.5, 1.0f, 48000.0, -0.95f, -0.95f },  // as stiff as the chain goes
        { 27.5, 1.7f, 48000.0, -0.95f, -0.95f },  // amount taken as 1
        { 8000.0, 0.14f, 48000.0, -0.01f, 0.0f }, // a treble string is nearly harmonic
        { 1000.0, 1.0f, 48000.0, -0.6f, -0.01f }, // a quarter of a 48-sample period at most
        { 440.0, 0.0009f, 48000.0, 0.0f, 0.0f },  // below 0.001: no stiffness
        { 440.0, -0.5f, 48000.0, 0.0f, 0.0f },
    };

    for (const auto& c : cases)
    {
        DispersionFilter f;
        f.setSampleRate (c.rate);
        f.setPitchAndAmount (c.pitch, c.amount);
        for (int k = 0; k < 4; ++k)
        {
            EXPECT_GE (f.getCoefficient (k), c.low) << c.pitch << " Hz, amount " << c.amount << ", stage " << k;
            EXPECT_LE (f.getCoefficient (k), c.high) << c.pitch << " Hz, amount " << c.amount << ", stage " << k;
            EXPECT_EQ (f.getCoefficient (k), f.getCoefficient (0));
        }
        EXPECT_LE (f.phaseDelay (1.0e-4), std::max (4.0, 0.25 * c.rate / c.pitch) + 1.0e-3) << c.pitch << " Hz";
    }
}

TEST (DispersionFilter, StretchesThePartialsOfItsLoopAsAStiffStringDoes)
{
    // A loop of one period at the pitch with the chain inside: partial n rings where
    // w_n x (period - chain delay at w_1 + chain delay at w_n) = 2 pi n. Its stretch against
    // n x f1 is that of f_n = n f0 sqrt (1 + B n^2), B as asked for, within 20 % up to n = 8.
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (double pitch : { 65.4, 110.0, 220.0 })
        {
            DispersionFilter f;
            f.setSampleRate (rate);
            f.setPitchAndAmount (pitch, 0.3f);
            const double b = DispersionFilter::inharmonicityFor (pitch, 0.3f);
            const double w1 = 2.0 * juce::MathConstants<double>::pi * pitch / rate;
            const double rest = rate / pitch - f.phaseDelay (w1);
            for (int n : { 2, 4, 8 })
            {
                double w = n * w1;
                for (int i = 0; i < 60; ++i)
                    w = 2.0 * juce::MathConstants<double>::pi * n / (rest + f.phaseDelay (w));
                const double cents = 1200.0 * std::log2 (w / (n * w1));
                const double wanted = 1200.0 * std::log2 (std::sqrt ((1.0 + b * n * n) / (1.0 + b)));
                EXPECT_NEAR (cents, wanted, 0.2 * wanted) << pitch << " Hz at " << rate << ", partial " << n;
                EXPECT_GT (cents, 0.0);
            }
        }
    }
}

TEST (DispersionFilter, WithoutStiffnessTheChainIsAFourSampleDelay)
{
    DispersionFilter f;
    f.setPitchAndAmount (440.0, 0.0009f);
    const auto y = impulseResponse (f, 16);

    for (int i = 0; i < 16; ++i)
        EXPECT_EQ (y[(size_t) i], i == 4 ? 1.0f : 0.0f) << i;
}

TEST (DispersionFilter, IsAllPassAndItsPhaseDelayMatchesARunningSine)
{
    DispersionFilter f;
    f.setPitchAndAmount (110.0, 0.6f); // strong coefficients (about 0.73 .. 0.45)

    // All-pass: the impulse response carries exactly the energy of the impulse.
    const auto h = impulseResponse (f, 4000);
    double energy = 0.0;
    for (auto v : h)
        energy += (double) v * v;
    EXPECT_NEAR (energy, 1.0, 1.0e-4);

    // The phase delay the string tunes by is what a sine really sees through the chain.
    for (const double w : { 0.01, 0.1, 0.5, 1.2 })
    {
        f.reset();
        const int n = 20000;

        // Least-squares fit of the settled output to a sin (wi) + b cos (wi) = A sin (wi - phi).
        double ss = 0, cc = 0, sc = 0, ys = 0, yc = 0;
        for (int i = 0; i < n; ++i)
        {
            const double y = f.processSample ((float) std::sin (w * i));
            if (i < n / 2)
                continue;
            const double si = std::sin (w * i), ci = std::cos (w * i);
            ss += si * si;
            cc += ci * ci;
            sc += si * ci;
            ys += y * si;
            yc += y * ci;
        }
        const double det = ss * cc - sc * sc;
        const double a = (ys * cc - yc * sc) / det;
        const double b = (yc * ss - ys * sc) / det;
        double phi = std::atan2 (-b, a);

        // Unwrap next to the expected phase.
        const double expected = f.phaseDelay (w) * w;
        const double twoPi = 6.283185307179586;
        phi += twoPi * std::round ((expected - phi) / twoPi);
        const double measuredDelay = phi / w;
        EXPECT_NEAR (measuredDelay, f.phaseDelay (w), 2.0e-3) << "w " << w;
    }
}

TEST (DispersionFilter, SettingPitchKeepsStatesResetClearsThem)
{
    DispersionFilter f;
    f.setPitchAndAmount (220.0, 0.3f);
    for (int i = 0; i < 10; ++i)
        f.processSample (0.5f);

    const float before = f.getState (0);
    ASSERT_NE (before, 0.0f);

    f.setPitchAndAmount (1000.0, 0.8f);
    EXPECT_EQ (f.getState (0), before);
    EXPECT_NE (f.getCoefficient (0), 0.0f);

    f.reset();
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ (f.getState (k), 0.0f);

    // A sample-rate change clears the states as well and designs the coefficients for the rate.
    for (int i = 0; i < 10; ++i)
        f.processSample (0.5f);
    f.setSampleRate (96000.0);
    EXPECT_EQ (f.getState (0), 0.0f);
    EXPECT_EQ (f.getCoefficient (0), DispersionFilter::coefficientsFor (1000.0, 0.8f, 96000.0)[0]);
}

TEST (DispersionFilter, NonFiniteAmountMeansNoStiffness)
{
    DispersionFilter f;
    f.setPitchAndAmount (440.0, std::nanf (""));
    for (int k = 0; k < 4; ++k)
        EXPECT_EQ (f.getCoefficient (k), 0.0f);
    EXPECT_TRUE (std::isfinite (f.processSample (1.0f)));
}

} // namespace kvelisto
