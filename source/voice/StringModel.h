#pragma once

#include "voice/DispersionFilter.h"
#include "voice/PluckExciter.h"
#include "voice/StringLoop.h"
#include "voice/StringMaterial.h"

#include <array>
#include <complex>
#include <utility>
#include <vector>

namespace kvelisto
{

// One line of the string loop: a fractional delay read through a third-order Lagrange
// interpolator, with the framework delay line's interpolation and index order (same numbers),
// but without its per-sample modulo: the write position steps down and wraps with a compare,
// and the first three slots are mirrored past the end so the four taps never wrap.
class LoopDelayLine
{
public:
    // What one read and one write per sample use and move, apart from the samples themselves: a
    // string that renders a run of samples keeps a copy of it in registers.
    struct Tap
    {
        int size = 4;
        int position = 0;
        int delayInt = 1;
        float delayFrac = 1.0f;
        float c1 = 0.0f, c2 = 1.0f, c3 = 0.0f, c4 = 0.0f;

        // The first of the four taps the next read takes.
        const float* taps (const float* buffer) const noexcept
        {
            int i = position + delayInt;
            if (i >= size)
                i -= size;

            return buffer + i;
        }

        float read (const float* buffer) const noexcept
        {
            const float* s = taps (buffer);
            return loop::interpolate (loop::Taps<float> { s[0], s[1], s[2], s[3] }, c1, c2, c3, c4, delayFrac);
        }

        void write (float* buffer, float x) noexcept
        {
            buffer[position] = x;
            if (position < 3)
                buffer[position + size] = x;
            position = position > 0 ? position - 1 : size - 1;
        }

        // Interpolator set to a delay already limited to the line's range.
        void tune (float limitedDelay) noexcept;

        void copyTuning (const Tap& other) noexcept
        {
            delayInt = other.delayInt;
            delayFrac = other.delayFrac;
            c1 = other.c1;
            c2 = other.c2;
            c3 = other.c3;
            c4 = other.c4;
        }
    };

    // Allocates: never on the audio thread.
    void setMaximumDelayInSamples (int maxDelay);
    int getMaximumDelayInSamples() const noexcept { return maximumDelay; }

    // Limited to 2 .. maximum - 1: below 2 the interpolator would read the slot about to be
    // written (the loop then blows up), above maximum - 1 the slot written longest ago.
    void setDelay (float newDelay) noexcept;
    float getDelay() const noexcept { return delay; }

    // The same delay as another line of the same size, without computing it again.
    void copyDelayFrom (const LoopDelayLine& other) noexcept
    {
        delay = other.delay;
        tap.copyTuning (other.tap);
    }

    float limitDelay (float d) const noexcept;

    float minimumDelay() const noexcept { return 2.0f; }
    float maximumUsableDelay() const noexcept { return static_cast<float> (maximumDelay - 1); }

    // One read and then one write per sample, in that order.
    float read() const noexcept { return tap.read (buffer.data()); }
    void write (float x) noexcept
    {
        tap.write (buffer.data(), x);
        clean = false;
    }

    // A run of samples works on a copy of the tap and hands back where it left the line (which
    // it wrote into).
    const Tap& getTap() const noexcept { return tap; }
    float* getBuffer() noexcept { return buffer.data(); }
    void setPosition (int newPosition) noexcept
    {
        tap.position = newPosition;
        clean = false;
    }

    // Empties the line. A line nothing was written into since it was emptied is left as it is:
    // emptying all the lines of a chord's strings at once costs more than the rest of their start.
    void reset() noexcept;
    bool isClean() const noexcept { return clean; }

    // Trades what the two lines hold (and where they write) with a line of the same size; the
    // delays each is set to stay. Exchanges storage only: nothing is copied or allocated.
    void swapContent (LoopDelayLine& other) noexcept
    {
        buffer.swap (other.buffer);
        std::swap (tap.position, other.tap.position);
        std::swap (clean, other.clean);
    }

    // Squeezes or stretches what the line holds onto its new length (as a string's shape keeps
    // when its tension jumps), so a jump in pitch neither drops the wave in the part of the
    // line it no longer reads nor brings back stale samples. Linear interpolation, in place.
    void rescaleContent (float oldDelay, float newDelay) noexcept;
    // Both lines of a string at once (the same as rescaling each): lines that hold something and
    // write at one place share every slot's reading, which is what a jump costs.
    static void rescaleContent (LoopDelayLine& first, LoopDelayLine& second, float oldDelay, float newDelay) noexcept;

private:
    template <int numLines>
    static void rescaleLines (LoopDelayLine* const* lines, float oldDelay, float newDelay) noexcept;

    std::vector<float> buffer;
    Tap tap;
    int maximumDelay = 2;
    float delay = 2.0f;
    bool clean = true; // holds nothing but zeros
};

// The physical model of one plucked string: a waveguide of two fractional delay lines fed
// crosswise, three first-order loop low-passes, the stiffness all-pass chain, a loop gain and a
// sign inversion at each end, excited by the pluck. One round trip is one period: the line
// delays are what the loop's filters (as designed), the interpolators and the losses leave of
// it at the fundamental, so the string rings at the frequency asked for. The sound is the wave
// arriving at the end of the first line: the two line ends lie half a period apart across an
// inversion, so their sum would cancel every even harmonic.
class StringModel
{
public:
    struct Cutoffs
    {
        float cutoff1 = 0.0f, cutoff2 = 0.0f, cutoff3 = 0.0f;
    };

    // The rate the instrument's sound was voiced at. At any other rate the string loses, per
    // period and at every partial, what it loses at this rate (see matchReferenceLoop), so a
    // project sounds the same whatever rate it is rendered at.
    static constexpr double referenceRate = 48000.0;

    // The level of the string's sound against the wave in its loop: low enough that chords
    // and every string struck at once keep their headroom. The follower that ends the note
    // measures the wave itself.
    static constexpr float outputLevel = loop::outputLevel;

    StringModel();

    // Sizes the delay lines (allocates): never on the audio thread.
    void prepare (double newSampleRate, int blockSize);

    // Refuses (returns false, changes nothing) a frequency that is not finite and positive.
    bool noteOn (double newFrequency, float velocity, float position, float hardness) noexcept;

    float renderSample() noexcept
    {
        if (rampRemaining > 0)
            stepRamp();
        else if (retunePending || tuningApproximate)
            updateTuning();

        if (filtersDirty)
            rebuildLoopFilters();

        float second = 0.0f;
        const float first = exciter.renderSample (second);
        return loopSample (first, second);
    }

    // Renders up to numSamples samples (as many calls of renderSample would) into out, and stops
    // after a sample that leaves the string inactive or is not finite; returns how many.
    int render (float* out, int numSamples) noexcept;

    bool isActive() const noexcept { return level > 0.0001f; }
    void reset() noexcept;
    // As reset, but the lines keep what they hold until they are emptied while nothing needs them
    // (emptyUnusedLines) or by the next note: strings that all stop in one block (a chord's fade)
    // spread that work over the blocks after. A stopped string is silent and reads nothing from
    // its lines until its next note.
    void stop() noexcept;
    void clearLines() noexcept;
    // A note struck on a string whose lines still hold the last note's wave (struck again, or
    // stopped a moment ago) takes a spare pair of empty lines instead of emptying its own, and
    // the full pair becomes the spare. One step of emptying what no note reads: the spare pair,
    // else (when the string is idle) the string's own lines. Returns whether it emptied anything.
    bool emptyUnusedLines (bool stringIdle) noexcept;
    bool linesAreClean() const noexcept { return delayA.isClean() && delayB.isClean(); }

    // Setters clamp silently. Whatever changes the loop's filters or its frequency retunes the
    // lines before the next sample.
    void setBrightness (float value) noexcept;
    void setBridgeBrightness (float value) noexcept;
    void setDampingAmount (float value) noexcept; // 0..1: the loop damps 0.5 to 1.5 times its material
    void setTension (float value) noexcept;
    void setGauge (float value) noexcept;
    void setDecayTime (float seconds) noexcept;
    void setLength (float value) noexcept;
    void setStiffness (float value) noexcept;
    void setPluckPosition (float value) noexcept;
    void setAttackNoise (float value) noexcept;
    void setGlissandoExcitation (float value) noexcept;
    void setTechnique (int technique) noexcept;
    void setDamped (bool shouldBeDamped) noexcept;
    // The material at once: its numbers, its name and its pluck noise (ends a material glide).
    void setMaterial (const StringMaterial& newMaterial) noexcept;
    // The material's name and pluck noise at once, while the loop's damping, cutoffs and
    // stiffness move to it in `steps` equal steps (geometric for the cutoff), one at each
    // nextMaterialStep: a sounding string changes its material without a click.
    void glideToMaterial (const StringMaterial& newMaterial, int steps) noexcept;
    // Takes the next step of a material glide, the lines' length following over `samples`
    // samples; false when none is left after it (or none ran).
    bool nextMaterialStep (int samples) noexcept;
    bool isMaterialGliding() const noexcept { return materialStepsLeft > 0; }
    void setFrequency (double newFrequency) noexcept;

    // Away from the reference rate the loop's low-passes are matched to the note (see
    // matchReferenceLoop) at every retune. What that gives moves with the reference loop's
    // interpolators, by fine steps the tuning between a glide's exact steps cannot follow: while
    // held, the low-passes keep their last match against the reference low-passes (which follow
    // the cutoffs), so the loop's delay moves smoothly with the frequency and the settings.
    // Letting go matches afresh at once; a note's start lets go.
    void holdLoopMatch (bool shouldHold) noexcept;

    // A glide at a control rate: the frequency reaches newFrequency `samples` samples on, and the
    // lines' delay ramps there linearly, one step per sample, so that the tuning's transcendental
    // functions run once per stretch instead of once per sample. The caller keeps each stretch
    // short enough for the pitch to stay on its path (a delay is nearly linear over a few tens of
    // samples of a glide). One sample (or an unchanged frequency) is setFrequency.
    void rampToFrequency (double newFrequency, int samples) noexcept;

    // The lowest pitch the lines can hold; lower frequencies asked for sound here.
    double lowestPlayableFrequency() const noexcept { return sampleRate / (2.0 * delayA.maximumUsableDelay()); }

    // The cutoffs for the present settings (not stored).
    Cutoffs computeCutoffs() const noexcept;

    // Seconds the fundamental takes to fall 60 dB: decayTime x (0.7 + 0.9 x length), shortened
    // above the pivot in proportion to the period.
    float decayLawSeconds() const noexcept;

    float computeLoopGain() const noexcept;
    // The same, for a given power the two lines' interpolators pass at the fundamental.
    float computeLoopGain (double linePower) const noexcept;

    // Applies a pending retune now instead of at the next sample (and ends a ramp).
    void updateTuning() noexcept;

    PluckExciter& getExciter() noexcept { return exciter; }
    const PluckExciter& getExciter() const noexcept { return exciter; }
    const DispersionFilter& getDispersion() const noexcept { return dispersion; }
    const StringMaterial& getMaterial() const noexcept { return material; }

    double getSampleRate() const noexcept { return sampleRate; }
    double getFrequency() const noexcept { return frequency; }
    float getLevel() const noexcept { return level; }
    float getDispersionAmount() const noexcept { return dispersionAmount; }
    float getLoopGain() const noexcept { return loopGain; }
    bool isDamped() const noexcept { return damped; }
    float getDampingGain() const noexcept { return dampingGain; }
    float getDampingFactor() const noexcept { return dampingFactor; }
    Cutoffs getCutoffs() const noexcept { return { cutoff1, cutoff2, cutoff3 }; }
    float getLineDelay() const noexcept { return delayA.getDelay(); }
    int getMaximumLineDelay() const noexcept { return delayA.getMaximumDelayInSamples(); }

private:
    // Runs the loop of several strings side by side on their own state.
    friend class StringBank;

    LoopDelayLine delayA, delayB;
    LoopDelayLine spareA, spareB; // empty, or waiting to be emptied (never read)
    void takeEmptyLines() noexcept;
    FirstOrderSection loopFilter1, loopFilter2, loopFilter3;
    FirstOrderSection dcBlocker;
    DispersionFilter dispersion;
    PluckExciter exciter;

    double sampleRate = 44100.0;
    double frequency = 440.0;
    float pluckPosition = 0.5f;
    float level = 0.0f;
    float levelSmoothing = 0.9999f;
    float damping = 0.7f;
    float brightness = 0.5f;
    float dispersionAmount = 0.2f;
    float materialDispersion = 0.2f;
    float stiffness = 0.5f;
    float materialDamping = 0.3f;
    float timbre = 0.5f;
    float decayTime = 5.0f;
    float loopGain = 0.9999f;
    float tension = 0.5f;
    float gauge = 0.5f;
    float length = 0.5f;
    float bridgeBrightness = 0.5f;
    bool damped = false;
    float dampingGain = 1.0f;
    float dampingFactor = 0.999f;
    StringMaterial material;
    // The material's numbers the loop runs with: the material's own, or on their way to them.
    float materialCutoffBase = 5000.0f;
    // A material glide: where it started and how many steps are left.
    float glideFromDamping = 0.25f, glideFromCutoffBase = 5000.0f, glideFromDispersion = 0.2f;
    int materialSteps = 0;
    int materialStepsLeft = 0;
    bool filtersDirty = false;
    float cutoff1 = 1000.0f;
    float cutoff2 = 2000.0f;
    float cutoff3 = 5000.0f;

    // tan (pi x cutoff / rate) of the three cutoffs (as the framework's low-pass design computes
    // it) at the reference rate; at any other rate the tangents of the low-passes that lose what
    // those lose there (see matchReferenceLoop): the loop filters' coefficients and their losses
    // at the fundamental.
    std::array<float, 3> cutoffTangents { 1.0f, 1.0f, 1.0f };
    // Power the two lines' interpolators pass at the fundamental, as last tuned.
    double interpolatorPower = 1.0;

    // Away from the reference rate: what the reference loop's low-passes and interpolators pass
    // of the fundamental per period (the loop gain makes the string lose what that loop loses
    // there), and the frequency the low-passes were matched at (0: not yet).
    float referenceMagnitude = 1.0f;
    double matchedFrequency = 0.0;
    // Held (see holdLoopMatch), and the matched tangents over the reference low-passes' then.
    bool matchHeld = false;
    std::array<float, 3> matchedShares { 1.0f, 1.0f, 1.0f };

    // Tangents last built into the three loop low-passes (-1: none yet).
    std::array<float, 3> appliedTangents { -1.0f, -1.0f, -1.0f };

    // Tuning. The filter phase delay costs a handful of transcendental functions, so it is kept
    // with the frequency it was computed at: while a glide's ramps move the frequency only a
    // little the kept value is reused, and once the glide holds still the exact value follows at
    // the next sample. Any other retune is exact at once.
    bool retunePending = false;      // frequency or loop filters changed
    bool tuningInputsChanged = true; // loop filters or stiffness changed: the kept delay is stale
    bool tuningApproximate = false;  // the lines run on a kept filter delay
    double tunedFrequency = 0.0;
    double tunedFilterDelay = 0.0;
    double tunedCorrection = 0.0;
    // Where the loop's losses put its ringing frequency against the note's, as a share of the
    // note's angular frequency, at the last exact tuning: a glide's retunes keep it (it moves far
    // less over a glide's few cents than the pitch does) instead of searching the pole afresh.
    double tunedRingingShare = 0.0;
    double ringingShareFrequency = 0.0; // where the pole was last searched (0: not yet)
    // How the filters' and the correction's share of the period (tunedFilterDelay + 2 x
    // tunedCorrection) moved per sample of period between a glide's last two exact tunings (0
    // outside a glide).
    double tunedShareSlope = 0.0;
    bool shareSlopeKnown = false;
    bool coefficientsLag = false; // the stiffness and the loop gain belong to an older frequency

    // A glide's ramp of the line delay (see rampToFrequency): samples left, step per sample and
    // where it ends; rampJumps when a step may be as large as a jump, which keeps the wave.
    // Each sample's delay is taken from the ramp's start (not summed step by step), so that a
    // run can work out all its samples' delays at once.
    int rampRemaining = 0;
    int rampLength = 0;
    float rampStart = 2.0f;
    float rampStep = 0.0f;
    float rampTarget = 2.0f;
    bool rampJumps = false;

    void stepRamp() noexcept;
    void startRamp (float target, int samples) noexcept;
    // The line delay at a sample of the ramp that leaves `remaining` samples of it.
    float rampDelayAt (int remaining) const noexcept
    {
        return remaining > 0 ? rampStart + static_cast<float> (rampLength - remaining) * rampStep : rampTarget;
    }

    // One sample of the loop, excited by the pluck's shares for each line (the loop StringBank
    // runs for several strings at once).
    float loopSample (float eA, float eB) noexcept;
    // The loop's state as a lane of one (a run keeps it in registers), and what the loop changed
    // in it back into the string.
    loop::LoopState<float> takeLoopState() noexcept;
    void keepLoopState (loop::LoopState<float>& state) noexcept;

    // The longest stretch of a glide's ramp one run works out ahead (a voice's control stretch
    // is no longer).
    static constexpr int longestRampRun = 32;

    // A run of steady samples: one loop for each of ramping or not and pluck sounding or not, so
    // that what one case does not need keeps no register from the loop's filter states.
    template <bool ramping, bool exciting>
    int renderSteady (float* out, int numSamples) noexcept;

    // A run renders its pluck ahead; that is the same as rendering it sample by sample only if
    // the run cannot end early, i.e. the level follower cannot fall to the end of the note within
    // a run of `samples` (it keeps at least levelSmoothing, 0.9999, of itself per sample:
    // 0.9999^32 > 0.99 and 0.9999^256 > 0.97). A string that ends non-finite is reset, pluck and all.
    bool pluckCannotOutliveRun (int samples) const noexcept
    {
        jassert (samples <= 256);
        return level * (samples <= 32 ? 0.99f : 0.97f) > 0.0001f;
    }
    float tunedLineDelay (bool keepRingingShare = false) noexcept;
    // The next retune reuses the kept filter delay (and leaves the exact tuning pending for the
    // sample after it).
    bool retunesApproximately() const noexcept;
    void applyLineDelay (float lineDelay) noexcept;

    void applyMaterialNumbers (float newDamping, float newCutoffBase, float newDispersion) noexcept;
    void updateCutoffs() noexcept;
    bool storeCutoffs (const Cutoffs& c) noexcept;
    bool atReferenceRate() const noexcept { return juce::exactlyEqual (sampleRate, referenceRate); }
    // Sets the loop low-passes' tangents (and referenceMagnitude) so that, per period, the loop
    // loses at every partial what it loses at the reference rate.
    void matchReferenceLoop() noexcept;
    void updateLoopGain() noexcept;
    void updateFrequencyCoefficients() noexcept;
    void markRetune() noexcept;
    void rebuildLoopFilters() noexcept;
    // Phase delay in samples, at angular frequency w (z = e^{-jw}), of the three loop low-passes
    // as last built (their cutoffs stored) and of the dispersion chain.
    double loopFilterDelay (double w, const std::complex<double>& z) const noexcept;
    // Where the last search found the loop's pole (omega 0: nowhere yet). A search near the same
    // frequency starts from it, a step or two from the new one, instead of from the note.
    struct RingingPole
    {
        std::complex<double> z;
        double omega = 0.0;
    };
    RingingPole ringingPole;
    // ringingShare: the ringing frequency's offset over omega; found anew (and stored, the pole
    // with it) unless keepRingingShare, which takes the one given.
    void computeExactTuning (double omega, double& filterDelay, double& correction, float& lineDelay,
                             double& linePower, float& gain, double& ringingShare, RingingPole& pole,
                             bool keepRingingShare = false) const noexcept;
    // The loop's transfer function around one round trip, for a given line delay.
    struct LoopShape
    {
        double gain = 1.0;
        double lowPassB0[3] {}, lowPassA1[3] {};
        double allPass[DispersionFilter::numStages] {};
        int delayInt = 0;
        double taps[4] {};
    };
    LoopShape loopShape (float lineDelay, float gain) const noexcept;
    static std::complex<double> loopResponse (const LoopShape& shape, std::complex<double> z) noexcept;
    double ringingFrequencyOffset (double omega, float lineDelay, float gain, RingingPole& pole) const noexcept;
    float limitLineDelay (double d) const noexcept;
};

} // namespace kvelisto
