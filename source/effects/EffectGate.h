#pragma once

#include <cmath>

namespace kvelisto
{

// Whether an effect runs. An effect that is switched off or whose mix closes keeps running
// while its wet part fades out, and is cleared once the fade is over: closing never cuts a
// tail within a sample, and opening again never replays what the effect held before.
class EffectGate
{
public:
    // Every stage fades its wet part within 50 ms of being told to (the framework mixers' own
    // ramp, the equaliser's gain ramp and the settling of its filters); the gate waits a little
    // longer before clearing.
    static constexpr double fadeSeconds = 0.06;

    void prepare (double sampleRate) noexcept
    {
        fadeSamples = (int) std::ceil (sampleRate * fadeSeconds);
        reset();
    }

    void reset() noexcept
    {
        running = false;
        remaining = 0;
    }

    // Whether the effect runs in this block; `open`: the user wants to hear it.
    bool runs (bool open) noexcept
    {
        if (open)
        {
            running = true;
            remaining = fadeSamples;
        }
        return running;
    }

    // True while the effect runs only to fade out.
    bool isClosing (bool open) const noexcept { return running && ! open; }

    // After a block that ran: true when the fade has ended and the effect must be cleared now.
    bool fadeEnded (bool open, int numSamples) noexcept
    {
        if (! isClosing (open))
            return false;
        remaining -= numSamples;
        if (remaining > 0)
            return false;
        reset();
        return true;
    }

private:
    int fadeSamples = 0;
    int remaining = 0;
    bool running = false;
};

} // namespace kvelisto
