// What a DAW sees when it loads the bundle: identity, buses, and the 68 parameters in order
// with their names, labels, defaults and choice lists.

#include "HostTestSupport.h"

#include <set>

namespace kvelisto
{

namespace
{

TEST (HostIdentity, NameVendorVersionCategoryBusesAndTail)
{
    auto host = kvtest::loadPlugin (48000.0, 512);
    ASSERT_NE (host, nullptr);
    const auto id = host->identity();

    EXPECT_EQ (id.name, "K-Velisto");
    EXPECT_EQ (id.vendor, "Kelvatre Audio");
    EXPECT_EQ (id.version, "1.0.0");
    EXPECT_EQ (id.category, "Instrument|Synth");
    EXPECT_EQ (id.formatName, "VST3");
    EXPECT_TRUE (id.isInstrument);
    EXPECT_TRUE (id.acceptsMidi);
    EXPECT_FALSE (id.producesMidi);
    // The output limiter's look-ahead, 1.9 ms, reported so the host can line the instrument up.
    EXPECT_EQ (id.latencySamples, 91);
    // That the plug-in offers an editor is checked by the host_info_has_editor test in a process
    // of its own: building the view starts the web view.

    EXPECT_TRUE (id.inputs.empty()) << "an instrument without audio input";
    ASSERT_EQ (id.outputs.size(), 1u);
    EXPECT_EQ (id.outputs[0].name, "Output");
    EXPECT_EQ (id.outputs[0].channels, 2);
    EXPECT_TRUE (id.outputs[0].enabledByDefault);

    // The host reads the tail in samples at the prepared rate.
    EXPECT_NEAR (id.tailSeconds, 25.0, 1.0 / 48000.0);

    // The scan (module info) and the live factory agree.
    EXPECT_EQ (host->scannedDescription().name, "K-Velisto");
    EXPECT_EQ (host->scannedDescription().manufacturerName, "Kelvatre Audio");
    EXPECT_EQ (host->scannedDescription().category, "Instrument|Synth");
}

// The latency is the same time at every rate (whole samples, under 2 ms), reported anew when the
// host prepares at another rate, and nothing comes out before it has passed.
TEST (HostIdentity, LatencyIsTheLimitersLookAheadAtEveryRate)
{
    auto host = kvtest::loadPlugin (48000.0, 512);
    ASSERT_NE (host, nullptr);
    for (double rate : { 44100.0, 48000.0, 88200.0, 96000.0, 192000.0 })
    {
        ASSERT_TRUE (host->prepare (rate, 512));
        const int latency = host->identity().latencySamples;
        EXPECT_NEAR (latency / rate, 0.0019, 0.5 / rate) << rate;
        EXPECT_LT (latency / rate, 0.002) << rate;

        // A note struck at sample 0 is silent until the latency has passed.
        kvhost::Script s;
        s.noteOn (0.0, 72, 100).end (0.05);
        const auto r = host->render (s, kvhost::BlockPlan::fixedSize (512));
        const auto x = r.channel (0);
        size_t first = 0;
        while (first < x.size() && x[first] == 0.0f)
            ++first;
        EXPECT_GE (first, (size_t) latency) << rate;
    }
}

TEST (HostIdentity, TailAtEveryRate)
{
    for (double rate : { 44100.0, 96000.0 })
    {
        auto host = kvtest::loadPlugin (rate, 256);
        ASSERT_NE (host, nullptr);
        EXPECT_NEAR (host->identity().tailSeconds, 25.0, 1.0 / rate) << rate;
    }
}

TEST (HostParameters, SixtyEightOwnParametersInOrderWithNamesLabelsAndDefaults)
{
    auto host = kvtest::loadPlugin();
    ASSERT_NE (host, nullptr);
    const auto& expected = kvtest::expectedParameters();
    ASSERT_EQ (expected.size(), 68u);

    std::map<juce::uint32, size_t> expectedById;
    for (size_t i = 0; i < expected.size(); ++i)
        expectedById[kvhost::vstParamIdFor (expected[i].id)] = i;
    ASSERT_EQ (expectedById.size(), 68u) << "parameter ids must hash to distinct VST ids";

    std::vector<size_t> seenOrder;
    int bypass = 0, midiCC = 0, others = 0;
    for (auto& p : host->parameters())
    {
        const auto it = expectedById.find (p.vstId);
        if (it == expectedById.end())
        {
            bypass += p.isWrapperBypass ? 1 : 0;
            midiCC += p.isWrapperMidiCC ? 1 : 0;
            if (! p.isWrapperBypass && ! p.isWrapperMidiCC)
            {
                ++others;
                ADD_FAILURE() << "unexpected parameter \"" << p.name << "\" (VST id " << p.vstId << ")";
            }
            continue;
        }

        const auto& e = expected[it->second];
        seenOrder.push_back (it->second);
        SCOPED_TRACE (e.id);
        EXPECT_EQ (p.name, juce::String (e.name));
        EXPECT_EQ (p.label, juce::String (e.label));
        EXPECT_TRUE (p.automatable);
        EXPECT_NEAR (p.defaultValue, e.normalisedDefault(), 1.0e-6);
        EXPECT_NEAR (p.value, e.normalisedDefault(), 1.0e-6) << "a fresh instance starts at its defaults";

        switch (e.kind)
        {
            case kvtest::ParamKind::choice:
                EXPECT_EQ (p.numSteps, (int) e.choices.size());
                EXPECT_TRUE (p.discrete);
                break;
            case kvtest::ParamKind::toggle:
                EXPECT_EQ (p.numSteps, 2);
                EXPECT_TRUE (p.discrete);
                break;
            case kvtest::ParamKind::floating:
                EXPECT_FALSE (p.discrete);
                break;
        }
    }

    ASSERT_EQ (seenOrder.size(), 68u) << "the processor's own parameters";
    for (size_t i = 0; i < seenOrder.size(); ++i)
        EXPECT_EQ (seenOrder[i], i) << "host order differs at " << expected[i].id;

    EXPECT_EQ (bypass, 1) << "the wrapper's Bypass";
    EXPECT_EQ (others, 0);
    EXPECT_GT (midiCC, 0) << "the wrapper's hidden MIDI-controller parameters carry pitch wheel and CCs";
}

TEST (HostParameters, ChoiceAndSwitchTextsThroughTheEditController)
{
    auto host = kvtest::loadPlugin();
    ASSERT_NE (host, nullptr);

    for (auto& e : kvtest::expectedParameters())
    {
        auto* p = host->findParameter (e.id);
        ASSERT_NE (p, nullptr) << e.id;
        SCOPED_TRACE (e.id);

        if (e.kind == kvtest::ParamKind::choice)
        {
            const auto n = e.choices.size();
            for (size_t i = 0; i < n; ++i)
            {
                const auto v = (float) i / (float) (n - 1);
                EXPECT_EQ (p->getText (v, 1024), juce::String (juce::CharPointer_UTF8 (e.choices[i].c_str())))
                    << "choice " << i;
            }
        }
        else if (e.kind == kvtest::ParamKind::toggle)
        {
            EXPECT_EQ (p->getText (0.0f, 1024), "Off");
            EXPECT_EQ (p->getText (1.0f, 1024), "On");
        }
    }
}

TEST (HostParameters, NormalisedValuesSelectChoicesAndSwitchesAsDocumented)
{
    auto host = kvtest::loadPlugin();
    ASSERT_NE (host, nullptr);

    struct Case
    {
        const char* id;
        float normalised;
        const char* text;
    };
    const Case cases[] = {
        { "stringMaterial", 1.0f / 7.0f, "Nylon" },
        { "technique", 1.0f / 3.0f, "Harmonic" },
        { "delayMode", 1.0f, "PingPong" },
        { "freeToggle", 0.5f, "On" },
        { "freeKeyswitchNote", 47.0f / 47.0f, "B2" },
    };
    for (auto& c : cases)
    {
        ASSERT_TRUE (host->setParameter (c.id, c.normalised)) << c.id;
        kvtest::settle (*host);
        // What the processor made of it comes back in its saved state as a plain value.
        auto xml = kvtest::pluginXml (host->saveState());
        ASSERT_NE (xml, nullptr);
        auto* p = host->findParameter (c.id);
        const auto plain = kvtest::plainValues (*xml)[c.id];
        const auto& e = *std::find_if (kvtest::expectedParameters().begin(), kvtest::expectedParameters().end(),
                                       [&] (auto& x)
                                       { return std::string (x.id) == c.id; });
        EXPECT_EQ (p->getText ((float) e.toNormalised (plain), 1024), c.text) << c.id << " plain " << plain;
    }
}

} // namespace

} // namespace kvelisto
