#pragma once

namespace kvelisto
{

class StringModel;

// Several strings' loops run side by side, one lane per string, sample by sample together. One
// string's loop is a chain of filters each waiting for the last; across strings nothing waits,
// so the lanes' arithmetic goes through the vector unit (four lanes to a register, or all eight
// in one where the processor has AVX) while only the delay lines' taps are read and written lane
// by lane. Every lane computes exactly what its string's own render would (same operations, same
// order), so the samples are the same.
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
    struct Lanes;

    // Moves a lane's state between its string and the bank's registers.
    template <bool intoBank>
    static void exchange (StringModel& string, Lanes& lanes, int lane) noexcept;
};

} // namespace kvelisto
