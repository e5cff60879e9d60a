/*
 * Drives one voice's glissando either as a free slide, which interpolates log2 frequency between
 * two ends by a shaped progress, or as a scale walk through a fixed array of degree frequencies,
 * each step held for a computed number of samples. The set-up helpers read settings, fill the
 * degrees from the tuning around the note, and set the time, rate, curve and humanize before
 * calling start. This order matters because start reads mode, glideTime, sampleRate and
 * samplesPerStep as they stand. The per-sample nextFrequency, or the bulk advanceFreeGlide and
 * holdScaleStep, then move the shared progress or step counters until active drops. The static
 * helpers keep no state.
 */
#include "voice/GlideEngine.h"

#include "tuning/TuningEngine.h"

#include <cmath>

namespace kvelisto
{

// Beats per sync choice; tempoSyncSeconds divides by beats per second, so index 8 (one beat) at
// 120 bpm gives 0.5 s.
const double TempoSyncBeats[15] = {
    0.0, 0.125, 0.25, 0.375, 1.0 / 3.0, 0.5, 0.75, 2.0 / 3.0, 1.0, 1.5, 2.0, 3.0, 4.0, 8.0, 16.0
};

// Index 11 gives an octave; index 16 is not in the table and takes the custom value in
// intervalSemitones.
const int GlissandoIntervalSemitones[16] = { 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 19, 24, 30, 36 };

// Rows are padded with zeros past their count, and isScaleNote reads only the first count entries,
// so the pentatonic padding never matches.
const GlissandoScaleRow GlissandoScaleDegrees[3] = {
    { 7, { 0, 2, 4, 5, 7, 9, 11 } },
    { 7, { 0, 2, 3, 5, 7, 8, 10 } },
    { 5, { 0, 2, 4, 7, 9, 0, 0 } },
};

GlideEngine::GlideEngine()
{
    // Gives each engine its own step jitter; setRandomSeed replaces this seed when runs must
    // repeat.
    random.setSeedRandomly();
}

//==============================================================================
float GlideEngine::shape (int c, double x)
{
    switch (c)
    {
        case 1: return (float) (x * x);
        case 2: return (float) std::sqrt (juce::jmax (0.0, x));
        case 3: return (float) ((3.0 - 2.0 * x) * x * x);
        default: return (float) x;
    }
}

void GlideEngine::start (double from, double to)
{
    // Set before any early return, so the attack bias can read the direction even when no glide
    // runs.
    descending = (from >= to);

    if (mode == GlideMode::free)
    {
        // Log2 of a non-positive or non-finite frequency would poison every later sample.
        if (! (from > 0.0 && to > 0.0 && std::isfinite (from) && std::isfinite (to)))
        {
            currentFrequency = to;
            active = false;
            return;
        }

        currentFrequency = from;
        targetFrequency = to;
        logStartFrequency = std::log2 (from);
        logTargetFrequency = std::log2 (to);
        progress = 0.0;
        progressSamples = 0;
        active = true;
        // With 0.05 s at 44100 Hz this is 1/2205, so progress reaches 1.0 on the 2205th sample.
        progressIncrement = 1.0 / ((double) glideTime * sampleRate);
        return;
    }

    // Any mode other than scale, or a scale mode with no degrees, jumps straight to the target.
    if (mode != GlideMode::scale || degreeCount == 0)
    {
        currentFrequency = to;
        active = false;
        return;
    }

    // Both ends snap to their nearest degree, and the string starts on the start degree's
    // frequency rather than on from.
    startDegree = currentDegree = nearestDegree (from);
    targetDegree = nearestDegree (to);

    if (startDegree >= 0 && startDegree < degreeCount)
        stepFrequency = degreeFrequencies[startDegree];

    stepSampleCount = 0;
    stepIndex = 0;
    // Both degrees lie below degreeCount, which is at most 64, so n is at most 63 and fits
    // stepDurations.
    const auto n = std::abs (targetDegree - startDegree);
    active = (n > 0);
    stepCount = n;

    if (n == 0)
        return;

    computeStepDurations (n);
}

void GlideEngine::computeStepDurations (int n)
{
    // For example, 4 steps of 4410 samples give 17640.
    const int total = n * samplesPerStep;

    if (curve == 0 || n == 1)
    {
        for (int i = 0; i < n; ++i)
            stepDurations[i] = samplesPerStep;
    }
    else
    {
        long long sum = 0;

        for (int i = 0; i < n; ++i)
        {
            const double a = (double) i / (double) n;
            const double b = (double) (i + 1) / (double) n;
            // Each step takes the curve's rise over its slice of progress. With curve 1 and n = 4
            // the slices are 1/16, 3/16, 5/16 and 7/16 of 17640, giving 1102, 3307, 5512 and 7717.
            const double d = ((double) shape (curve, b) - (double) shape (curve, a)) * (double) total;
            stepDurations[i] = juce::jmax (1, (int) d);
            sum += stepDurations[i];
        }

        // The last step takes the rounding remainder; where the one-sample floor of very short
        // steps made the sum overshoot, it still lasts at least one sample.
        if (sum != total)
            stepDurations[n - 1] = juce::jmax (1, stepDurations[n - 1] + (int) (total - sum));
    }

    if (stepHumanize > 0.0f)
    {
        // Jitter bound in ms: 10 ms at 4 steps/s falling to 2 ms at 30 steps/s.
        const float g = 10.0f - (stepRate - 4.0f) * 8.0f / 26.0f;

        for (int i = 0; i < n; ++i)
        {
            const float r = random.nextFloat();
            // The jitter is the bound converted from ms to samples and scaled by humanize. At 10
            // ms, full humanize and 44100 Hz it reaches up to 441 samples either way.
            const auto j = (int) ((2.0f * r - 1.0f) * g * stepHumanize * -0.001f * (float) sampleRate);
            stepDurations[i] = juce::jmax (1, stepDurations[i] - j);
        }
    }
}

double GlideEngine::nextFrequency()
{
    if (! active || mode == GlideMode::off)
        return currentFrequency;

    if (mode == GlideMode::free)
    {
        // Progress is recomputed from the sample count, so it lands where advanceFreeGlide would
        // put it after the same number of samples.
        progress = static_cast<double> (++progressSamples) * progressIncrement;

        if (progress >= 1.0)
        {
            active = false;
            currentFrequency = targetFrequency;
            return currentFrequency;
        }

        currentFrequency = freeGlideFrequencyAt (progress);
        return currentFrequency;
    }

    if (mode == GlideMode::scale)
    {
        // A walk that has reached its target keeps returning the last step's frequency.
        if (degreeCount == 0 || currentDegree == targetDegree)
        {
            active = false;
            return stepFrequency;
        }

        ++stepSampleCount;

        // A step of duration d returns the held frequency on its first d - 1 calls; on the d-th
        // call it moves one degree.
        if (stepSampleCount < stepDurations[juce::jlimit (0, maxDegrees - 1, stepIndex)])
            return stepFrequency;

        stepSampleCount = 0;
        ++stepIndex;
        currentDegree += (targetDegree > currentDegree) ? 1 : -1;

        if (currentDegree >= 0 && currentDegree < degreeCount)
            stepFrequency = degreeFrequencies[currentDegree];

        if (currentDegree == targetDegree)
            active = false;

        return stepFrequency;
    }

    // Any other mode ends the glide where it stands.
    active = false;
    return currentFrequency;
}

int GlideEngine::advanceFreeGlide (int maxSamples) noexcept
{
    if (! active || mode != GlideMode::free)
        return 0;

    // Progress is the samples done times the step (not a running sum), so that a stretch lands
    // where as many single samples would, and the frequency costs one power per stretch.
    int advanced = 0;

    // Well short of the end the stretch is taken at once; near it, sample by sample, so that the
    // glide ends on the sample its progress reaches the end.
    if (maxSamples > 1 && static_cast<double> (progressSamples + maxSamples + 1) * progressIncrement < 1.0)
    {
        progressSamples += maxSamples;
        progress = static_cast<double> (progressSamples) * progressIncrement;
        advanced = maxSamples;
    }

    while (advanced < maxSamples)
    {
        progress = static_cast<double> (++progressSamples) * progressIncrement;
        ++advanced;

        if (progress >= 1.0)
        {
            active = false;
            currentFrequency = targetFrequency;
            return advanced;
        }
    }

    // The frequency is computed once, at the progress of the last sample advanced.
    currentFrequency = freeGlideFrequencyAt (progress);
    return advanced;
}

double GlideEngine::freeGlideFrequencyAfter (int samples) const noexcept
{
    if (! active || mode != GlideMode::free)
        return currentFrequency;

    // Reads progress at an offset without moving progressSamples, which lets freeGlideStretch
    // probe points ahead.
    const double p = static_cast<double> (progressSamples + samples) * progressIncrement;
    return p >= 1.0 ? targetFrequency : freeGlideFrequencyAt (p);
}

int GlideEngine::freeGlideStretch (std::int64_t now, double lowest, int& length) const noexcept
{
    const auto untilMultipleOf = [now] (int l)
    { return l - static_cast<int> (((now % l) + l) % l); };

    // The stretch halves until its midpoint's period lies close enough to the line.
    length = juce::jlimit (1, longestStretch, length);
    int samples = untilMultipleOf (length);
    // Frequencies are floored at lowest, so every period stays finite.
    const double startPeriod = 1.0 / std::max (currentFrequency, lowest);
    int midSamples = -1; // where the last midpoint was taken, and its period
    double midPeriod = 0.0;

    while (samples > 1)
    {
        // On the clock's multiples a halved stretch ends where the longer one had its midpoint.
        const double endPeriod = samples == midSamples ? midPeriod : 1.0 / std::max (freeGlideFrequencyAfter (samples), lowest);
        midSamples = samples / 2;
        midPeriod = 1.0 / std::max (freeGlideFrequencyAfter (midSamples), lowest);

        // The straight line at that sample: halfway, or (an odd stretch, off the clock's
        // multiples) half a sample short of it, which a fast glide moves by more than the
        // tolerance whatever the stretch's length.
        const double line = samples % 2 == 0 ? 0.5 * (startPeriod + endPeriod)
                                             : startPeriod + (endPeriod - startPeriod) * midSamples / samples;

        // The tolerance is relative to the midpoint period.
        if (std::abs (midPeriod - line) <= stretchTolerance * midPeriod)
            break;

        // length is a reference, so the caller keeps the accepted length and tries double it next
        // time.
        length /= 2;
        samples = untilMultipleOf (length);
    }

    // A single-sample stretch ends the loop untested.
    return samples;
}

int GlideEngine::holdScaleStep (int maxSamples) noexcept
{
    if (! active || mode != GlideMode::scale || degreeCount == 0 || currentDegree == targetDegree)
        return 0;

    // A call moves on to the next step once the step's count reaches its duration.
    const int duration = stepDurations[juce::jlimit (0, maxDegrees - 1, stepIndex)];
    // This leaves exactly one call of nextFrequency to move on. With duration 100 and a count of 0
    // it holds 99, and the next call counts to 100 and steps.
    const int held = juce::jlimit (0, juce::jmax (0, maxSamples), duration - stepSampleCount - 1);
    stepSampleCount += held;
    return held;
}

double GlideEngine::freeGlideFrequencyAt (double p) const noexcept
{
    // Interpolating in log2 makes equal shaped progress equal musical intervals: a linear glide
    // from 220 to 440 Hz stands at about 311.13 Hz halfway.
    return std::exp2 (logStartFrequency + (logTargetFrequency - logStartFrequency) * (double) shape (curve, p));
}

float GlideEngine::currentStepGain() const
{
    if (mode == GlideMode::scale && targetDegree != startDegree)
    {
        // This is the fraction of degrees already walked. With start 0, target 4 and current 1 it
        // is 0.25, giving 0.55 at the default 0.5..0.7 range.
        const auto fraction = (float) std::abs (currentDegree - startDegree) / (float) std::abs (targetDegree - startDegree);
        return velocityStart + (velocityEnd - velocityStart) * fraction;
    }

    // Free glides, and scale walks of no steps, get unit gain.
    return 1.0f;
}

int GlideEngine::nearestDegree (double frequency) const
{
    // With fewer than two degrees there is no choice to make, so index 0 is returned.
    if (degreeCount < 2)
        return 0;

    int best = 0;
    double bestDistance = std::abs (degreeFrequencies[0] - frequency);

    for (int i = 1; i < degreeCount; ++i)
    {
        // Distance is measured in Hz, and on a tie the lower index keeps the place.
        const auto d = std::abs (degreeFrequencies[i] - frequency);

        if (d < bestDistance)
        {
            best = i;
            bestDistance = d;
        }
    }

    return best;
}

void GlideEngine::reset()
{
    // Degrees, durations and frequencies are left as they are; only the run state clears.
    active = false;
    progress = 0.0;
    progressSamples = 0;
    stepSampleCount = 0;
}

void GlideEngine::setMode (GlideMode newMode)
{
    mode = newMode;

    if (mode == GlideMode::off)
        reset();
}

void GlideEngine::setSampleRate (double newSampleRate)
{
    // An unusable rate is ignored and the previous one kept.
    if (! (std::isfinite (newSampleRate) && newSampleRate > 0.0))
        return;

    sampleRate = newSampleRate;

    if (stepRate > 0.0f)
        samplesPerStep = juce::jmax (1, (int) (sampleRate / (double) stepRate));
}

void GlideEngine::setStepRate (float rate)
{
    // The clamp keeps the division positive; a non-finite rate falls back to 10.
    stepRate = std::isfinite (rate) ? juce::jlimit (0.1f, 100.0f, rate) : 10.0f;
    samplesPerStep = juce::jmax (1, (int) (sampleRate / (double) stepRate));
}

void GlideEngine::setGlideTime (float seconds)
{
    // The lower bound of 0.01 s keeps start's progressIncrement finite.
    glideTime = std::isfinite (seconds) ? juce::jlimit (0.01f, 10.0f, seconds) : 0.05f;
}

void GlideEngine::setCurve (int newCurve)
{
    curve = newCurve;
}

void GlideEngine::setHumanize (float amount)
{
    stepHumanize = std::isfinite (amount) ? juce::jlimit (0.0f, 1.0f, amount) : 0.0f;
}

void GlideEngine::setVelocityRange (float start, float end)
{
    velocityStart = std::isfinite (start) ? juce::jlimit (0.0f, 1.0f, start) : 0.5f;
    velocityEnd = std::isfinite (end) ? juce::jlimit (0.0f, 1.0f, end) : 0.7f;
}

void GlideEngine::setDegrees (const double* frequencies, int count)
{
    // A null array or a negative count gives no degrees; counts above 64 are cut to 64.
    degreeCount = (frequencies == nullptr) ? 0 : juce::jlimit (0, maxDegrees, count);

    for (int i = 0; i < degreeCount; ++i)
        degreeFrequencies[i] = frequencies[i];
}

//==============================================================================
int GlideEngine::intervalSemitones (int intervalIndex, float customSemitones)
{
    if (intervalIndex >= 0 && intervalIndex < 16)
        return GlissandoIntervalSemitones[intervalIndex];

    if (! std::isfinite (customSemitones))
        return 12;

    // The parameter spans 1..48; anything wider than the note range means nothing.
    return (int) juce::jlimit (0.0f, 127.0f, customSemitones);
}

double GlideEngine::sanitiseTempo (double bpm)
{
    return (std::isfinite (bpm) && bpm > 0.0) ? bpm : 120.0;
}

double GlideEngine::tempoSyncSeconds (int syncIndex, double bpm)
{
    // Index 0 (no sync) and indices outside the table give 0 seconds.
    if (syncIndex <= 0 || syncIndex >= 15)
        return 0.0;

    return TempoSyncBeats[syncIndex] / (sanitiseTempo (bpm) / 60.0);
}

void GlideEngine::candidateWindow (int note, int semitones, int& first, int& count)
{
    note = juce::jlimit (0, 127, note);
    semitones = juce::jmax (0, semitones);
    // The window reaches one note past the interval on each side. Note 60 with 12 semitones gives
    // first 47 and count 27, covering 47..73; note 127 gives a count of only 14.
    first = juce::jmax (0, note - semitones - 1);
    count = juce::jmin (2 * semitones + 3, 128 - first);
    count = juce::jlimit (0, maxDegrees, count);
}

bool GlideEngine::isScaleNote (int note, int scale, int tonic, int notesPerPeriod,
                               bool hasDegreeMask, std::uint64_t degreeMask)
{
    // A tuning without degrees (only its 0 entry) sounds as 12-tone equal temperament, so the
    // glide counts it as 12 notes per period rather than dividing by zero.
    const int n = notesPerPeriod > 0 ? notesPerPeriod : 12;

    if (n == 12 && scale >= 0 && scale < 3)
    {
        // The result is measured from the tonic above note 60; C++ % can be negative, hence the
        // correction below.
        auto pc = (note - tonic - 60) % 12;
        if (pc < 0)
            pc += 12;

        const auto& row = GlissandoScaleDegrees[scale];

        for (int i = 0; i < row.count; ++i)
            if (row.pitchClasses[i] == pc)
                return true;

        return false;
    }

    if (! hasDegreeMask)
        return true;

    auto degree = (note - tonic - 60) % n;
    if (degree < 0)
        degree += n;

    // The mask holds 64 bits, so degrees of larger periods wrap onto it.
    return ((degreeMask >> (degree % 64)) & 1u) != 0;
}

int GlideEngine::collectScaleDegrees (const ScaleGlideSettings& s, const TuningEngine& tuning,
                                      double (&out)[maxDegrees])
{
    const int semitones = intervalSemitones (s.intervalIndex, s.customSemitones);
    int first = 0, count = 0;
    candidateWindow (s.note, semitones, first, count);

    const int notesPerPeriod = tuning.getNotesPerPeriod();
    int taken = 0;

    for (int i = 0; i < count; ++i)
    {
        const int note = first + i;

        if (note > 127)
            break;

        if (isScaleNote (note, s.scale, s.tonic, notesPerPeriod, s.hasDegreeMask, s.degreeMask))
            out[taken++] = tuning.getFrequencyForNote (note);
    }

    // A glide needs at least two degrees to walk between.
    if (taken >= 2)
        return taken;

    // Fewer than two scale notes in reach: glide chromatically through every candidate.
    for (int i = 0; i < count; ++i)
        out[i] = tuning.getTableFrequency (first + i);

    return count;
}

void GlideEngine::setUpFreeGlide (const FreeGlideSettings& s, double noteFrequency)
{
    // Tempo sync needs a tempo source; without one the plain glissando time is used.
    if (s.tempoSyncIndex > 0 && s.hasTempoSource)
        setGlideTime ((float) tempoSyncSeconds (s.tempoSyncIndex, s.hostBpm));
    else
        setGlideTime (s.glissandoTime);

    setCurve (juce::jlimit (0, 3, s.shape));

    const int semitones = intervalSemitones (s.intervalIndex, s.customSemitones);
    const double ratio = std::exp2 ((double) semitones / 12.0);
    // Direction 0 starts an interval below and rises to the note: 12 semitones under 440 Hz starts
    // at 220 Hz.
    const double from = (s.direction == 0) ? noteFrequency / ratio : noteFrequency * ratio;
    start (from, noteFrequency);
}

void GlideEngine::setUpScaleGlide (const ScaleGlideSettings& s, const TuningEngine& tuning, double noteFrequency)
{
    const int semitones = intervalSemitones (s.intervalIndex, s.customSemitones);

    double degrees[maxDegrees];
    const int count = collectScaleDegrees (s, tuning, degrees);
    // Degrees and the step rate must be set before start, which snaps to the degrees and sizes the
    // steps from samplesPerStep.
    setDegrees (degrees, count);

    float rate = s.speed;

    if (s.tempoSyncIndex > 0 && s.hasTempoSource)
    {
        const auto seconds = tempoSyncSeconds (s.tempoSyncIndex, s.hostBpm);

        if (seconds > 0.0)
            rate = (float) ((double) juce::jmax (semitones, 1) / seconds);
    }

    setStepRate (rate);
    setCurve (juce::jlimit (0, 3, s.shape));
    setHumanize (s.humanize);
    setVelocityRange (s.velocityStart, s.velocityEnd);

    const double ratio = std::exp2 ((double) semitones / 12.0);
    const double from = (s.direction == 0) ? noteFrequency / ratio : noteFrequency * ratio;
    start (from, noteFrequency);
}

} // namespace kvelisto
