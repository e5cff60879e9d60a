#pragma once

#include <juce_dsp/juce_dsp.h>

namespace kvelisto
{

// The instrument body: five peaking resonances whose frequencies follow the body size and the mode
// spread, whose sharpness, strength and balance follow the wood, mixed with the dry signal.
//
// A peaking filter passes everything away from its centre at 1, so the wet sum carries the dry
// signal again times the sum of the levels: the body raises the whole sound by its broadband gain
// (1 - 0.6 amount) + 0.7 amount * sum of levels (7.4 dB for "Spruce" at 0.72) besides colouring
// it. A real body makes a string louder, but not without end: the body keeps at most
// maxBroadbandGain of it (6 dB) and takes the rest back at its output, so beyond that the amount
// colours the sound without raising it, and a chord of ringing strings keeps its headroom.

class BodyResonator
{
public:
    static constexpr int numModes = 5;
    static constexpr float baseFrequencies[numModes] = { 300.0f, 400.0f, 600.0f, 900.0f, 1200.0f };
    static constexpr double amountSmoothingSeconds = 0.03;
    static constexpr double woodGlideSeconds = 0.03;
    // While the wood glides, the modes follow it every this many samples.
    static constexpr int woodGlideStep = 8;

    BodyResonator();

    void prepare (double newSampleRate);
    void setBody (float newSize, int newWoodType, float newAmount) noexcept;
    void setModeSpread (float newSpread) noexcept;
    float processSample (float x) noexcept;
    // Stops every resonance ringing.
    void reset() noexcept;
    // Whether a resonance still holds anything at or above `level`.
    bool isRinging (float level) const noexcept;
    // Whether the amount glides or a change of size, wood or spread waits for the next sample.
    bool isMoving() const noexcept { return settingsPending || smoothedAmount.isSmoothing() || woodGlideLeft > 0; }
    void applyPendingSettings() noexcept;
    void updateModes() noexcept;

    float modeFrequency (float base, int i) const noexcept; // with the size and spread in force
    static float modeLevel (int i, int woodType) noexcept;
    static float modeQ (int woodType) noexcept;
    static float modeGainFactor (int woodType) noexcept;
    // The most of its broadband gain the body keeps.
    static constexpr float maxBroadbandGain = 2.0f;
    // The gain far from every mode at `amount` with mode levels summing to `levelSum`, before
    // the output level; and the output level that leaves at most maxBroadbandGain of it.
    static float broadbandGain (float amount, float levelSum) noexcept { return (1.0f - 0.6f * amount) + 0.7f * amount * levelSum; }
    static float broadbandGainToLevel (float gain) noexcept;

    // ---- read access (tests) ----
    float getAmount() const noexcept { return targetAmount; }
    float getSize() const noexcept { return size; }
    float getSpread() const noexcept { return spread; }
    int getWoodType() const noexcept { return woodType; }
    bool hasPendingSettings() const noexcept { return settingsPending; }
    float getLevel (int i) const noexcept { return levels[juce::jlimit (0, numModes - 1, i)]; }
    float getModeFrequency (int i) const noexcept { return modeFrequencies[juce::jlimit (0, numModes - 1, i)]; }
    double getSampleRate() const noexcept { return sampleRate; }

private:
    // One peaking resonance: its normalised coefficients (b0, b1, b2, a1, a2) and the two state
    // values of the transposed direct form, computed as the framework's biquad computes them.
    struct Mode
    {
        float c[5] { 1.0f, 0.0f, 0.0f, 0.0f, 0.0f };
        float s0 = 0.0f, s1 = 0.0f;

        float process (float x) noexcept
        {
            const auto y = (c[0] * x) + s0;
            s0 = (c[1] * x) - (c[3] * y) + s1;
            s1 = (c[2] * x) - (c[4] * y);
            return y;
        }
    };

    Mode modes[numModes];
    juce::dsp::IIR::Coefficients<float> design; // normalises a new design before it is copied
    float levels[numModes] = { 1.0f, 0.8f, 0.6f, 0.4f, 0.3f };
    float levelSum = 3.1f;
    // The output level, and the amount and level sum it was worked out for.
    float outputLevel() noexcept;
    float outputGain = 1.0f, outputGainAmount = 0.0f, outputGainLevelSum = 0.0f;
    double sampleRate = 44100.0;
    float amount = 0.6f;       // in force at the current sample
    float targetAmount = 0.6f; // as last set
    juce::SmoothedValue<float> smoothedAmount { 0.6f };
    float size = 0.5f;
    float spread = 0.0f;
    int woodType = 0;
    // The wood's Q, peak gain and mode levels in force (on their way to woodType's while the
    // wood glides), where the glide started, and its samples left and total.
    struct WoodShape
    {
        float q = 3.0f, gain = 3.5f;
        float levels[numModes] = { 1.0f, 0.85f, 0.7f, 0.55f, 0.4f };
    };
    WoodShape wood, woodFrom;
    int woodGlideLeft = 0;
    int woodGlideLength = 1;
    static WoodShape woodShape (int woodType) noexcept;
    void glideWood() noexcept;
    bool settingsPending = false;
    bool startAtSettings = true; // from prepare() to the first processed sample
    float pendingSize = 0.5f;
    int pendingWoodType = 0;
    float pendingSpread = 0.0f;
    float modeFrequencies[numModes] {};
};

} // namespace kvelisto
