// The AVX pass runs the loop's templates on eight-lane vectors, which functions built without AVX
// take and return: GCC warns that this changes their calling convention, but they are forced inline
// into that pass and never called.
#if defined(__GNUC__) && ! defined(__clang__)
# pragma GCC diagnostic ignored "-Wpsabi"
#endif

#include "voice/StringBank.h"

#include "voice/StringModel.h"
#include "voice/WideRegisters.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>
#include <utility>

#if KVELISTO_WIDE_REGISTERS
# include <immintrin.h>
#endif

namespace kvelisto
{

bool StringBank::prepareString (StringModel& s) noexcept
{
#if JUCE_USE_SIMD
    if (! s.isActive())
        return false;

    // What the string's next sample would do first. A glide's ramp takes the place of a retune
    // (the bank steps it); one whose steps are as large as jumps reshapes the lines each sample.
    const bool ramping = s.rampRemaining > 0;

    if (ramping)
    {
        if (s.rampJumps)
            return false;
    }
    else if (s.retunePending || s.tuningApproximate)
        s.updateTuning();

    // The filters do not depend on the line delay, so rebuilding them before the ramp's step
    // is the same as after it.
    if (s.filtersDirty)
        s.rebuildLoopFilters();

    // The bank reads and writes both lines at one place with one interpolator, as they always
    // are (they are written together and tuned alike); a string whose lines differ renders alone.
    const auto& a = s.delayA.getTap();
    const auto& b = s.delayB.getTap();
    const bool linesAlike = a.size == b.size && a.position == b.position && a.delayInt == b.delayInt
        && juce::exactlyEqual (a.delayFrac, b.delayFrac) && juce::exactlyEqual (a.c1, b.c1)
        && juce::exactlyEqual (a.c2, b.c2) && juce::exactlyEqual (a.c3, b.c3)
        && juce::exactlyEqual (a.c4, b.c4);

    return linesAlike && (ramping || ! (s.retunePending || s.tuningApproximate)) && ! s.filtersDirty
        && (s.exciter.isSilent() || s.pluckCannotOutliveRun (longestRun));
#else
    // Without vector registers a bank gains nothing: every string renders alone.
    juce::ignoreUnused (s);
    return false;
#endif
}

#if JUCE_USE_SIMD
namespace
{
constexpr int L = StringBank::lanes;

using Pack = juce::dsp::SIMDRegister<float>;
using Mask = Pack::vMaskType;
constexpr int W = static_cast<int> (Pack::SIMDNumElements);
static_assert (L % W == 0, "the lanes fill whole vector registers");
constexpr int P = L / W;

// A lane's two lines, read and written at one place (see prepareString). An unused lane, or one
// whose run has ended, points at a small line of its own and an output nobody reads.
struct LineLane
{
    float* a = nullptr;
    float* b = nullptr;
    float* out = nullptr;
    int size = 4;
    int position = 0;
    int delayInt = 1;
};

// One quantity of every lane.
struct Row
{
    alignas (32) float lane[L];
};

} // namespace

// The lanes' arithmetic state. Unused lanes hold zeros (and a follower that never falls), so they
// compute zeros.
struct StringBank::Lanes
{
    loop::LoopState<Row> loop;

    // A glide's ramp of the line delay: the delay at the ramp's sample `rampIndex` is rampStart +
    // rampIndex x rampStep, limited to lowest .. highest (as StringModel::renderSteady takes it). A
    // lane without a ramp holds its delay (a step of 0), which tunes it as it already is.
    Row rampStart, rampStep, rampIndex, lowest, highest, delay;
};

namespace
{

// The four taps of W lanes' lines, each tap across the lanes: t0 holds every lane's first tap.
void gatherTaps (const float* const* taps, Pack& t0, Pack& t1, Pack& t2, Pack& t3) noexcept
{
# if JUCE_INTEL && ! defined(__AVX2__)
    // A lane's four taps lie side by side: one load each, then a transpose.
    static_assert (W == 4, "four lanes to a register");
    __m128 r0 = _mm_loadu_ps (taps[0]), r1 = _mm_loadu_ps (taps[1]);
    __m128 r2 = _mm_loadu_ps (taps[2]), r3 = _mm_loadu_ps (taps[3]);
    _MM_TRANSPOSE4_PS (r0, r1, r2, r3);
    t0 = Pack::fromNative (r0);
    t1 = Pack::fromNative (r1);
    t2 = Pack::fromNative (r2);
    t3 = Pack::fromNative (r3);
# else
    alignas (32) float x[4][W];

    for (int w = 0; w < W; ++w)
        for (int t = 0; t < 4; ++t)
            x[t][w] = taps[w][t];

    t0 = Pack::fromRawArray (x[0]);
    t1 = Pack::fromRawArray (x[1]);
    t2 = Pack::fromRawArray (x[2]);
    t3 = Pack::fromRawArray (x[3]);
# endif
}

// The loop's operations W lanes at a time.
struct PackOps
{
    using Mask = Pack::vMaskType;

    static KVELISTO_LOOP_INLINE Pack splat (float x) noexcept { return Pack::expand (x); }
    static KVELISTO_LOOP_INLINE Pack abs (Pack x) noexcept { return Pack::abs (x); }
    static KVELISTO_LOOP_INLINE Pack negate (Pack x) noexcept { return x ^ static_cast<std::uint32_t> (0x80000000u); }
    static KVELISTO_LOOP_INLINE Pack min (Pack a, Pack b) noexcept { return Pack::min (a, b); }
    static KVELISTO_LOOP_INLINE Pack max (Pack a, Pack b) noexcept { return Pack::max (a, b); }
    static KVELISTO_LOOP_INLINE Mask less (Pack a, Pack b) noexcept { return Pack::lessThan (a, b); }
    static KVELISTO_LOOP_INLINE Mask lessOrEqual (Pack a, Pack b) noexcept { return Pack::lessThanOrEqual (a, b); }
    static KVELISTO_LOOP_INLINE Mask greater (Pack a, Pack b) noexcept { return Pack::greaterThan (a, b); }
    static KVELISTO_LOOP_INLINE Mask notBoth (Mask a, Mask b) noexcept { return ~(a & b); }
    static KVELISTO_LOOP_INLINE Pack zeroWhere (Mask m, Pack x) noexcept { return x & ~m; }

    // The whole parts as floats, also into whole (the first taps are one sample before them).
    static KVELISTO_LOOP_INLINE Pack wholePart (Pack d, float* whole) noexcept
    {
        const Pack n = Pack::truncate (d);
        n.copyToRawArray (whole);
        return n;
    }
};

// f (k) for every register of lanes k, k a constant.
template <int... k, typename Function>
void forEachPack (std::integer_sequence<int, k...>, Function&& f) noexcept
{
    (f (std::integral_constant<int, k>()), ...);
}

// Lane l of every quantity in the bank.
auto laneOf (int l) noexcept
{
    return [l] (Row& row) noexcept -> float&
    { return row.lane[l]; };
}

// Lane l of a quantity held in registers. Copied as bytes: a store through a float pointer into
// a register's storage need not be seen by the vector loads that follow, a byte copy is.
void setLane (Pack (&x)[P], int l, float value) noexcept
{
    std::memcpy (reinterpret_cast<char*> (&x[l / W]) + sizeof (float) * static_cast<std::size_t> (l % W), &value,
                 sizeof (float));
}

} // namespace

namespace
{
// What a stretch of samples works on besides the lanes' registers.
struct Run
{
    LineLane lines[L];
    // Where each lane's four taps start for the next sample (the four never wrap: a line mirrors
    // its start).
    const float* tapsA[L];
    const float* tapsB[L];
    const float (*pluck)[L] = nullptr;  // the lanes' pluck samples, one row per sample (or none)
    const float (*pluckB)[L] = nullptr; // their shares for the second lines
    const float* spareLine = nullptr;
    int numSamples = 0;
    int numStrings = 0;
    bool anyRamp = false;
    alignas (32) std::uint32_t live[L] {};     // all ones while the lane's run goes on
    alignas (32) std::uint32_t rampEnds[L] {}; // all ones where the lane's ramp ends with the run
    alignas (32) float rampTargets[L] {};
    alignas (32) std::uint32_t ends[L] {}; // the lanes whose run ended at the last sample done
    bool anyEnds = false;
};

forcedinline void findTaps (Run& r, int l) noexcept
{
    auto& line = r.lines[l];
    int at = line.position + line.delayInt;
    at -= at >= line.size ? line.size : 0;
    r.tapsA[l] = line.a + at;
    r.tapsB[l] = line.b + at;
}

// A ramp moved the lanes' delays: the taps now start delayInts[l] samples on.
forcedinline void moveTaps (Run& r, const int* delayInts) noexcept
{
    for (int l = 0; l < r.numStrings; ++l)
    {
        if (r.lines[l].a != r.spareLine)
        {
            r.lines[l].delayInt = delayInts[l];
            findTaps (r, l);
        }
    }
}

// Each line's write, and its copy past the end while it writes one of the first three (a ramp
// finds the next taps itself, once it has moved the delays).
template <bool ramping>
forcedinline void writeLines (Run& r, const float* toA, const float* toB, const float* out, int i) noexcept
{
    for (int l = 0; l < L; ++l)
    {
        auto& line = r.lines[l];
        const int at = line.position;
        line.a[at] = toA[l];
        line.b[at] = toB[l];

        // (A branch, rarely taken: writing every sample twice fills the store queue.)
        if (at < 3)
        {
            line.a[at + line.size] = toA[l];
            line.b[at + line.size] = toB[l];
        }

        line.position = at > 0 ? at - 1 : line.size - 1;
        line.out[i] = out[l];

        if constexpr (! ramping)
            findTaps (r, l);
    }
}

// Samples from i on, W lanes to a register, until one ends a lane's run (it is done, and the
// lanes it ends are in r.ends) or the run's end; returns the sample after the last one done.
// Without a ramp the loop keeps no register for one.
template <bool ramping, typename Lanes>
int runPacked (Lanes& v, Run& r, int i) noexcept
{
    // The quantities the loop works on are held in registers (as far as there are registers) for
    // the stretch, and go back at its end.
    loop::LoopState<Pack> s[P];
    Pack rampStart[P], rampStep[P], rampIndex[P], lowest[P], highest[P], delay[P];
    Mask liveMask[P];

    for (int k = 0; k < P; ++k)
    {
        const auto load = [k] (Pack& x, const Row& row) noexcept
        { x = Pack::fromRawArray (row.lane + k * W); };
        loop::LoopState<Pack>::forEachField (s[k], v.loop, load);
        load (rampStart[k], v.rampStart);
        load (rampStep[k], v.rampStep);
        load (rampIndex[k], v.rampIndex);
        load (lowest[k], v.lowest);
        load (highest[k], v.highest);
        load (delay[k], v.delay);
        liveMask[k] = Mask::fromRawArray (r.live + k * W);
    }

    const Pack zero = Pack::expand (0.0f), one = Pack::expand (1.0f);
    r.anyEnds = false;

    while (i < r.numSamples)
    {
        if constexpr (ramping)
        {
            // A ramp's last sample is its target (as rampDelayAt has it): from there on the
            // lane holds it.
            if (i == r.numSamples - 1)
            {
                for (int l = 0; l < r.numStrings; ++l)
                {
                    if (r.rampEnds[l] != 0u)
                    {
                        setLane (rampStart, l, r.rampTargets[l]);
                        setLane (rampStep, l, 0.0f);
                    }
                }
            }

            alignas (32) float whole[L];
            forEachPack (std::make_integer_sequence<int, P>(),
                         [&] (auto packIndex) noexcept
                         {
                             constexpr int k = decltype (packIndex)::value;
                             float* wholeParts = whole + k * W;
                             const Pack d = loop::rampDelay (rampStart[k], rampIndex[k], rampStep[k]);
                             rampIndex[k] = rampIndex[k] + one;
                             delay[k] = loop::tune<PackOps> (d, lowest[k], highest[k], wholeParts, s[k].frac,
                                                             s[k].c1, s[k].c2, s[k].c3, s[k].c4);
                         });

            int delayInts[L];
            for (int l = 0; l < L; ++l)
                delayInts[l] = static_cast<int> (whole[l]) - 1;

            moveTaps (r, delayInts);
        }

        alignas (32) float toA[L], toB[L], out[L];
        Mask endsNow[P];
        bool anyEnds = false;

        // The string's loop, W lanes at a time (k a constant, so that nothing is indexed).
        const auto step = [&] (auto packIndex) noexcept
        {
            constexpr int k = decltype (packIndex)::value;
            constexpr int o = k * W;
            loop::Taps<Pack> a, b;
            gatherTaps (r.tapsA + o, a.t0, a.t1, a.t2, a.t3);
            gatherTaps (r.tapsB + o, b.t0, b.t1, b.t2, b.t3);

            const Pack eA = r.pluck != nullptr ? Pack::fromRawArray (r.pluck[i] + o) : zero;
            const Pack eB = r.pluck != nullptr ? Pack::fromRawArray (r.pluckB[i] + o) : zero;
            Pack intoA, intoB;
            const Pack sample = loop::step<PackOps> (s[k], a, b, eA, eB, true, intoA, intoB);
            intoA.copyToRawArray (toA + o);
            intoB.copyToRawArray (toB + o);
            sample.copyToRawArray (out + o);

            endsNow[k] = loop::runEnds<PackOps> (s[k].follower, sample) & liveMask[k];
            anyEnds = anyEnds || ! (endsNow[k] == 0u);
        };

        forEachPack (std::make_integer_sequence<int, P>(), step);
        writeLines<ramping> (r, toA, toB, out, i);
        ++i;

        if (anyEnds)
        {
            for (int k = 0; k < P; ++k)
                endsNow[k].copyToRawArray (r.ends + k * W);

            r.anyEnds = true;
            break;
        }
    }

    for (int k = 0; k < P; ++k)
    {
        const auto store = [k] (const Pack& x, Row& row) noexcept
        { x.copyToRawArray (row.lane + k * W); };
        loop::LoopState<Pack>::forEachField (s[k], v.loop, store);
        store (rampStart[k], v.rampStart);
        store (rampStep[k], v.rampStep);
        store (rampIndex[k], v.rampIndex);
        store (delay[k], v.delay);
    }

    return i;
}

# if KVELISTO_WIDE_REGISTERS
// The same pass with all eight lanes in one AVX register: runPacked's operations, in its order.
typedef float Wide __attribute__ ((vector_size (32)));
typedef int WideBits __attribute__ ((vector_size (32)));
static_assert (L == 8 && sizeof (Row) == sizeof (Wide), "a quantity's lanes fill one wide register");

KVELISTO_LOOP_INLINE void loadWide (Wide& w, const Row& row) noexcept
{
    std::memcpy (&w, row.lane, sizeof (w));
}

KVELISTO_LOOP_INLINE void storeWide (const Wide& w, Row& row) noexcept
{
    std::memcpy (row.lane, &w, sizeof (w));
}

// The loop's operations on all eight lanes at once, in GCC's vector extensions (no intrinsics, so
// that they inline into the loop's templates, which inline into the AVX pass).
struct WideOps
{
    using Mask = WideBits;

    static KVELISTO_LOOP_INLINE Wide splat (float x) noexcept { return Wide {} + x; }

    // As the framework's register takes an absolute value (bit for bit, the sign of a zero too).
    static KVELISTO_LOOP_INLINE Wide abs (Wide a) noexcept
    {
        const Wide zero {};
        return a - (Wide) ((WideBits) (a * 2.0f) & (a < zero));
    }

    static KVELISTO_LOOP_INLINE Wide negate (Wide x) noexcept
    {
        return (Wide) ((WideBits) x ^ (WideBits {} + std::numeric_limits<int>::min()));
    }

    // As the processor's min and max (the second operand where either is not a number).
    static KVELISTO_LOOP_INLINE Wide min (Wide a, Wide b) noexcept { return a < b ? a : b; }
    static KVELISTO_LOOP_INLINE Wide max (Wide a, Wide b) noexcept { return a > b ? a : b; }
    static KVELISTO_LOOP_INLINE Mask less (Wide a, Wide b) noexcept { return a < b; }
    static KVELISTO_LOOP_INLINE Mask lessOrEqual (Wide a, Wide b) noexcept { return a <= b; }
    static KVELISTO_LOOP_INLINE Mask greater (Wide a, Wide b) noexcept { return a > b; }
    static KVELISTO_LOOP_INLINE Mask notBoth (Mask a, Mask b) noexcept { return ~(a & b); }
    static KVELISTO_LOOP_INLINE Wide zeroWhere (Mask m, Wide x) noexcept { return (Wide) ((WideBits) x & ~m); }

    // The whole parts as floats; the first taps (one sample before them) into start. d - 1 is exact
    // (d is at least 2 and far below 2^24), so the truncation of d - 1 is the whole part less one.
    static KVELISTO_LOOP_INLINE Wide wholePart (Wide d, WideBits& start) noexcept
    {
        const Wide one = Wide {} + 1.0f;
        start = __builtin_convertvector(d - one, WideBits);
        return __builtin_convertvector(start, Wide) + one;
    }
};

__attribute__ ((target ("avx"), always_inline)) inline void gatherWide (const float* const* taps, Wide& t0, Wide& t1,
                                                                        Wide& t2, Wide& t3) noexcept
{
    __m128 r0 = _mm_loadu_ps (taps[0]), r1 = _mm_loadu_ps (taps[1]);
    __m128 r2 = _mm_loadu_ps (taps[2]), r3 = _mm_loadu_ps (taps[3]);
    __m128 r4 = _mm_loadu_ps (taps[4]), r5 = _mm_loadu_ps (taps[5]);
    __m128 r6 = _mm_loadu_ps (taps[6]), r7 = _mm_loadu_ps (taps[7]);
    _MM_TRANSPOSE4_PS (r0, r1, r2, r3);
    _MM_TRANSPOSE4_PS (r4, r5, r6, r7);
    t0 = _mm256_insertf128_ps (_mm256_castps128_ps256 (r0), r4, 1);
    t1 = _mm256_insertf128_ps (_mm256_castps128_ps256 (r1), r5, 1);
    t2 = _mm256_insertf128_ps (_mm256_castps128_ps256 (r2), r6, 1);
    t3 = _mm256_insertf128_ps (_mm256_castps128_ps256 (r3), r7, 1);
}

template <bool ramping, typename Lanes>
__attribute__ ((target ("avx"))) int runWide (Lanes& v, Run& r, int i) noexcept
{
    // The quantities the loop moves live in registers for the stretch, and go back at its end.
    loop::LoopState<Wide> s;
    loop::LoopState<Wide>::forEachField (s, v.loop, loadWide);
    Wide rampStart, rampStep, rampIndex, lowest, highest, delay;
    loadWide (rampStart, v.rampStart);
    loadWide (rampStep, v.rampStep);
    loadWide (rampIndex, v.rampIndex);
    loadWide (lowest, v.lowest);
    loadWide (highest, v.highest);
    loadWide (delay, v.delay);

    WideBits live, rampEnds;
    Wide rampTargets;
    std::memcpy (&live, r.live, sizeof (live));
    std::memcpy (&rampEnds, r.rampEnds, sizeof (rampEnds));
    std::memcpy (&rampTargets, r.rampTargets, sizeof (rampTargets));

    const Wide zero {};
    const Wide one = zero + 1.0f;

    r.anyEnds = false;

    while (i < r.numSamples)
    {
        if constexpr (ramping)
        {
            if (i == r.numSamples - 1)
            {
                rampStart = (Wide) (((WideBits) rampTargets & rampEnds) | ((WideBits) rampStart & ~rampEnds));
                rampStep = (Wide) ((WideBits) rampStep & ~rampEnds);
            }

            const Wide d = loop::rampDelay (rampStart, rampIndex, rampStep);
            rampIndex = rampIndex + one;
            WideBits start;
            delay = loop::tune<WideOps> (d, lowest, highest, start, s.frac, s.c1, s.c2, s.c3, s.c4);
            alignas (32) int delayInts[L];
            std::memcpy (delayInts, &start, sizeof (delayInts));
            moveTaps (r, delayInts);
        }

        loop::Taps<Wide> a, b;
        gatherWide (r.tapsA, a.t0, a.t1, a.t2, a.t3);
        gatherWide (r.tapsB, b.t0, b.t1, b.t2, b.t3);

        Wide eA = zero, eB = zero;
        if (r.pluck != nullptr)
        {
            std::memcpy (&eA, r.pluck[i], sizeof (eA));
            std::memcpy (&eB, r.pluckB[i], sizeof (eB));
        }

        Wide intoA, intoB;
        const Wide sample = loop::step<WideOps> (s, a, b, eA, eB, true, intoA, intoB);

        alignas (32) float toA[L], toB[L], out[L];
        std::memcpy (toA, &intoA, sizeof (toA));
        std::memcpy (toB, &intoB, sizeof (toB));
        std::memcpy (out, &sample, sizeof (out));

        const WideBits endsNow = loop::runEnds<WideOps> (s.follower, sample) & live;

        writeLines<ramping> (r, toA, toB, out, i);
        ++i;

        if (_mm256_movemask_ps ((__m256) endsNow) != 0)
        {
            std::memcpy (r.ends, &endsNow, sizeof (endsNow));
            r.anyEnds = true;
            break;
        }
    }

    loop::LoopState<Wide>::forEachField (s, v.loop, storeWide);
    storeWide (rampStart, v.rampStart);
    storeWide (rampStep, v.rampStep);
    storeWide (rampIndex, v.rampIndex);
    storeWide (delay, v.delay);
    return i;
}
# endif

std::atomic<bool> wideRegistersAllowed { true };
} // namespace

void StringBank::setWideRegistersAllowed (bool allowed) noexcept
{
    wideRegistersAllowed.store (allowed, std::memory_order_relaxed);
}

int StringBank::render (StringModel* const* strings, float* const* outputs, int* rendered, int numStrings,
                        int numSamples) noexcept
{
    const int n = std::min (numStrings, L);

    bool anyPluck = false;

    for (int l = 0; l < n; ++l)
        anyPluck = anyPluck || ! strings[l]->exciter.isSilent();

    numSamples = std::min (numSamples, longestRun);

    Lanes v;
    const auto fill = [] (Row& row, float value) noexcept
    { std::fill (row.lane, row.lane + L, value); };
    loop::LoopState<Row>::forEachField (v.loop, v.loop, [&fill] (Row& row, Row&) noexcept
                                        { fill (row, 0.0f); });

    for (auto* row : { &v.rampStart, &v.lowest, &v.highest, &v.delay })
        fill (*row, 2.0f);

    fill (v.rampStep, 0.0f);
    fill (v.rampIndex, 0.0f);
    fill (v.loop.pedal, 1.0f);
    fill (v.loop.pedalFactor, 1.0f);
    fill (v.loop.follower, 1.0f);

    float spareLine[8] {};
    float spareOutput[longestRun];
    const LineLane spare { spareLine, spareLine, spareOutput };
    Run r;
    r.spareLine = spareLine;
    r.numStrings = n;

    for (auto& line : r.lines)
        line = spare;

    // Samples left of each lane's ramp (a lane without one never reaches its end); a run ends
    // with the shortest, so that the retune its end leaves pending follows at the next sample.
    int rampLeft[L];

    for (int l = 0; l < L; ++l)
        rampLeft[l] = std::numeric_limits<int>::max();

    for (int l = 0; l < n; ++l)
    {
        auto& s = *strings[l];
        v.lowest.lane[l] = s.delayA.minimumDelay();
        v.highest.lane[l] = s.delayA.maximumUsableDelay();
        v.delay.lane[l] = s.delayA.getDelay();

        if (s.rampRemaining > 0)
        {
            r.anyRamp = true;
            rampLeft[l] = s.rampRemaining;
            numSamples = std::min (numSamples, s.rampRemaining);
            v.rampStart.lane[l] = s.rampStart;
            v.rampStep.lane[l] = s.rampStep;
            v.rampIndex.lane[l] = static_cast<float> (s.rampLength - s.rampRemaining + 1);
        }
        else
        {
            v.rampStart.lane[l] = s.delayA.getDelay();
        }
    }

    r.numSamples = numSamples;

    for (int l = 0; l < n; ++l)
    {
        r.rampEnds[l] = rampLeft[l] == numSamples ? 0xffffffffu : 0u;
        r.rampTargets[l] = strings[l]->rampTarget;
    }

    // A ramping string's run hands its ramp back where its last sample left it.
    const auto handBackRamp = [&] (StringModel& s, int l, int count) noexcept
    {
        if (rampLeft[l] == std::numeric_limits<int>::max())
            return;

        s.rampRemaining -= count;
        s.delayA.setDelay (v.delay.lane[l]);
        s.delayB.copyDelayFrom (s.delayA);
    };

    alignas (32) float pluck[longestRun][L];
    alignas (32) float pluckB[longestRun][L];
    int plucked[L] {};

    if (anyPluck)
    {
        std::fill (&pluck[0][0], &pluck[0][0] + longestRun * L, 0.0f);
        std::fill (&pluckB[0][0], &pluckB[0][0] + longestRun * L, 0.0f);
        r.pluck = pluck;
        r.pluckB = pluckB;
    }

    for (int l = 0; l < n; ++l)
    {
        auto& s = *strings[l];
        const auto& tap = s.delayA.getTap();
        r.lines[l] = { s.delayA.getBuffer(), s.delayB.getBuffer(), outputs[l], tap.size, tap.position, tap.delayInt };
        r.live[l] = 0xffffffffu;
        rendered[l] = numSamples;
        exchange<true> (s, v.loop, laneOf (l));

        // The pluck's samples ahead of the run, as the string's own run takes them.
        if (! s.exciter.isSilent())
        {
            float ahead[longestRun], aheadB[longestRun];
            plucked[l] = s.exciter.render (ahead, aheadB, numSamples);

            for (int i = 0; i < plucked[l]; ++i)
            {
                pluck[i][l] = ahead[i];
                pluckB[i][l] = aheadB[i];
            }
        }
    }

    for (int l = 0; l < L; ++l)
        findTaps (r, l);

# if KVELISTO_WIDE_REGISTERS
    const bool wide = processorHasAvx && wideRegistersAllowed.load (std::memory_order_relaxed);
# endif

    int stillLive = n;
    int endedPosition[L] {};
    int i = 0;

    while (i < numSamples && stillLive > 0)
    {
# if KVELISTO_WIDE_REGISTERS
        if (wide)
            i = r.anyRamp ? runWide<true> (v, r, i) : runWide<false> (v, r, i);
        else
# endif
            i = r.anyRamp ? runPacked<true> (v, r, i) : runPacked<false> (v, r, i);

        if (! r.anyEnds)
            continue;

        // A string whose run ends here keeps the state it has now (the bank goes on computing its
        // lane, unused, its lines and output set aside); the others go on.
        for (int l = 0; l < L; ++l)
        {
            if (r.ends[l] == 0u)
                continue;

            --stillLive;
            rendered[l] = i;
            endedPosition[l] = r.lines[l].position;
            exchange<false> (*strings[l], v.loop, laneOf (l));
            handBackRamp (*strings[l], l, i);
            r.lines[l] = spare;
            r.live[l] = 0u;
            findTaps (r, l);
        }
    }

    for (int l = 0; l < n; ++l)
    {
        auto& s = *strings[l];
        const bool ran = rendered[l] == numSamples && r.lines[l].a != spareLine;
        const int position = ran ? r.lines[l].position : endedPosition[l];

        if (ran)
        {
            exchange<false> (s, v.loop, laneOf (l));
            handBackRamp (s, l, numSamples);
        }

        s.delayA.setPosition (position);
        s.delayB.setPosition (position);

        // Samples the pluck was silent for in this run pass as they do in the string's own runs.
        if (rendered[l] > plucked[l])
            s.exciter.skip (rendered[l] - plucked[l]);
    }

    return numSamples;
}
#else
void StringBank::setWideRegistersAllowed (bool) noexcept
{
}

int StringBank::render (StringModel* const*, float* const*, int*, int, int) noexcept
{
    return 0;
}
#endif

} // namespace kvelisto
