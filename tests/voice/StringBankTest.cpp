// Strings stepped together in banks sound exactly as each voice rendered alone.

#include "VoiceRig.h"

#include <algorithm>

namespace kvelisto
{

using namespace voicetest;

namespace
{
// The same events, every voice rendered alone (the framework's voice-by-voice path): events are
// handled at block starts, then each voice renders the block.
std::vector<float> renderVoiceByVoice (Rig& rig, int numSamples, const std::vector<Event>& events)
{
    std::vector<float> out;

    for (int done = 0; done < numSamples; done += rig.blockSize)
    {
        const int n = std::min (rig.blockSize, numSamples - done);
        rig.midi.clear();
        for (const auto& e : events)
            if (e.sample >= done && e.sample < done + n)
                rig.midi.addEvent (e.message, 0);

        juce::ScopedNoDenormals noDenormals;
        rig.tuning.setPitchBendRange (rig.bendRange);
        rig.pool.rebuildCouplings();
        rig.buffer.clear();
        for (auto* v : rig.voices)
            v->getVoiceBuffer().clear();

        rig.synth.renderNextBlock (rig.buffer, rig.midi, 0, 0); // the events only

        for (auto* v : rig.voices)
            v->renderNextBlock (rig.buffer, 0, n);

        rig.pool.renderBlock (rig.buffer, 0, n);
        out.insert (out.end(), rig.buffer.getReadPointer (0), rig.buffer.getReadPointer (0) + n);
    }

    return out;
}
} // namespace

TEST (StringBank, VoicesInBanksSoundAsVoicesRenderedAlone)
{
    // Twelve voices (a full bank and a part one), with the pool on: plucks, held and released
    // keys, the pedal damping released strings, re-strikes into sounding banks, and strings that
    // ring out within a run.
    constexpr int block = 256;
    const int notes[] = { 36, 40, 43, 48, 52, 55, 60, 64, 67, 72, 76, 79 };

    std::vector<Event> events;
    for (size_t i = 0; i < std::size (notes); ++i)
        events.push_back (on (0, notes[i], 0.3f + 0.05f * (float) i));

    events.push_back (pedal (0, 127));
    for (int note : { 40, 52, 64, 76 })
        events.push_back (off (4 * block, note));
    events.push_back (pedal (8 * block, 0));
    events.push_back (on (12 * block, 48, 0.9f));
    events.push_back (on (12 * block, 60, 0.5f));
    events.push_back (off (20 * block, 43));

    std::vector<float> rendered[2];
    int stillActive[2] {};

    for (int alone = 0; alone < 2; ++alone)
    {
        Rig rig (48000.0, 12, true, block);
        rig.settings.decayTime = 0.1f;
        rig.pool.setAmount (0.5f);
        const int numSamples = rig.samples (3.0);

        rendered[alone] = alone == 1 ? renderVoiceByVoice (rig, numSamples, events) : rig.render (numSamples, events);
        stillActive[alone] = rig.activeVoices();
    }

    ASSERT_EQ (rendered[0].size(), rendered[1].size());

    float peak = 0.0f;
    size_t firstDifference = rendered[0].size();

    for (size_t i = 0; i < rendered[0].size(); ++i)
    {
        peak = std::max (peak, std::abs (rendered[1][i]));
        if (firstDifference == rendered[0].size() && ! juce::exactlyEqual (rendered[0][i], rendered[1][i]))
            firstDifference = i;
    }

    EXPECT_EQ (firstDifference, rendered[0].size()) << "first differing sample " << firstDifference;
    EXPECT_GT (peak, 0.01f);
    // Some strings rang out within the render (a bank's lane ends), not all.
    EXPECT_EQ (stillActive[0], stillActive[1]);
    EXPECT_LT (stillActive[1], 12);
}

} // namespace kvelisto
