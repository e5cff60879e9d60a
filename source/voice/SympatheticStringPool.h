#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_dsp/juce_dsp.h>

#include <cstdint>
#include <vector>

// One sympathetic resonator, held by one sounding note.
struct SympatheticSlot
{
    bool active = false;
    int voiceId = -1;
    double frequency = 440.0;
    float coupling = 0.5f;
    juce::dsp::IIR::Filter<float> filter;
    float resonatorState = 0.0f;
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
// Every resonator is advanced exactly once per output sample, driven by the sum of all strings
// that list it as a partner. Since the synthesiser renders its voices one after another over a
// whole stretch of samples, the voices only record their drive while they render; the processor
// then advances the resonators sample by sample and mixes the response in:
//
//   processor, prepareToPlay:   pool.prepare (sampleRate, maxBlockSize)
//   processor, each block start: pool.setAmount (...); pool.setQ (...); pool.rebuildCouplings();
//   voice, startNote:           slot = pool.addNote (voiceId, frequency, material)
//   voice, per sample n:        pool.process (slot, n, stringSample, voiceBuffer.getWritePointer (0))
//                               (adds only its own string sample to the output)
//   voice, stop / end of note:  pool.releaseNote (voiceId)
//   processor, after the synth has rendered the block (before crosstalk and body):
//                               pool.renderBlock (outputBuffer, 0, numSamples)
//
// Single-threaded: every call must come from the audio thread (note entry from the editor goes
// through the processor's note FIFO), except prepare/setSampleRate while audio is stopped.
class SympatheticStringPool
{
public:
    static constexpr int numSlots = 16;
    static constexpr int defaultBlockCapacity = 4096;

    SympatheticStringPool();

    // Control thread, audio stopped: sizes the per-block drive storage (the only allocation),
    // then setSampleRate.
    void prepare (double newSampleRate, int maxBlockSize);

    // Note start: returns the slot index 0..15, or -1 when all 16 are taken.
    int addNote (int voiceId, double frequency, float materialCoupling, float materialDamping);

    // Any record with the string material's fields `sympatheticCoupling` and `damping`.
    template <typename Material>
    int addNote (int voiceId, double frequency, const Material& material)
    {
        return addNote (voiceId, frequency, material.sympatheticCoupling, material.damping);
    }

    void releaseNote (int voiceId);

    // Records the string sample of the slot's holder at sample index sampleIndex of the current
    // block. voiceOutput (optional) is the holder's own block buffer: the slot's sympathetic
    // response is added there too by renderBlock, so it holds all the voice contributes.
    // outputGain scales the slot's response at that sample (a holder fading out fades it too).
    void process (int slot, int sampleIndex, float input, float* voiceOutput = nullptr,
                  float outputGain = 1.0f) noexcept;

    // Every resonator falls silent at once (their holders keep their slots). For when nothing
    // is heard anyway: after the output has faded out for "all sound off".
    void silence() noexcept;

    // Advances every resonator once per sample of [startSample, startSample + numSamples) with the
    // summed drives, adds each sounding slot's softly limited partner response to every channel
    // of output (and to the voice buffers given to process), and clears the recorded drives.
    void renderBlock (juce::AudioBuffer<float>& output, int startSample, int numSamples) noexcept;

    void rebuildCouplings() noexcept;
    void buildCouplingTable() noexcept;

    static float harmonicAffinity (double f1, double f2) noexcept;
    static float ratioAffinity (double f1, double f2, double ratio, double tolerance) noexcept;
    void tuneResonator (juce::dsp::IIR::Filter<float>& filter, double frequency, float newQ) noexcept;

    void setAmount (float value) noexcept;
    void setQ (float value) noexcept;
    // The level at which the strings leave their loops (1 when they are not scaled). The limit
    // acts on the sum in loop units, so scaling the strings scales the pool's response with
    // them and the balance between strings and resonance stays what it was.
    void setStringLevel (float level) noexcept;
    void setSampleRate (double newSampleRate) noexcept;

    int findSlot (int voiceId) const noexcept;
    int findFreeSlot() const noexcept;

    // Soft limit of one voice's partner sum: linear within +-0.1, never beyond +-0.15.
    static float softLimit (float sum) noexcept;

    // ---- read access (tests, processor) ----
    float getAmount() const noexcept { return amount; }
    float getQ() const noexcept { return q; }
    bool isDirty() const noexcept { return dirty; }
    int getActiveTable() const noexcept { return activeTable; }
    const SympatheticSlot& getSlot (int i) const noexcept { return slots[(size_t) juce::jlimit (0, numSlots - 1, i)]; }
    const CouplingRow& getCouplingRow (int slot) const noexcept
    {
        return couplingTables[activeTable][(size_t) juce::jlimit (0, numSlots - 1, slot)];
    }
    int getActiveSlotCount() const noexcept;

private:
    float stringLevel = 1.0f;
    // The drivers of one resonator: the slots whose rows list it, with their weights.
    struct DriverRow
    {
        CouplingRow::Entry entries[numSlots - 1];
        int count = 0;
    };

    void fillSlot (int index, double frequency, float materialCoupling, float materialDamping) noexcept;
    void clearDrives (int startSample, int numSamples) noexcept;

    SympatheticSlot slots[numSlots];
    CouplingRow couplingTables[2][numSlots];
    DriverRow driverTables[2][numSlots];
    int activeTable = 0;
    bool dirty = false;
    float amount = 0.3f;
    float q = 5.0f;
    double sampleRate = 44100.0;

    // Per-block recordings of process(): the holder's string sample and whether it sounded,
    // per slot and sample; plus where to add each slot's response besides the output.
    int blockCapacity = 0;
    std::vector<float> drives;            // numSlots x blockCapacity
    std::vector<std::uint8_t> sounding;   // numSlots x blockCapacity
    std::vector<float> outputGains;       // numSlots x blockCapacity
    float* voiceOutputs[numSlots] {};
    int resetAt[numSlots];                // sample at which a re-taken slot starts afresh, -1 none
    bool resetPending[numSlots] {};
    bool touched[numSlots] {};
};
