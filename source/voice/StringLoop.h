#pragma once

#include "voice/DispersionFilter.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

// The string's loop arithmetic, written once for any lane type: one string at a time (float), or
// several side by side in a vector register (StringBank). Each lane computes exactly what a
// string's own render computes, operation for operation in the same order, so every width gives
// the same samples. What differs between lane types (an absolute value, comparisons and selects,
// min/max, truncation) comes from an ops type; reading and writing the delay lines stays with each
// width, as only that differs in how memory is laid out.
//
// Everything here is forced inline: the eight-lane pass is built for AVX in functions of their
// own, and these templates have to become part of those functions to run in their registers.

#if defined(__GNUC__) || defined(__clang__)
# define KVELISTO_LOOP_INLINE inline __attribute__ ((always_inline))
#elif defined(_MSC_VER)
# define KVELISTO_LOOP_INLINE __forceinline
#else
# define KVELISTO_LOOP_INLINE inline
#endif

namespace kvelisto::loop
{

constexpr int numStages = DispersionFilter::numStages;

// The level of the string's sound against the wave in its loop (StringModel::outputLevel).
constexpr float outputLevel = 0.15f;
// A sound below this (after the output level) is written as silence.
constexpr float silentBelow = 1.0e-15f;
// The level follower above which a string still sounds.
constexpr float activeAbove = 0.0001f;

// One lane at a time. Masks are bools.
struct ScalarOps
{
    using Mask = bool;

    static KVELISTO_LOOP_INLINE float splat (float x) noexcept { return x; }
    static KVELISTO_LOOP_INLINE float abs (float x) noexcept { return std::abs (x); }
    static KVELISTO_LOOP_INLINE float negate (float x) noexcept { return -x; }
    static KVELISTO_LOOP_INLINE float min (float a, float b) noexcept { return std::min (a, b); }
    static KVELISTO_LOOP_INLINE float max (float a, float b) noexcept { return std::max (a, b); }
    static KVELISTO_LOOP_INLINE Mask less (float a, float b) noexcept { return a < b; }
    static KVELISTO_LOOP_INLINE Mask lessOrEqual (float a, float b) noexcept { return a <= b; }
    static KVELISTO_LOOP_INLINE Mask greater (float a, float b) noexcept { return a > b; }
    static KVELISTO_LOOP_INLINE Mask notBoth (Mask a, Mask b) noexcept { return ! (a && b); }
    static KVELISTO_LOOP_INLINE float zeroWhere (Mask m, float x) noexcept { return m ? 0.0f : x; }

    // The whole part of a delay of at least 2 (truncation is the floor there), as a float; the
    // first tap the interpolator reads, one sample before it, into start.
    static KVELISTO_LOOP_INLINE float wholePart (float d, int& start) noexcept
    {
        const int n = static_cast<int> (d);
        start = n - 1;
        return static_cast<float> (n);
    }
};

// A first-order section in the framework's transposed direct form II.
template <typename T>
struct Section
{
    T b0, b1, a1, s1;
};

template <typename T>
KVELISTO_LOOP_INLINE T runSection (Section<T>& f, T x) noexcept
{
    const T y = f.b0 * x + f.s1;
    f.s1 = f.b1 * x - f.a1 * y;
    return y;
}

// One lane's (or one register of lanes') loop: the interpolator both lines are read with, the
// three loop low-passes, the DC blocker on the output, the stiffness all-passes, the pluck's
// position, the loop and pedal gains and the level follower.
template <typename T>
struct LoopState
{
    T c1, c2, c3, c4, frac;
    Section<T> filter1, filter2, filter3, dc;
    T allPass[numStages], allPassState[numStages];
    T pluckPosition, otherEnd; // where the pluck enters the first line, and 1 - that
    T loopGain, pedal, pedalFactor;
    T follower, keep, gain; // gain = 1 - keep

    template <typename A, typename B, typename F>
    static KVELISTO_LOOP_INLINE void sectionFields (A& a, B& b, F& f) noexcept
    {
        f (a.b0, b.b0);
        f (a.b1, b.b1);
        f (a.a1, b.a1);
        f (a.s1, b.s1);
    }

    // Spelt out stage by stage (not a loop), so that a state in registers stays in them.
    template <typename A, typename B, typename F, std::size_t... k>
    static KVELISTO_LOOP_INLINE void stageFields (A& a, B& b, F& f, std::index_sequence<k...>) noexcept
    {
        (f (a.allPass[k], b.allPass[k]), ...);
        (f (a.allPassState[k], b.allPassState[k]), ...);
    }

    // f (field of a, the same field of b) for every field: moves a state between lane types.
    template <typename A, typename B, typename F>
    static KVELISTO_LOOP_INLINE void forEachField (A& a, B& b, F&& f) noexcept
    {
        f (a.c1, b.c1);
        f (a.c2, b.c2);
        f (a.c3, b.c3);
        f (a.c4, b.c4);
        f (a.frac, b.frac);

        sectionFields (a.filter1, b.filter1, f);
        sectionFields (a.filter2, b.filter2, f);
        sectionFields (a.filter3, b.filter3, f);
        sectionFields (a.dc, b.dc, f);

        stageFields (a, b, f, std::make_index_sequence<numStages>());

        f (a.pluckPosition, b.pluckPosition);
        f (a.otherEnd, b.otherEnd);
        f (a.loopGain, b.loopGain);
        f (a.pedal, b.pedal);
        f (a.pedalFactor, b.pedalFactor);
        f (a.follower, b.follower);
        f (a.keep, b.keep);
        f (a.gain, b.gain);
    }
};

// The four taps of a line, oldest last.
template <typename T>
struct Taps
{
    T t0, t1, t2, t3;
};

// The third-order Lagrange read, in the framework delay line's order.
template <typename T>
KVELISTO_LOOP_INLINE T interpolate (const Taps<T>& t, T c1, T c2, T c3, T c4, T frac) noexcept
{
    return t.t0 * c1 + frac * (t.t1 * c2 + t.t2 * c3 + t.t3 * c4);
}

// The interpolator's coefficients for a fraction (1 .. 2, centred on the two middle taps); its
// negations are sign flips, a sixth a product (a glide's ramp sets them every sample, and a
// division is several times dearer).
template <typename Ops, typename T>
KVELISTO_LOOP_INLINE void lagrangeCoefficients (T frac, T& c1, T& c2, T& c3, T& c4) noexcept
{
    const T one = Ops::splat (1.0f), two = Ops::splat (2.0f), three = Ops::splat (3.0f);
    const T half = Ops::splat (0.5f), sixth = Ops::splat (1.0f / 6.0f);

    const T d1 = frac - one, d2 = frac - two, d3 = frac - three;
    const T minusD1 = Ops::negate (d1);
    c1 = ((minusD1 * d2) * d3) * sixth;
    c2 = (d2 * d3) * half;
    c3 = (minusD1 * d3) * half;
    c4 = (d1 * d2) * sixth;
}

// The interpolator for a delay already limited to the line's range (at least 2): the first tap
// (into start) and a fraction centred on the two middle taps, and its coefficients.
template <typename Ops, typename T, typename Start>
KVELISTO_LOOP_INLINE void tuneLimited (T d, Start& start, T& frac, T& c1, T& c2, T& c3, T& c4) noexcept
{
    const T n = Ops::wholePart (d, start);
    frac = d - n + Ops::splat (1.0f);
    lagrangeCoefficients<Ops> (frac, c1, c2, c3, c4);
}

// A glide's ramp sets the interpolator each sample: tuneLimited, the delay first limited to
// lowest .. highest. Returns the limited delay.
template <typename Ops, typename T, typename Start>
KVELISTO_LOOP_INLINE T tune (T d, T lowest, T highest, Start& start, T& frac, T& c1, T& c2, T& c3, T& c4) noexcept
{
    d = Ops::min (highest, Ops::max (lowest, d));
    tuneLimited<Ops> (d, start, frac, c1, c2, c3, c4);
    return d;
}

// The delay at a ramp's sample: taken from its start (not summed step by step), so that any
// sample's delay can be worked out on its own.
template <typename T>
KVELISTO_LOOP_INLINE T rampDelay (T start, T index, T step) noexcept
{
    return start + index * step;
}

// One sample of the loop, excited by the pluck as it reaches the first line (eA) and the second
// (eB: the same sample, or one a few samples older, see PluckExciter::setLineLag), its position
// splitting it between them: reads both lines' taps, and gives what goes into the first line
// (intoA) and the second (intoB); returns the sample. The pedal's gain falls only while pedalDown
// (a lane whose pedal is up may instead hold a pedal gain and factor of exactly 1: the loop gain
// times 1 is the same number).
template <typename Ops, typename T>
KVELISTO_LOOP_INLINE T step (LoopState<T>& s, const Taps<T>& tapsA, const Taps<T>& tapsB, T eA, T eB, bool pedalDown,
                             T& intoA, T& intoB) noexcept
{
    const T a = interpolate (tapsA, s.c1, s.c2, s.c3, s.c4, s.frac);
    const T b = interpolate (tapsB, s.c1, s.c2, s.c3, s.c4, s.frac);

    T p = runSection (s.filter3, runSection (s.filter1, a));
    const T q = runSection (s.filter2, b);

    for (int k = 0; k < numStages; ++k)
    {
        // Each stage is (c + z^-1) / (1 + c z^-1).
        const T y = s.allPass[k] * p + s.allPassState[k];
        s.allPassState[k] = p - y * s.allPass[k];
        p = y;
    }

    T g = s.loopGain;

    if (pedalDown)
    {
        s.pedal = s.pedal * s.pedalFactor;
        g = g * s.pedal;
    }

    // An inversion at each end of the string.
    intoA = eA * s.pluckPosition - q;
    intoB = s.otherEnd * eB - p * g;

    // With an inversion at each end the loop passes DC at the loop gain, so a pluck leaves a
    // slowly fading offset in it: the output leaves it behind.
    T out = runSection (s.dc, a);
    out = Ops::zeroWhere (Ops::less (Ops::abs (out) * Ops::splat (outputLevel), Ops::splat (silentBelow)), out);

    s.follower = Ops::abs (out) * s.gain + s.keep * s.follower;
    return out * Ops::splat (outputLevel);
}

// Whether a string's run ends after a sample: its level has fallen out, or the sample is not
// finite.
template <typename Ops, typename T>
KVELISTO_LOOP_INLINE typename Ops::Mask runEnds (T follower, T sample) noexcept
{
    return Ops::notBoth (Ops::greater (follower, Ops::splat (activeAbove)),
                         Ops::lessOrEqual (Ops::abs (sample), Ops::splat (std::numeric_limits<float>::max())));
}

} // namespace kvelisto::loop
