#include "voice/StringBank.h"

#include "voice/StringModel.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

bool StringBank::prepareString (StringModel& s) noexcept
{
   #if ! JUCE_USE_SIMD
    // Without vector registers a bank gains nothing: every string renders alone.
    if (true)
        return false;
   #endif

    if (s.rampRemaining > 0 || ! s.isActive())
        return false;

    // What the string's next sample would do first.
    if (s.retunePending || s.tuningApproximate)
        s.updateTuning();

    if (s.filtersDirty)
        s.rebuildLoopFilters();

    return ! (s.retunePending || s.tuningApproximate) && ! s.filtersDirty
           && (s.exciter.isSilent() || s.pluckCannotOutliveRun());
}

#if JUCE_USE_SIMD
namespace
{
constexpr int L = StringBank::lanes;
constexpr int numStages = DispersionFilter::numStages;

// A lane's line as the run moves it (read and written lane by lane).
struct LineLane
{
    float* buffer = nullptr;
    int size = 4;
    int position = 0;
    int delayInt = 1;
};

// The lanes' arithmetic, one array per quantity so that each step is one loop over the lanes.
// Unused lanes hold zeros (and a follower that never falls), so they compute zeros.
struct Lanes
{
    alignas (32) float cA1[L] {}, cA2[L] {}, cA3[L] {}, cA4[L] {}, fracA[L] {};
    alignas (32) float cB1[L] {}, cB2[L] {}, cB3[L] {}, cB4[L] {}, fracB[L] {};
    alignas (32) float f1b0[L] {}, f1b1[L] {}, f1a1[L] {}, f1s[L] {};
    alignas (32) float f2b0[L] {}, f2b1[L] {}, f2a1[L] {}, f2s[L] {};
    alignas (32) float f3b0[L] {}, f3b1[L] {}, f3a1[L] {}, f3s[L] {};
    alignas (32) float dcb0[L] {}, dcb1[L] {}, dca1[L] {}, dcs[L] {};
    alignas (32) float ap[numStages][L] {}, aps[numStages][L] {};
    alignas (32) float pluckPosition[L] {}, otherEnd[L] {}, loopGain[L] {};
    // A lane whose pedal is up keeps a pedal gain of exactly 1 with a factor of 1, so that the
    // loop gain is multiplied by 1: the same number as not multiplying it.
    alignas (32) float pedal[L] {}, pedalFactor[L] {};
    alignas (32) float follower[L] {}, keep[L] {}, gain[L] {};
};

// What a lane's string holds when it ends within a run (the run goes on computing it, unused).
struct Snapshot
{
    float f1s, f2s, f3s, dcs, follower, pedal;
    float aps[numStages];
};

using Pack = juce::dsp::SIMDRegister<float>;
using Mask = Pack::vMaskType;
constexpr int W = static_cast<int> (Pack::SIMDNumElements);
static_assert (L % W == 0, "the lanes fill whole vector registers");
constexpr int numPacks = L / W;

// The four taps of W lanes' lines, each tap across the lanes: t0 holds every lane's first tap.
void gatherTaps (const float* const* taps, Pack& t0, Pack& t1, Pack& t2, Pack& t3) noexcept
{
   #if JUCE_INTEL && ! defined (__AVX2__)
    // A lane's four taps lie side by side: one load each, then a transpose.
    static_assert (W == 4, "four lanes to a register");
    __m128 r0 = _mm_loadu_ps (taps[0]), r1 = _mm_loadu_ps (taps[1]);
    __m128 r2 = _mm_loadu_ps (taps[2]), r3 = _mm_loadu_ps (taps[3]);
    _MM_TRANSPOSE4_PS (r0, r1, r2, r3);
    t0 = Pack::fromNative (r0);
    t1 = Pack::fromNative (r1);
    t2 = Pack::fromNative (r2);
    t3 = Pack::fromNative (r3);
   #else
    alignas (32) float x[4][W];

    for (int w = 0; w < W; ++w)
        for (int t = 0; t < 4; ++t)
            x[t][w] = taps[w][t];

    t0 = Pack::fromRawArray (x[0]);
    t1 = Pack::fromRawArray (x[1]);
    t2 = Pack::fromRawArray (x[2]);
    t3 = Pack::fromRawArray (x[3]);
   #endif
}

Snapshot snapshot (int w, Pack f1s, Pack f2s, Pack f3s, Pack dcs, Pack follower, Pack pedal,
                   const Pack (&aps)[numStages][numPacks], int k) noexcept
{
    const auto i = static_cast<std::size_t> (w);
    Snapshot snap { f1s.get (i), f2s.get (i), f3s.get (i), dcs.get (i), follower.get (i), pedal.get (i), {} };

    for (int st = 0; st < numStages; ++st)
        snap.aps[st] = aps[st][k].get (i);

    return snap;
}
} // namespace

int StringBank::render (StringModel* const* strings, float* const* outputs, int* rendered, int numStrings,
                        int numSamples) noexcept
{
    const int n = std::min (numStrings, L);
    // A run with a pluck in it is as long as the pluck may be rendered ahead; without, longer
    // runs spread the cost of taking the strings' states in and out.
    bool anyPluck = false;

    for (int l = 0; l < n; ++l)
        anyPluck = anyPluck || ! strings[l]->exciter.isSilent();

    numSamples = std::min (numSamples, anyPluck ? longestRun : longestQuietRun);

    Lanes v;
    LineLane lineA[L], lineB[L];
    Snapshot ended[L];
    bool live[L] {};
    alignas (32) float pluck[longestRun][L];

    if (anyPluck)
        std::fill (&pluck[0][0], &pluck[0][0] + longestRun * L, 0.0f);
    int plucked[L] {};

    for (int l = 0; l < L; ++l)
    {
        v.follower[l] = 1.0f;
        v.gain[l] = 1.0f;
        v.pedal[l] = 1.0f;
        v.pedalFactor[l] = 1.0f;
    }

    float lineDummy[8] {};

    for (int l = 0; l < L; ++l)
    {
        lineA[l].buffer = lineDummy;
        lineB[l].buffer = lineDummy;
    }

    for (int l = 0; l < n; ++l)
    {
        auto& s = *strings[l];
        live[l] = true;
        rendered[l] = numSamples;

        const auto& ta = s.delayA.getTap();
        const auto& tb = s.delayB.getTap();
        lineA[l] = { s.delayA.getBuffer(), ta.size, ta.position, ta.delayInt };
        lineB[l] = { s.delayB.getBuffer(), tb.size, tb.position, tb.delayInt };
        v.cA1[l] = ta.c1; v.cA2[l] = ta.c2; v.cA3[l] = ta.c3; v.cA4[l] = ta.c4; v.fracA[l] = ta.delayFrac;
        v.cB1[l] = tb.c1; v.cB2[l] = tb.c2; v.cB3[l] = tb.c3; v.cB4[l] = tb.c4; v.fracB[l] = tb.delayFrac;

        const auto take = [l] (const FirstOrderSection& f, float* b0, float* b1, float* a1, float* st)
        {
            b0[l] = f.b0; b1[l] = f.b1; a1[l] = f.a1; st[l] = f.s1;
        };
        take (s.loopFilter1, v.f1b0, v.f1b1, v.f1a1, v.f1s);
        take (s.loopFilter2, v.f2b0, v.f2b1, v.f2a1, v.f2s);
        take (s.loopFilter3, v.f3b0, v.f3b1, v.f3a1, v.f3s);
        take (s.dcBlocker, v.dcb0, v.dcb1, v.dca1, v.dcs);

        for (int k = 0; k < numStages; ++k)
        {
            v.ap[k][l] = s.dispersion.stages[(size_t) k].coefficient;
            v.aps[k][l] = s.dispersion.stages[(size_t) k].state;
        }

        v.pluckPosition[l] = s.pluckPosition;
        v.otherEnd[l] = 1.0f - s.pluckPosition;
        v.loopGain[l] = s.loopGain;

        if (s.damped)
        {
            v.pedal[l] = s.dampingGain;
            v.pedalFactor[l] = s.dampingFactor;
        }

        v.follower[l] = s.level;
        v.keep[l] = s.levelSmoothing;
        v.gain[l] = 1.0f - s.levelSmoothing;

        // The pluck's samples ahead of the run, as the string's own run takes them.
        if (! s.exciter.isSilent())
        {
            float ahead[longestRun];
            plucked[l] = s.exciter.render (ahead, numSamples);

            for (int i = 0; i < plucked[l]; ++i)
                pluck[i][l] = ahead[i];
        }
    }

    // The lanes' state in vector registers for the run.
    constexpr int P = numPacks;
    Pack cA1[P], cA2[P], cA3[P], cA4[P], fracA[P], cB1[P], cB2[P], cB3[P], cB4[P], fracB[P];
    Pack f1b0[P], f1b1[P], f1a1[P], f1s[P], f2b0[P], f2b1[P], f2a1[P], f2s[P];
    Pack f3b0[P], f3b1[P], f3a1[P], f3s[P], dcb0[P], dcb1[P], dca1[P], dcs[P];
    Pack ap[numStages][P], aps[numStages][P];
    Pack pluckPosition[P], otherEnd[P], loopGain[P], pedal[P], pedalFactor[P], follower[P], keep[P], gain[P];
    Mask liveMask[P];

    for (int k = 0; k < P; ++k)
    {
        const int o = k * W;
        const auto load = [o] (const float* x) { return Pack::fromRawArray (x + o); };
        cA1[k] = load (v.cA1); cA2[k] = load (v.cA2); cA3[k] = load (v.cA3); cA4[k] = load (v.cA4); fracA[k] = load (v.fracA);
        cB1[k] = load (v.cB1); cB2[k] = load (v.cB2); cB3[k] = load (v.cB3); cB4[k] = load (v.cB4); fracB[k] = load (v.fracB);
        f1b0[k] = load (v.f1b0); f1b1[k] = load (v.f1b1); f1a1[k] = load (v.f1a1); f1s[k] = load (v.f1s);
        f2b0[k] = load (v.f2b0); f2b1[k] = load (v.f2b1); f2a1[k] = load (v.f2a1); f2s[k] = load (v.f2s);
        f3b0[k] = load (v.f3b0); f3b1[k] = load (v.f3b1); f3a1[k] = load (v.f3a1); f3s[k] = load (v.f3s);
        dcb0[k] = load (v.dcb0); dcb1[k] = load (v.dcb1); dca1[k] = load (v.dca1); dcs[k] = load (v.dcs);

        for (int st = 0; st < numStages; ++st)
        {
            ap[st][k] = load (v.ap[st]);
            aps[st][k] = load (v.aps[st]);
        }

        pluckPosition[k] = load (v.pluckPosition); otherEnd[k] = load (v.otherEnd); loopGain[k] = load (v.loopGain);
        pedal[k] = load (v.pedal); pedalFactor[k] = load (v.pedalFactor);
        follower[k] = load (v.follower); keep[k] = load (v.keep); gain[k] = load (v.gain);

        alignas (32) std::uint32_t on[W];
        for (int w = 0; w < W; ++w)
            on[w] = live[o + w] ? 0xffffffffu : 0u;
        liveMask[k] = Mask::fromRawArray (on);
    }

    const Pack outputLevel = Pack::expand (StringModel::outputLevel);
    const Pack silentBelow = Pack::expand (1.0e-15f);
    const Pack activeAbove = Pack::expand (0.0001f);
    const Pack largest = Pack::expand (std::numeric_limits<float>::max());
    int stillLive = n;

    for (int i = 0; i < numSamples && stillLive > 0; ++i)
    {
        // Where each lane's four taps start (the four never wrap: the line mirrors its start).
        const float* tapsA[L];
        const float* tapsB[L];

        for (int l = 0; l < L; ++l)
        {
            int ia = lineA[l].position + lineA[l].delayInt;
            if (ia >= lineA[l].size)
                ia -= lineA[l].size;
            tapsA[l] = lineA[l].buffer + ia;

            int ib = lineB[l].position + lineB[l].delayInt;
            if (ib >= lineB[l].size)
                ib -= lineB[l].size;
            tapsB[l] = lineB[l].buffer + ib;
        }

        alignas (32) float toA[L], toB[L], out[L];
        Mask endsNow[P];
        bool anyEnds = false;

        // The string's loopSample, W lanes at a time.
        for (int k = 0; k < P; ++k)
        {
            const int o = k * W;
            const auto load = [o] (const float* x) { return Pack::fromRawArray (x + o); };

            Pack a0, a1, a2, a3, b0, b1, b2, b3;
            gatherTaps (tapsA + o, a0, a1, a2, a3);
            gatherTaps (tapsB + o, b0, b1, b2, b3);

            const Pack a = a0 * cA1[k] + fracA[k] * (a1 * cA2[k] + a2 * cA3[k] + a3 * cA4[k]);
            const Pack b = b0 * cB1[k] + fracB[k] * (b1 * cB2[k] + b2 * cB3[k] + b3 * cB4[k]);

            const Pack y1 = f1b0[k] * a + f1s[k];
            f1s[k] = f1b1[k] * a - f1a1[k] * y1;
            Pack p = f3b0[k] * y1 + f3s[k];
            f3s[k] = f3b1[k] * y1 - f3a1[k] * p;

            // The string writes e x position + (-y2): the same number as e x position - y2.
            const Pack y2 = f2b0[k] * b + f2s[k];
            f2s[k] = f2b1[k] * b - f2a1[k] * y2;

            for (int st = 0; st < numStages; ++st)
            {
                const Pack y = ap[st][k] * p + aps[st][k];
                aps[st][k] = p - y * ap[st][k];
                p = y;
            }

            pedal[k] = pedal[k] * pedalFactor[k];
            const Pack g = loopGain[k] * pedal[k];

            const Pack e = anyPluck ? load (pluck[i]) : Pack::expand (0.0f);
            (e * pluckPosition[k] - y2).copyToRawArray (toA + o);
            (otherEnd[k] * e - p * g).copyToRawArray (toB + o);

            Pack dcOut = dcb0[k] * a + dcs[k];
            dcs[k] = dcb1[k] * a - dca1[k] * dcOut;

            dcOut = dcOut & ~Pack::lessThan (Pack::abs (dcOut) * outputLevel, silentBelow);
            follower[k] = Pack::abs (dcOut) * gain[k] + keep[k] * follower[k];

            const Pack sample = dcOut * outputLevel;
            sample.copyToRawArray (out + o);

            // Ends the string's run: its level has fallen out, or the sample is not finite.
            endsNow[k] = ~(Pack::greaterThan (follower[k], activeAbove)
                           & Pack::lessThanOrEqual (Pack::abs (sample), largest)) & liveMask[k];
            anyEnds = anyEnds || ! (endsNow[k] == 0u);
        }

        for (int l = 0; l < n; ++l)
        {
            if (! live[l])
                continue;

            outputs[l][i] = out[l];

            auto& la = lineA[l];
            la.buffer[la.position] = toA[l];
            if (la.position < 3)
                la.buffer[la.position + la.size] = toA[l];
            la.position = la.position > 0 ? la.position - 1 : la.size - 1;

            auto& lb = lineB[l];
            lb.buffer[lb.position] = toB[l];
            if (lb.position < 3)
                lb.buffer[lb.position + lb.size] = toB[l];
            lb.position = lb.position > 0 ? lb.position - 1 : lb.size - 1;
        }

        if (! anyEnds)
            continue;

        // A string whose run ends here keeps the state it has now; the others go on.
        for (int k = 0; k < P; ++k)
        {
            alignas (32) std::uint32_t ends[W];
            endsNow[k].copyToRawArray (ends);

            for (int w = 0; w < W; ++w)
            {
                const int l = k * W + w;

                if (ends[w] == 0u)
                    continue;

                live[l] = false;
                --stillLive;
                rendered[l] = i + 1;
                ended[l] = snapshot (w, f1s[k], f2s[k], f3s[k], dcs[k], follower[k], pedal[k], aps, k);
            }

            liveMask[k] = liveMask[k] & ~endsNow[k];
        }
    }

    for (int l = 0; l < n; ++l)
    {
        auto& s = *strings[l];

        if (live[l])
            ended[l] = snapshot (l % W, f1s[l / W], f2s[l / W], f3s[l / W], dcs[l / W], follower[l / W],
                                 pedal[l / W], aps, l / W);

        const auto& snap = ended[l];
        s.delayA.setPosition (lineA[l].position);
        s.delayB.setPosition (lineB[l].position);
        s.loopFilter1.s1 = snap.f1s;
        s.loopFilter2.s1 = snap.f2s;
        s.loopFilter3.s1 = snap.f3s;
        s.dcBlocker.s1 = snap.dcs;

        for (int k = 0; k < numStages; ++k)
            s.dispersion.stages[(size_t) k].state = snap.aps[k];

        s.level = snap.follower;

        if (s.damped)
            s.dampingGain = snap.pedal;

        // Samples the pluck was silent for in this run pass as they do in the string's own runs.
        if (rendered[l] > plucked[l])
            s.exciter.skip (rendered[l] - plucked[l]);
    }

    return numSamples;
}
#else
int StringBank::render (StringModel* const*, float* const*, int*, int, int) noexcept { return 0; }
#endif
