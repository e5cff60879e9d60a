// Strings stepped together in banks sound exactly as each voice rendered alone.

#include "VoiceRig.h"

#include "voice/StringBank.h"

#include <algorithm>
#include <functional>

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

// Renders the events through the synthesiser (banks: eight lanes to a register where the
// processor has them, and four) and voice by voice (each string alone), with the rig set up by
// setUp (and changed by everyBlock before each block, given the block's first sample), and
// expects the same samples; returns how many voices still play.
int expectBanksSoundAsVoicesAlone (int numVoices, int block, double seconds, const std::vector<Event>& events,
                                   const std::function<void (Rig&)>& setUp,
                                   const std::function<void (Rig&, int)>& everyBlock = {}, double rate = 48000.0)
{
    enum Way
    {
        banksWide,
        banksNarrow,
        alone,
        numWays
    };

    const char* names[numWays] = { "banks, widest registers", "banks, four lanes", "alone" };
    std::vector<float> rendered[numWays];
    int stillActive[numWays] {};

    for (int way = 0; way < numWays; ++way)
    {
        Rig rig (rate, numVoices, true, block);
        setUp (rig);
        const int numSamples = rig.samples (seconds);

        StringBank::setWideRegistersAllowed (way != banksNarrow);

        if (everyBlock)
        {
            // Block by block, the events of each block placed from its start.
            for (int done = 0; done < numSamples; done += block)
            {
                everyBlock (rig, done);
                std::vector<Event> inBlock;
                for (const auto& e : events)
                    if (e.sample >= done && e.sample < done + block)
                        inBlock.push_back ({ e.sample - done, e.message });

                const int n = std::min (block, numSamples - done);
                const auto part = way == alone ? renderVoiceByVoice (rig, n, inBlock) : rig.render (n, inBlock);
                rendered[way].insert (rendered[way].end(), part.begin(), part.end());
            }
        }
        else
        {
            rendered[way] = way == alone ? renderVoiceByVoice (rig, numSamples, events) : rig.render (numSamples, events);
        }

        StringBank::setWideRegistersAllowed (true);
        stillActive[way] = rig.activeVoices();
    }

    float peak = 0.0f;

    for (float x : rendered[alone])
        peak = std::max (peak, std::abs (x));

    for (int way : { banksWide, banksNarrow })
    {
        SCOPED_TRACE (names[way]);
        const auto& banks = rendered[way];
        const auto& reference = rendered[alone];
        EXPECT_EQ (banks.size(), reference.size());

        size_t firstDifference = banks.size();

        for (size_t i = 0; i < std::min (banks.size(), reference.size()); ++i)
        {
            if (! juce::exactlyEqual (banks[i], reference[i]))
            {
                firstDifference = i;
                break;
            }
        }

        EXPECT_EQ (firstDifference, banks.size())
            << "first differing sample " << firstDifference << ": " << banks[firstDifference] << " against "
            << reference[firstDifference];
        EXPECT_EQ (stillActive[way], stillActive[alone]);
    }

    EXPECT_GT (peak, 0.01f);
    return stillActive[alone];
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

    // At the reference rate, and at one where the pluck reaches one of a string's lines later
    // than the other (see StringModel::matchReferenceLoop).
    for (double rate : { 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        const int stillActive = expectBanksSoundAsVoicesAlone (
            12, block, 3.0, events,
            [] (Rig& rig)
            {
                rig.settings.decayTime = 0.1f;
                rig.pool.setAmount (0.5f);
            },
            {}, rate);

        // Some strings rang out within the render (a bank's lane ends), not all.
        EXPECT_LT (stillActive, 12);
    }
}

TEST (StringBank, StolenStringsFadeOutInBanksAsVoicesRenderedAlone)
{
    // Chords of more notes than voices: the stolen strings fade out in the bank, each run ending
    // where a fade does, and the notes waiting for them start there (one stolen again while it
    // waits, one released before it starts), with the pool on.
    constexpr int block = 256;
    std::vector<Event> events;

    for (int i = 0; i < 8; ++i)
        events.push_back (on (0, 36 + 5 * i, 0.4f + 0.05f * (float) i));
    for (int i = 0; i < 8; ++i)
        events.push_back (on (3 * block, 38 + 5 * i, 0.9f - 0.06f * (float) i));
    events.push_back (on (3 * block, 90, 0.7f));
    events.push_back (off (3 * block, 53));
    for (int i = 0; i < 5; ++i)
        events.push_back (on (6 * block, 41 + 7 * i, 0.6f));

    for (const bool pool : { false, true })
    {
        SCOPED_TRACE (pool ? "pool on" : "pool off");
        expectBanksSoundAsVoicesAlone (8, block, 1.0, events,
                                       [pool] (Rig& rig)
                                       {
                                           rig.settings.decayTime = 2.0f;
                                           rig.pool.setAmount (pool ? 0.5f : 0.0f);
                                       });
    }
}

TEST (StringBank, GlidingVoicesInBanksSoundAsVoicesRenderedAlone)
{
    // Free glides (their line delays ramping between control-rate retunes, each voice's stretches
    // its own) and scale glides (steps held between jumps), up and down, struck together and
    // apart (events fall on block starts, where the voice-by-voice render takes them), some re-struck mid-glide and some released under a lifted pedal, next to voices
    // that do not glide: each voice sounds as it does alone.
    struct Case
    {
        const char* name;
        GlideMode mode;
        int interval;
        float seconds;
    };

    const Case cases[] = {
        { "free octave, 0.4 s", GlideMode::free, 11, 0.4f },
        { "free fifth, fast", GlideMode::free, 6, 0.05f },
        { "scale octave", GlideMode::scale, 11, 12.0f },
    };

    constexpr int block = 256;
    const int notes[] = { 36, 41, 45, 48, 53, 57, 60, 62, 65, 69, 72, 77 };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        std::vector<Event> events;

        for (size_t i = 0; i < std::size (notes); ++i)
            events.push_back (on ((int) (i % 3) * block, notes[i], 0.4f + 0.04f * (float) i));

        events.push_back (on (3 * block, 48, 0.8f));
        events.push_back (on (7 * block, 84, 0.6f));
        events.push_back (pedal (0, 127));
        for (int note : { 41, 57, 69 })
            events.push_back (off (10 * block, note));
        events.push_back (pedal (14 * block, 0));
        events.push_back (on (20 * block, 60, 0.7f));

        expectBanksSoundAsVoicesAlone (12, block, 1.5, events,
                                       [&c] (Rig& rig)
                                       {
                                           rig.settings.decayTime = 1.0f;
                                           rig.pool.setAmount (0.5f);
                                           rig.mode = c.mode;
                                           rig.settings.freeInterval = c.interval;
                                           rig.settings.freeDirection = 0;
                                           rig.settings.freeShape = 1;
                                           rig.settings.glissandoTime = c.seconds;
                                           rig.settings.freeTempoSync = 0;
                                           rig.settings.glissandoInterval = c.interval;
                                           rig.settings.glissandoSpeed = c.seconds;
                                           rig.settings.scaleTempoSync = 0;
                                       });
    }
}

TEST (StringBank, VoicesInBanksSoundAsVoicesRenderedAloneWhileTheirMaterialGlides)
{
    // Material changes while twelve strings sound: each glides over steps that end bank runs
    // (and cross blocks), one starts while another is under way, one lands on a re-struck string.
    constexpr int block = 256;
    const int notes[] = { 36, 40, 43, 48, 52, 55, 60, 64, 67, 72, 76, 79 };

    std::vector<Event> events;
    for (size_t i = 0; i < std::size (notes); ++i)
        events.push_back (on ((int) (i % 2) * block, notes[i], 0.3f + 0.05f * (float) i));
    events.push_back (on (10 * block, 48, 0.9f));

    expectBanksSoundAsVoicesAlone (
        12, block, 1.0, events,
        [] (Rig& rig)
        {
            rig.settings.decayTime = 2.0f;
            rig.pool.setAmount (0.5f);
        },
        [] (Rig& rig, int sample)
        {
            const int materials[] = { 1, 1, 1, 0, 0, 0, 6, 7, 7, 7, 3 };
            rig.settings.stringMaterial = materials[std::min (sample / block, (int) std::size (materials) - 1)];
        });
}

} // namespace kvelisto
