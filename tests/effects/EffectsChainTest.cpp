// The four stages together and one by one: transparency at mix 0, the chorus set-up, clean
// re-preparation, oversized host blocks and allocation-free automation.

#include "effects/EffectsChain.h"
#include "support/AllocationCounter.h"
#include "effects/EffectsSupport.h"

#include <gtest/gtest.h>

#if defined(__linux__)
# include <sys/resource.h>
#endif

namespace kvelisto
{

using namespace effects_test;

namespace
{
constexpr double rate = 48000.0;

// The instrument's effects chain, every effect switched on and audible unless told otherwise.
// Settings reach the stages when the chain runs a block; apply() runs one silent sample so that
// a test can then drive a stage by itself.
struct Chain
{
    EffectsChain effects;
    EffectsSettings settings;
    juce::AudioBuffer<float> nudge;

    ChorusStage& chorus = effects.getChorus();
    StereoDelay& delay = effects.getDelay();
    ThreeBandEq& eq = effects.getEqualiser();
    ReverbStage& reverb = effects.getReverb();

    void prepare (int blockSize, int channels)
    {
        effects.prepare (makeSpec (rate, blockSize, channels));
        nudge.setSize (channels, 1);
    }

    void set (float chorusMix, float delayMix, float reverbMix, float eqGain, float variation = 0.0f)
    {
        auto& s = settings;
        s.chorusBypass = s.delayBypass = s.eqBypass = s.reverbBypass = 0.0f;
        s.chorusRate = 1.5f + variation;
        s.chorusDepth = 0.5f;
        s.chorusMix = chorusMix;
        s.delayTime = 0.25f + 0.1f * variation;
        s.delayFeedback = 0.6f;
        s.delayMode = 1.0f;
        s.delayMix = delayMix;
        s.eqLowGain = eqGain + variation;
        s.eqMidGain = eqGain - variation;
        s.eqMidFreq = 1000.0f + 500.0f * variation;
        s.eqHighGain = eqGain;
        s.reverbSize = 0.8f;
        s.reverbDamp = 0.3f + 0.2f * variation;
        s.reverbPredelay = 20.0f + 10.0f * variation;
        s.reverbMix = reverbMix;
    }

    void apply()
    {
        nudge.clear();
        effects.process (nudge, settings, true);
    }

    void process (const juce::dsp::ProcessContextReplacing<float>& context)
    {
        auto& block = context.getOutputBlock();
        float* channels[2] {};
        const int numChannels = juce::jmin (2, (int) block.getNumChannels());
        for (int c = 0; c < numChannels; ++c)
            channels[c] = block.getChannelPointer ((size_t) c);
        juce::AudioBuffer<float> view (channels, numChannels, (int) block.getNumSamples());
        effects.process (view, settings, false);
    }
};

template <typename Stage>
void expectTransparent (Stage& stage, int channels)
{
    const auto input = noise (channels, 20000, 21);
    auto output = input;
    runInBlocks (stage, output);
    EXPECT_EQ (maxAbsDifference (input, output), 0.0f);
}
} // namespace

TEST (EffectsChain, MixZeroLeavesTheSignalUntouched)
{
    for (int channels : { 1, 2 })
    {
        SCOPED_TRACE (channels);
        Chain chain;
        chain.prepare (512, channels);
        chain.set (0.0f, 0.0f, 0.0f, 0.0f);
        chain.apply();
        {
            SCOPED_TRACE ("chorus");
            expectTransparent (chain.chorus, channels);
        }
        {
            SCOPED_TRACE ("delay");
            expectTransparent (chain.delay, channels);
        }
        {
            SCOPED_TRACE ("reverb");
            expectTransparent (chain.reverb, channels);
        }
    }
}

TEST (EffectsChain, AllStagesAtMixZeroAndFlatEqMatchTheInputWithinRounding)
{
    Chain chain;
    chain.prepare (512, 2);
    chain.set (0.0f, 0.0f, 0.0f, 0.0f);

    const auto input = noise (2, 48000, 17);
    auto output = input;
    runInBlocks (chain, output);
    EXPECT_LT (maxAbsDifference (input, output), 1.0e-5f);
}

TEST (EffectsChain, ChorusSetUpCentresOnSevenMillisecondsWithoutFeedback)
{
    // With no depth the chorus is a plain delay of its centre time; without feedback it
    // repeats nothing. Neither depends on the rate.
    for (float chorusRate : { 0.1f, 10.0f })
    {
        SCOPED_TRACE (chorusRate);
        ChorusStage chorus;
        prepareChorus (chorus, makeSpec (rate, 512, 2));
        updateChorus (chorus, chorusRate, 0.0f, 1.0f);

        auto settle = silence (2, 9600);
        runInBlocks (chorus, settle);

        auto buffer = silence (2, 4800);
        buffer.setSample (0, 0, 1.0f);
        runInBlocks (chorus, buffer);

        const int centre = (int) (chorusCentreDelayMs * 0.001 * rate); // 336 samples
        const auto* left = buffer.getReadPointer (0);
        EXPECT_EQ (firstAbove (left, 0, 4800, 1.0e-6f), centre);
        EXPECT_NEAR (left[centre], 1.0f, 1.0e-4f);
        EXPECT_EQ (firstAbove (left, centre + 2, 4800, 1.0e-6f), -1);
    }
}

TEST (EffectsChain, ChorusStartsDryAndFadesItsFirstMixIn)
{
    ChorusStage chorus;
    prepareChorus (chorus, makeSpec (rate, 512, 1));
    updateChorus (chorus, 1.0f, 0.5f, 0.5f);

    // A steady signal: the chorus only delays it, so the output stays at the dry level
    // whatever the mix; the first sample shows the mixer starting from fully dry.
    auto buffer = silence (1, 512);
    for (int i = 0; i < 512; ++i)
        buffer.setSample (0, i, 0.5f);
    runInBlocks (chorus, buffer);
    EXPECT_NEAR (buffer.getSample (0, 0), 0.5f, 1.0e-3f);
}

TEST (EffectsChain, PrepareStartsFromSilence)
{
    Chain chain;
    chain.prepare (512, 2);
    chain.set (0.5f, 0.8f, 0.8f, 6.0f);

    auto loud = noise (2, 24000, 4);
    runInBlocks (chain, loud);

    chain.prepare (512, 2);
    auto after = silence (2, 48000);
    runInBlocks (chain, after);
    EXPECT_EQ (after.getMagnitude (0, after.getNumSamples()), 0.0f);
}

TEST (EffectsChain, BlocksLongerThanPreparedAreProcessedLikeShortOnes)
{
    Chain whole, pieces;
    whole.prepare (256, 2);
    pieces.prepare (256, 2);
    whole.set (0.0f, 0.7f, 0.6f, 4.0f); // the framework chorus itself needs prepared-size blocks
    pieces.set (0.0f, 0.7f, 0.6f, 4.0f);
    whole.apply();
    pieces.apply();

    const auto input = noise (2, 256 * 40, 8);
    auto a = input;
    auto b = input;

    juce::dsp::AudioBlock<float> blockA (a);
    for (int start = 0; start < a.getNumSamples(); start += 1024)
    {
        auto sub = blockA.getSubBlock ((size_t) start, 1024);
        const juce::dsp::ProcessContextReplacing<float> context (sub);
        whole.delay.process (context);
        whole.eq.process (context);
        whole.reverb.process (context);
    }

    juce::dsp::AudioBlock<float> blockB (b);
    for (int start = 0; start < b.getNumSamples(); start += 256)
    {
        auto sub = blockB.getSubBlock ((size_t) start, 256);
        const juce::dsp::ProcessContextReplacing<float> context (sub);
        pieces.delay.process (context);
        pieces.eq.process (context);
        pieces.reverb.process (context);
    }

    EXPECT_EQ (maxAbsDifference (a, b), 0.0f);
}

TEST (EffectsChain, NoAllocationWhileEveryStageRunsAndIsAutomated)
{
    Chain chain;
    chain.prepare (512, 2);
    chain.set (0.5f, 0.5f, 0.5f, 3.0f);

    const auto source = noise (2, 512, 6);
    auto buffer = source;
    juce::dsp::AudioBlock<float> block (buffer);
    const juce::dsp::ProcessContextReplacing<float> context (block);

    kvtest::ScopedAllocationCounter counter;
    for (int i = 0; i < 300; ++i)
    {
        for (int c = 0; c < 2; ++c)
            buffer.copyFrom (c, 0, source, c, 0, 512);
        if (i > 0)
            chain.set (0.5f, 0.5f, 0.5f, 3.0f, (float) (i % 17) / 17.0f); // every block something moves
        chain.process (context);
        ASSERT_TRUE (allFinite (buffer)) << i;
    }
    EXPECT_EQ (counter.allocations(), 0u);
    EXPECT_EQ (counter.frees(), 0u);
}

#if defined(__linux__)
// A delay line whose memory the system hands over only when it is first written takes a page
// fault on the audio thread each time its write position reaches a page it has not used.
TEST (EffectsChain, EveryDelayLineIsInMemoryOnceItIsPrepared)
{
    const auto pageFaults = []
    {
        rusage usage {};
        getrusage (RUSAGE_THREAD, &usage);
        return usage.ru_minflt + usage.ru_majflt;
    };

    EffectsChain effects;
    effects.prepare (makeSpec (96000.0, 32, 2));

    EffectsSettings settings;
    settings.chorusBypass = settings.delayBypass = settings.eqBypass = settings.reverbBypass = 0.0f;
    settings.chorusDepth = 1.0f;
    settings.chorusMix = settings.delayMix = settings.reverbMix = 0.5f;
    settings.delayTime = 2.0f;
    settings.reverbPredelay = 200.0f;

    const auto source = noise (2, 32, 8);
    auto buffer = source;

    // Three seconds: every line's write position goes once round its whole length.
    long faults = 0;
    for (int block = 0; block < 9000; ++block)
    {
        buffer.makeCopyOf (source, true);
        const auto before = pageFaults();
        effects.process (buffer, settings, false);
        faults += pageFaults() - before;
    }

    // The system may still move a page now and then; a line touched as it fills takes dozens.
    EXPECT_LE (faults, 2) << "page faults while processing";
}
#endif

} // namespace kvelisto
