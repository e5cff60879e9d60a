/*
 * Builds and prepares the harp voices of a JUCE synthesiser. addHarpVoices creates each voice,
 * gives it the shared sources and a control turn, and adds it together with one harp sound.
 * prepareHarpVoices then sets the sample rate and prepares every voice that is a HarpSynthVoice,
 * so it has to run after the voices have been added.
 */
#include "voice/VoiceSetUp.h"

#include "voice/StringBank.h"

#include <algorithm>

namespace kvelisto
{

std::vector<HarpSynthVoice*> addHarpVoices (juce::Synthesiser& synth, int count, const VoiceSources& sources)
{
    std::vector<HarpSynthVoice*> voices;
    voices.reserve ((size_t) std::max (0, count));

    for (int i = 0; i < count; ++i)
    {
        auto* voice = new HarpSynthVoice();
        voice->setSettings (sources.settings);
        voice->setSympatheticPool (sources.sympatheticPool);
        voice->setTuningEngine (sources.tuningEngine);
        voice->setGlissandoModeSource (sources.glissandoMode);
        voice->setGlissCustomDegrees (sources.glissCustomDegrees);
        voice->setHostTempoSource (sources.hostTempo);
        // With i / StringBank::lanes, voices 0 to lanes-1 get turn 0, the next lanes voices get
        // turn 1, and so on.
        voice->setControlTurn (i / StringBank::lanes); // a bank's voices (taken in order) share a turn
        synth.addVoice (voice);
        voices.push_back (voice);
    }

    // Only a HarpSynthesiser receives the pool itself; any other synthesiser keeps only the
    // voices' own pointers to it.
    if (auto* harp = dynamic_cast<HarpSynthesiser*> (&synth))
        harp->setSympatheticPool (sources.sympatheticPool);

    synth.addSound (new HarpSynthSound());
    return voices;
}

void prepareHarpVoices (juce::Synthesiser& synth, double sampleRate, int maxBlockSize)
{
    synth.setCurrentPlaybackSampleRate (sampleRate);

    for (int i = 0; i < synth.getNumVoices(); ++i)
        if (auto* voice = dynamic_cast<HarpSynthVoice*> (synth.getVoice (i)))
            voice->prepare (sampleRate, maxBlockSize);
}

} // namespace kvelisto
