#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace kvelisto
{

// One sympathetic resonator, held by one sounding note.
struct SympatheticSlot
{
    bool active = false; // held by a sounding note (a released note's resonance still fades)
    int voiceId = -1;
    double frequency = 440.0;
    float coupling = 0.5f;
    float decay = 0.9995f;
};

// The partners of one slot: which other resonators it hears and how strongly.
struct CouplingRow
{
    static constexpr int maxEntries = 15;

    struct Entry
    {
        int partner = -1;
        float weight = 0.0f;
    };

    Entry entries[maxEntries];
    int count = 0;
};

// Strings ringing along with consonant sounding strings: 16 resonators, one per sounding note,
// coupled by the harmonic relation of their frequencies.
//
// The 16 resonators are computed side by side (one lane each) so that the compiler can run them
// in vector registers; the couplings are kept as dense 16 x 16 matrices for the same reason.
//
// Every resonator is advanced exactly once per output sample, driven by the sum of all strings
// that list it as a partner. Since the synthesiser renders its voices one after another over a
// whole stretch of samples, the voices only record their drive while they render; the processor
// then advances the resonators sample by sample and mixes the response in:
//
//   processor, prepareToPlay:   pool.prepare (sampleRate, maxBlockSize)
//   processor, each block start: pool.setAmount (...); pool.setQ (...); pool.rebuildCouplings();
//   synthesiser, after it rendered up to sample n of the block: pool.setEventPosition (n)
//   voice, startNote:           slot = pool.addNote (voiceId, frequency, material)
//   voice, per sample n:        pool.process (slot, n, stringSample, voiceBuffer.getWritePointer (0))
//                               (adds only its own string sample to the output)
//   voice, stop / end of note:  pool.releaseNote (voiceId)
//   processor, after the synth has rendered the block (before crosstalk and body):
//                               pool.renderBlock (outputBuffer, 0, numSamples)
//
// A note's start and release take effect at their own sample of the block: the slots change
// hands at once (so that the voices know their slots), while the resonators, the couplings and
// the fades follow when the block is replayed, at those samples. So the output does not depend
// on where the host's blocks end. A released note's resonance fades out over releaseFadeSeconds
// (its resonator still heard by its partners, and they by it) before its slot is free again.
//
// Single-threaded: every call must come from the audio thread (note entry from the editor goes
// through the processor's note FIFO), except prepare/setSampleRate while audio is stopped.
class SympatheticStringPool
{
public:
    static constexpr int numSlots = 16;
    static constexpr int defaultBlockCapacity = 4096;
    static constexpr double releaseFadeSeconds = 0.025;

    SympatheticStringPool();

    // Not copyable: the recordings are reached through pointers into the pool's own storage
    // (a move hands the storage over with them).
    SympatheticStringPool (const SympatheticStringPool&) = delete;
    SympatheticStringPool& operator= (const SympatheticStringPool&) = delete;
    SympatheticStringPool (SympatheticStringPool&&) noexcept = default;
    SympatheticStringPool& operator= (SympatheticStringPool&&) noexcept = default;

    // Control thread, audio stopped: sizes the per-block drive storage (the only allocation),
    // frees every slot (preparing silences the strings), then setSampleRate.
    void prepare (double newSampleRate, int maxBlockSize);

    // Where in the current block the note starts and releases that follow happen (the sample the
    // synthesiser has rendered up to). Each renderBlock sets it back to the next block's start.
    void setEventPosition (int sampleIndex) noexcept { eventPosition = juce::jmax (0, sampleIndex); }

    // Note start: returns the slot index 0..15, or -1 when all 16 are taken. A note started again
    // on the same voice keeps its slot, its resonator starting afresh. When no slot is free, the
    // one whose resonance is closest to the end of its fade is taken.
    int addNote (int voiceId, double frequency, float materialCoupling, float materialDamping);

    // Any record with the string material's fields `sympatheticCoupling` and `damping`.
    template <typename Material>
    int addNote (int voiceId, double frequency, const Material& material)
    {
        return addNote (voiceId, frequency, material.sympatheticCoupling, material.damping);
    }

    // The voice's note no longer holds its slot: its resonance fades out from here.
    void releaseNote (int voiceId);

    // Records the string sample of the slot's holder at sample index sampleIndex of the current
    // block. voiceOutput (optional) is the holder's own block buffer: the slot's sympathetic
    // response is added there too by renderBlock, at the samples the holder recorded, so it holds
    // all the voice contributes. outputGain (0 or more) scales the slot's response at that sample (a
    // holder fading out fades it too). Inline: the voices call it for every sample they render.
    void process (int slot, int sampleIndex, float input, float* voiceOutput = nullptr,
                  float outputGain = 1.0f) noexcept
    {
        if (amount <= 0.0f || slot < 0 || slot >= numSlots || sampleIndex < 0 || sampleIndex >= blockCapacity)
            return;

        const auto k = (size_t) (sampleIndex * numSlots + slot);
        drives[k] = input;
        outputGains[k] = outputGain;
        touched[slot] = true;
        noteOutput (slot, sampleIndex, voiceOutput);
    }

    // process for each of a run of count samples from firstSample on, at an output gain of 1.
    void processRun (int slot, int firstSample, const float* input, int count, float* voiceOutput = nullptr) noexcept
    {
        if (amount <= 0.0f || slot < 0 || slot >= numSlots)
            return;

        const int from = std::max (firstSample, 0);
        const int to = std::min (firstSample + count, blockCapacity);

        if (from >= to)
            return;

        for (int i = from; i < to; ++i)
        {
            const auto k = (size_t) (i * numSlots + slot);
            drives[k] = input[i - firstSample];
            outputGains[k] = 1.0f;
        }

        touched[slot] = true;
        noteOutput (slot, from, voiceOutput);
    }

    // Every resonator falls silent at once (their holders keep their slots). For when nothing
    // is heard anyway: after the output has faded out for "all sound off".
    void silence() noexcept;

    // Advances every resonator once per sample of [startSample, startSample + numSamples) with the
    // summed drives, adds each sounding slot's softly limited partner response to every channel
    // of output (and to the voice buffers given to process), all of them scaled alike where their
    // sum goes beyond the pool's linear range (limitSum), and clears the recorded drives. The
    // note starts and releases of the block take effect at their samples on the way; those at the
    // block's end wait for the next block. Called once per block, after the voices.
    void renderBlock (juce::AudioBuffer<float>& output, int startSample, int numSamples) noexcept;

    // Block start: the note starts and releases that came before it (at the end of the last
    // block, or while no block ran) take effect, and the couplings follow a changed amount.
    void rebuildCouplings() noexcept;

    static float harmonicAffinity (double f1, double f2) noexcept;
    static float ratioAffinity (double f1, double f2, double ratio, double tolerance) noexcept;

    void setAmount (float value) noexcept;
    void setQ (float value) noexcept;
    // The level at which the strings leave their loops (1 when they are not scaled). The limit
    // acts on the sum in loop units, so scaling the strings scales the pool's response with
    // them and the balance between strings and resonance stays what it was.
    void setStringLevel (float level) noexcept;
    void setSampleRate (double newSampleRate) noexcept;

    int findSlot (int voiceId) const noexcept;
    // The first slot that is neither held nor fading, or -1.
    int findFreeSlot() const noexcept;

    // Soft limit of one voice's partner sum: linear within +-0.1, never beyond +-0.15.
    static float softLimit (float sum) noexcept;

    // The strings ring along on one soundboard, so what they add together is bounded too, not
    // only each string's share: the resonance of two or three notes passes as it is, while a run
    // of many consonant notes (every string heard by several others, each share in its limit)
    // would pile up to twice a plucked string's peak. Linear within +-sumLinearLimit, curving
    // smoothly (slope 1 at the knee) towards +-sumCeiling; in the strings' loop units, like
    // softLimit.
    static constexpr float sumLinearLimit = 0.2f;
    static constexpr float sumCeiling = 0.3f;
    static float limitSum (float sum) noexcept;
    // The gain that takes the slots' summed response `sum` (in loop units) to limitSum (sum).
    static float sumGain (float sum) noexcept;

    // ---- read access (tests, processor) ----
    float getAmount() const noexcept { return amount; }
    float getQ() const noexcept { return q; }
    // The couplings are about to change: a note started or released, or the amount moved.
    bool isDirty() const noexcept { return dirty || numEvents > 0; }
    // Held slots, as the voices see them.
    const SympatheticSlot& getSlot (int i) const noexcept { return slots[(size_t) juce::jlimit (0, numSlots - 1, i)]; }
    // The couplings in force at the last sample rendered.
    const CouplingRow& getCouplingRow (int slot) const noexcept
    {
        return couplingTables[activeTable][(size_t) juce::jlimit (0, numSlots - 1, slot)];
    }
    int getActiveSlotCount() const noexcept;
    // Slots whose resonators sound: held, or fading after their release.
    int getSoundingSlotCount() const noexcept;

private:
    float stringLevel = 1.0f;

    // The couplings as dense matrices, indexed [source slot][target lane], so that one source adds
    // to all 16 lanes in one sweep: drive[p] = sum over j of driveWeights[j][p] * string[j], and
    // heard[i] = sum over j of listens[j][i] * response[j] (listens is 1 where row i lists j).
    // Sources are swept in ascending slot order, the order of the rows' entries, so every sum is
    // formed exactly as the entry by entry sums were.
    struct CouplingMatrix
    {
        alignas (64) float driveWeights[numSlots][numSlots] {};
        alignas (64) float listens[numSlots][numSlots] {};
        bool drivesAny[numSlots] {}; // the slot's string drives at least one resonator
        bool heardAny[numSlots] {};  // the slot's resonator is heard by at least one string
    };

    // Resonator state and coefficients, one lane per slot. A resonator is its excitation
    // (a leaky integrator of its drive) through a band-pass in transposed direct form II;
    // the band-pass has no b1 term. A slot's resonance is heard at `fade` times its level: 1
    // while held, falling to 0 over the release fade (`left` samples of it remain, `fadeStep`
    // is 1 while it fades); `holderGain` is the holder's last output gain, which a released
    // slot fades from.
    struct Lanes
    {
        alignas (64) float excitation[numSlots] {};
        alignas (64) float decay[numSlots] {};
        alignas (64) float b0[numSlots] {};
        alignas (64) float b2[numSlots] {};
        alignas (64) float a1[numSlots] {};
        alignas (64) float a2[numSlots] {};
        alignas (64) float z1[numSlots] {};
        alignas (64) float z2[numSlots] {};
        alignas (64) float left[numSlots] {};
        alignas (64) float fadeStep[numSlots] {};
        alignas (64) float holderGain[numSlots] {};
    };

    // A slot as the resonators play it: the slots change hands at once, the resonators at the
    // sample where that happens.
    struct Resonance
    {
        bool sounding = false; // held or fading
        bool held = false;
        double frequency = 440.0;
        float coupling = 0.5f;
        std::int64_t endsAt = 0; // a fading slot's first silent sample, on the pool's clock
    };

    // Where a slot's response goes besides the output, from which sample of the block on: the
    // buffer its holder gave (a slot may change hands within a block).
    struct OutputRun
    {
        int from = 0;
        float* output = nullptr;
    };

    static constexpr int maxOutputRuns = 4;

    void noteOutput (int slot, int sampleIndex, float* voiceOutput) noexcept
    {
        auto& n = numOutputRuns[slot];

        if (voiceOutput == nullptr || (n > 0 && outputRuns[slot][n - 1].output == voiceOutput) || n == maxOutputRuns)
            return;

        outputRuns[slot][n++] = { sampleIndex, voiceOutput };
    }

    // A note start or release, waiting for its sample.
    struct Event
    {
        int sample = 0;
        int slot = 0;
        bool start = false;
        double frequency = 440.0;
        float coupling = 0.5f;
        float decay = 0.9995f;
    };

    static constexpr int maxEvents = 256;

    void fillSlot (int index, double frequency, float materialCoupling, float materialDamping) noexcept;
    void queue (const Event& e) noexcept;
    void apply (const Event& e) noexcept;
    // Applies every event and fade end due at sample n of the block; true when the couplings
    // changed.
    bool applyDue (int n) noexcept;
    void rebuildTable() noexcept;
    void tuneResonator (int slot, double frequency, float newQ) noexcept;
    void clearDrives (int startSample, int numSamples) noexcept;
    void clearLane (int slot) noexcept;
    void renderSpan (int start, int end, const CouplingMatrix& matrix, const int* driverSlots, int numDrivers,
                     const int* heardSlots, int numHeard) noexcept;

    SympatheticSlot slots[numSlots];
    std::int64_t freeFrom[numSlots] {}; // when a released slot's fade has ended, on the pool's clock
    Resonance resonances[numSlots];
    float affinities[numSlots][numSlots] {}; // of the sounding slots' frequencies, [i][j] = a (f_i, f_j)
    Lanes lanes;
    CouplingRow couplingTables[2][numSlots];
    CouplingMatrix matrices[2];
    int activeTable = 0;
    bool dirty = false;
    float amount = 0.3f;
    float q = 5.0f;
    double sampleRate = 44100.0;
    int fadeLength = 1;
    float fadeScale = 1.0f; // 1 / fadeLength, rounded up so that a whole fade left is exactly 1

    // The pool's clock: samples rendered since prepare, at the current block's start.
    std::int64_t blockStart = 0;
    int eventPosition = 0;
    Event events[maxEvents];
    int numEvents = 0;

    // Per-block recordings of process(), sample-major (sample n of slot s at n * numSlots + s) so
    // that one sample of all slots is one contiguous row: the holder's string sample and its
    // output gain, which is notSounding where the holder did not sound; and, laid out alike, each
    // slot's limited response as far as its holder sounded (for the voice buffers), besides the
    // sum of all the slots' responses at each sample (for the output).
    static constexpr float notSounding = -1.0f;
    int blockCapacity = 0;
    // They live in one allocation, each aligned for the widest vector loads.
    std::vector<float> recordings;
    float* drives = nullptr;         // blockCapacity x numSlots
    float* outputGains = nullptr;    // blockCapacity x numSlots
    float* responses = nullptr;      // blockCapacity x numSlots
    float* mixedResponses = nullptr; // blockCapacity: each sample's responses summed
    OutputRun outputRuns[numSlots][maxOutputRuns] {};
    int numOutputRuns[numSlots] {};
    bool touched[numSlots] {};
};

} // namespace kvelisto
