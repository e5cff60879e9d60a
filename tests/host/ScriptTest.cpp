// The host's own plumbing: the script format, block plans and the state layout it takes
// apart. Wrong plumbing would make every other host test meaningless.

#include "HostTestSupport.h"

namespace kvelisto
{

namespace
{

TEST (HostScript, ParsesEveryEventKind)
{
    juce::String error;
    // Script::parse reads one event per line: a time, then a kind, then its arguments. A "#"
    // starts a comment, whether on its own line or after an event. A time with the "smp" suffix
    // counts samples, not seconds.
    const auto script = kvhost::Script::parse (R"(
        # a comment
        0      tempo 96
        0      param decayTime 0.25
        0      param stringMaterial =Glass
        0      param "Master Volume" 0.5
        0.5    on 60 100 ch=2          # trailing comment
        4410smp off 60
        1      bend -8192
        1      cc 64 127
        1.5    tempo none
        1.5    playhead off
        3      end
    )",
                                               error);
    ASSERT_TRUE (script.has_value()) << error;
    // Eleven lines carry an event word but only ten become events, because "end" sets endTime
    // instead of adding an event.
    ASSERT_EQ (script->events.size(), 10u);
    EXPECT_EQ (script->endTime.value_or (0.0), 3.0);

    using T = kvhost::ScriptEvent::Type;
    const auto& e = script->events;
    // clang-format off
    EXPECT_EQ (e[0].type, T::tempo);       EXPECT_EQ (e[0].bpm.value_or (0.0), 96.0);
    // A plain number after the parameter id is taken as the normalised value directly. "=Glass"
    // keeps the text in valueText for the plug-in to convert later, and quotes let an id contain a
    // space.
    EXPECT_EQ (e[1].type, T::parameter);   EXPECT_EQ (e[1].parameterId, "decayTime"); EXPECT_FLOAT_EQ (e[1].normalised, 0.25f);
    // clang-format on
    EXPECT_EQ (e[2].valueText, "Glass");
    EXPECT_EQ (e[3].parameterId, "Master Volume");
    // clang-format off
    EXPECT_EQ (e[4].type, T::noteOn);      EXPECT_EQ (e[4].channel, 2); EXPECT_EQ (e[4].number, 60); EXPECT_EQ (e[4].value, 100);
    // A time given in samples does not depend on the rate: 4410smp is sample 4410 at 44100 Hz,
    // which is 0.1 s.
    EXPECT_EQ (e[5].type, T::noteOff);     EXPECT_EQ (e[5].samplePosition (44100.0), 4410);
    EXPECT_EQ (e[6].type, T::pitchWheel);  EXPECT_EQ (e[6].value, -8192);
    EXPECT_EQ (e[7].type, T::controller);  EXPECT_EQ (e[7].number, 64);
    // "tempo none" leaves bpm empty rather than setting it to zero.
    EXPECT_FALSE (e[8].bpm.has_value());
    EXPECT_EQ (e[9].type, T::playHead);    EXPECT_FALSE (e[9].playHeadOn);
    // clang-format on
}

TEST (HostScript, RejectsMistakesWithTheirLine)
{
    const char* const bad[] = {
        "0 on 60",      // no velocity
        "0 on 128 100", // note out of range
        "0 on 60 0",    // velocity 0 is no note-on
        "-1 on 60 100", // negative time
        "0 bend 9000",
        "0 cc 64 127 ch=17",
        "0 param decayTime 1.5",
        "0 strum 60",
        "x on 60 100",
    };
    for (auto* line : bad)
    {
        juce::String error;
        EXPECT_FALSE (kvhost::Script::parse (juce::String ("0 on 1 1\n") + line, error).has_value()) << line;
        EXPECT_TRUE (error.startsWith ("line 2:")) << line << " -> " << error;
    }
}

TEST (HostRender, ControlEventsCutBlocksAndPlansShapeThem)
{
    auto host = kvtest::loadPlugin (48000.0, 512);
    ASSERT_NE (host, nullptr);

    // A parameter change at sample 1000 splits the second block at that sample.
    kvhost::Script s;
    // The change falls at sample 1000 and the end at sample 2048. With 512-sample blocks this
    // gives 0-512, 512-1000 (488), 1000-1512, 1512-2024 and 2024-2048 (24): five blocks.
    s.parameter (1000.0 / 48000.0, "masterVolume", 0.5f).end (2048.0 / 48000.0);
    auto r = host->render (s, kvhost::BlockPlan::fixedSize (512));
    EXPECT_EQ (r.audio.getNumSamples(), 2048);
    EXPECT_EQ (r.blocks, 5); // 512, 488 | 512, 512, 24
    // After the render the parameter holds the value the script set.
    EXPECT_NEAR (*host->getParameter ("masterVolume"), 0.5f, 1e-6f);

    kvhost::Script plain;
    plain.end (0.25);
    // 2000 is larger than the 512 the host was loaded with, so the plan hands the plug-in a block
    // beyond its stated maximum.
    r = host->render (plain, kvhost::BlockPlan::withOversizeBlock (512, 2000));
    EXPECT_EQ (r.longestBlock, 2000);

    r = host->render (plain, kvhost::BlockPlan::varyingUpTo (512, 7));
    EXPECT_LE (r.longestBlock, 512);
    // 0.25 s at 48000 Hz is 12000 samples, and 12000 / 512 * 2 is 46 in integer arithmetic. Over
    // 46 blocks means the varying sizes average well under 512.
    EXPECT_GT (r.blocks, 12000 / 512 * 2);
}

TEST (HostRender, TextValuesGoThroughThePluginsOwnConversion)
{
    auto host = kvtest::loadPlugin();
    ASSERT_NE (host, nullptr);
    ASSERT_TRUE (host->setParameterText ("stringMaterial", "Glass"));
    // "Glass" lands on 5/7, the sixth of eight choices: 8 choices span 0..1 in steps of 1/7.
    EXPECT_NEAR (*host->getParameter ("stringMaterial"), 5.0f / 7.0f, 1e-6f);
    ASSERT_TRUE (host->setParameterText ("masterTune", "442"));
    // "442" is parsed by the parameter's own text conversion, not by the host.
    EXPECT_NEAR (*host->getParameter ("masterTune"), 42.0f / 80.0f, 1e-5f);
    EXPECT_EQ (host->findParameter ("noSuchParameter"), nullptr);
}

TEST (HostStateLayout, SplitsAndJoinsStreams)
{
    // A component stream as the wrapper writes it: blob, int64 0, private data, size, magic.
    juce::MemoryOutputStream out;
    const auto blob = kvhost::pluginBlobFromText ("<Parameters a=\"1\"/>");
    out.write (blob.getData(), blob.getSize());
    out.writeInt64 (0);
    out.write ("PRIVATE", 7);
    // The size written just before the magic (7) tells split how long the private data is, so the
    // trailer can be measured back from the end of the stream.
    out.writeInt64 (7);
    out << "JUCEPrivateData";
    const auto stream = out.getMemoryBlock();

    const auto parts = kvhost::ComponentStream::split (stream);
    EXPECT_EQ (parts.pluginBlob, blob);
    // The trailer is 8 bytes of int64 0, 7 private bytes, an 8-byte size and the 15-byte magic,
    // with no terminator after the text.
    EXPECT_EQ (parts.wrapperTrailer.getSize(), 8u + 7u + 8u + 15u);
    EXPECT_EQ (parts.join(), stream);
    auto xml = kvhost::xmlFromPluginBlob (parts.pluginBlob);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getIntAttribute ("a"), 1);

    // A size that points outside the stream: everything is blob.
    auto damaged = stream;
    // Overwrites the first byte of the stored size, 15 + 8 bytes from the end, so the size no
    // longer fits the stream. split must then keep the whole stream as blob rather than cut at a
    // wrong place.
    static_cast<char*> (damaged.getData())[damaged.getSize() - 15 - 8] = 0x70;
    EXPECT_EQ (kvhost::ComponentStream::split (damaged).pluginBlob, damaged);

    kvhost::HostState hs;
    hs.component = stream;
    // Only the component is set, so after the pack and unpack round trip the controller part must
    // stay empty.
    const auto packed = kvhost::HostState::unpack (hs.pack());
    ASSERT_TRUE (packed.has_value());
    EXPECT_EQ (*packed->component, stream);
    EXPECT_FALSE (packed->controller.has_value());
}

} // namespace

} // namespace kvelisto
