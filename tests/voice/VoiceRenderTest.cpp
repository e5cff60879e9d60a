// Voices rendered through the synthesiser and analysed: pitch against the tuning engine,
// bounded output over the whole key range, bends, materials and rates, and decay times.

#include "VoiceRig.h"

#include "support/Analysis.h"

#include <gtest/gtest.h>

#include <cmath>

namespace kvelisto
{

namespace an = kvtest::analysis;
using namespace voicetest;

namespace
{
// Frequency of the partial nearest the expected one, over the ringing part of the note.
double measuredPitch (const std::vector<float>& y, double rate, double expected)
{
    return an::frequencyNear (y, rate, expected, 60.0, (size_t) (0.01 * rate), (size_t) (0.5 * rate));
}
} // namespace

TEST (VoiceRender, NotesSoundAtTheTuningEnginesFrequency)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        Rig rig (rate, 1);

        for (int note = 28; note <= 100; ++note)
        {
            const double expected = rig.tuning.getFrequencyForNote (note);
            const auto y = rig.render (rig.samples (0.55), { on (0, note), off (rig.samples (0.54), note) });
            rig.render (rig.samples (0.01), { { 0, juce::MidiMessage::allNotesOff (1) } });

            const double heard = measuredPitch (y, rate, expected);
            EXPECT_NEAR (an::centsBetween (heard, expected), 0.0, 3.0) << "note " << note << " at " << rate;

            // And that partial is the fundamental (the string does not sound an octave low).
            if (note % 12 == 4)
            {
                const double f0 = an::fundamental (y, rate, 20.0, 5000.0, (size_t) (0.01 * rate));
                EXPECT_NEAR (an::centsBetween (f0, expected), 0.0, 25.0) << "note " << note << " at " << rate;
            }
        }
    }
}

TEST (VoiceRender, NotesFollowAnotherReferenceAndTemperament)
{
    Rig rig (48000.0, 1);
    rig.tuning.setReferenceFrequency (432.0);
    rig.tuning.setTemperamentPreset (4); // a well temperament: no note is 12-tone equal
    ASSERT_TRUE (rig.tuning.processPendingRebuild());

    for (int note : { 33, 46, 58, 61, 70, 85, 95 })
    {
        const double expected = rig.tuning.getFrequencyForNote (note);
        ASSERT_GT (std::abs (an::centsBetween (expected, 432.0 * std::pow (2.0, (note - 69) / 12.0))), 0.0);

        const auto y = rig.render (rig.samples (0.55), { on (0, note), off (rig.samples (0.54), note) });
        rig.render (rig.samples (0.01), { { 0, juce::MidiMessage::allNotesOff (1) } });
        EXPECT_NEAR (an::centsBetween (measuredPitch (y, 48000.0, expected), expected), 0.0, 3.0) << note;
    }
}

TEST (VoiceRender, OutputStaysFiniteAndBoundedEverywhere)
{
    // Every key, bent from -48 to +48 semitones, every material, stiffness 0 and 1, at five
    // rates: every sample of every voice finite and below 16 in magnitude.
    for (double rate : { 22050.0, 32000.0, 44100.0, 48000.0, 96000.0 })
    {
        Rig rig (rate);
        rig.bendRange = 48.0f;

        for (int material = 0; material < 8; ++material)
        {
            rig.settings.stringMaterial = material;

            for (float stiffness : { 0.0f, 1.0f })
            {
                rig.settings.stringStiffness = stiffness;

                for (int bend : { -48, -12, 0, 12, 48 })
                {
                    const int wheelValue = juce::jlimit (0, 16383, 8192 + bend * 8192 / 48);

                    for (int first = 0; first < 128; first += 32)
                    {
                        std::vector<Event> events;
                        for (int note = first; note < first + 32; ++note)
                            events.push_back (on (0, note, 1.0f));
                        events.push_back (wheel (64, wheelValue));

                        rig.voicePeak = 0.0;
                        rig.voiceOutputFinite = true;
                        rig.render (8192, events);

                        ASSERT_TRUE (rig.voiceOutputFinite) << rate << " Hz, material " << material
                                                            << ", stiffness " << stiffness << ", bend " << bend << ", keys " << first;
                        EXPECT_LT (rig.voicePeak, 16.0) << rate << " Hz, material " << material
                                                        << ", stiffness " << stiffness << ", bend " << bend << ", keys " << first;

                        rig.synth.allNotesOff (0, false);
                        rig.render (64, { wheel (0, 8192) });
                    }
                }
            }
        }
    }
}

TEST (VoiceRender, BassDecayFollowsDecayTime)
{
    // In the bass the loop filters hardly lose anything at the fundamental, so the loop gain
    // sets the decay: 60 dB over "decayTime" x (0.7 + 0.9 x "stringLength") seconds.
    const double rate = 48000.0;
    const int note = 40;

    for (float length : { 0.0f, 0.5f, 1.0f })
    {
        for (float decay : { 1.0f, 2.0f, 4.0f, 8.0f })
        {
            Rig rig (rate, 1);
            rig.settings.decayTime = decay;
            rig.settings.stringLength = length;

            const double expected = decay * (0.7 + 0.9 * length);
            const double f0 = rig.tuning.getFrequencyForNote (note);
            const auto y = rig.render (rig.samples (std::min (expected * 0.75, 6.0) + 0.2), { on (0, note) });

            // The fundamental alone, its level every 50 ms.
            const auto partial = an::bandPass (an::slice (y, (size_t) rig.samples (0.1), y.size()), rate, f0, 8.0);
            const double measured = an::t60 (partial, rate, -3.0, -30.0, 0.05);
            EXPECT_NEAR (measured / expected, 1.0, 0.2) << "decay " << decay << ", length " << length;
        }
    }
}

TEST (VoiceRender, HigherNotesRingLongerWithLongerDecayTime)
{
    // Higher up the loop filters take their share of every pass as well, so the decay time
    // matters less, but more "decayTime" still rings longer.
    const double rate = 48000.0;
    const int note = 76;
    double previous = 0.0;

    for (float decay : { 0.5f, 2.0f, 8.0f, 20.0f })
    {
        Rig rig (rate, 1);
        rig.settings.decayTime = decay;
        const auto y = rig.render (rig.samples (3.0), { on (0, note) });
        const auto partial = an::bandPass (an::slice (y, (size_t) rig.samples (0.06), y.size()), rate,
                                           rig.tuning.getFrequencyForNote (note), 8.0);
        const double measured = an::t60 (partial, rate, -3.0, -40.0, 0.01);
        ASSERT_TRUE (std::isfinite (measured)) << decay;
        EXPECT_GT (measured, previous * 1.02) << decay;
        previous = measured;
    }
}

} // namespace kvelisto
