#pragma once

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "voice/GlideEngine.h"
#include "voice/StringMaterial.h"
#include "voice/StringModel.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

class SympatheticStringPool;
class TuningEngine;

// The single sound every voice plays.
class HarpSynthSound : public juce::SynthesiserSound
{
public:
    ~HarpSynthSound() override = default;
    bool appliesToNote (int) override { return true; }
    bool appliesToChannel (int) override { return true; }
};

// The framework's synthesiser with a voice-stealing search that never touches the heap (the
// framework's own empties its list of candidates with clear(), which frees the storage, so every
// steal allocates on the audio thread). Same choice of voice: the oldest voice already playing
// the new note, else the oldest released voice, else the oldest voice without a key down, else
// the oldest one, protecting the lowest and the highest held notes as long as possible.
class HarpSynthesiser : public juce::Synthesiser
{
public:
    static constexpr int maxStealCandidates = 128;

protected:
    juce::SynthesiserVoice* findVoiceToSteal (juce::SynthesiserSound* soundToPlay, int midiChannel,
                                              int midiNoteNumber) const override;
};

// One polyphony slot: a modelled string with its glide, driven by the framework's synthesiser.
//
// Set-up by the owner, before the voice plays:
//   the six setters (each pointer may stay null; the voice then does without it),
//   prepare (sampleRate, maxBlockSize) from prepareToPlay (allocates: never on the audio thread).
// Per block the owner clears getVoiceBuffer(); the voice adds into it what it adds to the output.
class HarpSynthVoice : public juce::SynthesiserVoice
{
public:
    HarpSynthVoice();
    ~HarpSynthVoice() override;

    // Caches the raw-value pointers of every parameter the voice reads.
    void setParameterState (juce::AudioProcessorValueTreeState* state);
    void setSympatheticPool (SympatheticStringPool* pool) noexcept { sympatheticPool = pool; }
    void setTuningEngine (TuningEngine* engine) noexcept { tuningEngine = engine; }
    void setGlissandoModeSource (std::atomic<int>* source) noexcept { glissandoModeSource = source; }
    void setGlissandoDegreeMask (std::atomic<std::uint64_t>* mask) noexcept { glissandoDegreeMask = mask; }
    void setHostTempoSource (std::atomic<double>* source) noexcept { hostTempoSource = source; }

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

    int getVoiceId() const noexcept { return voiceId; }
    int getSympatheticSlot() const noexcept { return sympatheticSlot; }
    double getNoteFrequency() const noexcept { return noteFrequency; }
    int getNoteNumber() const noexcept { return noteNumber; }
    int getMaterialIndex() const noexcept { return materialIndex; }
    const StringMaterial& getMaterial() const noexcept { return material; }
    StringModel& getString() noexcept { return string; }
    const StringModel& getString() const noexcept { return string; }
    const GlideEngine& getGlide() const noexcept { return glide; }

private:
    enum Param
    {
        humanize, stringMaterial, brightness, timbre, decayTime, pluckPosition, fingerHardness,
        technique, stringStiffness, stringTension, stringGauge, stringLength, attackNoise,
        bridgeBrightness, glissandoExcitation,
        freeShape, freeInterval, freeDirection, freeCustomSemitones, glissandoTime, freeTempoSync,
        glissandoScale, glissandoTonic, glissandoSpeed, glissandoShape, glissandoInterval,
        glissandoCustomSemitones, glissandoDirection, glissandoHumanize, scaleTempoSync,
        glissandoVelStart, glissandoVelEnd,
        numParams
    };

    float param (Param p) const noexcept;
    int glissandoModeNow() const noexcept;
    void endNote() noexcept;

    StringModel string;
    GlideEngine glide;
    juce::AudioProcessorValueTreeState* parameterState = nullptr;
    SympatheticStringPool* sympatheticPool = nullptr;
    TuningEngine* tuningEngine = nullptr;
    std::atomic<int>* glissandoModeSource = nullptr;
    std::atomic<std::uint64_t>* glissandoDegreeMask = nullptr;
    std::atomic<double>* hostTempoSource = nullptr;
    double noteFrequency = 440.0;
    int noteNumber = -1;
    int voiceId = 0;
    int sympatheticSlot = -1;
    StringMaterial material;
    int materialIndex = 1;
    juce::AudioBuffer<float> voiceBuffer;
    juce::Random random;

    std::array<std::atomic<float>*, numParams> params {};

    // What this note's attack noise differs from "attackNoise" by (humanize, glissando attack),
    // kept through the per-call refresh so that it reaches the pluck.
    float attackNoiseOffset = 0.0f;

    // One stretch of this voice's samples, added to the voice buffer and every output channel.
    std::vector<float> scratch;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (HarpSynthVoice)
};
