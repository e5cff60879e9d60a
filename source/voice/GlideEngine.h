#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace kvelisto
{

class TuningEngine;

// What a note start does: no glissando, a free (continuous) slide, or a walk through scale degrees.
enum class GlideMode
{
    off,
    free,
    scale
};

// Beats (quarter notes) per choice of "freeTempoSync" / "scaleTempoSync"; index 0 means no sync.
extern const double TempoSyncBeats[15];

// Semitones per choice of "freeInterval" / "glissandoInterval"; choice 16 ("Custom") is not in the
// table and takes the matching custom-semitones parameter instead.
extern const int GlissandoIntervalSemitones[16];

// Pitch classes above the tonic of the built-in glissando scales ("Major", "Minor", "Pentatonic").
// Choice 3 ("Custom") has no row: it always uses the degree mask.
struct GlissandoScaleRow
{
    int count;
    int pitchClasses[7];
};
extern const GlissandoScaleRow GlissandoScaleDegrees[3];

// Everything a free (continuous) glissando needs, read by the voice from its parameters at note start.
struct FreeGlideSettings
{
    int tempoSyncIndex = 0;        // "freeTempoSync" choice index
    bool hasTempoSource = false;   // the voice has a host-tempo pointer
    double hostBpm = 120.0;        // value behind that pointer (non-finite or <= 0 counts as 120)
    float glissandoTime = 0.05f;   // "glissandoTime", seconds
    int shape = 3;                 // "freeShape" choice index
    int intervalIndex = 11;        // "freeInterval" choice index
    float customSemitones = 12.0f; // "freeCustomSemitones"
    int direction = 0;             // "freeDirection": 0 up to the note, 1 down to the note
};

// Everything a scale-locked (stepped) glissando needs, read by the voice from its parameters at note start.
struct ScaleGlideSettings
{
    int note = 60;                 // MIDI note being started
    int intervalIndex = 11;        // "glissandoInterval" choice index
    float customSemitones = 12.0f; // "glissandoCustomSemitones"
    int direction = 0;             // "glissandoDirection": 0 up to the note, 1 down to the note
    int scale = 0;                 // "glissandoScale" choice index (3 = "Custom": degree mask)
    int tonic = 0;                 // "glissandoTonic" choice index 0..11
    int tempoSyncIndex = 0;        // "scaleTempoSync" choice index
    bool hasTempoSource = false;
    double hostBpm = 120.0;
    float speed = 12.0f;                           // "glissandoSpeed", steps per second
    int shape = 3;                                 // "glissandoShape" choice index
    float humanize = 0.0f;                         // "glissandoHumanize"
    float velocityStart = 0.5f;                    // "glissandoVelStart"
    float velocityEnd = 0.7f;                      // "glissandoVelEnd"
    bool hasDegreeMask = false;                    // the voice has a mask pointer; without one every degree counts
    std::uint64_t degreeMask = ~std::uint64_t (0); // value behind that pointer
};

// One voice's glissando: a continuous slide in log frequency (GlideMode::free) or a walk through
// scale degrees one fixed-length step at a time (GlideMode::scale). No allocation anywhere; every list is a fixed
// array, so note starts on the audio thread are safe.
class GlideEngine
{
public:
    static constexpr int maxDegrees = 64;

    GlideEngine();

    // ---- core operations ----
    void start (double from, double to);
    double nextFrequency(); // one sample; call once per output sample while isActive()
    float currentStepGain() const;

    // A free glide at a control rate: advances up to maxSamples samples at once, exactly
    // as that many calls of nextFrequency would (getCurrentFrequency() is then the last one's),
    // stopping at the glide's end; returns how many samples it advanced.
    int advanceFreeGlide (int maxSamples) noexcept;
    // The free glide's frequency `samples` samples on, without moving the glide.
    double freeGlideFrequencyAfter (int samples) const noexcept;
    // How many samples the free glide's next control stretch lasts, from sample `now` of the
    // voices' common clock: it ends on a multiple of its length (a power of two, at most
    // `length` as given, which it is set to), and is short enough that the period at its middle
    // sample lies within stretchTolerance of the straight line between its ends (frequencies
    // held at or above `lowest`).
    static constexpr int longestStretch = 256;
    static constexpr double stretchTolerance = 5.0e-5; // about 0.1 cent
    int freeGlideStretch (std::int64_t now, double lowest, int& length) const noexcept;
    // A scale glide holds its step: skips up to maxSamples of the calls of nextFrequency
    // that would return the present step's frequency again; returns how many it skipped.
    int holdScaleStep (int maxSamples) noexcept;
    bool isActive() const noexcept { return active; }
    bool isDescending() const noexcept { return descending; }
    int nearestDegree (double frequency) const;
    void reset();

    void setMode (GlideMode newMode);
    void setSampleRate (double newSampleRate);
    void setStepRate (float rate);
    void setGlideTime (float seconds);
    void setCurve (int newCurve);
    void setHumanize (float amount);
    void setVelocityRange (float start, float end);
    void setDegrees (const double* frequencies, int count);

    // Makes the step jitter reproducible (tests); the glide seeds itself randomly otherwise.
    void setRandomSeed (juce::int64 seed) noexcept { random.setSeed (seed); }

    // ---- voice set-up helpers (the voice reads its parameters, these do the rest) ----
    // Free glide: sets glide time (tempo sync or "glissandoTime"), curve, then starts the glide
    // from an interval away towards noteFrequency. The mode must already be free.
    void setUpFreeGlide (const FreeGlideSettings& settings, double noteFrequency);

    // Scale-locked glide: collects the degrees from the tuning around the note, sets rate, curve,
    // humanize and velocity ramp, then starts the stepped glide towards noteFrequency.
    // The mode must already be scale.
    void setUpScaleGlide (const ScaleGlideSettings& settings, const TuningEngine& tuning, double noteFrequency);

    // ---- pure helpers, exposed for the voice and for tests ----
    static float shape (int curve, double x); // S(x) of the four curves
    static int intervalSemitones (int intervalIndex, float customSemitones);
    static double sanitiseTempo (double bpm);                   // non-finite or <= 0 gives 120
    static double tempoSyncSeconds (int syncIndex, double bpm); // 0 when syncIndex is not a sync choice
    static void candidateWindow (int note, int semitones, int& first, int& count);
    static bool isScaleNote (int note, int scale, int tonic, int notesPerPeriod,
                             bool hasDegreeMask, std::uint64_t degreeMask);
    // Fills out[] with the glide's degree frequencies for the settings; returns how many (0..64).
    static int collectScaleDegrees (const ScaleGlideSettings& settings, const TuningEngine& tuning,
                                    double (&out)[maxDegrees]);

    // ---- read access (tests, voice) ----
    GlideMode getMode() const noexcept { return mode; }
    double getCurrentFrequency() const noexcept { return currentFrequency; }
    float getGlideTime() const noexcept { return glideTime; }
    float getStepRate() const noexcept { return stepRate; }
    int getSamplesPerStep() const noexcept { return samplesPerStep; }
    int getDegreeCount() const noexcept { return degreeCount; }
    double getDegreeFrequency (int i) const noexcept { return (i >= 0 && i < degreeCount) ? degreeFrequencies[i] : 0.0; }
    int getStartDegree() const noexcept { return startDegree; }
    int getTargetDegree() const noexcept { return targetDegree; }
    int getStepCount() const noexcept { return stepCount; }
    int getStepDuration (int i) const noexcept { return (i >= 0 && i < stepCount) ? stepDurations[i] : 0; }
    double getStepFrequency() const noexcept { return stepFrequency; }

private:
    void computeStepDurations (int n);
    double freeGlideFrequencyAt (double progress) const noexcept;

    GlideMode mode = GlideMode::off;
    bool descending = false;
    double sampleRate = 44100.0;
    bool active = false;
    double currentFrequency = 440.0;
    double targetFrequency = 440.0;
    double logStartFrequency = 0.0;
    double logTargetFrequency = 0.0;
    double progress = 0.0;
    int progressSamples = 0; // samples of the free glide done
    double progressIncrement = 0.0;
    float glideTime = 0.05f;
    double degreeFrequencies[maxDegrees] {};
    int degreeCount = 0;
    int currentDegree = 0;
    int targetDegree = 0;
    float stepRate = 10.0f;
    int samplesPerStep = 4410;
    int stepSampleCount = 0;
    double stepFrequency = 440.0;
    int curve = 3;
    int stepDurations[maxDegrees] {};
    int stepIndex = 0;
    int stepCount = 0;
    float stepHumanize = 0.0f;
    juce::Random random { 1 };
    int startDegree = 0;
    float velocityStart = 0.5f;
    float velocityEnd = 0.7f;
};

} // namespace kvelisto
