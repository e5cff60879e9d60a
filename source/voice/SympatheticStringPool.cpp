#include "voice/SympatheticStringPool.h"

#include <cmath>

SympatheticStringPool::SympatheticStringPool()
{
    for (int i = 0; i < numSlots; ++i)
    {
        resetAt[i] = -1;
        // Second order from the start, so that retuning on the audio thread never resizes the
        // filter state.
        tuneResonator (slots[i].filter, slots[i].frequency, q);
    }

    // Usable before the first prepare; prepare sizes the storage for the host's block size.
    prepare (sampleRate, defaultBlockCapacity);
}

void SympatheticStringPool::prepare (double newSampleRate, int maxBlockSize)
{
    blockCapacity = juce::jmax (0, maxBlockSize);
    drives.assign ((size_t) (numSlots * blockCapacity), 0.0f);
    sounding.assign ((size_t) (numSlots * blockCapacity), 0);
    outputGains.assign ((size_t) (numSlots * blockCapacity), 1.0f);

    for (int i = 0; i < numSlots; ++i)
    {
        voiceOutputs[i] = nullptr;
        resetAt[i] = -1;
        resetPending[i] = false;
        touched[i] = false;
    }

    setSampleRate (newSampleRate);
}

//==============================================================================
void SympatheticStringPool::fillSlot (int index, double frequency, float materialCoupling, float materialDamping) noexcept
{
    auto& s = slots[index];
    s.frequency = frequency;
    s.resonatorState = 0.0f;
    s.coupling = materialCoupling;
    s.decay = 0.995f + 0.0048f * (1.0f - materialDamping);
    s.filter.reset();
    tuneResonator (s.filter, frequency, q);
    dirty = true;

    // The drives of this block are replayed after the voices have rendered; the new holder's
    // resonator must start afresh at its own first sample, not at the block start.
    resetPending[index] = true;
    resetAt[index] = -1;
}

int SympatheticStringPool::addNote (int voiceId, double frequency, float materialCoupling, float materialDamping)
{
    if (const auto existing = findSlot (voiceId); existing >= 0)
    {
        fillSlot (existing, frequency, materialCoupling, materialDamping);
        return existing;
    }

    const auto index = findFreeSlot();

    if (index < 0)
        return -1;

    fillSlot (index, frequency, materialCoupling, materialDamping);
    slots[index].voiceId = voiceId;
    slots[index].active = true;
    return index;
}

void SympatheticStringPool::releaseNote (int voiceId)
{
    const auto index = findSlot (voiceId);

    if (index < 0)
        return;

    slots[index].active = false;
    slots[index].voiceId = -1;
    dirty = true;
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
    for (int i = 0; i < numSlots; ++i)
        if (! slots[i].active)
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

//==============================================================================
float SympatheticStringPool::ratioAffinity (double f1, double f2, double ratio, double tolerance) noexcept
{
    if (! (f1 > 0.0) || ! (ratio > 0.0) || ! (tolerance > 1.0))
        return 0.0f;

    const double x = f2 / f1 / ratio;

    if (! (x >= 1.0 / tolerance && x <= tolerance))
        return 0.0f;

    return 1.0f - (float) (std::abs (x - 1.0) / (tolerance - 1.0));
}

float SympatheticStringPool::harmonicAffinity (double f1, double f2) noexcept
{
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

    for (const auto& c : classes)
    {
        const auto closeness = juce::jmax (ratioAffinity (f1, f2, c.ratioA, c.tolerance),
                                           ratioAffinity (f1, f2, c.ratioB, c.tolerance));

        if (closeness > 0.0f)
            return c.weight * closeness;
    }

    return 0.0f;
}

void SympatheticStringPool::tuneResonator (juce::dsp::IIR::Filter<float>& filter, double frequency, float newQ) noexcept
{
    double f = (frequency >= 20.0) ? frequency : 20.0;   // also catches a frequency that is not a number
    f = juce::jmin (f, 0.45 * sampleRate);

    // Written into the filter's existing coefficient storage: no allocation on the audio thread.
    *filter.coefficients = juce::dsp::IIR::ArrayCoefficients<float>::makeBandPass (sampleRate, f, (double) newQ);
    filter.reset();
}

//==============================================================================
void SympatheticStringPool::setAmount (float value) noexcept
{
    if (! std::isfinite (value))
        return;

    const auto a = juce::jlimit (0.0f, 1.0f, value);

    if (std::abs (a - amount) > 0.01f)
        dirty = true;

    amount = a;
}

void SympatheticStringPool::setQ (float value) noexcept
{
    if (! std::isfinite (value))
        return;

    const auto newQ = juce::jlimit (0.1f, 20.0f, value);

    if (std::abs (newQ - q) < 0.05f)
        return;

    q = newQ;

    for (auto& s : slots)
        if (s.active)
            tuneResonator (s.filter, s.frequency, q);
}

void SympatheticStringPool::setSampleRate (double newSampleRate) noexcept
{
    if (std::isfinite (newSampleRate) && newSampleRate > 0.0)
        sampleRate = newSampleRate;

    for (auto& s : slots)
    {
        if (s.active)
        {
            s.filter.reset();
            tuneResonator (s.filter, s.frequency, q);
        }
    }

    dirty = true;
}

//==============================================================================
void SympatheticStringPool::buildCouplingTable() noexcept
{
    const int t = 1 - activeTable;
    auto& rows = couplingTables[t];
    auto& driverRows = driverTables[t];

    for (int i = 0; i < numSlots; ++i)
    {
        rows[i].count = 0;
        driverRows[i].count = 0;
    }

    for (int i = 0; i < numSlots; ++i)
    {
        if (! slots[i].active)
            continue;

        for (int j = 0; j < numSlots; ++j)
        {
            if (j == i || ! slots[j].active)
                continue;

            const auto a = harmonicAffinity (slots[i].frequency, slots[j].frequency);

            if (a > 0.0f && rows[i].count < CouplingRow::maxEntries)
            {
                const auto w = slots[j].coupling * slots[i].coupling * a * amount * 0.05f;
                rows[i].entries[rows[i].count++] = { j, w };

                // Slot i's string drives resonator j with the same weight; keep the transpose so
                // that each resonator can sum its drives in one pass.
                auto& d = driverRows[j];
                d.entries[d.count++] = { i, w };
            }
        }
    }
}

void SympatheticStringPool::rebuildCouplings() noexcept
{
    if (! dirty)
        return;

    buildCouplingTable();
    activeTable = 1 - activeTable;
    dirty = false;
}

//==============================================================================
void SympatheticStringPool::setStringLevel (float level) noexcept
{
    stringLevel = level > 0.0f && std::isfinite (level) ? level : 1.0f;
}

float SympatheticStringPool::softLimit (float sum) noexcept
{
    if (sum > 0.1f)
        return 0.1f + 0.05f * std::tanh (2.0f * (sum - 0.1f));

    if (sum < -0.1f)
        return -0.1f + 0.05f * std::tanh (2.0f * (sum + 0.1f));

    return sum;
}

void SympatheticStringPool::process (int slot, int sampleIndex, float input, float* voiceOutput, float outputGain) noexcept
{
    if (amount <= 0.0f || slot < 0 || slot >= numSlots || sampleIndex < 0 || sampleIndex >= blockCapacity)
        return;

    const auto k = (size_t) (slot * blockCapacity + sampleIndex);
    drives[k] = input;
    sounding[k] = 1;
    outputGains[k] = outputGain;
    touched[slot] = true;
    voiceOutputs[slot] = voiceOutput;

    if (resetPending[slot])
    {
        resetPending[slot] = false;
        resetAt[slot] = sampleIndex;
    }
}

void SympatheticStringPool::silence() noexcept
{
    for (auto& s : slots)
    {
        s.resonatorState = 0.0f;
        s.filter.reset();
    }
}

void SympatheticStringPool::clearDrives (int startSample, int numSamples) noexcept
{
    for (int i = 0; i < numSlots; ++i)
    {
        if (! touched[i])
            continue;

        const auto base = (size_t) (i * blockCapacity + startSample);
        std::fill (drives.begin() + (std::ptrdiff_t) base, drives.begin() + (std::ptrdiff_t) (base + (size_t) numSamples), 0.0f);
        std::fill (sounding.begin() + (std::ptrdiff_t) base, sounding.begin() + (std::ptrdiff_t) (base + (size_t) numSamples), (std::uint8_t) 0);
        std::fill (outputGains.begin() + (std::ptrdiff_t) base, outputGains.begin() + (std::ptrdiff_t) (base + (size_t) numSamples), 1.0f);
        touched[i] = false;
        voiceOutputs[i] = nullptr;
        resetAt[i] = -1;
    }
}

void SympatheticStringPool::renderBlock (juce::AudioBuffer<float>& output, int startSample, int numSamples) noexcept
{
    startSample = juce::jmax (0, startSample);
    const int end = juce::jmin (startSample + juce::jmax (0, numSamples), blockCapacity);

    if (end <= startSample)
        return;

    if (amount <= 0.0f)
    {
        clearDrives (startSample, end - startSample);
        return;
    }

    // Only slots whose holder sounded somewhere in this block take part.
    int live[numSlots];
    int numLive = 0;

    for (int i = 0; i < numSlots; ++i)
        if (touched[i])
            live[numLive++] = i;

    if (numLive == 0)
        return;

    const auto& rows = couplingTables[activeTable];
    const auto& driverRows = driverTables[activeTable];
    const int numChannels = juce::jmin (output.getNumChannels(), 32);
    const int outputLength = output.getNumSamples();
    float* channels[32] {};

    for (int c = 0; c < numChannels; ++c)
        channels[c] = output.getWritePointer (c);

    float response[numSlots] {};
    const float* driveBase = drives.data();
    const std::uint8_t* soundingBase = sounding.data();

    for (int n = startSample; n < end; ++n)
    {
        // 1. Every sounding resonator advances once, driven by the sum of its drivers.
        for (int k = 0; k < numLive; ++k)
        {
            const int p = live[k];
            auto& s = slots[p];

            if (n == resetAt[p])
            {
                s.resonatorState = 0.0f;
                s.filter.reset();
            }

            if (soundingBase[p * blockCapacity + n] == 0)
            {
                response[p] = 0.0f;
                continue;
            }

            const auto& d = driverRows[p];
            float drive = 0.0f;

            for (int e = 0; e < d.count; ++e)
                drive += d.entries[e].weight * driveBase[d.entries[e].partner * blockCapacity + n];

            s.resonatorState = s.resonatorState * s.decay + drive;
            response[p] = s.filter.processSample (s.resonatorState);
        }

        // 2. Every sounding string hears its partners, softly limited.
        for (int k = 0; k < numLive; ++k)
        {
            const int i = live[k];

            if (soundingBase[i * blockCapacity + n] == 0)
                continue;

            const auto& row = rows[i];

            if (row.count == 0)
                continue;

            float sum = 0.0f;

            for (int e = 0; e < row.count; ++e)
                sum += response[row.entries[e].partner];

            const auto y = stringLevel * softLimit (sum / stringLevel) * outputGains[(size_t) (i * blockCapacity + n)];

            if (n < outputLength)
                for (int c = 0; c < numChannels; ++c)
                    channels[c][n] += y;

            if (voiceOutputs[i] != nullptr)
                voiceOutputs[i][n] += y;
        }
    }

    clearDrives (startSample, end - startSample);
}
