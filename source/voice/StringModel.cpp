#include "voice/StringModel.h"

#include "voice/StringBank.h"

#include <juce_dsp/juce_dsp.h>

#include <algorithm>
#include <cmath>
#include <complex>

namespace kvelisto
{

using Coeffs = juce::dsp::IIR::ArrayCoefficients<float>;

namespace
{
// Limits v to lo..hi; a value that is not a number becomes lo.
float limit (float v, float lo, float hi) noexcept
{
    return v >= lo ? (v <= hi ? v : hi) : lo;
}

// Stores a 0..1 control; true when it changed, so that the caller recomputes only then (the
// voice sets every control each block).
bool changeUnitValue (float& field, float value) noexcept
{
    const float v = limit (value, 0.0f, 1.0f);
    if (juce::exactlyEqual (v, field))
        return false;

    field = v;
    return true;
}

// Cutoff of the high-pass that takes the loop's DC offset off the output: far below the lowest
// playable fundamental's audible range, and outside the loop, so neither pitch nor decay moves.
constexpr float dcBlockerCutoff = 5.0f;

// Above middle C the string loses a fixed share of its energy per period, as a real string with a
// constant loss factor does: its loop cutoffs rise with the note, so that every partial number
// loses what it loses at C4, and it rings for a number of periods rather than a number of
// seconds (at the default 5.75 s that is a loss factor of 0.0015, within what nylon and gut have).
constexpr double lossPivotHz = 261.63;

// The most of the decay law's loss at the fundamental that the loop's low-passes may take: the
// loop gain supplies the rest, so the fundamental keeps to the law. A lossy material (gut, or a
// dark, heavily damped setting) would otherwise lose more there than the law allows from below
// middle C on, and then ring as its filters let it, shorter with the cube of the frequency up to
// the pivot, and shorter than the law from there on: its cutoffs rise with the note from where
// that would begin instead.
constexpr float filtersShareOfLoss = 0.9f;

// How far the frequency may move (as a ratio) before the loop's filter delay is computed afresh
// during a glide: over 1.2 % (about 20 cents) the filter delay, carried along the slope of the
// last two exact tunings, moves so little that the pitch stays within a few tenths of a cent,
// under 0.7 cent even from four octaves below the range in 10 ms (the glide's first stretch,
// before there is a slope, is a quarter of that).
constexpr double glideRetuneTolerance = 0.012;

// How far the frequency may move (as a ratio) from where the loop's pole was last searched
// before an exact tuning searches it again. The pole's offset from the note is a small share of
// the note's frequency that moves slowly with it: over 0.5 % the pitch moves by about a
// thousandth of a cent in the lossiest loops, while a wheel or a master-tune ramp retunes every
// string at every block and the search costs more than the rest of the tuning.
constexpr double ringingShareTolerance = 0.005;

// How near (as a share of the frequency) the last search must have been for its pole to start
// the next one.
constexpr double nearbyPoleShare = 0.02;

void splitDelay (float d, int& delayInt, float& delayFrac) noexcept
{
    // Line delays are never negative, so truncation is the floor.
    delayInt = d > 0.0f ? static_cast<int> (d) : static_cast<int> (std::floor (d));
    delayFrac = d - static_cast<float> (delayInt);

    // The interpolator is centred on its two middle taps.
    if (delayFrac < 2.0f && delayInt >= 1)
    {
        delayFrac += 1.0f;
        --delayInt;
    }
}

void lagrangeCoefficients (float frac, float& c1, float& c2, float& c3, float& c4) noexcept
{
    loop::lagrangeCoefficients<loop::ScalarOps> (frac, c1, c2, c3, c4);
}

// Response of a line's interpolator set to d (its whole-sample part left out), with
// z^k = e^{-jwk} given.
std::complex<double> interpolatorResponse (float d, int& delayInt, const std::complex<double> (&zk)[4]) noexcept
{
    float frac = 0.0f;
    splitDelay (d, delayInt, frac);

    float c1, c2, c3, c4;
    lagrangeCoefficients (frac, c1, c2, c3, c4);

    return static_cast<double> (c1) * zk[0]
        + static_cast<double> (frac * c2) * zk[1]
        + static_cast<double> (frac * c3) * zk[2]
        + static_cast<double> (frac * c4) * zk[3];
}

// Phase delay in samples of a line set to d, at angular frequency w.
double interpolatorPhaseDelay (float d, double w, const std::complex<double> (&zk)[4]) noexcept
{
    int delayInt = 0;
    const auto h = interpolatorResponse (d, delayInt, zk);
    return delayInt - std::arg (h) / w;
}

// The framework's first-order low-pass design from tan (pi x cutoff / rate), already computed.
std::array<float, 4> lowPassFromTangent (float n) noexcept
{
    return { n, n, n + 1.0f, n - 1.0f };
}

// Phase delay of the bilinear first-order low-pass with the given tan (pi x cutoff / rate), at
// angular frequency w (z = e^{-jw}).
double lowPassPhaseDelay (float tangent, double w, const std::complex<double>& z) noexcept
{
    const auto c = lowPassFromTangent (tangent);
    const double a1 = static_cast<double> (c[3]) / static_cast<double> (c[2]);

    // H = b0 (1 + z^-1) / (1 + a1 z^-1) with b0 > 0; the numerator's phase is exactly -w/2.
    return 0.5 + std::arg (1.0 + a1 * z) / w;
}

// Power the bilinear first-order low-pass with the given tangent passes where tan (w/2) = t.
double lowPassPower (double t, double tangent) noexcept
{
    const double r = t / tangent;
    return 1.0 / (1.0 + r * r);
}

// Power one line's interpolator set to d passes at angular frequency w.
double interpolatorPowerAt (float d, double w) noexcept
{
    const std::complex<double> z (std::cos (w), -std::sin (w));
    const std::complex<double> zk[4] = { 1.0, z, z * z, z * z * z };
    int whole = 0;
    return std::norm (interpolatorResponse (d, whole, zk));
}

// The delay each line of a loop gets whose filters delay its fundamental (angular frequency w,
// period samples long) by filterDelay, as the tuning sets it before it moves the ringing
// frequency onto the note.
float lineDelayFor (double period, double filterDelay, double w, float lowest, float highest) noexcept
{
    const std::complex<double> z (std::cos (w), -std::sin (w));
    const std::complex<double> zk[4] = { 1.0, z, z * z, z * z * z };
    const double wanted = 0.5 * (period - filterDelay);
    double d = wanted;

    for (int i = 0; i < 2; ++i)
    {
        const float set = limit (static_cast<float> (d), lowest, highest);
        d = wanted - (interpolatorPhaseDelay (set, w, zk) - static_cast<double> (set));
    }

    return limit (static_cast<float> (d), lowest, highest);
}

// Phase delay in samples of the stiffness all-passes with these coefficients at angular
// frequency w (z = e^{-jw}).
double allPassDelay (const std::array<float, DispersionFilter::numStages>& coefficients, double w,
                     const std::complex<double>& z) noexcept
{
    double phase = 0.0;
    for (float c : coefficients)
    {
        const double a = c;
        phase += std::arg ((a + z) * std::conj (1.0 + a * z));
    }
    return -phase / w;
}

// The most points of the band a note's loop is matched at, and the top of that band: what a
// listener hears, and below where a low-pass design means anything at the lowest rates.
constexpr int matchedPoints = 8;
constexpr double highestMatchedHz = 20000.0;
// Decay (dB per second) beyond which a partial's point counts less and less in that match.
constexpr double fastDecay = 300.0;
} // namespace

//==============================================================================
void LoopDelayLine::setMaximumDelayInSamples (int maxDelay)
{
    maximumDelay = std::max (4, maxDelay);
    tap.size = maximumDelay + 2;
    buffer.assign ((size_t) (tap.size + 3), 0.0f);
    tap.position = 0;
    clean = true;
    setDelay (delay);
}

// Inlined where a glide's ramp runs it every sample.
forcedinline void LoopDelayLine::Tap::tune (float limitedDelay) noexcept
{
    loop::tuneLimited<loop::ScalarOps> (limitedDelay, delayInt, delayFrac, c1, c2, c3, c4);
}

float LoopDelayLine::limitDelay (float d) const noexcept
{
    return limit (d, minimumDelay(), maximumUsableDelay());
}

void LoopDelayLine::setDelay (float newDelay) noexcept
{
    delay = limitDelay (newDelay);
    tap.tune (delay);
}

void LoopDelayLine::rescaleContent (float oldDelay, float newDelay) noexcept
{
    LoopDelayLine* const lines[1] = { this };
    rescaleLines<1> (lines, oldDelay, newDelay);
}

void LoopDelayLine::rescaleContent (LoopDelayLine& first, LoopDelayLine& second, float oldDelay, float newDelay) noexcept
{
    if (first.clean || second.clean || first.tap.size != second.tap.size || first.tap.position != second.tap.position)
    {
        first.rescaleContent (oldDelay, newDelay);
        second.rescaleContent (oldDelay, newDelay);
        return;
    }

    LoopDelayLine* const lines[2] = { &first, &second };
    rescaleLines<2> (lines, oldDelay, newDelay);
}

template <int numLines>
void LoopDelayLine::rescaleLines (LoopDelayLine* const* lines, float oldDelay, float newDelay) noexcept
{
    // Zeros stay zeros: a string whose note has just started holds nothing yet.
    if (lines[0]->clean || ! (oldDelay > 0.0f && newDelay > 0.0f))
        return;

    // The sample written k writes ago lies k slots past the write position. Ages a of the new line take the
    // old line's age a x ratio; walking towards the ages still to be read keeps it in place. A wheel moves
    // every sounding string at once, so the walk wraps its slots with a comparison, not a division.
    const float ratio = oldDelay / newDelay;
    const int size = lines[0]->tap.size;
    const int ages = std::min (size - 1, static_cast<int> (newDelay) + 4);
    const int position = lines[0]->tap.position;
    float* b[numLines];
    for (int l = 0; l < numLines; ++l)
        b[l] = lines[l]->buffer.data();
    const auto slot = [position, size] (int age) noexcept
    {
        const int i = position + age;
        return i >= size ? i - size : i;
    };
    const float oldest = static_cast<float> (size - 2);
    const auto move = [&] (int age) noexcept
    {
        const float a = juce::jlimit (1.0f, oldest, static_cast<float> (age) * ratio);
        const int i = static_cast<int> (a);
        const float f = a - static_cast<float> (i);
        const int from = slot (i), next = slot (i + 1), to = slot (age);
        for (int l = 0; l < numLines; ++l)
            b[l][to] = (1.0f - f) * b[l][from] + f * b[l][next];
    };

    if (ratio >= 1.0f)
        for (int a = 1; a <= ages; ++a)
            move (a);
    else
        for (int a = ages; a >= 1; --a)
            move (a);

    for (int l = 0; l < numLines; ++l)
        for (int i = 0; i < 3; ++i)
            b[l][i + size] = b[l][i];
}

void LoopDelayLine::reset() noexcept
{
    if (! clean)
        std::fill (buffer.begin(), buffer.end(), 0.0f);
    tap.position = 0;
    clean = true;
}

//==============================================================================
StringModel::StringModel()
{
    for (auto* line : { &delayA, &delayB, &spareA, &spareB })
        line->setMaximumDelayInSamples (100 + static_cast<int> (sampleRate / 20.0));

    // Derived values consistent with the settings from the start, so that setters which find
    // their value unchanged can leave them alone; the material shares its name with the table.
    setMaterial (getStringMaterial (1));
    loopGain = computeLoopGain();
    dcBlocker.setCoefficients (Coeffs::makeFirstOrderHighPass (sampleRate, dcBlockerCutoff));
}

void StringModel::prepare (double newSampleRate, int)
{
    sampleRate = newSampleRate > 0.0 ? newSampleRate : 44100.0;
    ringingPole = {};
    ringingShareFrequency = 0.0;
    const int maximumDelay = 100 + static_cast<int> (sampleRate / 20.0);

    for (auto* line : { &delayA, &delayB, &spareA, &spareB })
        line->setMaximumDelayInSamples (maximumDelay);

    loopFilter1.reset();
    loopFilter2.reset();
    loopFilter3.reset();
    dcBlocker.setCoefficients (Coeffs::makeFirstOrderHighPass (sampleRate, dcBlockerCutoff));
    dispersion.setSampleRate (sampleRate);

    exciter.prepare (sampleRate);

    dampingFactor = std::pow (0.001f, 1.0f / (static_cast<float> (sampleRate) * 0.05f));

    appliedTangents = { -1.0f, -1.0f, -1.0f };
    cutoff1 = cutoff2 = cutoff3 = -1.0f; // everything derived from them belongs to the old rate
    matchedFrequency = 0.0;
    matchHeld = false;
    referenceMagnitude = 1.0f;
    updateCutoffs();
    tuningInputsChanged = true;
    markRetune();

    reset();
}

bool StringModel::noteOn (double newFrequency, float velocity, float position, float hardness) noexcept
{
    if (! (newFrequency > 0.0) || ! std::isfinite (newFrequency))
        return false;

    frequency = newFrequency;
    pluckPosition = limit (position, 0.05f, 0.95f);
    markRetune();
    rampRemaining = 0;
    matchHeld = false;

    takeEmptyLines();
    loopFilter1.reset();
    loopFilter2.reset();
    loopFilter3.reset();
    dcBlocker.reset();
    dispersion.reset();

    updateFrequencyCoefficients();

    exciter.noteOn (velocity, position, hardness, frequency);

    level = limit (velocity, 0.0f, 1.0f);
    damped = false;
    dampingGain = 1.0f;

    updateCutoffs();
    tuningInputsChanged = true;
    return true;
}

void StringModel::reset() noexcept
{
    stop();
    clearLines();
}

void StringModel::clearLines() noexcept
{
    for (auto* line : { &delayA, &delayB, &spareA, &spareB })
        line->reset();
}

void StringModel::takeEmptyLines() noexcept
{
    if (! delayA.isClean() && spareA.isClean())
        delayA.swapContent (spareA);
    if (! delayB.isClean() && spareB.isClean())
        delayB.swapContent (spareB);

    // Empty now (cheap), or still full when the spares were not emptied yet.
    delayA.reset();
    delayB.reset();
}

bool StringModel::emptyUnusedLines (bool stringIdle) noexcept
{
    if (! spareA.isClean() || ! spareB.isClean())
    {
        spareA.reset();
        spareB.reset();
        return true;
    }

    if (stringIdle && ! linesAreClean())
    {
        delayA.reset();
        delayB.reset();
        return true;
    }

    return false;
}

void StringModel::stop() noexcept
{
    // A silenced string has no glide to hide: it takes its material at once.
    if (materialStepsLeft > 0)
        setMaterial (material);

    loopFilter1.reset();
    loopFilter2.reset();
    loopFilter3.reset();
    dcBlocker.reset();
    dispersion.reset();
    exciter.reset();
    level = 0.0f;
    rampRemaining = 0;
}

//==============================================================================
void StringModel::setBrightness (float value) noexcept
{
    if (changeUnitValue (brightness, value))
        updateCutoffs();
}

void StringModel::setBridgeBrightness (float value) noexcept
{
    if (changeUnitValue (bridgeBrightness, value))
        updateCutoffs();
}

void StringModel::setDampingAmount (float value) noexcept
{
    if (! changeUnitValue (timbre, value))
        return;

    damping = (timbre + 0.5f) * materialDamping;
    updateCutoffs();
}

void StringModel::setTension (float value) noexcept
{
    if (changeUnitValue (tension, value))
        updateCutoffs();
}

void StringModel::setGauge (float value) noexcept
{
    if (changeUnitValue (gauge, value))
        updateCutoffs();
}

void StringModel::setDecayTime (float seconds) noexcept
{
    // Unchanged, the loop gain is what the last tuning left: working it out again mid-glide would
    // force an exact retune at every block.
    if (const float t = limit (seconds, 0.1f, 20.0f); ! juce::exactlyEqual (t, decayTime))
    {
        decayTime = t;
        updateCutoffs(); // a longer decay may need the low-passes to lose less
        updateLoopGain();
    }
}

void StringModel::setLength (float value) noexcept
{
    if (changeUnitValue (length, value))
    {
        updateCutoffs();
        updateLoopGain();
    }
}

void StringModel::setStiffness (float value) noexcept
{
    stiffness = limit (value, 0.0f, 1.0f);
    const float amount = (stiffness + 0.5f) * materialDispersion;

    if (juce::exactlyEqual (amount, dispersionAmount))
        return;

    dispersionAmount = amount;
    dispersion.setPitchAndAmountKeepingWave (frequency, dispersionAmount);
    tuningInputsChanged = true;
    markRetune();
}

void StringModel::setPluckPosition (float value) noexcept
{
    pluckPosition = limit (value, 0.05f, 0.95f);
}

void StringModel::setAttackNoise (float value) noexcept
{
    exciter.setNoiseMix (value);
}

void StringModel::setGlissandoExcitation (float value) noexcept
{
    exciter.setGlissandoSoftness (value);
}

void StringModel::setTechnique (int technique) noexcept
{
    exciter.setTechnique (technique);
}

void StringModel::setDamped (bool shouldBeDamped) noexcept
{
    damped = shouldBeDamped;

    if (shouldBeDamped)
        dampingGain = 1.0f;
}

void StringModel::setMaterial (const StringMaterial& newMaterial) noexcept
{
    material = newMaterial;
    materialStepsLeft = 0;
    exciter.setNoiseMix (material.noiseMix);
    applyMaterialNumbers (material.damping, material.cutoffBase, material.dispersion);
}

void StringModel::glideToMaterial (const StringMaterial& newMaterial, int steps) noexcept
{
    // From wherever the loop stands now, also part way through another glide.
    glideFromDamping = materialDamping;
    glideFromCutoffBase = materialCutoffBase;
    glideFromDispersion = materialDispersion;
    material = newMaterial;
    exciter.setNoiseMix (material.noiseMix);
    materialSteps = std::max (1, steps);
    materialStepsLeft = materialSteps;
}

bool StringModel::nextMaterialStep (int samples) noexcept
{
    if (materialStepsLeft <= 0)
        return false;

    // The last step lands on the material's own numbers.
    if (--materialStepsLeft == 0)
    {
        applyMaterialNumbers (material.damping, material.cutoffBase, material.dispersion);
    }
    else
    {
        const float t = static_cast<float> (materialSteps - materialStepsLeft) / static_cast<float> (materialSteps);
        const auto towards = [t] (float from, float to)
        { return from + t * (to - from); };
        const float base = glideFromCutoffBase * std::pow (material.cutoffBase / glideFromCutoffBase, t);
        applyMaterialNumbers (towards (glideFromDamping, material.damping), base,
                              towards (glideFromDispersion, material.dispersion));
    }

    // The loop's filter delay moved (the stiffness's by up to tens of samples over a glide): the
    // lines slide to their new length over the step instead of jumping, unless a pitch glide's
    // ramp is under way (it retunes at its end).
    if (samples > 1 && rampRemaining == 0)
        startRamp (tunedLineDelay(), samples);

    return materialStepsLeft > 0;
}

void StringModel::applyMaterialNumbers (float newDamping, float newCutoffBase, float newDispersion) noexcept
{
    materialDamping = newDamping;
    damping = (timbre + 0.5f) * materialDamping;
    materialCutoffBase = newCutoffBase;
    materialDispersion = newDispersion;
    dispersionAmount = (stiffness + 0.5f) * materialDispersion;
    updateCutoffs();
    dispersion.setPitchAndAmountKeepingWave (frequency, dispersionAmount);
    tuningInputsChanged = true;
    markRetune();
}

void StringModel::setFrequency (double newFrequency) noexcept
{
    if (! (newFrequency > 0.0 && newFrequency < 20000.0))
        return;

    // A glide or a bend that starts below the string's range holds its lowest pitch until the
    // path rises into the range.
    newFrequency = std::max (newFrequency, lowestPlayableFrequency());

    if (juce::exactlyEqual (newFrequency, frequency))
        return;

    frequency = newFrequency;
    markRetune();

    // A glide moves the frequency a hair every sample. The stiffness coefficients and the loop
    // gain change far more slowly with it than the pitch does: they follow with the loop's tuning
    // (see updateTuning), within 0.3 % of the frequency, and exactly once it holds still.
    coefficientsLag = true;
}

void StringModel::holdLoopMatch (bool shouldHold) noexcept
{
    if (shouldHold == matchHeld)
        return;

    matchHeld = shouldHold;

    // Let go: matched to where the string stands now.
    if (! shouldHold && ! atReferenceRate())
    {
        matchedFrequency = 0.0;
        updateCutoffs();
    }
}

void StringModel::updateFrequencyCoefficients() noexcept
{
    dispersion.setPitchAndAmount (frequency, dispersionAmount);
    loopGain = computeLoopGain();
    coefficientsLag = false;
}

//==============================================================================
StringModel::Cutoffs StringModel::computeCutoffs() const noexcept
{
    const float base = materialCutoffBase;
    const float t = tension * 1.5f + 0.5f;

    Cutoffs c;
    c.cutoff1 = limit ((brightness * 0.8f + 0.5f) * base * t * (bridgeBrightness * 1.7f + 0.3f), 300.0f, 20000.0f);
    c.cutoff2 = limit ((brightness * 0.5f + 0.7f) * (base * 1.2f) * t, 1000.0f, 20000.0f);

    const float x = limit ((gauge * 1.5f + 0.5f) * damping, 0.0f, 1.0f);
    c.cutoff3 = limit ((1.0f - x) * 14000.0f + 200.0f, 200.0f, 14000.0f);

    // Above the pivot the cutoffs rise with the note (see lossPivotHz), and wherever the
    // low-passes would take more than their share of the law's loss at the fundamental, as much
    // as keeps them to it (see filtersShareOfLoss). A first-order low-pass passes
    // 1 / sqrt (1 + (tan (w/2) / tan (pi fc / fs))^2) there, at least 1 - (f / fc)^2 / 2, and
    // raising the cutoffs by s divides (f / fc)^2 by at least s^2.
    const auto f = static_cast<float> (frequency);
    const float allowed = -filtersShareOfLoss * std::expm1 (-6.9077553f / (decayLawSeconds() * f)); // 1 - 10^(-3 / (t60 f))
    float lost = 0.0f;
    for (float cutoff : { c.cutoff1, c.cutoff2, c.cutoff3 })
        lost += 0.5f * (f / cutoff) * (f / cutoff);

    auto scale = static_cast<float> (std::max (1.0, frequency / lossPivotHz));
    if (allowed > 0.0f && lost > allowed * scale * scale)
        scale = std::sqrt (lost / allowed);
    c.cutoff1 = limitCutoff (c.cutoff1 * scale, referenceRate);
    c.cutoff2 = limitCutoff (c.cutoff2 * scale, referenceRate);
    c.cutoff3 = limitCutoff (c.cutoff3 * scale, referenceRate);
    return c;
}

bool StringModel::storeCutoffs (const Cutoffs& c) noexcept
{
    // Away from the reference rate the low-passes are matched to the note as well, unless the
    // match is held.
    const bool carried = ! atReferenceRate() && matchHeld && matchedFrequency > 0.0;

    if (juce::exactlyEqual (c.cutoff1, cutoff1) && juce::exactlyEqual (c.cutoff2, cutoff2)
        && juce::exactlyEqual (c.cutoff3, cutoff3)
        && (atReferenceRate() || carried || juce::exactlyEqual (frequency, matchedFrequency)))
        return false;

    cutoff1 = c.cutoff1;
    cutoff2 = c.cutoff2;
    cutoff3 = c.cutoff3;
    const float all[3] = { cutoff1, cutoff2, cutoff3 };

    if (atReferenceRate())
    {
        for (size_t i = 0; i < 3; ++i)
            cutoffTangents[i] = std::tan (juce::MathConstants<float>::pi * std::max (1.0f, all[i]) / static_cast<float> (sampleRate));
    }
    else if (carried)
    {
        for (size_t i = 0; i < 3; ++i)
            cutoffTangents[i] = matchedShares[i]
                * std::tan (juce::MathConstants<float>::pi * std::max (1.0f, all[i]) / static_cast<float> (referenceRate));
    }
    else
    {
        matchReferenceLoop();
    }

    filtersDirty = true;
    return true;
}

void StringModel::matchReferenceLoop() noexcept
{
    // A partial's decay and the note's brightness are what the loop loses per period at each
    // partial. At the reference rate that is what its three bilinear low-passes and its two
    // lines' interpolators take; at another rate the same cutoffs would lose differently where
    // the reference rate's Nyquist frequency bends its low-passes, and the interpolators lose far
    // more there the nearer a partial lies to that frequency (the top octaves' upper partials).
    // So here each low-pass gets the tangent whose response fits, over the note's partials in the
    // audible band, its reference low-pass's times a third of what the reference interpolators
    // take beyond this rate's own; and the loop gain (see computeLoopGain) makes the fundamental
    // lose what it loses there.
    matchedFrequency = frequency;

    constexpr int most = 1 + matchedPoints;
    const double pi = juce::MathConstants<double>::pi;
    const double f0 = frequency;
    const double rate = sampleRate;
    const double reference = referenceRate;
    const float all[3] = { cutoff1, cutoff2, cutoff3 };

    float referenceTangents[3];
    for (size_t i = 0; i < 3; ++i)
        referenceTangents[i] = std::tan (juce::MathConstants<float>::pi * std::max (1.0f, all[i]) / static_cast<float> (reference));

    // The reference loop at this note: its lines, and what its filters after the first line and
    // after the second delay the fundamental.
    float referenceLine = 0.0f;
    double referenceSides = 0.0;

    if (const double w = 2.0 * pi * f0 / reference; w > 0.0 && w < 0.9 * pi)
    {
        const std::complex<double> z (std::cos (w), -std::sin (w));
        const auto chain = DispersionFilter::coefficientsFor (f0, std::clamp (dispersionAmount, 0.0f, 1.0f), reference);
        const double first = lowPassPhaseDelay (referenceTangents[0], w, z) + lowPassPhaseDelay (referenceTangents[2], w, z)
            + allPassDelay (chain, w, z);
        const double second = lowPassPhaseDelay (referenceTangents[1], w, z);
        referenceLine = lineDelayFor (reference / f0, first + second, w, delayA.minimumDelay(),
                                      static_cast<float> (100 + static_cast<int> (reference / 20.0) - 1));
        referenceSides = first - second;
    }

    // The points the low-passes are matched at: the fundamental, then the note's partials from
    // the second up to the top of the band, at most matchedPoints of them spread evenly in log
    // frequency.
    const double top = std::min (highestMatchedHz, 0.45 * std::min (rate, reference));
    int harmonic[most] { 1 };
    int points = 1;

    if (const int highest = static_cast<int> (top / f0); highest >= 2)
    {
        const int partials = std::min (highest - 1, matchedPoints);
        const double ratio = partials > 1 ? std::pow (0.5 * highest, 1.0 / (partials - 1)) : 1.0;
        double h = 2.0;
        for (int k = 0; k < partials; ++k, h *= ratio)
        {
            harmonic[points] = std::max (harmonic[points - 1] + 1, static_cast<int> (std::lround (h)));
            ++points;
        }
    }

    // At each point: what the reference loop's interpolators (both lines) and low-passes pass,
    // this rate's tan (w/2) (and its log) and e^{-jwk} for the interpolator taps.
    double referenceLines[most] {}, lowPasses[3][most] {}, own[most] {}, logOwn[most] {}, weights[most] {};
    std::complex<double> ownTaps[most][4];
    // Whether the note lies where this rate's tuning sets its lines by their delay (see
    // computeExactTuning).
    const bool tunable = 2.0 * pi * f0 / rate < 0.9 * pi;

    for (int k = 0; k < points; ++k)
    {
        const double hz = harmonic[k] * f0;
        const double t = std::tan (pi * hz / reference);
        referenceLines[k] = 1.0;

        if (const double w = 2.0 * pi * hz / reference; referenceLine > 0.0f && w < 0.9 * pi)
        {
            const double p = interpolatorPowerAt (referenceLine, w);
            referenceLines[k] = p * p;
        }

        double passed = referenceLines[k];
        for (size_t i = 0; i < 3; ++i)
            passed *= lowPasses[i][k] = lowPassPower (t, referenceTangents[i]);

        own[k] = std::tan (pi * hz / rate);
        logOwn[k] = std::log (own[k] * own[k]);
        const std::complex<double> z = std::polar (1.0, -2.0 * pi * hz / rate);
        ownTaps[k][0] = 1.0;
        ownTaps[k][1] = z;
        ownTaps[k][2] = z * z;
        ownTaps[k][3] = z * z * z;

        // A partial that the reference loop takes out within a few periods has gone before anyone
        // hears how fast: what counts is where partials ring, so a point weighs less the faster
        // it decays there (in dB per second), and as the pluck's partials fall away with their
        // number (and where the pluck's position leaves a partial out).
        const double decay = -10.0 * std::log10 (std::max (passed, 1.0e-30)) * f0 / fastDecay;
        const double plucked = std::abs (std::sin (pi * harmonic[k] * static_cast<double> (pluckPosition)));
        weights[k] = (0.1 + plucked) / (harmonic[k] * (1.0 + decay * decay));
    }

    // What the reference loop passes of the fundamental per period; the loop gain stays below
    // its limit only while the low-passes here pass enough of it to lose what that loop loses.
    double target = std::exp (-6.9077553 / (static_cast<double> (decayLawSeconds()) * f0));
    {
        const double passed = referenceLines[0] * lowPasses[0][0] * lowPasses[1][0] * lowPasses[2][0];
        referenceMagnitude = static_cast<float> (std::sqrt (passed));
        target = std::clamp (target, 0.9 * std::sqrt (passed), 0.99999 * std::sqrt (passed));
    }

    // Each low-pass's 1 / T^2 (a bilinear low-pass passes 1 / (1 + (t / T)^2), so it loses
    // (t / T)^2 of what it passes): the weighted mean, in log terms, of what the partials ask
    // for, so that each counts for its relative error. Then, where that would take more of the
    // fundamental than the loop gain can make up for, all three open by the same factor.
    const auto fit = [&] (const double (&ownLines)[most])
    {
        const int first = points > 1 ? 1 : 0;
        double shares[most];
        for (int k = first; k < points; ++k)
            shares[k] = std::cbrt (referenceLines[k] / ownLines[k]);

        double inverseSquares[3] {}, atFundamental = 0.0;

        for (size_t i = 0; i < 3; ++i)
        {
            double sum = 0.0, weight = 0.0;
            for (int k = first; k < points; ++k)
            {
                // Where this rate's interpolators lose about as much as the whole reference loop
                // (or more), the low-pass loses little: a tenth of the reference low-pass, so
                // that the match moves smoothly with the lines.
                const double loss = std::max (1.0 / (lowPasses[i][k] * shares[k]) - 1.0, 0.1 * (1.0 / lowPasses[i][k] - 1.0));
                sum += weights[k] * (std::log (loss) - logOwn[k]);
                weight += weights[k];
            }

            inverseSquares[i] = weight > 0.0 ? std::exp (sum / weight) : 0.0;
            atFundamental += std::log1p (inverseSquares[i] * own[0] * own[0]);
        }

        // ln (1 + c x) <= c ln (1 + x) for c <= 1: the same factor on every loss is enough. A
        // quarter of what is allowed stays with the gain: the tuning may set the lines a little
        // off the estimate here, where their interpolators lose a little more.
        const double allowed = 0.75 * (std::log (ownLines[0]) - 2.0 * std::log (target / 0.99999));
        const double scale = atFundamental > allowed ? std::max (0.0, allowed) / atFundamental : 1.0;

        for (size_t i = 0; i < 3; ++i)
            cutoffTangents[i] = static_cast<float> (1.0 / std::sqrt (std::max (scale * inverseSquares[i], 1.0e-9)));
    };

    double ownLines[most];
    std::fill (std::begin (ownLines), std::end (ownLines), 1.0);
    fit (ownLines);

    // This rate's own interpolators take their share too: set where the low-passes just matched
    // leave the lines, they are taken out and the low-passes matched again. How much they take
    // depends on where the lines end, which moves with the low-passes' delay: the lines' length
    // where the match leaves them where they were taken is found by the secant method (the first
    // step goes halfway), in a few steps.
    const double w0 = 2.0 * pi * f0 / rate;
    const std::complex<double> z0 (std::cos (w0), -std::sin (w0));
    const double chainDelay = tunable ? dispersion.phaseDelay (w0, z0) : 0.0;

    if (tunable)
    {
        const auto linesNow = [&]
        {
            double filterDelay = chainDelay;
            for (float t : cutoffTangents)
                filterDelay += lowPassPhaseDelay (t, w0, z0);
            return static_cast<double> (lineDelayFor (rate / f0, filterDelay, w0, delayA.minimumDelay(), delayA.maximumUsableDelay()));
        };

        double line = linesNow(), previousLine = 0.0, previousMiss = 0.0;

        for (int pass = 0; pass < 5; ++pass)
        {
            for (int k = 0; k < points; ++k)
            {
                int whole = 0;
                ownLines[k] = std::norm (interpolatorResponse (static_cast<float> (line), whole, ownTaps[k]));
                ownLines[k] *= ownLines[k];
            }
            fit (ownLines);

            const double miss = linesNow() - line;
            if (std::abs (miss) < 1.0e-3)
                break;

            const double moved = line - previousLine;
            const double slope = pass > 0 && std::abs (moved) > 0.0 ? (miss - previousMiss) / moved : -2.0;
            const double step = slope < 0.0 ? -miss / slope : miss;
            previousLine = line;
            previousMiss = miss;
            line += std::clamp (step, -2.0 * std::abs (miss), 2.0 * std::abs (miss));
        }
    }

    // A note beyond what this rate can hold has nothing to match: its low-passes are what the
    // cutoffs give here.
    for (size_t i = 0; i < 3; ++i)
    {
        if (! (cutoffTangents[i] > 0.0f && std::isfinite (cutoffTangents[i])))
            cutoffTangents[i] = std::tan (juce::MathConstants<float>::pi * limitCutoff (std::max (1.0f, all[i]), rate)
                                          / static_cast<float> (rate));
        matchedShares[i] = cutoffTangents[i] / referenceTangents[i];
    }

    // The pluck enters both lines at once. The output and the first line's entry lie a line
    // apart, and the second line's entry lies a line and the filters after the first line
    // further on; the filters on each side of the loop delay the fundamental by a number of
    // samples (the stiffness chain by at least one per stage), so where along the loop the second
    // entry lies, and with it which partials the pluck leaves out, depends on the rate. The
    // part entering one line lags by the whole samples that put it where it lies at the
    // reference rate.
    int lag = 0;

    if (tunable && referenceLine > 0.0f)
    {
        const double sides = lowPassPhaseDelay (cutoffTangents[0], w0, z0) + lowPassPhaseDelay (cutoffTangents[2], w0, z0)
            + chainDelay - lowPassPhaseDelay (cutoffTangents[1], w0, z0);
        lag = static_cast<int> (std::lround (0.5 * (sides - referenceSides * rate / reference)));
    }

    exciter.setLineLag (lag);
}

void StringModel::updateCutoffs() noexcept
{
    if (! storeCutoffs (computeCutoffs()))
        return;

    loopGain = computeLoopGain();
    tuningInputsChanged = true;
    markRetune();
}

void StringModel::markRetune() noexcept
{
    retunePending = true;
}

void StringModel::rebuildLoopFilters() noexcept
{
    FirstOrderSection* filters[3] = { &loopFilter1, &loopFilter2, &loopFilter3 };

    for (size_t i = 0; i < 3; ++i)
    {
        if (! juce::exactlyEqual (cutoffTangents[i], appliedTangents[i]))
        {
            // The low-pass's state holds (1 - b0) times the wave it passes (the string's low
            // partials): rescaled to the new b0, the section's output carries on where it was
            // instead of stepping by the change of b0 times the wave, which would click.
            const float heldBefore = 1.0f - filters[i]->b0;
            filters[i]->setCoefficients (lowPassFromTangent (cutoffTangents[i]));

            if (heldBefore > 0.0f)
                filters[i]->s1 *= (1.0f - filters[i]->b0) / heldBefore;

            appliedTangents[i] = cutoffTangents[i];
        }
    }

    filtersDirty = false;
}

void StringModel::updateLoopGain() noexcept
{
    const float g = computeLoopGain();
    if (juce::exactlyEqual (g, loopGain))
        return;

    loopGain = g;
    tuningInputsChanged = true; // the loop losses move the ringing frequency a little
    markRetune();
}

float StringModel::decayLawSeconds() const noexcept
{
    const auto f = static_cast<float> (frequency);
    return (length * 0.9f + 0.7f) * decayTime * std::min (1.0f, static_cast<float> (lossPivotHz) / f);
}

float StringModel::computeLoopGain() const noexcept
{
    return computeLoopGain (interpolatorPower);
}

float StringModel::computeLoopGain (double linePower) const noexcept
{
    // The loop loses 60 dB over decayTime x (0.7 + 0.9 x length) seconds, shortened above the
    // pivot in proportion to the period. The loop filters and the lines' interpolators take
    // their share at the fundamental first; the gain supplies the rest (and never reaches 1,
    // so the loop's DC gain stays below 1).
    const auto f = static_cast<float> (frequency);
    float perPeriod = std::exp (-6.9077553f / (decayLawSeconds() * f)); // 10^(-3 / (t60 f))

    // Where the reference loop's own losses at the fundamental exceed the law (its limits on the
    // gain take over), the string loses what that loop loses.
    if (! atReferenceRate())
        perPeriod = limit (perPeriod, 0.9f * referenceMagnitude, 0.99999f * referenceMagnitude);

    auto power = static_cast<float> (linePower);
    const float w = juce::MathConstants<float>::twoPi * f / static_cast<float> (sampleRate);

    if (w > 0.0f && w < 0.9f * juce::MathConstants<float>::pi)
    {
        // |H|^2 of the bilinear first-order low-pass: 1 / (1 + (tan (w/2) / tan (pi fc / fs))^2).
        const float t = std::tan (0.5f * w);
        for (float k : cutoffTangents)
            power /= 1.0f + (t / k) * (t / k);
    }

    const float g = power > 0.0f ? perPeriod / std::sqrt (power) : perPeriod;
    return limit (g, 0.9f, 0.99999f);
}

//==============================================================================
double StringModel::loopFilterDelay (double w, const std::complex<double>& z) const noexcept
{
    return lowPassPhaseDelay (cutoffTangents[1], w, z)
        + lowPassPhaseDelay (cutoffTangents[0], w, z)
        + lowPassPhaseDelay (cutoffTangents[2], w, z)
        + dispersion.phaseDelay (w, z);
}

float StringModel::limitLineDelay (double d) const noexcept
{
    return limit (static_cast<float> (d), delayA.minimumDelay(), delayA.maximumUsableDelay());
}

StringModel::LoopShape StringModel::loopShape (float lineDelay, float gain) const noexcept
{
    LoopShape shape;
    shape.gain = static_cast<double> (gain);

    for (size_t i = 0; i < 3; ++i)
    {
        const auto c = lowPassFromTangent (cutoffTangents[i]);
        shape.lowPassB0[i] = static_cast<double> (c[0]) / static_cast<double> (c[2]);
        shape.lowPassA1[i] = static_cast<double> (c[3]) / static_cast<double> (c[2]);
    }

    for (int k = 0; k < DispersionFilter::numStages; ++k)
        shape.allPass[k] = dispersion.getCoefficient (k);

    float frac = 0.0f;
    splitDelay (lineDelay, shape.delayInt, frac);

    float c1, c2, c3, c4;
    lagrangeCoefficients (frac, c1, c2, c3, c4);
    shape.taps[0] = c1;
    shape.taps[1] = frac * c2;
    shape.taps[2] = frac * c3;
    shape.taps[3] = frac * c4;
    return shape;
}

std::complex<double> StringModel::loopResponse (const LoopShape& shape, std::complex<double> z) noexcept
{
    // Numerator and denominator are gathered apart, so that only one complex division is left.
    const std::complex<double> zi = std::conj (z) / std::norm (z);
    std::complex<double> num (shape.gain, 0.0), den (1.0, 0.0);

    for (int i = 0; i < 3; ++i)
    {
        num *= shape.lowPassB0[i] * (1.0 + zi);
        den *= 1.0 + shape.lowPassA1[i] * zi;
    }

    for (int k = 0; k < DispersionFilter::numStages; ++k)
    {
        num *= shape.allPass[k] + zi;
        den *= 1.0 + shape.allPass[k] * zi;
    }

    // Both lines: (taps (z^-1) z^-delayInt)^2.
    const std::complex<double> taps = shape.taps[0] + zi * (shape.taps[1] + zi * (shape.taps[2] + zi * shape.taps[3]));
    // zi^(2 delayInt) by repeated squaring: a few multiplications instead of a power, an angle
    // and a sine and cosine (the pole search calls this a few dozen times per note).
    double shiftRe = 1.0, shiftIm = 0.0, baseRe = zi.real(), baseIm = zi.imag();

    for (int e = 2 * std::max (0, shape.delayInt); e > 0; e >>= 1)
    {
        if ((e & 1) != 0)
        {
            const double re = shiftRe * baseRe - shiftIm * baseIm;
            shiftIm = shiftRe * baseIm + shiftIm * baseRe;
            shiftRe = re;
        }

        const double re = baseRe * baseRe - baseIm * baseIm;
        baseIm = 2.0 * baseRe * baseIm;
        baseRe = re;
    }

    num *= taps * taps * std::complex<double> (shiftRe, shiftIm);

    return num * std::conj (den) / std::norm (den);
}

double StringModel::ringingFrequencyOffset (double w, float lineDelay, float gain, RingingPole& pole) const noexcept
{
    // The loop loses more at higher frequencies, so its pole (the frequency it rings at) lies a
    // little below the frequency where its phase closes. Find the pole near e^{jw} by Newton's
    // method on L(z) = 1 and return how far its angle lies from w (0 when it cannot be found).
    // Near the frequency of the last search, the pole found there (turned to w) is a far closer
    // start than the note itself: a retune while the loop moves little takes a step or two.
    const auto shape = loopShape (lineDelay, gain);
    const bool warm = pole.omega > 0.0 && std::abs (w - pole.omega) <= nearbyPoleShare * w;
    std::complex<double> z;

    if (warm)
    {
        z = pole.z * std::polar (1.0, w - pole.omega);
    }
    else
    {
        const double period = 2.0 * juce::MathConstants<double>::pi / w;
        const double magnitude = std::abs (loopResponse (shape, std::polar (1.0, w)));

        if (! (magnitude > 1.0e-6 && magnitude < 1.0))
        {
            pole.omega = 0.0;
            return 0.0;
        }

        z = std::polar (std::pow (magnitude, 1.0 / period), w);
    }

    double error = 1.0; // |L(z) - 1| where z stands

    for (int i = 0; i < 12; ++i)
    {
        const std::complex<double> f = loopResponse (shape, z) - 1.0;
        error = std::abs (f);

        if (error < 1.0e-12)
            break;

        const std::complex<double> step = z * 1.0e-7;
        const std::complex<double> slope = (loopResponse (shape, z + step) - 1.0 - f) / step;

        if (slope == 0.0)
        {
            error = 1.0;
            break;
        }

        z -= f / slope;
        error = -1.0; // z moved on: not known until evaluated
    }

    if (error < 0.0)
        error = std::abs (loopResponse (shape, z) - 1.0);

    const double offset = std::arg (z) - w;
    const double radius = std::abs (z);

    if (error < 1.0e-9 && std::abs (offset) < 0.05 * w && radius < 1.0 && radius > 0.0)
    {
        pole = { z, w };
        return offset;
    }

    // A start from afar found nothing usable: search from the note, as with no pole known.
    pole.omega = 0.0;
    return warm ? ringingFrequencyOffset (w, lineDelay, gain, pole) : 0.0;
}

void StringModel::computeExactTuning (double w, double& filterDelay, double& correction, float& lineDelay,
                                      double& linePower, float& gain, double& ringingShare, RingingPole& pole,
                                      bool keepRingingShare) const noexcept
{
    const double period = sampleRate / frequency;
    linePower = 1.0;

    // Above about 0.45 of the sample rate a phase delay means nothing; such notes end on the
    // shortest line anyway.
    if (! (w < 0.9 * juce::MathConstants<double>::pi))
    {
        gain = computeLoopGain (linePower);
        filterDelay = 0.0;
        correction = 0.0;
        lineDelay = limitLineDelay (0.0);
        return;
    }

    const std::complex<double> z (std::cos (w), -std::sin (w));
    filterDelay = loopFilterDelay (w, z);

    // The two lines together supply what the filters leave of one period. The Lagrange
    // interpolator's own phase delay differs slightly from the delay it is set to; two
    // fixed-point steps take that difference out.
    const std::complex<double> zk[4] = { 1.0, z, z * z, z * z * z };

    const double wanted = 0.5 * (period - filterDelay);
    double d = wanted;

    for (int i = 0; i < 2; ++i)
    {
        const float set = limitLineDelay (d);
        d = wanted - (interpolatorPhaseDelay (set, w, zk) - static_cast<double> (set));
    }

    // What the two interpolators take off the fundamental, which the loop gain makes up for.
    int whole = 0;
    linePower = std::norm (interpolatorResponse (limitLineDelay (d), whole, zk));
    linePower *= linePower;
    gain = computeLoopGain (linePower);

    // Then move the ringing frequency onto the note: one correction step of the line delays by
    // half the period error (both lines share it).
    if (! keepRingingShare)
        ringingShare = ringingFrequencyOffset (w, limitLineDelay (d), gain, pole) / w;

    const double offset = ringingShare * w;
    if (! juce::exactlyEqual (offset, 0.0))
        d -= 0.5 * (2.0 * juce::MathConstants<double>::pi / (w + offset) - period);

    correction = wanted - d;
    lineDelay = limitLineDelay (d);
}

void StringModel::updateTuning() noexcept
{
    rampRemaining = 0;
    applyLineDelay (tunedLineDelay());
}

void StringModel::rampToFrequency (double newFrequency, int samples) noexcept
{
    setFrequency (newFrequency);

    if (samples <= 1 || ! (retunePending || tuningApproximate))
    {
        rampRemaining = 0;
        return;
    }

    startRamp (tunedLineDelay (true), samples);
}

void StringModel::startRamp (float target, int samples) noexcept
{
    const float previous = delayA.getDelay();
    rampTarget = target;
    rampStep = (rampTarget - previous) / static_cast<float> (samples);
    rampStart = previous;
    rampLength = samples;
    rampRemaining = samples;
    rampJumps = std::abs (rampStep) >= 0.99f * std::max (1.0f, 0.01f * std::min (previous, rampTarget));
}

void StringModel::stepRamp() noexcept
{
    const float previous = delayA.getDelay();
    const float next = rampDelayAt (--rampRemaining);

    // As a retune each sample would: a step as large as a jump keeps the wave the lines hold.
    if (rampJumps && std::abs (next - previous) >= std::max (1.0f, 0.01f * previous))
        LoopDelayLine::rescaleContent (delayA, delayB, previous, next);

    delayA.setDelay (next);
    delayB.copyDelayFrom (delayA);
}

int StringModel::render (float* out, int numSamples) noexcept
{
    int done = 0;

    while (done < numSamples)
    {
        // A glide's ramp runs here too, unless its steps are as large as jumps.
        const bool ramping = rampRemaining > 0;
        const bool exciting = ! exciter.isSilent();
        const bool steady = (ramping ? ! rampJumps : ! (retunePending || tuningApproximate)) && ! filtersDirty
            && ! (exciting && ! pluckCannotOutliveRun (longestRampRun));
        float* const o = out + done;
        const int left = numSamples - done;

        if (! steady)
        {
            o[0] = renderSample();
            ++done;
        }
        else if (ramping)
            done += exciting ? renderSteady<true, true> (o, left) : renderSteady<true, false> (o, left);
        else
            done += exciting ? renderSteady<false, true> (o, left) : renderSteady<false, false> (o, left);

        if (! isActive() || ! std::isfinite (out[done - 1]))
            break;
    }

    return done;
}

namespace
{
// A string alone is lane 0 of a state of one lane.
constexpr auto ownLane = [] (float& x) noexcept -> float&
{ return x; };

// One sample of a string alone: the loop on its taps, and its lines' writes. Both lines are read
// with the one interpolator: they are only ever tuned together.
KVELISTO_LOOP_INLINE float runOwnLane (loop::LoopState<float>& state, LoopDelayLine::Tap& tapA, LoopDelayLine::Tap& tapB,
                                       float* lineA, float* lineB, float eA, float eB, bool pedalDown) noexcept
{
    const float* a = tapA.taps (lineA);
    const float* b = tapB.taps (lineB);
    float intoA = 0.0f, intoB = 0.0f;
    const float out = loop::step<loop::ScalarOps> (state, loop::Taps<float> { a[0], a[1], a[2], a[3] },
                                                   loop::Taps<float> { b[0], b[1], b[2], b[3] }, eA, eB, pedalDown,
                                                   intoA, intoB);
    tapA.write (lineA, intoA);
    tapB.write (lineB, intoB);
    return out;
}
} // namespace

KVELISTO_LOOP_INLINE loop::LoopState<float> StringModel::takeLoopState() noexcept
{
    loop::LoopState<float> state {};
    state.pedal = 1.0f;
    state.pedalFactor = 1.0f;
    StringBank::exchange<true> (*this, state, ownLane);
    return state;
}

KVELISTO_LOOP_INLINE void StringModel::keepLoopState (loop::LoopState<float>& state) noexcept
{
    StringBank::exchange<false> (*this, state, ownLane);
}

float StringModel::loopSample (float eA, float eB) noexcept
{
    jassert (delayA.getTap().delayInt == delayB.getTap().delayInt);
    auto state = takeLoopState();
    auto tapA = delayA.getTap(), tapB = delayB.getTap();
    const float out = runOwnLane (state, tapA, tapB, delayA.getBuffer(), delayB.getBuffer(), eA, eB, damped);
    keepLoopState (state);
    delayA.setPosition (tapA.position);
    delayB.setPosition (tapB.position);
    return out;
}

template <bool ramping, bool exciting>
int StringModel::renderSteady (float* out, int numSamples) noexcept
{
    // Nothing to retune but a glide's ramp and no filter to rebuild: every sample is the pluck,
    // the loop and the ramp's step (as stepRamp takes it), the loop run on a copy of its state
    // that the compiler keeps in registers. A ramp's end ends the run, so that the retune it
    // leaves pending follows at the next sample; so does the pluck falling silent, so that the
    // rest runs without it.
    jassert (delayA.getTap().delayInt == delayB.getTap().delayInt);
    auto tapA = delayA.getTap(), tapB = delayB.getTap();
    float* const lineA = delayA.getBuffer();
    float* const lineB = delayB.getBuffer();
    auto state = takeLoopState();
    const bool pedalDown = damped;

    // The ramp's interpolator settings for the whole run, worked out ahead of the loop without a
    // branch (so the compiler can do several at once): the loop then only reads them, and its
    // filter states keep their registers.
    constexpr std::size_t tuned = ramping || exciting ? static_cast<std::size_t> (longestRampRun) : 1;
    alignas (16) float delays[tuned], fracs[tuned], k1[tuned], k2[tuned], k3[tuned], k4[tuned];
    alignas (16) int whole[tuned];

    // The pluck's samples for the run (each line's share), rendered ahead of the loop for the
    // same reason; a pluck that falls silent ends the run there.
    alignas (16) float pluck[exciting ? tuned : 1], pluckB[exciting ? tuned : 1];

    if constexpr (ramping)
        numSamples = std::min ({ numSamples, rampRemaining, longestRampRun });

    if constexpr (exciting)
        numSamples = exciter.render (pluck, pluckB, std::min (numSamples, longestRampRun));

    if constexpr (ramping)
    {
        const float lowest = delayA.minimumDelay(), highest = delayA.maximumUsableDelay();
        const auto tuneAt = [&] (int k, float d)
        {
            delays[k] = loop::tune<loop::ScalarOps> (d, lowest, highest, whole[k], fracs[k], k1[k], k2[k], k3[k], k4[k]);
        };

        // As rampDelayAt, its end (the target) put in after the loop, which then has no branch.
        const float start = rampStart, step = rampStep;
        const int first = rampLength - rampRemaining + 1;

        for (int k = 0; k < numSamples; ++k)
            tuneAt (k, loop::rampDelay (start, static_cast<float> (first + k), step));

        if (rampRemaining == numSamples)
            tuneAt (numSamples - 1, rampTarget);

        rampRemaining -= numSamples;
    }

    int i = 0;

    while (i < numSamples)
    {
        if constexpr (ramping)
        {
            tapA.delayInt = whole[i];
            tapB.delayInt = whole[i];
            state.frac = fracs[i];
            state.c1 = k1[i];
            state.c2 = k2[i];
            state.c3 = k3[i];
            state.c4 = k4[i];
        }

        float eA = 0.0f, eB = 0.0f;

        if constexpr (exciting)
        {
            eA = pluck[i];
            eB = pluckB[i];
        }

        const float s = runOwnLane (state, tapA, tapB, lineA, lineB, eA, eB, pedalDown);
        out[i++] = s;

        if (loop::runEnds<loop::ScalarOps> (state.follower, s))
            break;
    }

    if constexpr (ramping)
    {
        // A run that stopped early hands the ramp back where its last sample left it.
        rampRemaining += numSamples - i;
        delayA.setDelay (delays[i - 1]);
        delayB.copyDelayFrom (delayA);
    }

    delayA.setPosition (tapA.position);
    delayB.setPosition (tapB.position);
    keepLoopState (state);

    if constexpr (! exciting)
        exciter.skip (i);

    return i;
}

bool StringModel::retunesApproximately() const noexcept
{
    // Until a glide has had two exact tunings the filters' share of the period is carried
    // unchanged, which drifts in proportion to the distance: that stretch is kept short.
    const double tolerance = shareSlopeKnown ? glideRetuneTolerance : 0.25 * glideRetuneTolerance;
    return retunePending && ! tuningInputsChanged && std::abs (frequency - tunedFrequency) <= tolerance * tunedFrequency;
}

float StringModel::tunedLineDelay (bool keepRingingShare) noexcept
{
    float lineDelay = 2.0f;

    if (keepRingingShare && retunesApproximately())
    {
        // Moving frequency: reuse the filter delay kept from a nearby frequency, carried on along
        // the slope the glide's last two exact tunings showed.
        const double period = sampleRate / frequency;
        const double drift = tunedShareSlope * (period - sampleRate / tunedFrequency);
        lineDelay = limitLineDelay (0.5 * (period - tunedFilterDelay - drift) - tunedCorrection);
        tuningApproximate = true;
    }
    else
    {
        // The stiffness and the cutoffs follow the note (the filters are rebuilt before this
        // sample runs); the loop gain follows from the tuning below.
        if (coefficientsLag)
        {
            dispersion.setPitchAndAmountKeepingWave (frequency, dispersionAmount);
            coefficientsLag = false;
        }

        storeCutoffs (computeCutoffs());

        // A glide that moved on keeps the ringing share, and so does any retune that stays
        // close to where the pole was last searched. A change of the loop's filters or losses
        // finds it afresh, and so does the tuning once a glide has gone further than that.
        const bool keep = keepRingingShare && ! tuningInputsChanged;
        const bool shareStillFits = ! tuningInputsChanged && ringingShareFrequency > 0.0
            && std::abs (frequency - ringingShareFrequency) <= ringingShareTolerance * ringingShareFrequency;
        const double w = juce::MathConstants<double>::twoPi * frequency / sampleRate;
        const double previousPeriod = tunedFrequency > 0.0 ? sampleRate / tunedFrequency : 0.0;
        const double previousShare = tunedFilterDelay + 2.0 * tunedCorrection;
        float gain = loopGain;
        computeExactTuning (w, tunedFilterDelay, tunedCorrection, lineDelay, interpolatorPower, gain,
                            tunedRingingShare, ringingPole, keep || shareStillFits);
        loopGain = gain;

        if (! (keep || shareStillFits))
            ringingShareFrequency = w < 0.9 * juce::MathConstants<double>::pi ? frequency : 0.0;

        // Along a glide the filters' share of the period moves nearly in proportion to the period
        // over a few exact tunings: the tunings in between follow that slope.
        const double period = sampleRate / frequency;
        const double periodMoved = period - previousPeriod;
        shareSlopeKnown = keep && previousPeriod > 0.0 && std::abs (periodMoved) > 1.0e-9 * period;
        tunedShareSlope = shareSlopeKnown ? (tunedFilterDelay + 2.0 * tunedCorrection - previousShare) / periodMoved : 0.0;
        tunedFrequency = frequency;
        tuningInputsChanged = false;
        tuningApproximate = keep;
    }

    retunePending = false;
    return lineDelay;
}

void StringModel::applyLineDelay (float lineDelay) noexcept
{
    // A jump (the wheel, a glide's step) keeps the wave the lines hold; a slide moves far less
    // than a sample or a hundredth of the line per sample and needs nothing.
    if (const float previous = delayA.getDelay(); std::abs (lineDelay - previous) >= std::max (1.0f, 0.01f * previous))
        LoopDelayLine::rescaleContent (delayA, delayB, previous, lineDelay);

    delayA.setDelay (lineDelay);
    delayB.copyDelayFrom (delayA);
}

} // namespace kvelisto
