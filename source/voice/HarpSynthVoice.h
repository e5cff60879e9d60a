#pragma once

#include <juce_audio_basics/juce_audio_basics.h>

#include "voice/GlideEngine.h"
#include "voice/StringMaterial.h"
#include "voice/StringModel.h"
#include "voice/VoiceSettings.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

namespace kvelisto
{

class SympatheticStringPool;
class TuningEngine;
class HarpSynthVoice;

// The single sound every voice plays.
class HarpSynthSound : public juce::SynthesiserSound
{
public:
    ~HarpSynthSound() override = default;
    bool appliesToNote (int) override { return true; }
    bool appliesToChannel (int) override { return true; }
};

// The framework's synthesiser with what a DAW expects of an instrument on top:
//  - a full polyphony takes the quietest voice (lowest level; of equal ones the oldest), without
//    touching the heap (the framework's search frees its list of candidates on every steal);
//  - "all sound off" (controller 120) fades every string to silence within a few tens of
//    milliseconds and lets go of the sustain pedal, on every channel;
//  - "all notes off" (123) releases every key of its channel exactly as note-offs do;
//  - "reset all controllers" (121) centres the channel's wheel and lifts its sustain pedal.
class HarpSynthesiser : public juce::Synthesiser
{
public:
    HarpSynthesiser();

    // The voices' pool, told where in the block the next note starts and stops happen.
    void setSympatheticPool (SympatheticStringPool* pool) noexcept { sympatheticPool = pool; }

    // A note a voice takes up or gives up, at a sample of the block (-1: the voice is free).
    struct NoteChange
    {
        int sample;
        int voice;
        int note;
    };

    static constexpr int maxVoices = 128;
    static constexpr int maxNoteChanges = 256;

    // renderNextBlock over a whole block of numSamples, keeping which note each voice plays
    // through it: the notes at the block's start and every change at its sample.
    void renderBlock (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, int numSamples);
    // A block in which the voices rest (nothing sounds and nothing happens to them): their common
    // clock moves on as if they had rendered it (when they render again).
    void restVoices (int numSamples) noexcept;
    // The note voice i played at the start of the last block (-1: none), and the changes through
    // that block in sample order.
    int noteAtBlockStart (int voice) const noexcept;
    const NoteChange* getNoteChanges() const noexcept { return noteChanges; }
    int getNumNoteChanges() const noexcept { return numNoteChanges; }

    // Every string fades to silence over `fadeSeconds` (0: at once) and the pedals let go.
    void silenceEveryVoice (double fadeSeconds);
    // An event taken while nothing is rendered (the host's bypass): it does to the voices, the
    // pedals and the wheel what it does in a block, at the block's start.
    void takeEventUnrendered (const juce::MidiMessage& message) { handleMidiEvent (message); }

    // As the framework's, and the voices known as harp voices are forgotten: a voice added later
    // may sit where a deleted one was.
    void clearVoices();
    void removeVoice (int index);

protected:
    // Voices whose strings can run together do so (see StringBank); the rest render alone.
    void renderVoices (juce::AudioBuffer<float>& buffer, int startSample, int numSamples) override;
    using juce::Synthesiser::renderVoices;

    juce::SynthesiserVoice* findVoiceToSteal (juce::SynthesiserSound* soundToPlay, int midiChannel,
                                              int midiNoteNumber) const override;
    void handleMidiEvent (const juce::MidiMessage& message) override;

private:
    void releaseEveryKey (int midiChannel);
    void resetControllers (int midiChannel);

    // Logs, at this sample, every voice whose note is no longer the one logged for it last (after
    // a render, at the sample where a voice gave up its note).
    void logNoteChanges (int sample, bool afterRender) noexcept;

    // Voice `index` as a harp voice (null if it is another kind). Looked up again only when the
    // voice list changes there: a block of many notes and events asks for every voice at every
    // event and steal, and a dynamic_cast each time cost more than some of those events' work.
    HarpSynthVoice* harpVoiceAt (int index) const noexcept;

    struct KnownVoice
    {
        const juce::SynthesiserVoice* voice = nullptr;
        HarpSynthVoice* harpVoice = nullptr;
    };

    mutable KnownVoice knownVoices[maxVoices] {};
    SympatheticStringPool* sympatheticPool = nullptr;
    int eventPosition = 0;          // the sample the block has been rendered up to
    std::int64_t restedSamples = 0; // since the voices last rendered
    int blockStartNotes[maxVoices] {};
    int notesNow[maxVoices] {};
    NoteChange noteChanges[maxNoteChanges] {};
    int numNoteChanges = 0;
};

// One polyphony slot: a modelled string with its glide, driven by the framework's synthesiser.
//
// Set-up by the owner, before the voice plays (addHarpVoices in VoiceSetUp.h does it):
//   the six setters (each pointer may stay null; the voice then does without it),
//   prepare (sampleRate, maxBlockSize) from prepareToPlay (allocates: never on the audio thread).
// Per block the owner clears getVoiceBuffer(); the voice adds into it what it adds to the output.
class HarpSynthVoice : public juce::SynthesiserVoice
{
public:
    HarpSynthVoice();
    ~HarpSynthVoice() override;

    // The settings the owner fills once per block, before the block's notes start.
    void setSettings (const VoiceSettings* source) noexcept { settings = source; }
    void setSympatheticPool (SympatheticStringPool* pool) noexcept { sympatheticPool = pool; }
    void setTuningEngine (TuningEngine* engine) noexcept { tuningEngine = engine; }
    void setGlissandoModeSource (const std::atomic<GlideMode>* source) noexcept { glissandoModeSource = source; }
    void setGlissCustomDegrees (const std::atomic<std::uint64_t>* mask) noexcept { glissCustomDegrees = mask; }
    void setHostTempoSource (const std::atomic<double>* source) noexcept { hostTempoSource = source; }

    // The voices take turns at their occasional heavy work (a glide's next control stretch, a
    // stolen string's waiting note), so that a small block does it for a share of the strings,
    // not for all of them at once: turn t falls at the t-th quarter of every turnPeriod samples
    // of the clock (the same samples whatever blocks the host sends). Voices that share a bank
    // should share a turn: their runs then end together.
    static constexpr int controlTurns = 4;
    static constexpr int turnPeriod = 128;
    void setControlTurn (int turn) noexcept { controlTurn = ((turn % controlTurns) + controlTurns) % controlTurns; }

    void prepare (double sampleRate, int maxBlockSize);
    juce::AudioBuffer<float>& getVoiceBuffer() noexcept { return voiceBuffer; }

    //==============================================================================
    bool canPlaySound (juce::SynthesiserSound* sound) override;
    void startNote (int midiNoteNumber, float velocity, juce::SynthesiserSound* sound,
                    int currentPitchWheelPosition) override;
    void stopNote (float velocity, bool allowTailOff) override;
    void pitchWheelMoved (int newPitchWheelValue) override;
    void controllerMoved (int controllerNumber, int newControllerValue) override;
    void renderNextBlock (juce::AudioBuffer<float>& outputBuffer, int startSample, int numSamples) override;
    using juce::SynthesiserVoice::renderNextBlock;

    // A material change reaches a sounding string in this many steps over this long (at once,
    // the loop's filters would click).
    static constexpr double materialGlideSeconds = 0.025;
    static constexpr int materialGlideSteps = 16;

    // A voice taken for another note fades its string out over this long (and on to the voice's
    // next turn) before the new note starts (cut mid-waveform, the string would click).
    static constexpr double stealFadeSeconds = 0.004;
    // How long "all sound off" takes to bring a sounding string to silence.
    static constexpr double silenceFadeSeconds = 0.02;

    // The synthesiser is about to take this voice for another note: its hard stop fades the
    // string out instead of cutting it.
    void markForStealing() noexcept { beingStolen = true; }
    // Frees the voice at once and fades whatever its string sounds to silence over `seconds`;
    // a note waiting for this string is dropped.
    void fadeToSilence (double seconds) noexcept;
    // How loud the voice is now (its string's level follower). A voice whose next note waits
    // for the string to fade out counts as loudest, so that it is not taken again meanwhile.
    float getLevel() const noexcept;

    //==============================================================================
    float humanizeValue (float value, float spread, float amount) noexcept;
    void updateParameters() noexcept;
    void setUpFreeGlissando() noexcept;
    void setUpScaleGlissando (int note) noexcept;
    void applyGlissandoAttackBias (float& position, float& hardness) noexcept;

    // Tests only: seeds every random generator of the voice (humanize, pluck noise, the glide's
    // step jitter), so that two renders can be compared sample by sample. The product keeps its
    // random seeding.
    void setRandomSeedForTesting (juce::int64 seed) noexcept;

    double getNoteFrequency() const noexcept { return noteFrequency; }
    int getMaterialIndex() const noexcept { return materialIndex; }
    const StringMaterial& getMaterial() const noexcept { return material; }
    // One step of emptying string lines that no note reads (a spare pair, or the lines of a
    // string that neither sounds nor waits), which a note would otherwise do when it starts;
    // returns whether there was anything to empty.
    bool emptyUnusedLines() noexcept;

    StringModel& getString() noexcept { return string; }
    const StringModel& getString() const noexcept { return string; }
    const GlideEngine& getGlide() const noexcept { return glide; }

private:
    // The synthesiser runs voices' strings together: between beginBlock and the block's end it
    // calls renderFrom for whatever a voice renders alone, and for a run in a bank
    // joinStringBank, the bank's render into bankOutput() and finishBankRun.
    friend class HarpSynthesiser;
    bool beginBlock (int startSample, int numSamples) noexcept;
    void renderFrom (juce::AudioBuffer<float>& outputBuffer, int n, int end) noexcept;
    // n: the call's sample where the bank's next run starts.
    bool joinStringBank (int n) noexcept;
    // How many samples the voice's next bank run may last at most.
    int longestBankRun() const noexcept;
    // Where a bank run starting at sample n goes (a run is never longer than the scratch).
    float* bankOutput (int n) noexcept { return samplesAt (n); }
    // Between these two, the voice keeps its samples of the block (from start on) in the scratch
    // instead of adding them to the outputs as it renders them; addHeldOutputs adds them.
    void holdOutputsFrom (int start, int numSamples) noexcept;
    void addHeldOutputs (juce::AudioBuffer<float>& outputBuffer) noexcept;
    // Where the samples from sample n on are rendered to: the scratch's start, or its place for
    // sample n while the outputs are held (filling what was skipped since with silence).
    float* samplesAt (int n) noexcept;
    void finishBankRun (juce::AudioBuffer<float>& outputBuffer, int n, int rendered) noexcept;
    // Fade, sympathetic drive and the non-finite guard on a run of the string's samples; returns
    // how many stand (stop: the voice's string has nothing more this block).
    int finishSamples (float* samples, int rendered, int n, bool& stop) noexcept;
    void addToOutputs (juce::AudioBuffer<float>& outputBuffer, int start, int count) noexcept;

    // What follows (the pool's note starts and releases, the voice giving up its note) happens
    // at sample n of the block.
    void eventsAt (int n) noexcept;
    GlideMode glissandoModeNow() const noexcept;
    void endNote() noexcept;
    void beginNote (float velocity) noexcept;
    void beginFade (double seconds, bool endOnTurn = false) noexcept;
    // The pitch a note starting now would take (humanize drawn from `generator`).
    double frequencyForNote (int note, juce::Random& generator) const noexcept;
    // Shapes the waiting note's pluck as it is played, then works on it while the string fades
    // out, a share per block.
    void beginWaitingPluck() noexcept;
    void draftWaitingPluck (int numSamples) noexcept;
    void finishFade() noexcept;
    int renderString (juce::AudioBuffer<float>& outputBuffer, int n, int end) noexcept;
    // The glide's next control stretch (or scale step), from the call's sample n on.
    void nextGlideSegment (float glideTimbre, int n) noexcept;
    bool glideSounding() const noexcept { return glide.isActive() || glideSegmentLeft > 0; }
    // Takes a material glide's step when it is due; the samples a run may last before the next.
    void followMaterialGlide() noexcept;
    int untilMaterialStep() const noexcept;
    void materialGlideRendered (int samples) noexcept;
    void leaveGlideTimbre() noexcept;

    StringModel string;
    GlideEngine glide;
    const VoiceSettings* settings = nullptr;
    SympatheticStringPool* sympatheticPool = nullptr;
    TuningEngine* tuningEngine = nullptr;
    const std::atomic<GlideMode>* glissandoModeSource = nullptr;
    const std::atomic<std::uint64_t>* glissCustomDegrees = nullptr;
    const std::atomic<double>* hostTempoSource = nullptr;
    double noteFrequency = 440.0;
    int noteNumber = -1;
    int voiceId = 0;
    int sympatheticSlot = -1;
    // Skipped blocks left the string on older settings: read them before the next note.
    bool settingsStale = false;
    int controlTurn = 0;
    // Where in the present render call things happen, and where the voice gave up its note (-1:
    // it did not).
    int eventSample = 0;
    int noteEndedAt = -1;
    StringMaterial material;
    int materialIndex = 1;
    // A material glide's steps: their length, and the samples until the next one.
    int materialStepLength = 1;
    int materialStepLeft = 0;
    juce::AudioBuffer<float> voiceBuffer;
    juce::Random random;

    // What this note's attack noise differs from the settings' by (humanize, glissando attack),
    // kept through the per-call refresh so that it reaches the pluck.
    float attackNoiseOffset = 0.0f;

    // One stretch of this voice's samples, added to the voice buffer and every output channel.
    std::vector<float> scratch;
    // While the outputs are held: the block's sample scratch[0] belongs to (-1: not held) and the
    // sample after the last one rendered.
    int heldFrom = -1;
    int heldTo = 0;

    // Samples of the glide's present control stretch (or scale step) not yet rendered.
    int glideSegmentLeft = 0;
    int glideStretchLength = 256; // the power of two the last free-glide stretch was cut to
    // A sample clock every voice keeps alike (samples of all calls since prepare, and where the
    // present call's sample 0 stands on it): a glide's stretches end on multiples of their length
    // on it (shifted by the voice's turn), so that strings gliding side by side in a bank end
    // theirs on the same sample.
    std::int64_t samplesRendered = 0;
    std::int64_t clockAtZero = 0;

    // Fading the string out: samples left, the gain now and its fall per sample.
    int fadeRemaining = 0;
    float fadeGain = 1.0f;
    float fadeStep = 0.0f;
    // The clock where the last fade began: its waiting note's pluck is worked on from the next
    // block on (the block a note takes a voice in is busy with its other notes' starts).
    std::int64_t fadeBeganAt = 0;

    // A note that waits for the string to fade out (this voice was taken for it).
    bool beingStolen = false;
    bool noteWaiting = false;
    bool waitingNoteReleased = false;
    float waitingVelocity = 0.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HarpSynthVoice)
};

} // namespace kvelisto
