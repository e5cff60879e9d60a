#pragma once

#include <cmath>

namespace kvelisto
{

// A first-order high-pass a few hertz up: takes out the constant part of a signal and leaves
// everything a string can play (A0's 27.5 Hz loses 0.07 dB). Placed where a loop would pile a
// small offset up into a large one.
//
//   prepare:  blocker.prepare (sampleRate)
//   per sample:  y = blocker.process (x)
class DcBlocker
{
public:
    static constexpr double cutoffHz = 5.0;

    void prepare (double sampleRate) noexcept
    {
        const double rate = sampleRate > 0.0 && std::isfinite (sampleRate) ? sampleRate : 44100.0;
        pole = (float) std::exp (-2.0 * 3.14159265358979323846 * cutoffHz / rate);
        reset();
    }

    void reset() noexcept { lastIn = lastOut = 0.0f; }

    float process (float x) noexcept
    {
        const float y = x - lastIn + pole * lastOut;
        lastIn = x;
        lastOut = y;
        return y;
    }

private:
    float pole = 0.9993f;
    float lastIn = 0.0f, lastOut = 0.0f;
};

} // namespace kvelisto
