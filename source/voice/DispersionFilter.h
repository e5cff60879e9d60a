#pragma once

#include <array>
#include <complex>
#include <cstddef>

namespace kvelisto
{

// Stiffness of the modelled string: four equal first-order all-pass stages inside the string
// loop. They leave the magnitude alone and delay high partials less than low ones, so the
// partials stretch sharp as a stiff string's do (f_n = n f0 sqrt (1 + B n^2)), more on low
// strings than on high ones. The coefficient is designed from the inharmonicity B the amount and
// the pitch ask for: each stage's delay falls from (1 + r) / (1 - r) at DC, and for the low
// partials that fall is what moves partial n by B n^2 / 2 against the fundamental.
class DispersionFilter
{
public:
    static constexpr int numStages = 4;

    struct Stage
    {
        float coefficient = 0.0f;
        float state = 0.0f;
    };

    // Coefficients follow at once; the states are left alone.
    void setPitchAndAmount (double newPitch, float newAmount) noexcept;
    // The same for a chain that is passing a wave: each stage's state holds (1 - coefficient)
    // times the wave's low partials, so it is rescaled to the new coefficient and the chain's
    // output carries on where it was instead of stepping (a click inside a string's loop).
    void setPitchAndAmountKeepingWave (double newPitch, float newAmount) noexcept;
    void updateCoefficients() noexcept;

    // Clears the states and recomputes the coefficients for the rate.
    void setSampleRate (double sampleRate) noexcept;
    void reset() noexcept;

    // Each stage is (a + z^-1) / (1 + a z^-1).
    float processSample (float x) noexcept
    {
        for (auto& s : stages)
        {
            const float y = s.coefficient * x + s.state;
            s.state = x - y * s.coefficient;
            x = y;
        }
        return x;
    }

    // Low strings are more dispersive than high ones: 2 up to about 44 Hz, 1 at 440 Hz,
    // 0.5 from about 4.4 kHz up.
    static float pitchFactor (double pitch) noexcept;

    // The inharmonicity coefficient B asked for by an amount at a pitch: it grows with the cube
    // of (amount x pitchFactor), so the lower half of the range stays nearly harmonic.
    static double inharmonicityFor (double pitch, float amount) noexcept;

    // The coefficient rule on its own, for whoever needs the chain's response without running it.
    // The amount is taken as given (not limited to 0..1).
    static std::array<float, numStages> coefficientsFor (double pitch, float amount, double sampleRate) noexcept;

    // Phase delay of the whole chain in samples at the normalised angular frequency w (0 < w < pi).
    double phaseDelay (double w) const noexcept;
    // The same with z = e^{-jw} already worked out.
    double phaseDelay (double w, const std::complex<double>& z) const noexcept;

    float getCoefficient (int stage) const noexcept { return stages[(std::size_t) stage].coefficient; }
    float getState (int stage) const noexcept { return stages[(std::size_t) stage].state; }
    double getSampleRate() const noexcept { return rate; }
    float getAmount() const noexcept { return amount; }

private:
    friend class StringBank;

    static constexpr int maxIterations = 8;

    // 1 - r for the stages' coefficient -r (1: no stiffness), by Newton's method from start
    // (a value outside (0, 1) starts afresh).
    static double design (double pitch, float amount, double sampleRate, double start) noexcept;
    void applyDesign() noexcept;

    std::array<Stage, numStages> stages {};
    double designedX = 1.0;
    double pitch = 440.0;
    float amount = 0.2f;
    double rate = 44100.0;
};

} // namespace kvelisto
