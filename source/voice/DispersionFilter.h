#pragma once

#include <array>
#include <cstddef>

// Stiffness of the modelled string: four first-order all-pass stages inside the string loop.
// They leave the magnitude alone and delay high partials less than low ones, so the partials
// drift sharp of exact harmonics, more on low strings than on high ones.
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
    void updateCoefficients() noexcept;

    // Clears the states and recomputes the coefficients (the rate itself does not enter them).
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

    // The coefficient rule on its own, for whoever needs the chain's response without running it.
    // The amount is taken as given (not limited to 0..1).
    static std::array<float, numStages> coefficientsFor (double pitch, float amount) noexcept;

    // Phase delay of the whole chain in samples at the normalised angular frequency w (0 < w < pi).
    double phaseDelay (double w) const noexcept;

    float getCoefficient (int stage) const noexcept { return stages[(std::size_t) stage].coefficient; }
    float getState (int stage) const noexcept { return stages[(std::size_t) stage].state; }
    double getPitch() const noexcept { return pitch; }
    float getAmount() const noexcept { return amount; }

private:
    std::array<Stage, numStages> stages {};
    double pitch = 440.0;
    float amount = 0.2f;
};
