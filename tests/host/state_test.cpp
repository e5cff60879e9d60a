// Saving a project and opening it again: the state of one instance, restored into a fresh
// instance, gives the same plain values (and the host sees the same normalised values).

#include "HostTestSupport.h"

#include <random>

namespace
{

/** Sets every own parameter to a seeded random value and lets the processor take them. */
void randomise (kvhost::HostedPlugin& host, std::uint32_t seed)
{
    // The fixed seed gives every run the same values, so a failure reported under a SCOPED_TRACE
    // seed can be repeated exactly.
    std::mt19937 rng (seed);
    std::uniform_real_distribution<float> unit (0.0f, 1.0f);
    // The values drawn are normalised (0 to 1). Setting them through setValueNotifyingHost makes
    // each one a host-side change.
    for (auto& [id, p] : kvtest::ownParameters (host))
        p->setValueNotifyingHost (unit (rng));
    // The processor has to take the new values before anything is saved. Otherwise the save could
    // still hold the old ones.
    kvtest::settle (host);
}

TEST (HostState, RestoreIntoAFreshInstanceGivesEqualPlainValues)
{
    for (std::uint32_t seed : { 11u, 12u, 13u })
    {
        SCOPED_TRACE (seed);
        auto first = kvtest::loadPlugin();
        ASSERT_NE (first, nullptr);
        randomise (*first, seed);
        // The state saved here is the reference that the second instance is restored from.
        const auto saved = first->saveState();

        auto second = kvtest::loadPlugin();
        ASSERT_NE (second, nullptr);
        second->restoreState (saved);
        kvtest::settle (*second);
        const auto resaved = second->saveState();

        // Both saves are compared in their stored XML form, not through the live parameters. This
        // checks what a reopened project would actually contain.
        auto a = kvtest::pluginXml (saved), b = kvtest::pluginXml (resaved);
        ASSERT_NE (a, nullptr);
        ASSERT_NE (b, nullptr);
        const auto before = kvtest::plainValues (*a), after = kvtest::plainValues (*b);
        // The saved XML holds one plain value per parameter, 68 in all.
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
            // The tolerance of 1e-5 allows for float rounding between the stored plain value and
            // the normalised value the host reads.
            EXPECT_NEAR (p->getValue(), e.toNormalised (after.at (e.id)), 1.0e-5);
            // This counts the parameters whose saved value is more than 1e-6 away from the
            // default. With uniform random values in 0 to 1, nearly all should differ. Most of the
            // 68 being off default shows the changes were stored rather than dropped.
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
    // Saving a settled, untouched instance gives a state that holds only defaults.
    const auto defaults = fresh->saveState();

    auto host = kvtest::loadPlugin();
    ASSERT_NE (host, nullptr);
    randomise (*host, 99);
    // Restoring the default state over the randomised instance must undo every change.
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
    // unpack returns nothing for a state it cannot read. The component part is optional again
    // inside it.
    const auto hs = kvhost::HostState::unpack (host->saveState());
    ASSERT_TRUE (hs.has_value());
    ASSERT_TRUE (hs->component.has_value());

    // split separates the plug-in's own blob from the bytes that follow it. join must rebuild the
    // original stream byte for byte.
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
    // presetIndex is added to the tuning JSON before it is handed to setTuningState.
    tuning.getDynamicObject()->setProperty ("presetIndex", 10);
    ASSERT_TRUE (host->setTuningState (tuning));
    kvtest::settle (*host);

    // The tuningMode parameter's text, read with a limit of 64 characters, must report the custom
    // tuning.
    EXPECT_EQ (host->findParameter ("tuningMode")->getText (*host->getParameter ("tuningMode"), 64), "Custom");

    auto xml = kvtest::pluginXml (host->saveState());
    ASSERT_NE (xml, nullptr);
    auto* custom = xml->getChildByName ("CustomState");
    ASSERT_NE (custom, nullptr);
    // CustomState must come after every PARAM entry.
    EXPECT_EQ (xml->getChildElement (xml->getNumChildElements() - 1), custom) << "the tuning is the last child";
    const auto state = juce::JSON::parse (custom->getStringAttribute ("data"));
    ASSERT_TRUE (state.getProperty ("intervals", {}).isArray());
    // A 19-step division stores 20 intervals, counting the 0 at the start. The first step is 1200
    // / 19 ≈ 63.16 cents.
    ASSERT_EQ (state["intervals"].size(), 20);
    EXPECT_NEAR ((double) state["intervals"][1], 1200.0 / 19.0, 1.0e-9);
    EXPECT_EQ (state["scaleName"].toString(), "19-EDO");
    // The JSON records tuningMode as 1, while the parameter's text reads "Custom".
    EXPECT_EQ ((int) state["tuningMode"], 1);
}

} // namespace
