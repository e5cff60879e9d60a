#pragma once

#include <juce_dsp/juce_dsp.h>

namespace kvelisto
{

// Third stage of the effects chain: a low shelf at 200 Hz, a peak at an adjustable frequency and
// a high shelf at 8 kHz, in series. A new gain or mid frequency is approached over 30 ms in
// short steps (a jump would click); a band's coefficients are recomputed only while its own
// settings move, and always written into the coefficient objects the filters already share,
// so automating the equaliser never allocates. Works on one or two channels.
class ThreeBandEq
{
public:
    static constexpr float lowShelfFrequency = 200.0f;
    static constexpr float highShelfFrequency = 8000.0f;
    static constexpr float shelfQ = 0.707f;
    static constexpr float peakQ = 1.0f;
    // At low sample rates a band frequency near or above Nyquist gives an unstable biquad;
    // band frequencies stay below this fraction of the rate.
    static constexpr float maxFrequencyRatio = 0.45f;
    static constexpr double smoothingSeconds = 0.03;
    // While a setting moves, the coefficients follow it every this many samples.
    static constexpr int smoothingStep = 4;

    // How often each band's coefficients have been computed; lets tests see that a change of
    // one band leaves the others alone.
    struct CoefficientUpdates
    {
        int low = 0;
        int mid = 0;
        int high = 0;
    };

    void prepare (const juce::dsp::ProcessSpec& spec);
    void process (const juce::dsp::ProcessContextReplacing<float>& context) noexcept;
    // Empties the filters; the settings and the coefficients in use stay.
    void reset() noexcept;
    // Whether the last process() left the signal untouched without computing (flat and empty).
    bool wasBypassedAsFlat() const noexcept { return skippedAsFlat; }

    // clang-format off
    void setLowGain (float gainDb) noexcept         { lowGainDb = gainDb; }
    void setMidGain (float gainDb) noexcept         { midGainDb = gainDb; }
    void setMidFrequency (float frequency) noexcept { midFrequency = frequency; }
    void setHighGain (float gainDb) noexcept        { highGainDb = gainDb; }
    // clang-format on

    const CoefficientUpdates& getCoefficientUpdates() const noexcept { return updates; }

private:
    using Band = juce::dsp::ProcessorDuplicator<juce::dsp::IIR::Filter<float>, juce::dsp::IIR::Coefficients<float>>;

    void processBands (juce::dsp::AudioBlock<float> block) noexcept;
    void followSettings (int numSamples) noexcept;
    void computeLow (float gainDb) noexcept;
    void computeMid (float gainDb, float frequency) noexcept;
    void computeHigh (float gainDb) noexcept;
    float limitFrequency (float frequency) const noexcept;
    bool isFlat() const noexcept;

    Band lowShelf;
    Band midPeak;
    Band highShelf;

    float sampleRate = 44100.0f;
    float lowGainDb = 0.0f;
    float midGainDb = 0.0f;
    float midFrequency = 1000.0f;
    float highGainDb = 0.0f;

    // What the coefficients are heading for; the first block after prepare() starts there.
    juce::SmoothedValue<float> smoothLowGainDb, smoothMidGainDb, smoothHighGainDb;
    juce::SmoothedValue<float, juce::ValueSmoothingTypes::Multiplicative> smoothMidFrequency { 1000.0f };
    bool snapToSettings = true;

    // Values the coefficients in use were computed from. -999 is out of every parameter's
    // range, so the first process() computes all bands.
    float lastLowGainDb = -999.0f;
    float lastMidGainDb = -999.0f;
    float lastMidFrequency = -999.0f;
    float lastHighGainDb = -999.0f;

    int numChannels = 0;
    CoefficientUpdates updates;

    // Every band at 0 dB has a design that passes its input through up to float rounding (a few
    // 1e-8 relative); with empty filters it adds nothing else, so it is not computed. Filters that
    // held sound when the bands became flat ring out through the flat design and are emptied once
    // that is over.
    static constexpr double flatRingSeconds = 0.1;
    int flatRingSamples = 1;
    int flatSamples = 0;
    bool empty = true;
    bool skippedAsFlat = false;
};

} // namespace kvelisto
