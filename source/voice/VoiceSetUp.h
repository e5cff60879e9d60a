#pragma once

#include "voice/HarpSynthVoice.h"

#include <atomic>
#include <cstdint>
#include <vector>

namespace kvelisto
{

// What all the voices of one instrument share. Any member may stay null: the voices then do
// without it (without settings a voice plays a plain string, without glissando).
struct VoiceSources
{
    const VoiceSettings* settings = nullptr;
    SympatheticStringPool* sympatheticPool = nullptr;
    TuningEngine* tuningEngine = nullptr;
    const std::atomic<GlideMode>* glissandoMode = nullptr;
    const std::atomic<std::uint64_t>* glissCustomDegrees = nullptr;
    const std::atomic<double>* hostTempo = nullptr;
};

// Adds `count` voices wired to `sources`, and the sound they play, to `synth` (which owns
// them); returns the voices in the synthesiser's order.
std::vector<HarpSynthVoice*> addHarpVoices (juce::Synthesiser& synth, int count, const VoiceSources& sources);

// Sets the synthesiser's sample rate and prepares each of its harp voices. Allocates: never on
// the audio thread.
void prepareHarpVoices (juce::Synthesiser& synth, double sampleRate, int maxBlockSize);

} // namespace kvelisto
