#pragma once

#include <juce_core/juce_core.h>

#include <cmath>

namespace kvelisto
{

// The delay time of a line read by a stage. A new time is reached by crossfading from the old
// read position to the new one: jumping would click, sliding the read position would sweep the
// pitch. A change that arrives while a crossfade runs waits for it to finish.
class CrossfadedDelayTime
{
public:
    static constexpr double crossfadeSeconds = 0.03;

    // The two read positions of one sample and how much of the second one is heard.
    struct Taps
    {
        float from = 0.0f;
        float to = 0.0f;
        float weight = 0.0f; // 0: only `from` is read
    };

    void prepare (double sampleRate) noexcept
    {
        fadeLength = juce::jmax (1, (int) std::lround (sampleRate * crossfadeSeconds));
        reset();
    }

    // The next target is taken over at once: after a reset the line holds nothing to fade from.
    void reset() noexcept
    {
        fading = false;
        position = 0;
        snapPending = true;
    }

    void setTarget (float samples) noexcept
    {
        if (std::isfinite (samples))
            target = samples;
    }

    Taps next() noexcept
    {
        if (snapPending)
        {
            current = target;
            snapPending = false;
        }

        if (! fading)
        {
            if (juce::exactlyEqual (current, target))
                return { current, current, 0.0f };
            destination = target;
            fading = true;
            position = 0;
        }

        if (++position >= fadeLength)
        {
            current = destination;
            fading = false;
            return { current, current, 0.0f };
        }
        return { current, destination, (float) position / (float) fadeLength };
    }

    // Reads one sample of `line` (channel 0) at the taps and moves the line's read position on.
    template <typename Line>
    static float read (Line& line, const Taps& taps) noexcept
    {
        if (taps.weight <= 0.0f)
        {
            if (! juce::exactlyEqual (line.getDelay(), taps.from))
                line.setDelay (taps.from);
            return line.popSample (0);
        }
        const float old = line.popSample (0, taps.from, false);
        const float now = line.popSample (0, taps.to);
        return old + taps.weight * (now - old);
    }

private:
    float target = 0.0f;
    float current = 0.0f;
    float destination = 0.0f;
    int fadeLength = 1;
    int position = 0;
    bool fading = false;
    bool snapPending = true;
};

} // namespace kvelisto
