// What a player does to the voices: note-off, stealing, sustain pedal, pitch wheel, humanize,
// parameter changes during a note, and what the voices must never do (allocate, go non-finite).

#include "VoiceRig.h"

#include "support/AllocationCounter.h"
#include "support/Analysis.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kvelisto
{

namespace an = kvtest::analysis;
using namespace voicetest;

// Each test builds a Rig at a given sample rate and voice count, changes its settings fields,
// renders sample blocks with scheduled events (on, off, pedal, wheel), and then checks voice
// counts, frequencies, string state and the rendered samples through the analysis helpers. A Rig
// keeps its voices, tuning and channel state between render calls, so the order of renders within
// a test matters. Tests that need a clean start or a reference sound build a second Rig. Two tests
// work outside the Rig: one drives a bare juce::Synthesiser, and one counts heap use around the
// block loop.
TEST (VoiceBehaviour, NoteOffLetsTheStringRingOnUntilItHasDied)
{
    const double rate = 44100.0;
    // Both rigs are configured identically, so the only difference between the two renders is the
    // note-off at 0.2 s.
    Rig released (rate, 2), held (rate, 2);
    for (auto* rig : { &released, &held })
        rig->settings.decayTime = 1.0f;

    const auto a = released.render (released.samples (0.3), { on (0, 52), off (released.samples (0.2), 52) });
    const auto b = held.render (held.samples (0.3), { on (0, 52) });

    // No damping, no release: the released string sounds exactly as the held one.
    EXPECT_EQ (a, b);
    // After the note-off the voice stays allocated with its key up, instead of being freed at
    // once.
    EXPECT_EQ (released.activeVoices(), 1);
    EXPECT_FALSE (released.voices[0]->isKeyDown());

    // It frees itself once its follower has fallen to 0.0001.
    const auto tail = released.render (released.samples (4.0));
    EXPECT_EQ (released.activeVoices(), 0);
    EXPECT_LT (an::peakAbs (tail, tail.size() - 1000), 1.0e-6);
}

TEST (VoiceBehaviour, The33rdNoteStealsAVoice)
{
    // No voice count is given here, yet 32 notes fill the rig and a 33rd keeps the count at 32, so
    // this rig holds exactly 32 voices.
    Rig rig (48000.0);
    std::vector<Event> events;
    for (int i = 0; i < 32; ++i)
        events.push_back (on (i * 16, 40 + i));
    rig.render (1024, events);
    ASSERT_EQ (rig.activeVoices(), 32);

    const auto y = rig.render (4096, { on (0, 100) });
    EXPECT_EQ (rig.activeVoices(), 32);
    ASSERT_NE (rig.voicePlaying (100), nullptr);

    int stillPlaying = 0;
    for (int i = 0; i < 32; ++i)
        stillPlaying += rig.voicePlaying (40 + i) != nullptr ? 1 : 0;
    // Exactly one of the 32 earlier notes is gone, so the new note took one voice and left the
    // others sounding.
    EXPECT_EQ (stillPlaying, 31);

    // The stolen voice starts the new note from a silent string.
    EXPECT_TRUE (an::allFinite (y));
    // A peak under 16 shows the new note did not build on leftover energy from the stolen string.
    EXPECT_LT (rig.voicePeak, 16.0);
    EXPECT_NEAR (rig.voicePlaying (100)->getNoteFrequency(), rig.tuning.getFrequencyForNote (100), 1.0e-9);
}

TEST (VoiceBehaviour, SustainPedalHoldsAndLiftingItDampsTheReleasedStrings)
{
    const double rate = 48000.0;

    // 0 and 63 count as pedal up and 64 as down, so the loop tests both sides of the threshold:
    // for 63 the released string is damped and the final count is 1.
    for (int liftValue : { 0, 63, 64 })
    {
        Rig rig (rate, 4);
        rig.settings.decayTime = 10.0f;

        // The pedal goes down at sample 0, before the notes at sample 10, so the note-off for 45
        // at 0.1 s arrives while the pedal is held.
        rig.render (rig.samples (0.2), { pedal (0, 127), on (10, 45), on (10, 57), off (rig.samples (0.1), 45) });
        // The pedal holds the released note.
        EXPECT_EQ (rig.activeVoices(), 2) << liftValue;

        rig.render (64, { pedal (0, liftValue) });
        auto* released = rig.voicePlaying (45);
        auto* held = rig.voicePlaying (57);
        ASSERT_NE (released, nullptr) << liftValue;
        ASSERT_NE (held, nullptr) << liftValue;

        // Pedal up (below 64) damps the string whose key is up (60 dB per 50 ms); the key
        // still held rings on.
        EXPECT_EQ (released->getString().isDamped(), liftValue < 64) << liftValue;
        EXPECT_FALSE (held->getString().isDamped()) << liftValue;

        rig.render (rig.samples (2.0));
        // With decayTime 10 the held note outlives the 2 s render, so only a damped string can
        // have freed its voice by now.
        EXPECT_EQ (rig.activeVoices(), liftValue < 64 ? 1 : 2) << liftValue;
        EXPECT_NE (rig.voicePlaying (57), nullptr) << liftValue;
    }
}

TEST (VoiceBehaviour, PitchWheelExtremesBendByTheRange)
{
    const double rate = 48000.0;
    const int note = 57;

    for (float range : { 2.0f, 12.0f })
    {
        // 16383 is 8191/8192 of the full upward bend (about +0.99988), 0 is the full downward
        // bend, and 8192 is centre with no bend.
        for (const auto& [value, bend] : { std::pair { 16383, 16383.0 / 8192.0 - 1.0 }, std::pair { 0, -1.0 }, std::pair { 8192, 0.0 } })
        {
            Rig rig (rate, 1);
            rig.bendRange = range;
            const double base = rig.tuning.getFrequencyForNote (note);

            // The wheel moves 0.04 s into the 0.05 s block, so it has taken effect before the
            // measured 0.5 s render begins.
            rig.render (rig.samples (0.05), { on (0, note), wheel (rig.samples (0.04), value) });
            const auto y = rig.render (rig.samples (0.5));

            // For range 2 and wheel 0 this gives base times 2^(-2/12), about 0.891 times base.
            const double expected = base * std::pow (2.0, bend * range / 12.0);
            EXPECT_NEAR (an::centsBetween (an::frequencyNear (y, rate, expected, 60.0), expected), 0.0, 3.0)
                << "range " << range << ", wheel " << value;
            // The voice's frequency matches what the tuning engine now reports for the note, and
            // that value includes the bend.
            EXPECT_NEAR (rig.voices[0]->getNoteFrequency(), rig.tuning.getFrequencyForNote (note), 1.0e-9);
        }
    }
}

TEST (VoiceBehaviour, ANoteStartedWithTheWheelOffCentreSoundsBentByIt)
{
    const double rate = 48000.0;
    Rig rig (rate, 2);
    const double base = rig.tuning.getFrequencyForNote (60);
    // The wheel arrives before any note, so the bend has to be stored on the channel and applied
    // when a note starts.
    rig.render (64, { wheel (0, 16383) }); // no voice yet: the channel keeps the position

    const auto y = rig.render (rig.samples (0.5), { on (0, 60) });
    // 8191/8192 of a 2-semitone range, about +1.9998 semitones.
    const double bent = base * std::pow (2.0, 2.0 * 8191.0 / 8192.0 / 12.0);
    EXPECT_NEAR (an::centsBetween (an::frequencyNear (y, rate, bent, 60.0), bent), 0.0, 3.0);

    // Note-off clears the note's bend slot.
    rig.render (rig.samples (0.05), { wheel (0, 0) });
    // Wheel 0 bends down a full 2 semitones, a factor of about 0.891, which is below 0.95.
    EXPECT_LT (rig.tuning.getFrequencyForNote (60), base * 0.95);
    rig.render (64, { off (0, 60) });
    // Once the note is off, the tuning engine returns exactly the unbent frequency again.
    EXPECT_EQ (rig.tuning.getFrequencyForNote (60), base);
}

TEST (VoiceBehaviour, HumanizeDetunesByAtMostThreeCents)
{
    // Without humanize the voice draws nothing at note start: any seed gives the same sound and
    // exactly the tuning engine's frequency.
    {
        Rig a (44100.0, 1), b (44100.0, 1);
        a.seed (1);
        b.seed (2);
        // The two seeds differ, yet the samples are identical.
        EXPECT_EQ (a.render (8192, { on (0, 64) }), b.render (8192, { on (0, 64) }));
        EXPECT_EQ (a.voices[0]->getNoteFrequency(), a.tuning.getFrequencyForNote (64));
    }

    Rig rig (44100.0, 1);
    rig.settings.humanize = 1.0f;
    // Both extremes start at 0, so they only move if a draw goes past zero in that direction.
    double lowest = 0.0, highest = 0.0;

    for (int i = 0; i < 200; ++i)
    {
        rig.render (16, { on (0, 69) });
        const double cents = an::centsBetween (rig.voices[0]->getNoteFrequency(), 440.0);
        lowest = std::min (lowest, cents);
        highest = std::max (highest, cents);
        rig.render (16, { off (0, 69) });
        // Stopping every note without a tail frees voice 0, so the next loop's note starts fresh
        // on the same voice and makes a new humanize draw.
        rig.synth.allNotesOff (0, false);
    }

    EXPECT_GE (lowest, -3.0);
    EXPECT_LE (highest, 3.0);
    EXPECT_LT (lowest, -2.0); // the spread is really used
    EXPECT_GT (highest, 2.0);
}

TEST (VoiceBehaviour, SeededVoicesRenderIdentically)
{
    auto renderWithSeed = [] (juce::int64 seed)
    {
        Rig rig (48000.0, 4);
        rig.settings.humanize = 0.7f;
        rig.settings.attackNoise = 0.8f;
        rig.seed (seed);
        return rig.render (9000, { on (0, 50), on (100, 62), on (3000, 69), off (6000, 50) });
    };

    // humanize and attackNoise both use random draws, so the same seed must reproduce the samples
    // and a different seed must change them.
    EXPECT_EQ (renderWithSeed (5), renderWithSeed (5));
    EXPECT_NE (renderWithSeed (5), renderWithSeed (6));
}

TEST (VoiceBehaviour, VelocityScalesTheFingerHardness)
{
    Rig rig (48000.0, 1);
    rig.settings.fingerHardness = 0.95f;
    rig.render (64, { on (0, 60, 1.0f) });
    // The hardness works out as setting times (0.78 + 0.32 times velocity): 0.95 times 1.1 gives
    // 1.045, which is clamped to 1.
    EXPECT_EQ (rig.voices[0]->getString().getExciter().getHardness(), 1.0f); // 1.045, limited

    rig.synth.allNotesOff (0, false);
    rig.settings.fingerHardness = 0.5f;
    rig.render (64, { on (0, 60, 1.0f / 127.0f) });
    // 0.5 times (0.78 + 0.32/127) is about 0.39126.
    EXPECT_NEAR (rig.voices[0]->getString().getExciter().getHardness(), 0.5f * (0.78f + 0.32f / 127.0f), 1.0e-6f);
}

TEST (VoiceBehaviour, MaterialChangeDuringANoteAppliesAtTheNextRenderCall)
{
    Rig rig (48000.0, 1);
    rig.render (512, { on (0, 60) });
    EXPECT_EQ (rig.voices[0]->getString().getMaterial().name, "Nylon");
    const auto nylon = rig.voices[0]->getString().getCutoffs();

    // The same note on "Crystal" from its start, for the loop's cutoffs.
    Rig crystalRig (48000.0, 1);
    // Index 6 is the material named "Crystal", as the check further down confirms.
    crystalRig.settings.stringMaterial = 6;
    crystalRig.render (512, { on (0, 60) });
    const auto crystal = crystalRig.voices[0]->getString().getCutoffs();
    // If Crystal were not brighter than Nylon, the part-way check below could not show a glide.
    ASSERT_GT (crystal.cutoff1, nylon.cutoff1);

    rig.settings.stringMaterial = 6;
    // 512 samples at 48 kHz is the 10.7 ms that the later comment refers to.
    rig.render (512);
    EXPECT_EQ (rig.voices[0]->getMaterialIndex(), 6);
    EXPECT_EQ (rig.voices[0]->getString().getMaterial().name, "Crystal");
    // The sounding loop glides there (at once, it would click): after 10.7 ms it is on its way.
    const float partWay = rig.voices[0]->getString().getCutoffs().cutoff1;
    EXPECT_GT (partWay, nylon.cutoff1);
    EXPECT_LT (partWay, crystal.cutoff1);
    // The material resets the pluck noise; the next refresh puts "attackNoise" back.
    EXPECT_EQ (rig.voices[0]->getString().getExciter().getNoiseMix(), 0.05f);
    rig.render (512);
    // After the refresh the noise mix is 0.0, the attackNoise value that this rig leaves in place.
    EXPECT_EQ (rig.voices[0]->getString().getExciter().getNoiseMix(), 0.0f);

    // 30 ms after the change the loop has arrived.
    rig.render (rig.samples (0.03) - 1024);
    EXPECT_EQ (rig.voices[0]->getString().getCutoffs().cutoff1, crystal.cutoff1);
    EXPECT_EQ (rig.voices[0]->getString().getCutoffs().cutoff3, crystal.cutoff3);

    // And the note stays in tune with the new loop.
    const double f = rig.tuning.getFrequencyForNote (60);
    const auto y = rig.render (rig.samples (0.5));
    EXPECT_NEAR (an::centsBetween (an::frequencyNear (y, 48000.0, f, 60.0), f), 0.0, 3.0);
}

TEST (VoiceBehaviour, PreparingAgainSilencesAndFreesEveryVoice)
{
    Rig rig (44100.0, 4);
    rig.render (2048, { on (0, 48), on (0, 60), on (0, 67) });
    ASSERT_EQ (rig.activeVoices(), 3);

    // Preparing again at a new rate happens while three voices are still sounding.
    rig.prepare (48000.0);
    const auto y = rig.render (512);
    EXPECT_EQ (rig.activeVoices(), 0);
    EXPECT_TRUE (an::isExactlySilent (y));
}

TEST (VoiceBehaviour, WithoutItsPointersAVoicePlaysTwelveToneEqualFrom440)
{
    // The voice runs under a bare juce::Synthesiser, so it has no tuning engine or settings from a
    // Rig; the synthesiser takes ownership of the voice and the sound.
    juce::Synthesiser synth;
    auto* voice = new HarpSynthVoice();
    synth.addVoice (voice);
    synth.addSound (new HarpSynthSound());
    synth.setCurrentPlaybackSampleRate (48000.0);
    voice->prepare (48000.0, 512);
    voice->setRandomSeedForTesting (3);

    juce::AudioBuffer<float> buffer (1, 512);
    juce::MidiBuffer midi;
    std::vector<float> y;
    for (int block = 0; block < 50; ++block)
    {
        midi.clear();
        if (block == 0)
            midi.addEvent (juce::MidiMessage::noteOn (1, 57, 0.8f), 0);
        if (block == 10)
            midi.addEvent (juce::MidiMessage::pitchWheel (1, 16383), 0); // no tuning engine: ignored
        buffer.clear();
        // The voice's own buffer is cleared each block, along with the output buffer.
        voice->getVoiceBuffer().clear();
        synth.renderNextBlock (buffer, midi, 0, 512);
        y.insert (y.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + 512);
    }

    // Note 57 lies twelve semitones below 69, which sits at 440 Hz, so it plays at exactly 220 Hz.
    EXPECT_EQ (voice->getNoteFrequency(), 220.0);
    // 5120 samples is ten blocks, the point where the ignored wheel message arrives.
    EXPECT_NEAR (an::centsBetween (an::frequencyNear (y, 48000.0, 220.0, 60.0, 5120), 220.0), 0.0, 3.0);
}

TEST (VoiceBehaviour, ParametersThatAreNotNumbersKeepTheOutputFinite)
{
    using S = VoiceSettings;
    // Pointers to members let a single loop write a bad value into every float field and every int
    // field.
    constexpr float S::*plainSettings[] = {
        &S::humanize, &S::brightness, &S::timbre, &S::decayTime, &S::pluckPosition, &S::fingerHardness,
        &S::stringStiffness, &S::stringTension, &S::stringGauge, &S::stringLength, &S::attackNoise,
        &S::bridgeBrightness, &S::glissandoExcitation, &S::freeCustomSemitones, &S::glissandoTime,
        &S::glissandoSpeed, &S::glissandoCustomSemitones, &S::glissandoHumanize, &S::glissandoVelStart,
        &S::glissandoVelEnd
    };
    constexpr int S::*choiceSettings[] = {
        &S::stringMaterial, &S::technique, &S::freeShape, &S::freeInterval, &S::freeDirection, &S::freeTempoSync,
        &S::glissandoScale, &S::glissandoTonic, &S::glissandoShape, &S::glissandoInterval, &S::glissandoDirection,
        &S::scaleTempoSync
    };
    // If a field is added to VoiceSettings without being listed above, the sizes no longer match
    // and compilation fails.
    static_assert (sizeof (S) == sizeof (float) * std::size (plainSettings) + sizeof (int) * std::size (choiceSettings),
                   "every setting is set");

    // Each bad plain value with a choice index as far out of its list.
    const std::pair<float, int> bads[] = { { std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<int>::min() },
                                           { std::numeric_limits<float>::infinity(), std::numeric_limits<int>::max() },
                                           { -1.0e9f, -1000000000 },
                                           { 1.0e9f, 1000000000 } };

    for (const auto& [bad, badIndex] : bads)
    {
        // Every bad combination is tried in each glide mode, since each mode reads a different
        // group of settings.
        for (auto mode : { GlideMode::off, GlideMode::free, GlideMode::scale })
        {
            Rig rig (44100.0, 4);
            rig.mode.store (mode);
            for (auto setting : plainSettings)
                rig.settings.*setting = bad;
            for (auto setting : choiceSettings)
                rig.settings.*setting = badIndex;

            // The three notes spread from low to near the top of the keyboard, with a staggered
            // start.
            const auto y = rig.render (20000, { on (0, 40), on (0, 76), on (100, 110) });
            EXPECT_TRUE (rig.voiceOutputFinite) << bad << ", mode " << static_cast<int> (mode);
            EXPECT_TRUE (an::allFinite (y)) << bad << ", mode " << static_cast<int> (mode);
            EXPECT_LT (rig.voicePeak, 16.0) << bad << ", mode " << static_cast<int> (mode);
        }
    }
}

TEST (VoiceBehaviour, RenderingAllocatesNothing)
{
    // 32 voices with the pool: notes, stealing, technique and material changes, wheel, pedal,
    // the panic controllers and both glissando modes, every MIDI buffer filled before counting
    // starts.
    Rig rig (48000.0, 32, true);
    // A non-zero pool amount switches on the pool's processing as well.
    rig.pool.setAmount (0.8f);
    rig.render (4096, { on (0, 60) }); // warm-up

    constexpr int blocks = 120;
    // Every MIDI buffer is filled here, before counting starts, because adding events can
    // allocate.
    std::vector<juce::MidiBuffer> midi ((size_t) blocks);
    for (int b = 0; b < blocks; ++b)
    {
        auto& m = midi[(size_t) b];
        m.addEvent (juce::MidiMessage::noteOn (1, 30 + (b * 7) % 70, 0.9f), (b * 37) % 512);
        if (b % 3 == 0)
            m.addEvent (juce::MidiMessage::noteOff (1, 30 + ((b - 3) * 7) % 70), 100);
        if (b % 5 == 0)
            m.addEvent (juce::MidiMessage::pitchWheel (1, (b * 1000) % 16384), 200);
        if (b % 11 == 0)
            m.addEvent (juce::MidiMessage::controllerEvent (1, 64, b % 22 == 0 ? 127 : 0), 300);
        if (b % 13 == 0)
            m.addEvent (juce::MidiMessage::controllerEvent (1, 120 + (b / 13) % 4, 0), 400); // 120..123
    }

    kvtest::ScopedAllocationCounter counter;

    for (int b = 0; b < blocks; ++b)
    {
        // Changing technique, material and settings on every block exercises the refresh path
        // inside the counted region.
        rig.settings.technique = b % 4;
        rig.settings.stringMaterial = (b / 4) % 8;
        rig.settings.brightness = (float) (b % 10) / 10.0f;
        rig.settings.stringStiffness = (float) (b % 2);
        // The glide mode steps through off, free and scale every 10 blocks.
        rig.mode.store (static_cast<GlideMode> ((b / 10) % 3));
        // Swapping exchanges the prefilled events into the rig without copying them, and the
        // second swap returns them.
        rig.midi.swapWith (midi[(size_t) b]);
        rig.renderBlock (512);
        rig.midi.swapWith (midi[(size_t) b]);
    }

    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.frees(), 0u);
    EXPECT_TRUE (rig.voiceOutputFinite);
}

} // namespace kvelisto
