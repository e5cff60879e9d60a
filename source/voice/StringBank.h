#pragma once

#include "voice/StringLoop.h"
#include "voice/StringModel.h"

namespace kvelisto
{

// Several strings' loops run side by side, one lane per string, sample by sample together. One
// string's loop is a chain of filters each waiting for the last; across strings nothing waits,
// so the lanes' arithmetic goes through the vector unit (four lanes to a register, or all eight
// in one where the processor has AVX) while only the delay lines' taps are read and written lane
// by lane. Every lane computes exactly what its string's own render would (the same loop, the
// same operations in the same order), so the samples are the same.
class StringBank
{
public:
    static constexpr int lanes = 8;
    // The longest run: longer runs spread the cost of taking the strings' states in and out, and
    // a pluck sounding in one is rendered ahead for all of it.
    static constexpr int longestRun = 256;

    // Brings a string to where its next samples can run in a bank (a pending exact retune or a
    // filter rebuild done now, as its next sample would do first; a glide's ramp of the line delay
    // is stepped by the bank); false when they cannot (a retune that keeps the exact one for the
    // sample after, a ramp whose steps are as large as jumps, an inactive string, a pluck that may
    // outlive a run): the string then renders alone.
    static bool prepareString (StringModel& string) noexcept;

    // Renders a run of up to numSamples (at most longestRun, and no further than the end of the
    // shortest ramp) samples of each of the numStrings (at most lanes) strings, each prepared just
    // before, into outputs[k]; returns the run's length, and rendered[k] says how many samples
    // string k got: a string's run ends after a sample that leaves it inactive or not finite, as
    // its own would.
    static int render (StringModel* const* strings, float* const* outputs, int* rendered, int numStrings,
                       int numSamples) noexcept;

    // Where the processor has eight-lane registers the bank uses them; tests turn that off to run
    // the four-lane pass as well.
    static void setWideRegistersAllowed (bool allowed) noexcept;

private:
    // A string alone runs the same loop on a state of one lane.
    friend class StringModel;

    struct Lanes;

    // Moves a string's loop state into its lane of a loop state, or (intoLoop false) what the loop
    // changes back out of it; slot (a field) is the lane's float in that field. A lane whose pedal
    // is up keeps the pedal gain and factor it holds (1 and 1 in a bank, so that the loop gain is
    // multiplied by 1: the same number as not multiplying it).
    template <bool intoLoop, typename X, typename Slot>
    static void exchange (StringModel& string, loop::LoopState<X>& state, Slot&& slot) noexcept;
};

template <bool intoLoop, typename X, typename Slot>
KVELISTO_LOOP_INLINE void StringBank::exchange (StringModel& s, loop::LoopState<X>& v, Slot&& slot) noexcept
{
    const auto move = [&slot] (float& string, X& lane) noexcept
    {
        if constexpr (intoLoop)
            slot (lane) = string;
        else
            string = slot (lane);
    };

    const auto in = [&] ([[maybe_unused]] float string, [[maybe_unused]] X& lane) noexcept
    {
        if constexpr (intoLoop)
            slot (lane) = string;
    };

    const auto filter = [&] (FirstOrderSection& f, loop::Section<X>& lane) noexcept
    {
        in (f.b0, lane.b0);
        in (f.b1, lane.b1);
        in (f.a1, lane.a1);
        move (f.s1, lane.s1);
    };

    filter (s.loopFilter1, v.filter1);
    filter (s.loopFilter2, v.filter2);
    filter (s.loopFilter3, v.filter3);
    filter (s.dcBlocker, v.dc);

    for (int k = 0; k < loop::numStages; ++k)
    {
        auto& stage = s.dispersion.stages[(size_t) k];
        in (stage.coefficient, v.allPass[k]);
        move (stage.state, v.allPassState[k]);
    }

    move (s.level, v.follower);

    if (s.damped)
    {
        move (s.dampingGain, v.pedal);
        in (s.dampingFactor, v.pedalFactor);
    }

    const auto& tap = s.delayA.getTap();
    in (tap.c1, v.c1);
    in (tap.c2, v.c2);
    in (tap.c3, v.c3);
    in (tap.c4, v.c4);
    in (tap.delayFrac, v.frac);
    in (s.pluckPosition, v.pluckPosition);
    in (1.0f - s.pluckPosition, v.otherEnd);
    in (s.loopGain, v.loopGain);
    in (s.levelSmoothing, v.keep);
    in (1.0f - s.levelSmoothing, v.gain);
}

} // namespace kvelisto
