/*
 * Rig builds a synthesiser with its voices, prepares it and seeds every voice, and then render
 * cuts a request into blocks of blockSize, puts each event into the block whose sample range holds
 * its offset, and collects channel 0. While it runs, renderBlock scans every voice's own buffer
 * into voicePeak and voiceOutputFinite. Those two keep adding up over later calls until a test
 * resets them. The on, off, wheel and pedal helpers build channel-1 messages for render's event
 * list.
 */
#pragma once

// Voices rendered in process through the framework's synthesiser, wired the way the processor
// wires them (settings, tuning engine, optional pool), without body and effects.

#include "tuning/TuningEngine.h"
#include "voice/HarpSynthVoice.h"
#include "voice/SympatheticStringPool.h"
#include "voice/VoiceSetUp.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <utility>
#include <vector>

namespace kvelisto
{

namespace voicetest
{
struct Event
{
    int sample; // from the start of the render call
    juce::MidiMessage message;
};

inline Event on (int sample, int note, float velocity = 0.8f) { return { sample, juce::MidiMessage::noteOn (1, note, velocity) }; }
inline Event off (int sample, int note) { return { sample, juce::MidiMessage::noteOff (1, note) }; }
inline Event wheel (int sample, int value) { return { sample, juce::MidiMessage::pitchWheel (1, value) }; }
// Controller 64 is the MIDI sustain pedal.
inline Event pedal (int sample, int value) { return { sample, juce::MidiMessage::controllerEvent (1, 64, value) }; }

struct Rig
{
    // The defaults are 32 voices, no sympathetic pool and 512-sample blocks.
    explicit Rig (double rate, int numVoices = 32, bool withPool = false, int block = 512)
        : sampleRate (rate), blockSize (block)
    {
        // These are zeroed before any render, so each test starts from the same voice settings
        // apart from what it changes on settings itself.
        settings.humanize = 0.0f;
        settings.attackNoise = 0.0f;
        settings.glissandoHumanize = 0.0f;

        // The pool's address is handed over only when withPool is true; otherwise the voices get
        // nullptr.
        voices = addHarpVoices (synth, numVoices, { &settings, withPool ? &pool : nullptr, &tuning, &mode, &mask, &bpm });
        prepare (rate);
        // Voice i gets seed 1000 + 10 × i, so voice 3 gets 1030.
        seed (1000);
        usePool = withPool;
    }

    void prepare (double rate)
    {
        sampleRate = rate;
        prepareHarpVoices (synth, rate, blockSize);
        // The pool is prepared even when usePool is false.
        pool.prepare (rate, blockSize);
        buffer.setSize (2, blockSize);
        // Reserves event storage up front, before any test counts allocations.
        midi.ensureSize (4096);
    }

    void seed (juce::int64 base)
    {
        for (size_t i = 0; i < voices.size(); ++i)
            voices[i]->setRandomSeedForTesting (base + 10 * (juce::int64) i);
    }

    // Renders numSamples samples (channel 0), the events placed by their sample offsets.
    std::vector<float> render (int numSamples, const std::vector<Event>& events = {})
    {
        std::vector<float> out;
        out.reserve ((size_t) numSamples);

        // With 1300 samples and 512-sample blocks, the blocks are 512, 512 and 276 samples long.
        for (int done = 0; done < numSamples; done += blockSize)
        {
            const int n = std::min (blockSize, numSamples - done);
            midi.clear();
            // An event at sample 600 lands in the second block at offset 88. Events at or beyond
            // numSamples are never placed.
            for (const auto& e : events)
                if (e.sample >= done && e.sample < done + n)
                    midi.addEvent (e.message, e.sample - done);

            renderBlock (n);
            out.insert (out.end(), buffer.getReadPointer (0), buffer.getReadPointer (0) + n);
        }

        return out;
    }

    // One block the way the processor runs it (without body and effects); midi must be filled.
    void renderBlock (int n)
    {
        juce::ScopedNoDenormals noDenormals;
        // The bend range is pushed to the tuning engine on every block, so a change to bendRange
        // between calls takes effect on the next block.
        tuning.setPitchBendRange (bendRange);
        if (usePool)
            pool.rebuildCouplings();

        // Each voice buffer is cleared first, so the scan below sees only what this block wrote.
        buffer.clear();
        for (auto* v : voices)
            v->getVoiceBuffer().clear();

        synth.renderNextBlock (buffer, midi, 0, n);

        for (auto* v : voices)
        {
            const auto* s = v->getVoiceBuffer().getReadPointer (0);
            for (int i = 0; i < n; ++i)
            {
                // A non-finite sample only clears the flag and is never compared. voicePeak holds
                // the largest magnitude of all finite samples since the last reset.
                if (! std::isfinite (s[i]))
                    voiceOutputFinite = false;
                else
                    voicePeak = std::max (voicePeak, (double) std::abs (s[i]));
            }
        }

        // The pool renders last, after the voice buffers have been scanned.
        if (usePool)
            pool.renderBlock (buffer, 0, n);
    }

    int activeVoices() const
    {
        int count = 0;
        for (auto* v : voices)
            count += v->isVoiceActive() ? 1 : 0;
        return count;
    }

    // Returns the first active voice sounding the note, or nullptr when none is.
    HarpSynthVoice* voicePlaying (int note) const
    {
        for (auto* v : voices)
            if (v->isVoiceActive() && v->getCurrentlyPlayingNote() == note)
                return v;
        return nullptr;
    }

    // Rounds to the nearest sample, for example 0.55 s at 44100 Hz is 24255 samples.
    int samples (double seconds) const { return (int) std::lround (seconds * sampleRate); }

    double sampleRate;
    int blockSize;
    float bendRange = 2.0f;
    bool usePool = false;

    VoiceSettings settings;
    TuningEngine tuning;
    SympatheticStringPool pool;
    // These atomics are handed to the voices by address, so a test can change them between
    // renders.
    std::atomic<GlideMode> mode { GlideMode::off };
    std::atomic<double> bpm { 120.0 };
    // All 64 bits are set.
    std::atomic<std::uint64_t> mask { ~std::uint64_t { 0 } };
    HarpSynthesiser synth;
    std::vector<HarpSynthVoice*> voices; // owned by the synthesiser

    juce::AudioBuffer<float> buffer;
    juce::MidiBuffer midi;

    // What the voices wrote into their own buffers since the last reset of these two.
    double voicePeak = 0.0;
    bool voiceOutputFinite = true;
};
} // namespace voicetest

} // namespace kvelisto
