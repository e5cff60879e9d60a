/*
 * Keeps up to numSlots resonating strings, each a leaky excitation feeding a band-pass biquad
 * tuned to a held note, and couples them by how harmonically related their pitches are. Note
 * starts and releases are queued with the sample where they happen. renderBlock cuts each block
 * into spans at those samples and at fade ends, applies whatever is due, rebuilds the
 * double-buffered coupling table when that changes it, and runs renderSpan over each span. The
 * per-sample drives and output gains held in the aligned recordings are read there. Each string's
 * response goes to a summed mix for every channel and back to the voice buffers in that slot's
 * output runs.
 */
#include "voice/SympatheticStringPool.h"

#include "voice/WideRegisters.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>

namespace kvelisto
{

SympatheticStringPool::SympatheticStringPool()
{
    // Usable before the first prepare; prepare sizes the storage for the host's block size.
    prepare (sampleRate, defaultBlockCapacity);
}

void SympatheticStringPool::prepare (double newSampleRate, int maxBlockSize)
{
    // A negative block size becomes 0, which leaves the recordings with only the alignment slack
    // and makes renderBlock return at once.
    blockCapacity = juce::jmax (0, maxBlockSize);
    // One row of all slots is 64 bytes, so aligning each recording's start aligns every row.
    const auto size = (size_t) (numSlots * blockCapacity);
    constexpr size_t alignFloats = 16;
    // Three sample-major regions of numSlots floats per sample (drives, output gains, responses),
    // one float per sample for the mixed responses, and 16 spare floats so the start can move up
    // to a 64-byte boundary.
    recordings.assign (3 * size + (size_t) blockCapacity + alignFloats, 0.0f);
    const auto address = reinterpret_cast<std::uintptr_t> (recordings.data());
    // Skips floats until the address is a multiple of 64; e.g. an address 40 past a boundary moves
    // up (64 - 40) = 24 bytes, 6 floats.
    drives = recordings.data() + ((64 - address % 64) % 64) / sizeof (float);
    outputGains = drives + size;
    responses = outputGains + size;
    mixedResponses = responses + size;
    // Every sample starts with no recorded gain, so renderSpan sees no holder gain for any slot
    // until one is written above half of notSounding.
    std::fill (outputGains, outputGains + size, notSounding);

    // Preparing silences every string: no slot is held or fading any more.
    for (int i = 0; i < numSlots; ++i)
    {
        // Resets each slot's note, fade end, resonance state, output-run list and touched flag;
        // the lane decay is taken from the freshly reset slot so lane and slot agree.
        slots[i] = {};
        freeFrom[i] = 0;
        resonances[i] = {};
        numOutputRuns[i] = 0;
        touched[i] = false;
        clearLane (i);
        lanes.decay[i] = slots[i].decay;
        lanes.holderGain[i] = 0.0f;

        // Affinities to every other slot are cleared here; apply fills them when a note starts.
        for (auto& a : affinities[i])
            a = 0.0f;
    }

    numEvents = 0;
    eventPosition = 0;
    blockStart = 0;
    // setSampleRate derives the fade length and marks the table dirty; rebuildTable then publishes
    // a table with no couplings, since nothing sounds.
    setSampleRate (newSampleRate);
    rebuildTable();
}

//==============================================================================
void SympatheticStringPool::fillSlot (int index, double frequency, float materialCoupling, float materialDamping) noexcept
{
    // The slot's note data changes at once, but its resonator only changes when the queued start
    // is applied at its sample.
    auto& s = slots[index];
    s.frequency = frequency;
    s.coupling = materialCoupling;
    // The share of excitation kept per sample: damping 0 gives 0.9998, damping 1 gives 0.995,
    // damping 0.5 gives 0.9974.
    s.decay = 0.995f + 0.0048f * (1.0f - materialDamping);

    Event e;
    e.slot = index;
    e.start = true;
    e.frequency = frequency;
    e.coupling = materialCoupling;
    e.decay = s.decay;
    queue (e);
}

int SympatheticStringPool::addNote (int voiceId, double frequency, float materialCoupling, float materialDamping)
{
    // A voice that already holds a slot is retuned in place, keeping that slot and its held state;
    // another start is queued for it.
    if (const auto existing = findSlot (voiceId); existing >= 0)
    {
        fillSlot (existing, frequency, materialCoupling, materialDamping);
        return existing;
    }

    // A free slot is one not held whose fade has ended by the current sample; the first in slot
    // order is taken.
    auto index = findFreeSlot();

    // Every slot held or still fading: the fade nearest its end gives way.
    if (index < 0)
        for (int i = 0; i < numSlots; ++i)
            if (! slots[i].active && (index < 0 || freeFrom[i] < freeFrom[index]))
                index = i;

    // Only when every slot is held is none found; the note then gets no resonator.
    if (index < 0)
        return -1;

    fillSlot (index, frequency, materialCoupling, materialDamping);
    // Set after fillSlot so the slot now belongs to the new holder; a stolen fading slot stops
    // fading once its queued start is applied.
    slots[index].voiceId = voiceId;
    slots[index].active = true;
    return index;
}

void SympatheticStringPool::releaseNote (int voiceId)
{
    // Only held slots are found, so releasing an unknown voice or one already released does
    // nothing.
    const auto index = findSlot (voiceId);

    if (index < 0)
        return;

    slots[index].active = false;
    slots[index].voiceId = -1;
    // The slot stays out of findFreeSlot's reach until its fade has run, counted in absolute
    // samples from the release's place in the block.
    freeFrom[index] = blockStart + eventPosition + fadeLength;

    // The event carries only the slot; apply fades the slot when start is not set.
    Event e;
    e.slot = index;
    queue (e);
}

int SympatheticStringPool::findSlot (int voiceId) const noexcept
{
    for (int i = 0; i < numSlots; ++i)
        if (slots[i].active && slots[i].voiceId == voiceId)
            return i;

    return -1;
}

int SympatheticStringPool::findFreeSlot() const noexcept
{
    // Absolute sample of the current event position, the same clock as freeFrom.
    const auto now = blockStart + eventPosition;

    for (int i = 0; i < numSlots; ++i)
        if (! slots[i].active && freeFrom[i] <= now)
            return i;

    return -1;
}

int SympatheticStringPool::getActiveSlotCount() const noexcept
{
    int n = 0;

    for (const auto& s : slots)
        n += s.active ? 1 : 0;

    return n;
}

int SympatheticStringPool::getSoundingSlotCount() const noexcept
{
    const auto now = blockStart + eventPosition;
    int n = 0;

    // A released note still counts for fadeLength samples after its release; a never-used slot has
    // freeFrom 0 and does not count.
    for (int i = 0; i < numSlots; ++i)
        n += slots[i].active || freeFrom[i] > now ? 1 : 0;

    return n;
}

//==============================================================================
void SympatheticStringPool::queue (const Event& e) noexcept
{
    Event timed = e;
    // Kept within the block's sample range, so an event never lands beyond blockCapacity.
    timed.sample = juce::jlimit (0, juce::jmax (0, blockCapacity), eventPosition);

    // More note starts and releases in one block than the queue holds: this one takes effect at
    // once rather than not at all.
    if (numEvents == maxEvents)
    {
        // Applied at its clamped sample, so a release's fade is still timed from there; the table
        // is rebuilt now because no later applyDue sees this event.
        apply (timed);
        rebuildTable();
        return;
    }

    // In sample order; events at the same sample in the order they came.
    int at = numEvents;

    // Shifting only later samples keeps equal samples in arrival order, e.g. a release then a
    // start both at sample 100 stay in that order.
    while (at > 0 && events[at - 1].sample > timed.sample)
    {
        events[at] = events[at - 1];
        --at;
    }

    events[at] = timed;
    ++numEvents;
}

void SympatheticStringPool::apply (const Event& e) noexcept
{
    const int i = e.slot;
    auto& r = resonances[i];

    if (! e.start)
    {
        // Releasing a slot that is not held, whether already fading or never started, leaves its
        // fade end unchanged.
        if (r.held)
        {
            r.held = false;
            r.endsAt = blockStart + e.sample + fadeLength;
        }

        return;
    }

    // A start also takes over a fading slot: held again, with its excitation cleared and the
    // filter retuned, which zeroes the filter memory.
    r.sounding = true;
    r.held = true;
    r.frequency = e.frequency;
    r.coupling = e.coupling;
    lanes.decay[i] = e.decay;
    lanes.excitation[i] = 0.0f;
    lanes.holderGain[i] = 1.0f;
    tuneResonator (i, e.frequency, q);

    // Stored both ways because each direction scores the second frequency against the first;
    // entries toward silent slots keep stale values that rebuildTable skips.
    for (int j = 0; j < numSlots; ++j)
    {
        if (j == i || ! resonances[j].sounding)
            continue;

        affinities[i][j] = harmonicAffinity (e.frequency, resonances[j].frequency);
        affinities[j][i] = harmonicAffinity (resonances[j].frequency, e.frequency);
    }
}

bool SympatheticStringPool::applyDue (int n) noexcept
{
    // True when the coupling table must change: a fade ended or a note started. A release alone
    // keeps the slot sounding and so keeps its couplings.
    bool changed = false;
    const auto now = blockStart + n;

    for (int i = 0; i < numSlots; ++i)
    {
        auto& r = resonances[i];

        if (r.sounding && ! r.held && r.endsAt <= now)
        {
            r.sounding = false;
            // Excitation and filter memory go to rest, so a later start begins from silence.
            clearLane (i);
            changed = true;
        }
    }

    int applied = 0;

    while (applied < numEvents && events[applied].sample <= n)
    {
        apply (events[applied]);
        changed = changed || events[applied].start;
        ++applied;
    }

    if (applied > 0)
    {
        // Moves the pending events to the front; their samples stay relative to the block.
        std::copy (events + applied, events + numEvents, events);
        numEvents -= applied;
    }

    return changed;
}

//==============================================================================
float SympatheticStringPool::ratioAffinity (double f1, double f2, double ratio, double tolerance) noexcept
{
    // Negated comparisons make a NaN frequency, ratio or tolerance score 0.
    if (! (f1 > 0.0) || ! (ratio > 0.0) || ! (tolerance > 1.0))
        return 0.0f;

    // x is 1 when f2 is exactly ratio times f1.
    const double x = f2 / f1 / ratio;

    if (! (x >= 1.0 / tolerance && x <= tolerance))
        return 0.0f;

    // Falls linearly from 1 at x = 1 to 0 at the tolerance's edge: with tolerance 1.00868 and x =
    // 1.004, 1 - 0.004 / 0.00868 gives about 0.54.
    return 1.0f - (float) (std::abs (x - 1.0) / (tolerance - 1.0));
}

float SympatheticStringPool::harmonicAffinity (double f1, double f2) noexcept
{
    // ratioA and ratioB are the same interval both ways round, so either string may be the higher.
    struct AffinityClass
    {
        double ratioA, ratioB, tolerance;
        float weight;
    };

    // Unison, octave, fifth, major third; the first class that scores decides.
    static constexpr AffinityClass classes[] = {
        { 1.0, 1.0, 1.00578, 0.9f },
        { 0.5, 2.0, 1.00868, 0.7f },
        { 2.0 / 3.0, 1.5, 1.01159, 0.5f },
        { 1.25, 0.8, 1.01451, 0.3f },
    };

    // Every class lies within about an octave either way: a pair further apart (most pairs of a
    // chord across the strings) scores nothing, which this says without the classes' divisions.
    if (const double apart = f1 > 0.0 ? f2 / f1 : 0.0; ! (apart > 0.49 && apart < 2.03))
        return 0.0f;

    // E.g. 220 Hz against 330 Hz: unison and octave leave x outside their bands, the fifth's ratio
    // 1.5 gives x = 1 and closeness 1, so the result is 0.5.
    for (const auto& c : classes)
    {
        const auto closeness = juce::jmax (ratioAffinity (f1, f2, c.ratioA, c.tolerance),
                                           ratioAffinity (f1, f2, c.ratioB, c.tolerance));

        if (closeness > 0.0f)
            return c.weight * closeness;
    }

    return 0.0f;
}

void SympatheticStringPool::tuneResonator (int slot, double frequency, float newQ) noexcept
{
    if (slot < 0 || slot >= numSlots)
        return;

    double f = (frequency >= 20.0) ? frequency : 20.0; // also catches a frequency that is not a number
    // At 48 kHz the centre is capped at 21600 Hz, below half the sample rate.
    f = juce::jmin (f, 0.45 * sampleRate);

    // b0 b1 b2 a0 a1 a2, normalised by a0 as the library's filter does (b1 is 0 for a band-pass).
    const auto c = juce::dsp::IIR::ArrayCoefficients<float>::makeBandPass (sampleRate, (float) f, newQ);
    // A zero a0 leaves all four coefficients at 0, a lane that passes nothing.
    const auto a0Inv = juce::approximatelyEqual (c[3], 0.0f) ? 0.0f : 1.0f / c[3];
    lanes.b0[slot] = c[0] * a0Inv;
    lanes.b2[slot] = c[2] * a0Inv;
    lanes.a1[slot] = c[4] * a0Inv;
    lanes.a2[slot] = c[5] * a0Inv;
    // Retuning drops the filter memory but keeps the excitation.
    lanes.z1[slot] = 0.0f;
    lanes.z2[slot] = 0.0f;
}

void SympatheticStringPool::clearLane (int slot) noexcept
{
    lanes.excitation[slot] = 0.0f;
    lanes.z1[slot] = 0.0f;
    lanes.z2[slot] = 0.0f;
}

//==============================================================================
void SympatheticStringPool::setAmount (float value) noexcept
{
    if (! std::isfinite (value))
        return;

    const auto a = juce::jlimit (0.0f, 1.0f, value);

    // Changes of 0.01 or less are stored but mark nothing dirty, so the weights keep the old
    // amount until something else rebuilds the table.
    if (std::abs (a - amount) > 0.01f)
        dirty = true;

    amount = a;
}

void SympatheticStringPool::setQ (float value) noexcept
{
    if (! std::isfinite (value))
        return;

    const auto newQ = juce::jlimit (0.1f, 20.0f, value);

    // Changes under 0.05 are dropped entirely; q keeps its old value.
    if (std::abs (newQ - q) < 0.05f)
        return;

    q = newQ;

    // Only sounding slots are retuned, which clears their filter memory; the others are tuned when
    // their start is applied.
    for (int i = 0; i < numSlots; ++i)
        if (resonances[i].sounding)
            tuneResonator (i, resonances[i].frequency, q);
}

void SympatheticStringPool::setSampleRate (double newSampleRate) noexcept
{
    // A rate that is not finite or not positive keeps the previous one, but the fade and filters
    // are still recomputed from it.
    if (std::isfinite (newSampleRate) && newSampleRate > 0.0)
        sampleRate = newSampleRate;

    // At least one sample, so fadeScale stays finite.
    fadeLength = juce::jmax (1, (int) std::lround (releaseFadeSeconds * sampleRate));
    // Rounded up, so that a whole fade left is at least 1 and the fade's start is exactly 1.
    fadeScale = std::nextafter (1.0f / (float) fadeLength, std::numeric_limits<float>::infinity());

    for (int i = 0; i < numSlots; ++i)
        if (resonances[i].sounding)
            tuneResonator (i, resonances[i].frequency, q);

    dirty = true;
}

//==============================================================================
void SympatheticStringPool::rebuildTable() noexcept
{
    // Writes into the table not in use and switches activeTable only once it is complete.
    const int t = 1 - activeTable;
    auto& rows = couplingTables[t];
    auto& m = matrices[t];

    for (int i = 0; i < numSlots; ++i)
    {
        rows[i].count = 0;
        m.drivesAny[i] = false;
        m.heardAny[i] = false;

        for (int j = 0; j < numSlots; ++j)
        {
            m.driveWeights[i][j] = 0.0f;
            m.listens[i][j] = 0.0f;
        }
    }

    for (int i = 0; i < numSlots; ++i)
    {
        if (! resonances[i].sounding)
            continue;

        for (int j = 0; j < numSlots; ++j)
        {
            if (j == i || ! resonances[j].sounding)
                continue;

            const auto a = affinities[i][j];

            // A row holds at most CouplingRow::maxEntries partners; further partners in slot order
            // get no coupling.
            if (a > 0.0f && rows[i].count < CouplingRow::maxEntries)
            {
                // E.g. both couplings 1, affinity 0.5 (a fifth) and amount 1 give w = 0.025.
                const auto w = resonances[j].coupling * resonances[i].coupling * a * amount * 0.05f;
                rows[i].entries[rows[i].count++] = { j, w };

                // String i hears resonator j, and drives it with the same weight.
                m.listens[j][i] = 1.0f;
                m.driveWeights[i][j] = w;
                m.drivesAny[i] = true;
                m.heardAny[j] = true;
            }
        }
    }

    activeTable = t;
    dirty = false;
}

void SympatheticStringPool::rebuildCouplings() noexcept
{
    // Applies what is due at the block's first sample first, so the table covers starts queued so
    // far; a pending amount or rate change also rebuilds it.
    if (applyDue (0) || dirty)
        rebuildTable();
}

//==============================================================================

void SympatheticStringPool::setStringLevel (float level) noexcept
{
    // Zero, negative or non-finite levels fall back to 1, since renderSpan divides by this level.
    stringLevel = level > 0.0f && std::isfinite (level) ? level : 1.0f;
}

float SympatheticStringPool::softLimit (float sum) noexcept
{
    // Identity within ±0.1; beyond it the excess is bent by tanh so the result stays short of
    // ±0.15. E.g. 0.2 gives 0.1 + 0.05 × tanh (0.2), about 0.1099.
    if (sum > 0.1f)
        return 0.1f + 0.05f * std::tanh (2.0f * (sum - 0.1f));

    if (sum < -0.1f)
        return -0.1f + 0.05f * std::tanh (2.0f * (sum + 0.1f));

    return sum;
}

float SympatheticStringPool::limitSum (float sum) noexcept
{
    // Scaling tanh by reach makes the curve leave the straight line with slope 1 and approach
    // ±sumCeiling without passing it.
    const float reach = sumCeiling - sumLinearLimit;

    if (sum > sumLinearLimit)
        return sumLinearLimit + reach * std::tanh ((sum - sumLinearLimit) / reach);

    if (sum < -sumLinearLimit)
        return -sumLinearLimit + reach * std::tanh ((sum + sumLinearLimit) / reach);

    return sum;
}

float SympatheticStringPool::sumGain (float sum) noexcept
{
    // The factor that takes sum to its limited value; 1 inside the linear range.
    return std::abs (sum) > sumLinearLimit ? limitSum (sum) / sum : 1.0f;
}

void SympatheticStringPool::silence() noexcept
{
    // Only resonator state is cleared; notes, fades and couplings stay.
    for (int i = 0; i < numSlots; ++i)
        clearLane (i);
}

void SympatheticStringPool::clearDrives (int startSample, int numSamples) noexcept
{
    // Each call resets touched and the output runs, so the next block's drives and runs start
    // empty.
    bool any = false;

    for (int i = 0; i < numSlots; ++i)
    {
        any = any || touched[i];
        touched[i] = false;
        numOutputRuns[i] = 0;
    }

    // With no slot touched, the range is taken to be still clear from the last call and the fill
    // is skipped.
    if (! any)
        return;

    // Sample-major: sample n's slots occupy n × numSlots up to (n + 1) × numSlots.
    const auto from = (std::ptrdiff_t) (startSample * numSlots);
    const auto to = (std::ptrdiff_t) ((startSample + numSamples) * numSlots);
    std::fill (drives + from, drives + to, 0.0f);
    std::fill (outputGains + from, outputGains + to, notSounding);
}

namespace
{
#if JUCE_USE_SIMD
using Pack = juce::dsp::SIMDRegister<float>;
using PackMask = Pack::vMaskType;

// Lane-wise division, by the platform's divide instruction where one exists and one lane at a time
// otherwise.
Pack divide (Pack a, Pack b) noexcept
{
# if JUCE_INTEL && defined(__AVX2__)
    return Pack::fromNative (_mm256_div_ps (a.value, b.value));
# elif JUCE_INTEL
    return Pack::fromNative (_mm_div_ps (a.value, b.value));
# elif JUCE_ARM && (defined(__aarch64__) || defined(_M_ARM64))
    return Pack::fromNative (vdivq_f32 (a.value, b.value));
# else
    for (size_t i = 0; i < Pack::size(); ++i)
        a.set (i, a.get (i) / b.get (i));
    return a;
# endif
}

// SIMDRegister's comparison with a scalar holds only when every lane equals it, so negating it
// asks whether any lane of the mask is set.
bool anyLane (PackMask m) noexcept { return ! (m == 0u); }
#else
// Without vector registers: the same operations, one float at a time.
struct PackMask
{
    bool on;
    PackMask operator~() const noexcept { return { ! on }; }
    PackMask operator| (PackMask o) const noexcept { return { on || o.on }; }
};

struct Pack
{
    float v;
    static constexpr size_t size() noexcept { return 1; }
    static Pack fromRawArray (const float* p) noexcept { return { *p }; }
    static Pack expand (float s) noexcept { return { s }; }
    static Pack abs (Pack a) noexcept { return { std::abs (a.v) }; }
    static PackMask greaterThan (Pack a, Pack b) noexcept { return { a.v > b.v }; }
    static Pack min (Pack a, Pack b) noexcept { return { a.v < b.v ? a.v : b.v }; }
    void copyToRawArray (float* p) const noexcept { *p = v; }
    Pack operator+ (Pack o) const noexcept { return { v + o.v }; }
    Pack operator- (Pack o) const noexcept { return { v - o.v }; }
    Pack operator* (Pack o) const noexcept { return { v * o.v }; }
    Pack operator& (PackMask m) const noexcept { return { m.on ? v : 0.0f }; }
};

Pack divide (Pack a, Pack b) noexcept { return { a.v / b.v }; }
bool anyLane (PackMask m) noexcept { return m.on; }
#endif

constexpr int packWidth = (int) Pack::size();

// The sum of one sample's 16 responses, always formed in the same pairs: it does not depend on
// which slots sound (those that do not add exactly nothing).
inline float sumOfRow (const float* r) noexcept
{
    float half[8], quarter[4];

    for (int i = 0; i < 8; ++i)
        half[i] = r[i] + r[i + 8];

    for (int i = 0; i < 4; ++i)
        quarter[i] = half[i] + half[i + 4];

    return (quarter[0] + quarter[2]) + (quarter[1] + quarter[3]);
}

// The slots' responses at one sample, heard (out) and as their holders hold them (toHolder),
// summed: when the sum reaches beyond the pool's linear range, every response is scaled alike
// to bring it to the limited sum; otherwise nothing changes.
inline float mixTogether (float* out, float* toHolder, float level) noexcept
{
    const float sum = sumOfRow (out);

    // A NaN sum fails the comparison and is returned unchanged.
    if (! (std::abs (sum) > SympatheticStringPool::sumLinearLimit * level))
        return sum;

    // Limiting acts on sum / level, so the linear range grows with the string level; g is the
    // ratio of the limited value to that normalised sum.
    const float g = SympatheticStringPool::sumGain (sum / level);

    for (int i = 0; i < SympatheticStringPool::numSlots; ++i)
    {
        out[i] *= g;
        toHolder[i] *= g;
    }

    // Recomputed from the scaled responses, so the returned mix matches what is written to out.
    return sumOfRow (out);
}

// a where the mask is set, else b (adding the other side's zero leaves a value as it was).
Pack select (PackMask m, Pack a, Pack b) noexcept { return (a & m) + (b & ~m); }

#if KVELISTO_WIDE_REGISTERS
# define KVELISTO_POOL_WIDE_PASS 1

// GCC vector types of eight floats and eight ints, used only by the AVX-targeted pass.
typedef float Wide __attribute__ ((vector_size (32)));
typedef int WideMask __attribute__ ((vector_size (32)));

// The pool's lanes, recordings and scalar settings gathered so the free function can run
// renderSpan's pass without reaching into the pool.
struct Span
{
    float* excitation;
    float* z1;
    float* z2;
    float* left;
    float* holderGain;
    const float* decay;
    const float* b0;
    const float* b2;
    const float* a1;
    const float* a2;
    const float* fadeStep;
    const float* drives;
    const float* gains;
    const float (*driveWeights)[SympatheticStringPool::numSlots];
    const float (*listens)[SympatheticStringPool::numSlots];
    const int* driverSlots;
    int numDrivers;
    const int* heardSlots;
    int numHeard;
    float level;
    float silentBelow;
    float fadeScale;
    float* responses;
    float* mixed;
};

// renderSpan's pass, eight lanes at a time (see there).
__attribute__ ((target ("avx"))) void renderSpanWide (const Span& d, int start, int end) noexcept
{
    constexpr int numSlots = SympatheticStringPool::numSlots;
    constexpr int width = 8;
    constexpr int numPacks = numSlots / width;
    static_assert (numSlots % width == 0, "the slots fill whole vector registers");

    Wide excitation[numPacks], z1[numPacks], z2[numPacks], left[numPacks], holderGain[numPacks];
    Wide decay[numPacks], b0[numPacks], b2[numPacks], a1[numPacks], a2[numPacks], fadeStep[numPacks];

    for (int g = 0; g < numPacks; ++g)
    {
        const int o = g * width;
        // memcpy loads and stores make no alignment demand on the lane arrays.
        std::memcpy (&excitation[g], d.excitation + o, sizeof (Wide));
        std::memcpy (&z1[g], d.z1 + o, sizeof (Wide));
        std::memcpy (&z2[g], d.z2 + o, sizeof (Wide));
        std::memcpy (&left[g], d.left + o, sizeof (Wide));
        std::memcpy (&holderGain[g], d.holderGain + o, sizeof (Wide));
        std::memcpy (&decay[g], d.decay + o, sizeof (Wide));
        std::memcpy (&b0[g], d.b0 + o, sizeof (Wide));
        std::memcpy (&b2[g], d.b2 + o, sizeof (Wide));
        std::memcpy (&a1[g], d.a1 + o, sizeof (Wide));
        std::memcpy (&a2[g], d.a2 + o, sizeof (Wide));
        std::memcpy (&fadeStep[g], d.fadeStep + o, sizeof (Wide));
    }

    const Wide zero {};
    const Wide one = zero + 1.0f;
    const Wide level = zero + d.level;
    const Wide linearLimit = zero + 0.1f;
    const Wide silentBelow = zero + d.silentBelow;
    const Wide fadeScale = zero + d.fadeScale;

    for (int n = start; n < end; ++n)
    {
        const float* x = d.drives + n * numSlots;
        const float* gain = d.gains + n * numSlots;

        Wide drive[numPacks];

        for (auto& v : drive)
            v = zero;

        for (int k = 0; k < d.numDrivers; ++k)
        {
            const int j = d.driverSlots[k];
            const Wide xj = zero + x[j];

            for (int g = 0; g < numPacks; ++g)
            {
                Wide w;
                std::memcpy (&w, d.driveWeights[j] + g * width, sizeof (Wide));
                drive[g] = drive[g] + w * xj;
            }
        }

        alignas (64) float response[numSlots];
        Wide ownGain[numPacks], heldGain[numPacks];

        for (int g = 0; g < numPacks; ++g)
        {
            const Wide e = excitation[g] * decay[g] + drive[g];
            const Wide y = b0[g] * e + z1[g];
            const Wide nextZ1 = z2[g] - a1[g] * y;
            const Wide nextZ2 = b2[g] * e - a2[g] * y;

            excitation[g] = e;
            z1[g] = nextZ1;
            z2[g] = nextZ2;

            left[g] = left[g] - fadeStep[g];
            const Wide scaled = left[g] * fadeScale;
            // The comparison gives a lane mask, and the vector ternary picks scaled where it is
            // set, 1 elsewhere.
            const Wide fade = scaled < one ? scaled : one;
            const Wide heardOut = y * fade;
            std::memcpy (response + g * width, &heardOut, sizeof (Wide));

            Wide gains;
            std::memcpy (&gains, gain + g * width, sizeof (Wide));
            // A lane counts as recorded when its gain exceeds half of notSounding, as in
            // renderSpan.
            const WideMask recorded = gains > silentBelow;
            ownGain[g] = recorded ? gains : holderGain[g] * fade;
            heldGain[g] = recorded ? gains : zero;
            holderGain[g] = recorded ? gains : holderGain[g];
        }

        Wide heard[numPacks];

        for (auto& v : heard)
            v = zero;

        for (int k = 0; k < d.numHeard; ++k)
        {
            const int j = d.heardSlots[k];
            const Wide r = zero + response[j];

            for (int g = 0; g < numPacks; ++g)
            {
                Wide l;
                std::memcpy (&l, d.listens[j] + g * width, sizeof (Wide));
                heard[g] = heard[g] + l * r;
            }
        }

        alignas (64) float limited[numSlots];
        int beyondLinear = 0;

        for (int g = 0; g < numPacks; ++g)
        {
            const Wide t = heard[g] / level;
            // Clearing each float's sign bit gives its magnitude.
            const Wide magnitude = (Wide) ((WideMask) t & 0x7fffffff);
            const WideMask beyond = magnitude > linearLimit;

            // Comparison lanes are -1 where true, so OR-ing them tells whether any lane passed the
            // linear limit.
            for (int l = 0; l < width; ++l)
                beyondLinear |= beyond[l];

            std::memcpy (limited + g * width, &t, sizeof (Wide));
        }

        if (beyondLinear != 0)
            for (auto& t : limited)
                t = SympatheticStringPool::softLimit (t);

        alignas (64) float out[numSlots];
        float* toHolder = d.responses + n * numSlots;

        for (int g = 0; g < numPacks; ++g)
        {
            Wide lim;
            std::memcpy (&lim, limited + g * width, sizeof (Wide));
            const Wide o = level * lim * ownGain[g];
            const Wide h = level * lim * heldGain[g];
            std::memcpy (out + g * width, &o, sizeof (Wide));
            std::memcpy (toHolder + g * width, &h, sizeof (Wide));
        }

        d.mixed[n] = mixTogether (out, toHolder, d.level);
    }

    for (int g = 0; g < numPacks; ++g)
    {
        const int o = g * width;
        std::memcpy (d.excitation + o, &excitation[g], sizeof (Wide));
        std::memcpy (d.z1 + o, &z1[g], sizeof (Wide));
        std::memcpy (d.z2 + o, &z2[g], sizeof (Wide));
        std::memcpy (d.left + o, &left[g], sizeof (Wide));
        std::memcpy (d.holderGain + o, &holderGain[g], sizeof (Wide));
    }
}
#else
# define KVELISTO_POOL_WIDE_PASS 0
#endif
} // namespace

// One pass over [start, end) with no note starting, releasing or ending inside it, all 16
// resonators side by side in vector registers. Every sum is formed in the order of the coupling
// rows' entries, so the result is the same as advancing the resonators one by one. Each slot's
// limited response goes to `responses`, sample-major; a slot that no string hears gives 0.
void SympatheticStringPool::renderSpan (int start, int end, const CouplingMatrix& m, const int* driverSlots,
                                        int numDrivers, const int* heardSlots, int numHeard) noexcept
{
#if KVELISTO_POOL_WIDE_PASS
    // processorHasAvx picks the eight-lane pass at run time; without it the Pack pass below runs.
    if (processorHasAvx)
    {
        const Span span { lanes.excitation, lanes.z1, lanes.z2, lanes.left, lanes.holderGain, lanes.decay, lanes.b0,
                          lanes.b2, lanes.a1, lanes.a2, lanes.fadeStep, drives, outputGains, m.driveWeights, m.listens,
                          driverSlots, numDrivers, heardSlots, numHeard, stringLevel, 0.5f * notSounding, fadeScale,
                          responses, mixedResponses };
        renderSpanWide (span, start, end);
        return;
    }
#endif

    static_assert (numSlots % packWidth == 0, "the slots fill whole vector registers");
    constexpr int numPacks = numSlots / packWidth;

    Pack excitation[numPacks], z1[numPacks], z2[numPacks], left[numPacks], holderGain[numPacks];
    Pack decay[numPacks], b0[numPacks], b2[numPacks], a1[numPacks], a2[numPacks], fadeStep[numPacks];

    for (int g = 0; g < numPacks; ++g)
    {
        const int o = g * packWidth;
        excitation[g] = Pack::fromRawArray (lanes.excitation + o);
        z1[g] = Pack::fromRawArray (lanes.z1 + o);
        z2[g] = Pack::fromRawArray (lanes.z2 + o);
        left[g] = Pack::fromRawArray (lanes.left + o);
        holderGain[g] = Pack::fromRawArray (lanes.holderGain + o);
        decay[g] = Pack::fromRawArray (lanes.decay + o);
        b0[g] = Pack::fromRawArray (lanes.b0 + o);
        b2[g] = Pack::fromRawArray (lanes.b2 + o);
        a1[g] = Pack::fromRawArray (lanes.a1 + o);
        a2[g] = Pack::fromRawArray (lanes.a2 + o);
        fadeStep[g] = Pack::fromRawArray (lanes.fadeStep + o);
    }

    const Pack zero = Pack::expand (0.0f);
    const Pack one = Pack::expand (1.0f);
    const Pack silentBelow = Pack::expand (0.5f * notSounding);
    const Pack level = Pack::expand (stringLevel);
    const Pack linearLimit = Pack::expand (0.1f);
    const Pack scale = Pack::expand (fadeScale);

    for (int n = start; n < end; ++n)
    {
        const float* x = drives + n * numSlots;
        const float* gain = outputGains + n * numSlots;

        // 1. Every resonator advances once, driven by the sum of its drivers (a slot that does
        //    not sound has none and stays at rest). It is heard at its fade.
        Pack drive[numPacks];

        for (auto& d : drive)
            d = zero;

        for (int k = 0; k < numDrivers; ++k)
        {
            const int j = driverSlots[k];
            const Pack xj = Pack::expand (x[j]);

            for (int g = 0; g < numPacks; ++g)
                drive[g] = drive[g] + Pack::fromRawArray (m.driveWeights[j] + g * packWidth) * xj;
        }

        alignas (64) float response[numSlots];
        Pack ownGain[numPacks], heldGain[numPacks];

        for (int g = 0; g < numPacks; ++g)
        {
            // The excitation leaks by decay and gathers this sample's drive, then feeds a
            // transposed direct-form II band-pass whose b1 term is 0.
            const Pack e = excitation[g] * decay[g] + drive[g];
            const Pack y = b0[g] * e + z1[g];
            const Pack nextZ1 = z2[g] - a1[g] * y;
            const Pack nextZ2 = b2[g] * e - a2[g] * y;

            excitation[g] = e;
            z1[g] = nextZ1;
            z2[g] = nextZ2;

            // left counts down one per sample while fading and stays put while held. E.g. with
            // fadeLength 4800, a slot released at this span's start has left 4800, giving fade
            // about 4799/4800 at the first sample and 0 at the sample before its fade end.
            left[g] = left[g] - fadeStep[g];
            const Pack fade = Pack::min (left[g] * scale, one);
            (y * fade).copyToRawArray (response + g * packWidth);

            // A slot heard by its holder's string at the holder's gain, or, released, at its
            // last gain times the fade.
            const Pack gains = Pack::fromRawArray (gain + g * packWidth);
            const PackMask recorded = Pack::greaterThan (gains, silentBelow);
            ownGain[g] = select (recorded, gains, holderGain[g] * fade);
            // Only a recorded gain sends the response back to the holder; without one the holder
            // gets nothing while the mix uses the last gain, fading out.
            heldGain[g] = gains & recorded;
            // The latest recorded gain is remembered for use once recordings stop.
            holderGain[g] = select (recorded, gains, holderGain[g]);
        }

        // 2. Every string hears its partners, softly limited.
        Pack heard[numPacks];

        for (auto& h : heard)
            h = zero;

        for (int k = 0; k < numHeard; ++k)
        {
            const int j = heardSlots[k];
            const Pack r = Pack::expand (response[j]);

            for (int g = 0; g < numPacks; ++g)
                heard[g] = heard[g] + Pack::fromRawArray (m.listens[j] + g * packWidth) * r;
        }

        alignas (64) float limited[numSlots];
        bool beyondLinear = false;

        for (int g = 0; g < numPacks; ++g)
        {
            // Divided by the string level so the soft limit works on a level-independent scale; it
            // is multiplied back below.
            const Pack t = divide (heard[g], level);
            beyondLinear = beyondLinear || anyLane (Pack::greaterThan (Pack::abs (t), linearLimit));
            t.copyToRawArray (limited + g * packWidth);
        }

        // softLimit leaves values within ±0.1 unchanged, so running it over every lane once any
        // exceeds that bends only those beyond.
        if (beyondLinear)
            for (auto& t : limited)
                t = softLimit (t);

        alignas (64) float out[numSlots];
        // Writes straight into this sample's row of responses, which renderBlock later adds to the
        // holders' buffers.
        float* toHolder = responses + n * numSlots;

        for (int g = 0; g < numPacks; ++g)
        {
            const int o = g * packWidth;
            const Pack lim = level * Pack::fromRawArray (limited + o);
            (lim * ownGain[g]).copyToRawArray (out + o);
            (lim * heldGain[g]).copyToRawArray (toHolder + o);
        }

        mixedResponses[n] = mixTogether (out, toHolder, stringLevel);
    }

    // Only state that evolves is written back; coefficients and fade steps come from tuneResonator
    // and renderBlock.
    for (int g = 0; g < numPacks; ++g)
    {
        const int o = g * packWidth;
        excitation[g].copyToRawArray (lanes.excitation + o);
        z1[g].copyToRawArray (lanes.z1 + o);
        z2[g].copyToRawArray (lanes.z2 + o);
        left[g].copyToRawArray (lanes.left + o);
        holderGain[g].copyToRawArray (lanes.holderGain + o);
    }
}

void SympatheticStringPool::renderBlock (juce::AudioBuffer<float>& output, int startSample, int numSamples) noexcept
{
    startSample = juce::jmax (0, startSample);
    // Clipped to the prepared capacity, since the recordings hold only blockCapacity samples.
    const int end = juce::jmin (startSample + juce::jmax (0, numSamples), blockCapacity);

    if (end <= startSample)
        return;

    bool anySounding = false;

    for (const auto& r : resonances)
        anySounding = anySounding || r.sounding;

    // Nothing sounds and nothing starts: only the clock moves on.
    if (! anySounding && numEvents == 0)
    {
        clearDrives (startSample, end - startSample);
        // Advances by end, counting the block from its sample 0, the origin of every event's
        // sample.
        blockStart += end;
        eventPosition = 0;
        return;
    }

    const bool audible = amount > 0.0f;
    // Marks slots that had coupling partners in any span; only those add to the outputs.
    bool spoke[numSlots] {};

    // Starts, releases and fade ends at or before startSample take effect before the first span.
    if (applyDue (startSample) || dirty)
        rebuildTable();

    // The block runs in spans between the samples where a note starts or releases or a fade
    // ends; the resonators and the couplings change there, and nowhere else.
    for (int n = startSample; n < end;)
    {
        int to = end;

        if (numEvents > 0)
            to = juce::jmin (to, events[0].sample);

        for (int i = 0; i < numSlots; ++i)
        {
            const auto& r = resonances[i];

            if (r.sounding && ! r.held)
                to = (int) juce::jmin ((std::int64_t) to, r.endsAt - blockStart);
        }

        if (audible)
        {
            const auto& m = matrices[activeTable];
            const auto& rows = couplingTables[activeTable];
            int driverSlots[numSlots], heardSlots[numSlots];
            int numDrivers = 0, numHeard = 0;

            for (int i = 0; i < numSlots; ++i)
            {
                const auto& r = resonances[i];

                // Only slots touched since the last clearDrives have drive samples in the
                // recordings; the others stay out of the drive sums.
                if (touched[i] && m.drivesAny[i])
                    driverSlots[numDrivers++] = i;
                if (m.heardAny[i])
                    heardSlots[numHeard++] = i;

                spoke[i] = spoke[i] || rows[i].count > 0;

                // What is left of the fade, in samples: a held slot has all of it.
                const bool fading = r.sounding && ! r.held;
                // Recomputed from the absolute clock at each span, so splitting a block into spans
                // leaves the fade's course unchanged.
                lanes.left[i] = fading ? (float) (r.endsAt - (blockStart + n))
                                       : (r.sounding ? (float) fadeLength : 0.0f);
                lanes.fadeStep[i] = fading ? 1.0f : 0.0f;
            }

            renderSpan (n, to, m, driverSlots, numDrivers, heardSlots, numHeard);
        }

        n = to;

        // The span ends where the next event or fade end lies, so what is due there applies before
        // the next span; events at end itself carry over to the next block.
        if (n < end && applyDue (n))
            rebuildTable();
    }

    if (audible)
    {
        int speakers[numSlots];
        int numSpeakers = 0;

        for (int i = 0; i < numSlots; ++i)
            if (spoke[i])
                speakers[numSpeakers++] = i;

        // The strings' responses, summed, go to every channel; each string's own goes to the voice
        // buffer of whoever held its slot at each sample (where that voice sounded).
        if (numSpeakers > 0)
            for (int c = 0; c < output.getNumChannels(); ++c)
                juce::FloatVectorOperations::add (output.getWritePointer (c, startSample), mixedResponses + startSample,
                                                  juce::jmin (end, output.getNumSamples()) - startSample);

        for (int k = 0; k < numSpeakers; ++k)
        {
            const int i = speakers[k];
            auto* runs = outputRuns[i];
            const int numRuns = numOutputRuns[i];
            // Sorted by start sample, each run covers samples up to the next run's start, so a
            // slot handed between voices inside the block splits its responses at the handover.
            std::sort (runs, runs + numRuns, [] (const OutputRun& a, const OutputRun& b)
                       { return a.from < b.from; });

            for (int r = 0; r < numRuns; ++r)
            {
                // Samples before the first run's start go to no voice buffer.
                const int from = juce::jmax (startSample, runs[r].from);
                const int to = r + 1 < numRuns ? juce::jmin (end, runs[r + 1].from) : end;
                float* own = runs[r].output;

                for (int n = from; n < to; ++n)
                    own[n] += responses[n * numSlots + i];
            }
        }
    }

    // Clears the rendered range of drives and gains for the next block, and with it the output
    // runs and touched flags.
    clearDrives (startSample, end - startSample);

    // Starts and releases at the block's end happen at the next block's start.
    for (int e = 0; e < numEvents; ++e)
        events[e].sample = juce::jmax (0, events[e].sample - end);

    blockStart += end;
    eventPosition = 0;
}

} // namespace kvelisto
