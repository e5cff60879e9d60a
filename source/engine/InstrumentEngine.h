#pragma once

#include "effects/EffectsChain.h"
#include "engine/EngineSettings.h"
#include "engine/UiNoteQueue.h"
#include "tuning/TuningEngine.h"
#include "voice/BodyResonator.h"
#include "voice/HarpSynthVoice.h"
#include "voice/StringCrosstalk.h"
#include "voice/SympatheticStringPool.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <utility>
#include <vector>

namespace kvelisto
{

// The instrument without a host: the voices, the sympathetic strings, the crosstalk, the body
// and the effects, played from MIDI and the editor's keyboard into an audio buffer. Everything
// it plays with comes in one settings struct per block; the tuning it plays in belongs to the
// caller.
class InstrumentEngine
{
public:
    static constexpr int numVoices = StringCrosstalk::maxStrings;
    // Bytes of MIDI one block can pass on; a denser block loses the excess.
    static constexpr int reservedMidiBytes = 8192;

    explicit InstrumentEngine (TuningEngine& tuning);

    // Allocates: never on the audio thread. The body starts at `initial`'s settings.
    void prepare (double sampleRate, int maximumBlockSize, int numChannels, const EngineSettings& initial);
    // Any thread: the next block starts from silence.
    void requestReset() noexcept { resetPending.store (true, std::memory_order_release); }

    // Audio thread. The buffer's first channel carries the instrument; the others copy it.
    // A block longer than prepared is played in pieces of the prepared size.
    void process (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, const EngineSettings& settings);
    // The host's bypass: silent, and no note starts, but every other event counts as in a
    // processed block (keys let go, keyswitches, pedals, the wheel, all notes or sound off), and
    // what the editor reads keeps following. The next processed block fades in.
    void processBypassed (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, const EngineSettings& settings);

    // Editor note entry (message thread). The notes are handed to the audio thread, which starts
    // and stops the voices at the next block, so nothing but the audio thread touches voices.
    void noteOnFromUi (int note, float velocity);
    void noteOffFromUi (int note);
    // Both read what the audio thread published at the end of its last block.
    // The held notes: the voices whose notes are held (the key down, or kept by a pedal) and
    // still sound. A note ends there however it ends: released (at once, or when the pedal lets
    // go), all notes off, all sound off, a reset, stolen for another note, or rung out while held.
    // A released string ringing on is not among them: the editor lights what the player holds.
    void getHeldNotes (std::vector<int>& notes, std::vector<double>& frequencies) const;
    // The voices in use: each from its note's start until its string has rung out (or was
    // stopped), released or not, so that the player sees the polyphony run out.
    int getActiveVoiceCount() const;
    // Notes played, for the editor's keyboard display.
    UiNoteQueue& getNotesToEditor() noexcept { return notesToEditor; }

    // Any thread: the glissando mode from the switches and the keyswitches held.
    void updateGlissandoMode (bool freeOn, bool scaleOn, bool freeSwitchedOnLast) noexcept;
    GlideMode getGlissandoMode() const noexcept { return glissandoMode.load (std::memory_order_acquire); }
    double getHostBpm() const noexcept { return hostBpm.load (std::memory_order_acquire); }
    bool isFreeKeyswitchHeld() const noexcept { return freeKeyswitchHeld.load (std::memory_order_acquire); }
    bool isScaleKeyswitchHeld() const noexcept { return scaleKeyswitchHeld.load (std::memory_order_acquire); }
    // The scale glide's custom degrees (bit d: degree d counts).
    std::uint64_t getGlissCustomDegrees() const noexcept { return glissCustomDegrees.load (std::memory_order_acquire); }
    void setGlissCustomDegrees (std::uint64_t mask) noexcept { glissCustomDegrees.store (mask, std::memory_order_release); }
    std::uint64_t exchangeGlissCustomDegrees (std::uint64_t mask) noexcept { return glissCustomDegrees.exchange (mask, std::memory_order_acq_rel); }

    // What the voices play with, as the last block took it.
    const VoiceSettings& getVoiceSettings() const noexcept { return voiceSettings; }
    HarpSynthesiser& getSynth() noexcept { return synth; }
    float getCrosstalkCoefficient() const noexcept { return crosstalk.getCoefficient(); }
    // MIDI events that did not fit the storage reserved for one block, since construction.
    std::uint64_t getDroppedMidiEventCount() const noexcept { return droppedMidiEvents.load (std::memory_order_relaxed); }

    // Lets tests run the block road with voices of their own. Each voice brings the one-channel
    // buffer it fills with what it adds to the output (the crosstalk reads it).
    void replaceVoicesForTesting (std::vector<std::pair<juce::SynthesiserVoice*, juce::AudioBuffer<float>*>> voices);
    // Lets tests compare a render whose stages sleep on silence (and whose voices rest) with one
    // whose stages never do, and see which stages sleep now (bits: body 1, chorus 2, delay 4,
    // equaliser 8, reverb 16, voices at rest 32).
    void allowStagesToSleepForTesting (bool allowed) noexcept;
    int getSleepingStagesForTesting() const noexcept;
    // Lets tests whose stand-in voices add up far beyond full scale check the exact sum.
    void limitOutputForTesting (bool limited) noexcept { effects.setOutputLimited (limited); }
    // How many samples late the output comes (the output limiter's look-ahead), as prepared.
    int getLatencySamples() const noexcept { return effects.getLatencySamples(); }

private:
    TuningEngine& tuningEngine;
    std::atomic<GlideMode> glissandoMode { GlideMode::off };
    std::atomic<double> hostBpm { 120.0 };
    std::atomic<std::uint64_t> glissCustomDegrees { ~std::uint64_t { 0 } };
    std::atomic<bool> freeKeyswitchHeld { false };
    std::atomic<bool> scaleKeyswitchHeld { false };

    HarpSynthesiser synth;
    SympatheticStringPool sympatheticPool;
    StringCrosstalk crosstalk;
    BodyResonator body;
    SilenceSleep bodySleep;
    EffectsChain effects;
    UiNoteQueue notesToEditor;
    VoiceSettings voiceSettings;

    // Set while the bypassed path runs; the next processed block starts the effects empty and
    // fades the output in, instead of resuming mid-waveform.
    std::atomic<bool> resumeAfterBypass { false };
    std::atomic<bool> resetPending { false };
    std::atomic<std::uint64_t> droppedMidiEvents { 0 };

    // One-channel output of each voice, by voice index (what the crosstalk listens to).
    StringCrosstalk::VoiceBuffers voiceBuffers {};
    // The synthesiser's voices in its order: its own getVoice takes its lock, which the audio
    // thread has no need for when only reading each voice's note once per block.
    std::array<juce::SynthesiserVoice*, numVoices> voicePointers {};
    int numVoiceBuffers = 0;

    // Voices at rest: a free voice with a silent string does nothing in a block that brings it
    // no event but mark its settings to be read at its next note. After a few rendered blocks
    // in a row in which no event reached the voices and none sounded after, every voice has
    // done so (the first such block shows they were free when the next began, the second lets
    // a voice finish a fade or hand back its resonator, the third marks them all), and the
    // voices can be left out of the blocks that follow until an event arrives.
    // The synthesiser's voices as strings, in its order (none when other voices were put in).
    std::array<HarpSynthVoice*, numVoices> harpVoices {};
    int numHarpVoices = 0;
    static constexpr int voiceRestBlocks = 3;
    int quietVoiceBlocks = 0;
    bool voicesMayRest = true;
    bool voicesAtRest() const noexcept;
    // Strings that stopped keep what their lines held, and notes struck again take spare lines;
    // the lines no note reads are emptied a voice at a time after each block, so that many
    // strings stopping or starting in one block don't all empty theirs in it.
    int nextVoiceToTidy = 0;
    void tidyIdleVoices (int numSamples) noexcept;

    int preparedBlockSize = 0;
    juce::MidiBuffer blockMidi; // the synthesiser's events for one block; sized in prepare
    juce::MidiBuffer chunkMidi; // events of one piece when a block is longer than prepared

    // Editor note entry, single producer (message thread), single consumer (audio thread).
    struct UiNoteEvent
    {
        int note = 0;
        float velocity = 0.0f;
        bool isNoteOn = false;
    };
    static constexpr int uiFifoSize = 256;
    juce::AbstractFifo notesFromEditor { uiFifoSize };
    std::array<UiNoteEvent, uiFifoSize> notesFromEditorSlots {};

    // Published by the audio thread after every block: the note of each voice whose note is held,
    // -1 for a voice that is free or rings on released.
    std::array<std::atomic<int>, numVoices> publishedVoiceNotes;
    // Published with them: how many voices play a note, held or released.
    std::atomic<int> publishedVoicesInUse { 0 };

    void processChunk (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, const EngineSettings& settings);
    void takeSettings (const EngineSettings& settings) noexcept;
    void clearTails() noexcept;
    // Whether any note came from the editor.
    bool applyUiNotes();
    void pushBodySettings (const EngineSettings& settings) noexcept;
    bool runBody (float* mono, int numSamples, bool silent) noexcept;
    bool addWithinReserve (juce::MidiBuffer& target, const juce::uint8* data, int size, int position) noexcept;
    // Whether any voice plays a note or any string still sounds.
    bool publishVoiceSnapshot();
    bool consumeKeyswitch (bool noteOn, bool noteOff, int note, int freeNote, int scaleNote) noexcept;
    void updateGlissandoMode (const EngineSettings& settings) noexcept;

    JUCE_DECLARE_NON_COPYABLE (InstrumentEngine)
};

} // namespace kvelisto
