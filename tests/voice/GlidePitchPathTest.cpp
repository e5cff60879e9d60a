// The pitch path of a free glide rendered through a real voice, which retunes its string at a
// control rate and ramps the line delay in between, against the exact path: the string tuned
// afresh, from scratch, at every sample's glide frequency.

#include "VoiceRig.h"

#include <cstdio>

namespace kvelisto
{

namespace
{
struct GlideCase
{
    double rate;
    int note;
    int direction;         // "freeDirection": 0 up to the note, 1 down to it
    int intervalIndex;     // "freeInterval" (16: "Custom")
    float customSemitones; // "freeCustomSemitones"
    float seconds;         // "glissandoTime"
    int shape;             // "freeShape"
};

// Cents between two line delays of a loop whose period is `period` samples: both lines carry the
// difference, the filters' share of the period is the same.
double centsBetweenLineDelays (float delay, float reference, double period)
{
    return 1200.0 * std::log2 (1.0 + 2.0 * (static_cast<double> (delay) - static_cast<double> (reference)) / period);
}

struct PathDeviation
{
    double controlRate = 0.0;   // largest, of the voice's path from the exact one
    double perSample = 0.0;     // the same for a retune at every sample (as the voice once did)
    double fromPerSample = 0.0; // largest, of the voice's path from the per-sample one
    int samples = 0;
};

PathDeviation measure (const GlideCase& c)
{
    voicetest::Rig rig (c.rate, 1, false, 1);
    rig.mode = GlideMode::free;
    rig.settings.freeInterval = c.intervalIndex;
    rig.settings.freeCustomSemitones = c.customSemitones;
    rig.settings.freeDirection = c.direction;
    rig.settings.freeShape = c.shape;
    rig.settings.glissandoTime = c.seconds;
    rig.settings.freeTempoSync = 0;

    rig.midi.clear();
    rig.synth.noteOn (1, c.note, 0.8f);
    auto* voice = rig.voicePlaying (c.note);
    EXPECT_NE (voice, nullptr);
    if (voice == nullptr)
        return {};

    // The glide and the string as the note starts them, stepped one sample at a time.
    GlideEngine glide = voice->getGlide();
    StringModel perSample = voice->getString();
    StringModel exact = voice->getString();
    const float glideTimbre = 0.7f * (1.0f - rig.settings.timbre);
    EXPECT_TRUE (glide.isActive());

    PathDeviation d;
    int after = 0; // samples rendered after the glide's end

    while (after < 64)
    {
        const double f = glide.nextFrequency();
        if (! glide.isActive())
            ++after;

        perSample.setFrequency (f);
        perSample.setDampingAmount (glideTimbre);
        perSample.updateTuning();

        exact.setFrequency (f);
        exact.setDampingAmount (glideTimbre);
        exact.setMaterial (exact.getMaterial()); // everything computed afresh for this frequency
        exact.updateTuning();

        rig.midi.clear();
        rig.renderBlock (1);
        ++d.samples;

        const double period = exact.getSampleRate() / exact.getFrequency();
        const double cents = centsBetweenLineDelays (voice->getString().getLineDelay(), exact.getLineDelay(), period);
        const double perSampleCents = centsBetweenLineDelays (perSample.getLineDelay(), exact.getLineDelay(), period);

        d.controlRate = std::max (d.controlRate, std::abs (cents));
        d.perSample = std::max (d.perSample, std::abs (perSampleCents));
        d.fromPerSample = std::max (d.fromPerSample, std::abs (cents - perSampleCents));
    }

    return d;
}
} // namespace

TEST (GlidePitchPath, ControlRateRetuningStaysWithinACentOfTheExactPath)
{
    const GlideCase cases[] = {
        { 44100.0, 45, 0, 11, 12.0f, 0.5f, 3 },  // A2 up an octave, smooth, long
        { 44100.0, 81, 1, 11, 12.0f, 0.05f, 0 }, // A5 down an octave, linear, short
        { 48000.0, 60, 0, 16, 36.0f, 0.5f, 3 },  // three octaves up to C4 (the benchmark's kind)
        { 48000.0, 36, 1, 6, 12.0f, 0.01f, 1 },  // C2, a fifth down in 10 ms
        { 96000.0, 40, 1, 12, 12.0f, 0.5f, 2 },  // E2 down a twelfth, square-root curve (steep start)
        { 96000.0, 96, 0, 13, 12.0f, 0.2f, 1 },  // C7 up two octaves
        { 96000.0, 28, 0, 16, 48.0f, 0.01f, 0 }, // E1 from four octaves below the range, 10 ms
    };

    for (const auto& c : cases)
    {
        const auto d = measure (c);
        std::printf ("  glide %.0f Hz note %d %s interval %d (%g) %.2f s shape %d: %d samples, largest %.3f cents"
                     " (a retune every sample: %.3f; between the two: %.3f)\n",
                     c.rate, c.note, c.direction == 0 ? "up" : "down", c.intervalIndex, c.customSemitones,
                     (double) c.seconds, c.shape, d.samples, d.controlRate, d.perSample, d.fromPerSample);

        EXPECT_GT (d.samples, static_cast<int> (0.9 * c.seconds * c.rate));
        EXPECT_LE (d.controlRate, 1.0) << "note " << c.note << " at " << c.rate;
        EXPECT_LE (d.fromPerSample, 1.0) << "note " << c.note << " at " << c.rate;
    }
}

} // namespace kvelisto
