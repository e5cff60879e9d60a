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
    {
        // An approximate retune leaves the exact one for the next sample: the string's own
        // render does both (retuning here and then again there would skip the first).
        if (s.retunesApproximately())
            return false;

        s.updateTuning();
    }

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
constexpr int numStages = DispersionFilter::numStages;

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

} // namespace

// The lanes' arithmetic state, one register per W lanes and quantity. Unused lanes hold zeros
// (and a follower that never falls), so they compute zeros.
struct StringBank::Lanes
{
    Pack c1[P], c2[P], c3[P], c4[P], frac[P];
    Pack f1b0[P], f1b1[P], f1a1[P], f1s[P], f2b0[P], f2b1[P], f2a1[P], f2s[P];
    Pack f3b0[P], f3b1[P], f3a1[P], f3s[P], dcb0[P], dcb1[P], dca1[P], dcs[P];
    Pack ap[numStages][P], aps[numStages][P];
    Pack pluckPosition[P], otherEnd[P], loopGain[P], pedal[P], pedalFactor[P], follower[P], keep[P], gain[P];

    // A glide's ramp of the line delay: the delay at the ramp's sample `rampIndex` is rampStart +
    // rampIndex x rampStep, limited to lowest .. highest (as StringModel::renderSteady takes it). A
    // lane without a ramp holds its delay (a step of 0), which tunes it as it already is.
    Pack rampStart[P], rampStep[P], rampIndex[P], lowest[P], highest[P], delay[P];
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

// f (k) for every register of lanes k, k a constant.
template <int... k, typename Function>
void forEachPack (std::integer_sequence<int, k...>, Function&& f) noexcept
{
    (f (std::integral_constant<int, k>()), ...);
}

// The ramp's interpolator settings for the lanes' next sample, as renderSteady's tuneAt works
// them out one string at a time (the same operations in the same order): the lanes' delays,
// their Lagrange coefficients, and the delays' whole parts (as floats) into whole.
template <typename Lanes>
void tuneRamp (Lanes& v, int k, float* whole) noexcept
{
    const Pack one = Pack::expand (1.0f), two = Pack::expand (2.0f), three = Pack::expand (3.0f);
    const Pack half = Pack::expand (0.5f);
    constexpr std::uint32_t sign = 0x80000000u;

    Pack d = v.rampStart[k] + v.rampIndex[k] * v.rampStep[k];
    v.rampIndex[k] = v.rampIndex[k] + one;
    d = Pack::min (v.highest[k], Pack::max (v.lowest[k], d));
    v.delay[k] = d;

    // As splitDelay leaves a delay of at least 2: centred on the two middle taps.
    const Pack n = Pack::truncate (d);
    n.copyToRawArray (whole);
    const Pack frac = d - n + one;
    v.frac[k] = frac;

    // lagrangeCoefficients, its negations as sign flips (as exact as the scalar's).
    const Pack d1 = frac - one, d2 = frac - two, d3 = frac - three;
    const Pack sixth = Pack::expand (1.0f / 6.0f);
    v.c1[k] = (((d1 ^ sign) * d2) * d3) * sixth;
    v.c2[k] = (d2 * d3) * half;
    v.c3[k] = ((d1 ^ sign) * d3) * half;
    v.c4[k] = (d1 * d2) * sixth;
}

// Lane l of a quantity held in registers. Copied as bytes: a store through a float pointer into
// a register's storage need not be seen by the vector loads that follow, a byte copy is.
float laneOf (const Pack (&x)[P], int l) noexcept
{
    float value;
    std::memcpy (&value, reinterpret_cast<const char*> (&x[l / W]) + sizeof (float) * static_cast<std::size_t> (l % W),
                 sizeof (float));
    return value;
}

void setLane (Pack (&x)[P], int l, float value) noexcept
{
    std::memcpy (reinterpret_cast<char*> (&x[l / W]) + sizeof (float) * static_cast<std::size_t> (l % W), &value,
                 sizeof (float));
}

} // namespace

template <bool intoBank>
void StringBank::exchange (StringModel& s, Lanes& v, int l) noexcept
{
    const auto move = [l] (float& string, Pack (&bank)[P])
    {
        if constexpr (intoBank)
            setLane (bank, l, string);
        else
            string = laneOf (bank, l);
    };

    const auto filter = [&] (FirstOrderSection& f, Pack (&b0)[P], Pack (&b1)[P], Pack (&a1)[P], Pack (&st)[P])
    {
        if constexpr (intoBank)
        {
            setLane (b0, l, f.b0);
            setLane (b1, l, f.b1);
            setLane (a1, l, f.a1);
        }
        move (f.s1, st);
    };

    filter (s.loopFilter1, v.f1b0, v.f1b1, v.f1a1, v.f1s);
    filter (s.loopFilter2, v.f2b0, v.f2b1, v.f2a1, v.f2s);
    filter (s.loopFilter3, v.f3b0, v.f3b1, v.f3a1, v.f3s);
    filter (s.dcBlocker, v.dcb0, v.dcb1, v.dca1, v.dcs);

    for (int k = 0; k < numStages; ++k)
    {
        auto& stage = s.dispersion.stages[(size_t) k];
        if constexpr (intoBank)
            setLane (v.ap[k], l, stage.coefficient);
        move (stage.state, v.aps[k]);
    }

    move (s.level, v.follower);

    // A lane whose pedal is up keeps a pedal gain of exactly 1 with a factor of 1, so that the
    // loop gain is multiplied by 1: the same number as not multiplying it.
    if (s.damped)
    {
        move (s.dampingGain, v.pedal);
        if constexpr (intoBank)
            setLane (v.pedalFactor, l, s.dampingFactor);
    }

    if constexpr (intoBank)
    {
        const auto& tap = s.delayA.getTap();
        setLane (v.c1, l, tap.c1);
        setLane (v.c2, l, tap.c2);
        setLane (v.c3, l, tap.c3);
        setLane (v.c4, l, tap.c4);
        setLane (v.frac, l, tap.delayFrac);
        setLane (v.pluckPosition, l, s.pluckPosition);
        setLane (v.otherEnd, l, 1.0f - s.pluckPosition);
        setLane (v.loopGain, l, s.loopGain);
        setLane (v.keep, l, s.levelSmoothing);
        setLane (v.gain, l, 1.0f - s.levelSmoothing);
    }
}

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
    const float (*pluck)[L] = nullptr; // the lanes' pluck samples, one row per sample (or none)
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
    const Pack zero = Pack::expand (0.0f);
    const Pack outputLevel = Pack::expand (StringModel::outputLevel);
    const Pack silentBelow = Pack::expand (1.0e-15f);
    const Pack activeAbove = Pack::expand (0.0001f);
    const Pack largest = Pack::expand (std::numeric_limits<float>::max());

    Mask liveMask[P];
    for (int k = 0; k < P; ++k)
        liveMask[k] = Mask::fromRawArray (r.live + k * W);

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
                        setLane (v.rampStart, l, r.rampTargets[l]);
                        setLane (v.rampStep, l, 0.0f);
                    }
                }
            }

            alignas (32) float whole[L];
            forEachPack (std::make_integer_sequence<int, P>(),
                         [&] (auto packIndex) noexcept
                         {
                             constexpr int k = decltype (packIndex)::value;
                             tuneRamp (v, k, whole + k * W);
                         });

            int delayInts[L];
            for (int l = 0; l < L; ++l)
                delayInts[l] = static_cast<int> (whole[l]) - 1;

            moveTaps (r, delayInts);
        }

        alignas (32) float toA[L], toB[L], out[L];
        Mask endsNow[P];
        bool anyEnds = false;

        // The string's loopSample, W lanes at a time (k a constant, so that nothing is indexed).
        const auto step = [&] (auto packIndex) noexcept
        {
            constexpr int k = decltype (packIndex)::value;
            constexpr int o = k * W;
            Pack a0, a1, a2, a3, b0, b1, b2, b3;
            gatherTaps (r.tapsA + o, a0, a1, a2, a3);
            gatherTaps (r.tapsB + o, b0, b1, b2, b3);

            const Pack a = a0 * v.c1[k] + v.frac[k] * (a1 * v.c2[k] + a2 * v.c3[k] + a3 * v.c4[k]);
            const Pack b = b0 * v.c1[k] + v.frac[k] * (b1 * v.c2[k] + b2 * v.c3[k] + b3 * v.c4[k]);

            const Pack y1 = v.f1b0[k] * a + v.f1s[k];
            v.f1s[k] = v.f1b1[k] * a - v.f1a1[k] * y1;
            Pack p = v.f3b0[k] * y1 + v.f3s[k];
            v.f3s[k] = v.f3b1[k] * y1 - v.f3a1[k] * p;

            // The string writes e x position + (-y2): the same number as e x position - y2.
            const Pack y2 = v.f2b0[k] * b + v.f2s[k];
            v.f2s[k] = v.f2b1[k] * b - v.f2a1[k] * y2;

            for (int st = 0; st < numStages; ++st)
            {
                const Pack y = v.ap[st][k] * p + v.aps[st][k];
                v.aps[st][k] = p - y * v.ap[st][k];
                p = y;
            }

            v.pedal[k] = v.pedal[k] * v.pedalFactor[k];
            const Pack g = v.loopGain[k] * v.pedal[k];

            const Pack e = r.pluck != nullptr ? Pack::fromRawArray (r.pluck[i] + o) : zero;
            (e * v.pluckPosition[k] - y2).copyToRawArray (toA + o);
            (v.otherEnd[k] * e - p * g).copyToRawArray (toB + o);

            Pack dcOut = v.dcb0[k] * a + v.dcs[k];
            v.dcs[k] = v.dcb1[k] * a - v.dca1[k] * dcOut;

            dcOut = dcOut & ~Pack::lessThan (Pack::abs (dcOut) * outputLevel, silentBelow);
            v.follower[k] = Pack::abs (dcOut) * v.gain[k] + v.keep[k] * v.follower[k];

            const Pack sample = dcOut * outputLevel;
            sample.copyToRawArray (out + o);

            // Ends the string's run: its level has fallen out, or the sample is not finite.
            endsNow[k] = ~(Pack::greaterThan (v.follower[k], activeAbove)
                           & Pack::lessThanOrEqual (Pack::abs (sample), largest))
                & liveMask[k];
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

    return i;
}

# if KVELISTO_WIDE_REGISTERS
// The same pass with all eight lanes in one AVX register: runPacked's operations, in its order.
typedef float Wide __attribute__ ((vector_size (32)));
typedef int WideBits __attribute__ ((vector_size (32)));
static_assert (L == 8 && sizeof (Pack[P]) == sizeof (Wide), "a quantity's lanes fill one wide register");

__attribute__ ((target ("avx"), always_inline)) inline Wide loadWide (const Pack (&x)[P]) noexcept
{
    Wide w;
    std::memcpy (&w, x, sizeof (w));
    return w;
}

__attribute__ ((target ("avx"), always_inline)) inline void storeWide (Pack (&x)[P], Wide w) noexcept
{
    std::memcpy (static_cast<void*> (x), &w, sizeof (w));
}

// As the framework's register takes an absolute value (bit for bit, the sign of a zero too).
__attribute__ ((target ("avx"), always_inline)) inline Wide absWide (Wide a) noexcept
{
    const Wide zero {};
    return a - (Wide) ((WideBits) (a * 2.0f) & (a < zero));
}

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
    Wide c1 = loadWide (v.c1), c2 = loadWide (v.c2), c3 = loadWide (v.c3), c4 = loadWide (v.c4);
    Wide frac = loadWide (v.frac);
    const Wide f1b0 = loadWide (v.f1b0), f1b1 = loadWide (v.f1b1), f1a1 = loadWide (v.f1a1);
    const Wide f2b0 = loadWide (v.f2b0), f2b1 = loadWide (v.f2b1), f2a1 = loadWide (v.f2a1);
    const Wide f3b0 = loadWide (v.f3b0), f3b1 = loadWide (v.f3b1), f3a1 = loadWide (v.f3a1);
    const Wide dcb0 = loadWide (v.dcb0), dcb1 = loadWide (v.dcb1), dca1 = loadWide (v.dca1);
    Wide f1s = loadWide (v.f1s), f2s = loadWide (v.f2s), f3s = loadWide (v.f3s), dcs = loadWide (v.dcs);
    Wide ap[numStages], aps[numStages];

    for (int st = 0; st < numStages; ++st)
    {
        ap[st] = loadWide (v.ap[st]);
        aps[st] = loadWide (v.aps[st]);
    }

    const Wide pluckPosition = loadWide (v.pluckPosition), otherEnd = loadWide (v.otherEnd);
    const Wide loopGain = loadWide (v.loopGain), pedalFactor = loadWide (v.pedalFactor);
    const Wide keep = loadWide (v.keep), gain = loadWide (v.gain);
    Wide pedal = loadWide (v.pedal), follower = loadWide (v.follower);
    Wide rampStart = loadWide (v.rampStart), rampStep = loadWide (v.rampStep), rampIndex = loadWide (v.rampIndex);
    Wide delay = loadWide (v.delay);
    const Wide lowest = loadWide (v.lowest), highest = loadWide (v.highest);

    WideBits live, rampEnds;
    Wide rampTargets;
    std::memcpy (&live, r.live, sizeof (live));
    std::memcpy (&rampEnds, r.rampEnds, sizeof (rampEnds));
    std::memcpy (&rampTargets, r.rampTargets, sizeof (rampTargets));

    const Wide zero {};
    const Wide one = zero + 1.0f, two = zero + 2.0f, three = zero + 3.0f, half = zero + 0.5f;
    const Wide sixth = zero + 1.0f / 6.0f;
    const Wide outputLevel = zero + StringModel::outputLevel;
    const Wide silentBelow = zero + 1.0e-15f, activeAbove = zero + 0.0001f;
    const Wide largest = zero + std::numeric_limits<float>::max();
    const WideBits sign = WideBits {} + std::numeric_limits<int>::min();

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

            Wide d = rampStart + rampIndex * rampStep;
            rampIndex = rampIndex + one;
            d = _mm256_min_ps (highest, _mm256_max_ps (lowest, d));
            delay = d;

            // The delays' whole parts less one (d - 1 is exact: d is at least 2 and far below 2^24)
            // are where the taps start; as floats, plus one, they are the whole parts themselves.
            const __m256i start = _mm256_cvttps_epi32 (d - one);
            const Wide n = _mm256_cvtepi32_ps (start) + one;
            alignas (32) int delayInts[L];
            std::memcpy (delayInts, &start, sizeof (delayInts));
            frac = d - n + one;

            const Wide d1 = frac - one, d2 = frac - two, d3 = frac - three;
            const Wide minusD1 = (Wide) ((WideBits) d1 ^ sign);
            c1 = ((minusD1 * d2) * d3) * sixth;
            c2 = (d2 * d3) * half;
            c3 = (minusD1 * d3) * half;
            c4 = (d1 * d2) * sixth;
            moveTaps (r, delayInts);
        }

        Wide a0, a1, a2, a3, b0, b1, b2, b3;
        gatherWide (r.tapsA, a0, a1, a2, a3);
        gatherWide (r.tapsB, b0, b1, b2, b3);

        const Wide a = a0 * c1 + frac * (a1 * c2 + a2 * c3 + a3 * c4);
        const Wide b = b0 * c1 + frac * (b1 * c2 + b2 * c3 + b3 * c4);

        const Wide y1 = f1b0 * a + f1s;
        f1s = f1b1 * a - f1a1 * y1;
        Wide p = f3b0 * y1 + f3s;
        f3s = f3b1 * y1 - f3a1 * p;

        const Wide y2 = f2b0 * b + f2s;
        f2s = f2b1 * b - f2a1 * y2;

        for (int st = 0; st < numStages; ++st)
        {
            const Wide y = ap[st] * p + aps[st];
            aps[st] = p - y * ap[st];
            p = y;
        }

        pedal = pedal * pedalFactor;
        const Wide g = loopGain * pedal;

        Wide e = zero;
        if (r.pluck != nullptr)
            std::memcpy (&e, r.pluck[i], sizeof (e));

        alignas (32) float toA[L], toB[L], out[L];
        const Wide intoA = e * pluckPosition - y2;
        const Wide intoB = otherEnd * e - p * g;
        std::memcpy (toA, &intoA, sizeof (toA));
        std::memcpy (toB, &intoB, sizeof (toB));

        Wide dcOut = dcb0 * a + dcs;
        dcs = dcb1 * a - dca1 * dcOut;

        dcOut = (Wide) ((WideBits) dcOut & ~(absWide (dcOut) * outputLevel < silentBelow));
        follower = absWide (dcOut) * gain + keep * follower;

        const Wide sample = dcOut * outputLevel;
        std::memcpy (out, &sample, sizeof (out));

        const WideBits endsNow = ~((follower > activeAbove) & (absWide (sample) <= largest)) & live;

        writeLines<ramping> (r, toA, toB, out, i);
        ++i;

        if (_mm256_movemask_ps ((__m256) endsNow) != 0)
        {
            std::memcpy (r.ends, &endsNow, sizeof (endsNow));
            r.anyEnds = true;
            break;
        }
    }

    storeWide (v.c1, c1);
    storeWide (v.c2, c2);
    storeWide (v.c3, c3);
    storeWide (v.c4, c4);
    storeWide (v.frac, frac);
    storeWide (v.f1s, f1s);
    storeWide (v.f2s, f2s);
    storeWide (v.f3s, f3s);
    storeWide (v.dcs, dcs);

    for (int st = 0; st < numStages; ++st)
        storeWide (v.aps[st], aps[st]);

    storeWide (v.pedal, pedal);
    storeWide (v.follower, follower);
    storeWide (v.rampStart, rampStart);
    storeWide (v.rampStep, rampStep);
    storeWide (v.rampIndex, rampIndex);
    storeWide (v.delay, delay);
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
    const Pack zero = Pack::expand (0.0f), one = Pack::expand (1.0f);

    for (auto* x : { v.c1, v.c2, v.c3, v.c4, v.frac, v.f1b0, v.f1b1, v.f1a1, v.f1s, v.f2b0, v.f2b1, v.f2a1, v.f2s,
                     v.f3b0, v.f3b1, v.f3a1, v.f3s, v.dcb0, v.dcb1, v.dca1, v.dcs, v.pluckPosition, v.otherEnd,
                     v.loopGain, v.keep, v.gain })
        std::fill (x, x + P, zero);

    for (int k = 0; k < numStages; ++k)
    {
        std::fill (v.ap[k], v.ap[k] + P, zero);
        std::fill (v.aps[k], v.aps[k] + P, zero);
    }

    for (auto* x : { v.rampStart, v.rampStep, v.rampIndex, v.lowest, v.highest, v.delay })
        std::fill (x, x + P, Pack::expand (2.0f));

    std::fill (v.rampStep, v.rampStep + P, zero);
    std::fill (v.rampIndex, v.rampIndex + P, zero);

    std::fill (v.pedal, v.pedal + P, one);
    std::fill (v.pedalFactor, v.pedalFactor + P, one);
    std::fill (v.follower, v.follower + P, one);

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
        setLane (v.lowest, l, s.delayA.minimumDelay());
        setLane (v.highest, l, s.delayA.maximumUsableDelay());
        setLane (v.delay, l, s.delayA.getDelay());

        if (s.rampRemaining > 0)
        {
            r.anyRamp = true;
            rampLeft[l] = s.rampRemaining;
            numSamples = std::min (numSamples, s.rampRemaining);
            setLane (v.rampStart, l, s.rampStart);
            setLane (v.rampStep, l, s.rampStep);
            setLane (v.rampIndex, l, static_cast<float> (s.rampLength - s.rampRemaining + 1));
        }
        else
        {
            setLane (v.rampStart, l, s.delayA.getDelay());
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
        s.delayA.setDelay (laneOf (v.delay, l));
        s.delayB.copyDelayFrom (s.delayA);
    };

    alignas (32) float pluck[longestRun][L];
    int plucked[L] {};

    if (anyPluck)
    {
        std::fill (&pluck[0][0], &pluck[0][0] + longestRun * L, 0.0f);
        r.pluck = pluck;
    }

    for (int l = 0; l < n; ++l)
    {
        auto& s = *strings[l];
        const auto& tap = s.delayA.getTap();
        r.lines[l] = { s.delayA.getBuffer(), s.delayB.getBuffer(), outputs[l], tap.size, tap.position, tap.delayInt };
        r.live[l] = 0xffffffffu;
        rendered[l] = numSamples;
        exchange<true> (s, v, l);

        // The pluck's samples ahead of the run, as the string's own run takes them.
        if (! s.exciter.isSilent())
        {
            float ahead[longestRun];
            plucked[l] = s.exciter.render (ahead, numSamples);

            for (int i = 0; i < plucked[l]; ++i)
                pluck[i][l] = ahead[i];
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
            exchange<false> (*strings[l], v, l);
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
            exchange<false> (s, v, l);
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
