// Preparing at the common rates and block sizes, odd and varying block sizes, a block longer
// than the host promised, mono and stereo output: no crash, every sample finite and bounded.

#include "HostTestSupport.h"

#include "support/Analysis.h"

namespace kvelisto
{

namespace
{

/** Notes, a chord, pitch wheel, sustain and parameter moves over half a second. */
kvhost::Script busyScript()
{
    // Events in seconds: four notes by 0.02 s, a bend up, controller 64 (sustain) down at 0.12 s
    // before note 60 is let go at 0.15 s, two parameter moves, notes at both ends of the keyboard
    // (24 and 96) and the wheel at its lowest (-8192). end (0.5) sets the render length.
    kvhost::Script s;
    s.noteOn (0.0, 48, 100).noteOn (0.0, 60, 90).noteOn (0.01, 64, 80).noteOn (0.02, 67, 127).pitchWheel (0.1, 6000).controller (0.12, 64, 127).noteOff (0.15, 60).parameter (0.2, "decayTime", 0.2f).parameter (0.2, "stringMaterial", 1.0f).noteOn (0.25, 96, 110).noteOn (0.25, 24, 110).pitchWheel (0.3, -8192).controller (0.35, 64, 0).noteOff (0.4, 48).noteOff (0.4, 64).noteOff (0.4, 67).end (0.5);
    return s;
}

// Every render in this file goes through this check: no NaN or infinity, and a peak under 16
// (about +24 dBFS), so only a runaway fails; what labels the failure.
void expectSane (const kvhost::RenderResult& r, const std::string& what)
{
    EXPECT_TRUE (r.allFinite()) << what;
    EXPECT_LT (r.peak(), 16.0) << what;
}

// Twelve fresh instances, each fed blocks of the size it was prepared for; 17 divides none of the
// render lengths, so the last block is always a short one.
TEST (HostPrepare, EveryRateWithBlocksOf1_17_512_4096)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        for (int block : { 1, 17, 512, 4096 })
        {
            const auto what = std::to_string ((int) rate) + " Hz, blocks of " + std::to_string (block);
            SCOPED_TRACE (what);
            auto host = kvtest::loadPlugin (rate, block);
            ASSERT_NE (host, nullptr);
            const auto r = host->render (busyScript(), kvhost::BlockPlan::fixedSize (block));
            // end (0.5) fixes the length whatever the block size: llround (0.5 × 44100) = 22050
            // samples, 24000 at 48 kHz, 48000 at 96 kHz.
            EXPECT_EQ (r.audio.getNumSamples(), (int) std::llround (0.5 * rate));
            // Every render here is at least 22050 samples, so for these sizes the min leaves the
            // block size itself.
            EXPECT_EQ (r.longestBlock, std::min (block, r.audio.getNumSamples()));
            expectSane (r, what);
        }
    }
}

TEST (HostPrepare, BlockLongerThanPreparedIsRenderedWhole)
{
    for (double rate : { 44100.0, 48000.0, 96000.0 })
    {
        SCOPED_TRACE (rate);
        auto host = kvtest::loadPlugin (rate, 512);
        ASSERT_NE (host, nullptr);

        // Block 1 is 3 x 512 + 7 samples long; the note sounds through it.
        kvhost::Script s;
        s.noteOn (0.0, 57, 110).end (0.2);
        const auto r = host->render (s, kvhost::BlockPlan::withOversizeBlock (512));
        // The longest block the render reports must be the whole oversized block, so a plan that
        // split it fails here.
        EXPECT_EQ (r.longestBlock, 3 * 512 + 7);
        expectSane (r, "oversized block");

        // A silent build still gets the finiteness checks, but the per-stretch loudness needs
        // something sounding.
        if (! r.exactlySilent())
        {
            // Every 512-sample stretch of the long block carries sound: none was skipped.
            const auto mono = r.mono();
            // Windows start at 512, 1024 and 1536, inside the long block when the first block is
            // 512 samples; an RMS of 1.0e-6 is about -120 dB.
            for (int part = 0; part < 3; ++part)
                EXPECT_GT (kvtest::analysis::rms (mono, 512 + (size_t) part * 512, 512), 1.0e-6) << "part " << part;
        }

        // And the instance keeps working afterwards.
        expectSane (host->render (busyScript(), kvhost::BlockPlan::fixedSize (512)), "after the long block");
    }
}

TEST (HostPrepare, VaryingBlockSizesIncludingSingleSamples)
{
    auto host = kvtest::loadPlugin (48000.0, 300);
    ASSERT_NE (host, nullptr);
    for (std::uint32_t seed : { 1u, 2u, 3u })
    {
        const auto r = host->render (busyScript(), kvhost::BlockPlan::varyingUpTo (300, seed));
        // With blocks of at most 300 samples, 24000 samples take at least 80 blocks, so more than
        // 80 needs at least one shorter block.
        EXPECT_GT (r.blocks, 0.5 * 48000 / 300) << "varying sizes mean many more blocks";
        expectSane (r, "varying, seed " + std::to_string (seed));
    }
}

TEST (HostPrepare, PreparingAgainAtOtherSettings)
{
    auto host = kvtest::loadPlugin (44100.0, 64);
    ASSERT_NE (host, nullptr);
    expectSane (host->render (busyScript(), kvhost::BlockPlan::fixedSize (64)), "first");

    // Sounding notes across a change of rate and block size, then again with the same values.
    for (auto [rate, block] : { std::pair { 96000.0, 2048 }, std::pair { 22050.0, 33 }, std::pair { 22050.0, 33 } })
    {
        // 22050 Hz is below any rate the instance was loaded at, and 33 is an odd block size;
        // prepare must report success each time.
        ASSERT_TRUE (host->prepare (rate, block));
        expectSane (host->render (busyScript(), kvhost::BlockPlan::fixedSize (block)),
                    "after preparing at " + std::to_string ((int) rate));
    }
}

TEST (HostPrepare, MonoAndStereoOutputOnly)
{
    for (int channels : { 1, 2 })
    {
        auto host = kvtest::loadPlugin (48000.0, 256, channels);
        ASSERT_NE (host, nullptr);
        EXPECT_EQ (host->instance().getTotalNumOutputChannels(), channels);
        const auto r = host->render (busyScript(), kvhost::BlockPlan::fixedSize (256));
        EXPECT_EQ (r.audio.getNumChannels(), channels);
        expectSane (r, std::to_string (channels) + " channel(s)");
    }

    auto host = kvtest::loadPlugin();
    ASSERT_NE (host, nullptr);
    // Released first, as a host would be before changing the layout.
    host->release();
    auto layout = host->instance().getBusesLayout();
    // getChannelSet (false, 0) is output bus 0; six channels there must be refused.
    layout.getChannelSet (false, 0) = juce::AudioChannelSet::create5point1();
    EXPECT_FALSE (host->instance().setBusesLayout (layout)) << "only mono or stereo output";
}

TEST (HostPrepare, HostTempoEdgeCasesAreHarmless)
{
    auto host = kvtest::loadPlugin (48000.0, 128);
    ASSERT_NE (host, nullptr);
    kvhost::Script s;
    s.parameter (0.0, "freeToggle", 1.0f).parameter (0.0, "freeTempoSync", 8.0f / 14.0f);
    const double t[] = { 0.0, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3 };
    // One ordinary tempo, then none, NaN, zero, a huge, a negative and an infinite one, 50 ms
    // apart, each with a fresh note 1 ms after it.
    const std::optional<double> tempi[] = { 90.0, std::nullopt, std::numeric_limits<double>::quiet_NaN(), 0.0,
                                            1.0e9, -120.0, std::numeric_limits<double>::infinity() };
    for (int i = 0; i < 7; ++i)
        s.tempo (t[i], tempi[i]).noteOn (t[i] + 0.001, 60 + i, 100);
    s.end (0.5);
    expectSane (host->render (s, kvhost::BlockPlan::fixedSize (128)), "odd tempi");

    // Then no play head at all, so no tempo reaches the instance.
    host->setPlayHeadEnabled (false);
    expectSane (host->render (busyScript(), kvhost::BlockPlan::fixedSize (128)), "no play head");
}

} // namespace

} // namespace kvelisto
