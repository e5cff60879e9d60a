// Saving a project and opening it again: the state of one instance, restored into a fresh
// instance, gives the same plain values (and the host sees the same normalised values).

#include "HostTestSupport.h"

#include <map>
#include <random>
#include <string>

namespace kvelisto
{

namespace
{

/** Sets every own parameter to a seeded random value and lets the processor take them. The
    glissando switches exclude each other, so at most one of them ends on: a state a user can
    leave behind. */
void randomise (kvhost::HostedPlugin& host, std::uint32_t seed)
{
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);
    auto own = kvtest::ownParameters (host);
    for (auto& [id, p] : own)
        p->setValueNotifyingHost (unit (rng));
    if (own.at ("freeToggle")->getValue() >= 0.5f && own.at ("scaleToggle")->getValue() >= 0.5f)
        own.at (unit (rng) < 0.5f ? "freeToggle" : "scaleToggle")->setValueNotifyingHost (0.0f);
    kvtest::settle (host);
}

/** JUCE's VST3 wrapper adds its own "Bypass"; while it is on the host's blocks go to the
    bypassed path instead of the instrument's block processing. */
void setWrapperBypass (kvhost::HostedPlugin& host, bool on)
{
    auto* bypass = host.instance().getBypassParameter();
    ASSERT_NE (bypass, nullptr);
    bypass->setValueNotifyingHost (on ? 1.0f : 0.0f);
    kvtest::settle (host);
}

bool isWrapperBypassed (kvhost::HostedPlugin& host)
{
    auto* bypass = host.instance().getBypassParameter();
    return bypass != nullptr && bypass->getValue() >= 0.5f;
}

/** Every own parameter's text, as the host shows it. */
std::map<std::string, std::string> parameterTexts (kvhost::HostedPlugin& host)
{
    std::map<std::string, std::string> out;
    for (auto& [id, p] : kvtest::ownParameters (host))
        out[id] = p->getText (p->getValue(), 64).toStdString();
    return out;
}

/** Saves `host`, restores the state into a fresh instance and lets it run a little. */
std::unique_ptr<kvhost::HostedPlugin> reopened (kvhost::HostedPlugin& host)
{
    const auto saved = host.saveState();
    auto fresh = kvtest::loadPlugin();
    if (fresh != nullptr)
    {
        fresh->restoreState (saved);
        kvtest::settle (*fresh);
    }
    return fresh;
}

/** The tuning part of a saved state. */
juce::var savedTuning (kvhost::HostedPlugin& host)
{
    auto xml = kvtest::pluginXml (host.saveState());
    auto* custom = xml != nullptr ? xml->getChildByName ("CustomState") : nullptr;
    return custom != nullptr ? juce::JSON::parse (custom->getStringAttribute ("data")) : juce::var();
}

TEST (HostState, RestoreIntoAFreshInstanceGivesEqualPlainValues)
{
    for (std::uint32_t seed : { 11u, 12u, 13u })
    {
        SCOPED_TRACE (seed);
        auto first = kvtest::loadPlugin();
        ASSERT_NE (first, nullptr);
        randomise (*first, seed);
        const auto saved = first->saveState();

        auto second = kvtest::loadPlugin();
        ASSERT_NE (second, nullptr);
        second->restoreState (saved);
        kvtest::settle (*second);
        const auto resaved = second->saveState();

        auto a = kvtest::pluginXml (saved), b = kvtest::pluginXml (resaved);
        ASSERT_NE (a, nullptr);
        ASSERT_NE (b, nullptr);
        const auto before = kvtest::plainValues (*a), after = kvtest::plainValues (*b);
        EXPECT_EQ (before.size(), 68u);

        int differentFromDefault = 0;
        for (auto& e : kvtest::expectedParameters())
        {
            SCOPED_TRACE (e.id);
            ASSERT_EQ (before.count (e.id), 1u);
            ASSERT_EQ (after.count (e.id), 1u);
            EXPECT_EQ (before.at (e.id), after.at (e.id)) << "plain value";

            // The fresh instance's host-side view agrees with the restored plain value.
            auto* p = second->findParameter (e.id);
            ASSERT_NE (p, nullptr);
            EXPECT_NEAR (p->getValue(), e.toNormalised (after.at (e.id)), 1.0e-5);
            differentFromDefault += std::abs (e.toNormalised (before.at (e.id)) - e.normalisedDefault()) > 1.0e-6 ? 1 : 0;
        }
        EXPECT_GT (differentFromDefault, 50) << "the randomised values reached the processor";

        // Everything else the plug-in keeps (tuning, tonic, flags, preset name) survives too.
        a->deleteAllChildElementsWithTagName ("PARAM");
        b->deleteAllChildElementsWithTagName ("PARAM");
        EXPECT_TRUE (a->isEquivalentTo (b.get(), false))
            << "saved:    " << a->toString().toStdString() << "\nrestored: " << b->toString().toStdString();
    }
}

TEST (HostState, RestoringDefaultsUndoesChanges)
{
    auto fresh = kvtest::loadPlugin();
    ASSERT_NE (fresh, nullptr);
    kvtest::settle (*fresh);
    const auto defaults = fresh->saveState();

    auto host = kvtest::loadPlugin();
    ASSERT_NE (host, nullptr);
    randomise (*host, 99);
    host->restoreState (defaults);
    kvtest::settle (*host);

    for (auto& e : kvtest::expectedParameters())
    {
        auto* p = host->findParameter (e.id);
        ASSERT_NE (p, nullptr);
        // JUCE's switches keep the normalised value they were given (0.3 is off); the plain
        // value is what has to come back.
        if (e.kind == kvtest::ParamKind::toggle)
            EXPECT_EQ (p->getValue() >= 0.5f, e.defaultValue >= 0.5f) << e.id;
        else
            EXPECT_NEAR (p->getValue(), e.normalisedDefault(), 1.0e-5) << e.id;
    }
}

TEST (HostState, ComponentStreamHasThePluginBlobAndTheWrapperTrailer)
{
    auto host = kvtest::loadPlugin();
    ASSERT_NE (host, nullptr);
    const auto hs = kvhost::HostState::unpack (host->saveState());
    ASSERT_TRUE (hs.has_value());
    ASSERT_TRUE (hs->component.has_value());

    const auto parts = kvhost::ComponentStream::split (*hs->component);
    EXPECT_GT (parts.wrapperTrailer.getSize(), 0u) << "JUCE's wrapper keeps its bypass state after the blob";
    auto xml = kvhost::xmlFromPluginBlob (parts.pluginBlob);
    ASSERT_NE (xml, nullptr);
    EXPECT_TRUE (xml->hasTagName ("Parameters"));
    EXPECT_EQ (parts.join(), *hs->component);
}

} // namespace

namespace
{

TEST (HostState, ACustomTuningTravelsThroughTheSavedState)
{
    auto host = kvtest::loadPlugin();
    ASSERT_NE (host, nullptr);

    auto tuning = kvtest::equalDivisionTuningState (19);
    tuning.getDynamicObject()->setProperty ("presetIndex", 10);
    ASSERT_TRUE (host->setTuningState (tuning));
    kvtest::settle (*host);

    EXPECT_EQ (host->findParameter ("tuningMode")->getText (*host->getParameter ("tuningMode"), 64), "Custom");

    auto xml = kvtest::pluginXml (host->saveState());
    ASSERT_NE (xml, nullptr);
    auto* custom = xml->getChildByName ("CustomState");
    ASSERT_NE (custom, nullptr);
    EXPECT_EQ (xml->getChildElement (xml->getNumChildElements() - 1), custom) << "the tuning is the last child";
    const auto state = juce::JSON::parse (custom->getStringAttribute ("data"));
    ASSERT_TRUE (state.getProperty ("intervals", {}).isArray());
    ASSERT_EQ (state["intervals"].size(), 20);
    EXPECT_NEAR ((double) state["intervals"][1], 1200.0 / 19.0, 1.0e-9);
    EXPECT_EQ (state["scaleName"].toString(), "19-EDO");
    EXPECT_EQ ((int) state["tuningMode"], 1);
}

} // namespace

namespace
{

TEST (HostState, TuningModeSetWhileBypassedSurvivesSaveAndRestore)
{
    struct Case
    {
        const char* text;
        int mode;
        const char* setBefore;
    };
    // Each value is set from another one, so that it is a real change.
    for (const Case c : { Case { "Custom", 1, "MTS-ESP" }, Case { "MTS-ESP", 2, "Custom" }, Case { "12-TET", 0, "Custom" } })
    {
        SCOPED_TRACE (c.text);
        auto host = kvtest::loadPlugin();
        ASSERT_NE (host, nullptr);
        setWrapperBypass (*host, true);
        ASSERT_TRUE (host->setParameterText ("tuningMode", c.setBefore));
        kvtest::settle (*host);
        ASSERT_TRUE (host->setParameterText ("tuningMode", c.text));
        kvtest::settle (*host);
        ASSERT_TRUE (isWrapperBypassed (*host));
        ASSERT_EQ (parameterTexts (*host).at ("tuningMode"), c.text);

        // What the saved tuning says agrees with the parameter...
        EXPECT_EQ ((int) savedTuning (*host)["tuningMode"], c.mode);

        // ...and a fresh instance comes back with the text that was set, still bypassed.
        auto fresh = reopened (*host);
        ASSERT_NE (fresh, nullptr);
        EXPECT_TRUE (isWrapperBypassed (*fresh));
        EXPECT_EQ (parameterTexts (*fresh).at ("tuningMode"), c.text);
        EXPECT_EQ ((int) savedTuning (*fresh)["tuningMode"], c.mode);
    }
}

TEST (HostState, RandomStatesComeBackWithEveryTextWithBypassOnAndOff)
{
    constexpr std::uint32_t numSeeds = 16;
    int statesThatChanged = 0;
    for (const bool bypassed : { true, false })
    {
        for (std::uint32_t seed = 1; seed <= numSeeds; ++seed)
        {
            SCOPED_TRACE (testing::Message() << "seed " << seed << (bypassed ? ", bypassed" : ", processing"));
            auto host = kvtest::loadPlugin();
            ASSERT_NE (host, nullptr);
            setWrapperBypass (*host, bypassed);
            randomise (*host, 1000 + seed);
            const auto before = parameterTexts (*host);
            ASSERT_EQ (before.size(), 68u);

            auto fresh = reopened (*host);
            ASSERT_NE (fresh, nullptr);
            EXPECT_EQ (isWrapperBypassed (*fresh), bypassed);
            const auto after = parameterTexts (*fresh);

            bool changed = false;
            for (const auto& [id, text] : before)
            {
                EXPECT_EQ (after.at (id), text) << id;
                changed = changed || after.at (id) != text;
            }
            statesThatChanged += changed ? 1 : 0;
        }
    }
    EXPECT_EQ (statesThatChanged, 0) << "of " << 2 * numSeeds << " random states";
}

} // namespace

} // namespace kvelisto
