// What the standard plug-in validators ask of the bundle, checked through the project's own
// VST3 host so that a machine without the validators still catches it: switches a host left
// between their two steps restore exactly to the saved value, and a program list, if the
// plug-in publishes one, names its programs.

#include "HostTestSupport.h"

#include <pluginterfaces/vst/ivstcomponent.h>
#include <pluginterfaces/vst/ivstunits.h>

#include <string>

namespace kvelisto
{

namespace
{

const char* const switchIds[] = { "freeToggle", "scaleToggle", "chorusBypass",
                                  "delayBypass", "eqBypass", "reverbBypass" };

std::map<std::string, float> switchValues (kvhost::HostedPlugin& host)
{
    std::map<std::string, float> values;
    for (auto* id : switchIds)
        values[id] = host.getParameter (id).value_or (-1.0f);
    return values;
}

TEST (HostValidatorChecks, SwitchesLeftBetweenStepsRestoreExactlyToTheSavedValue)
{
    // A host may set a switch to any normalised value; one that rounds to what the saved state
    // holds must still read back exactly as saved once that state is restored.
    struct Case
    {
        bool saved;
        float between;
    };
    const Case cases[] = { { false, 0.3f }, { false, 0.127101f }, { false, 0.49f }, { true, 0.7f }, { true, 0.51f }, { true, 0.99f } };

    auto host = kvtest::loadPlugin();
    ASSERT_NE (host, nullptr);

    for (auto* id : switchIds)
    {
        for (const auto& c : cases)
        {
            SCOPED_TRACE (std::string (id) + (c.saved ? " on, then " : " off, then ")
                          + std::to_string (c.between));
            // Every switch off first: the two glissando switches turn each other off.
            for (auto* other : switchIds)
                ASSERT_TRUE (host->setParameter (other, 0.0f));
            ASSERT_TRUE (host->setParameter (id, c.saved ? 1.0f : 0.0f));
            kvtest::settle (*host);
            const auto saved = host->saveState();
            auto before = switchValues (*host);
            for (auto& [other, value] : before)
                ASSERT_EQ (value, other == id && c.saved ? 1.0f : 0.0f) << other;

            ASSERT_TRUE (host->setParameter (id, c.between));
            kvtest::settle (*host);
            host->restoreState (saved);
            kvtest::settle (*host);

            EXPECT_EQ (switchValues (*host), before);

            // What the plug-in saves now is what it was given.
            auto savedXml = kvtest::pluginXml (saved);
            auto againXml = kvtest::pluginXml (host->saveState());
            ASSERT_NE (savedXml, nullptr);
            ASSERT_NE (againXml, nullptr);
            EXPECT_TRUE (againXml->isEquivalentTo (savedXml.get(), false))
                << againXml->toString().toStdString();
        }
    }
}

/** The component's program lists as a host reads them: each list's programs by name. */
std::vector<std::vector<std::string>> programLists (kvhost::HostedPlugin& host, bool& unitInfoFound)
{
    struct ComponentOf final : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override { component = client.getIComponentPtr(); }
        Steinberg::Vst::IComponent* component = nullptr;
    } visitor;
    host.instance().getExtensions (visitor);

    std::vector<std::vector<std::string>> lists;
    unitInfoFound = false;
    if (visitor.component == nullptr)
        return lists;

    Steinberg::Vst::IUnitInfo* units = nullptr;
    if (visitor.component->queryInterface (Steinberg::Vst::IUnitInfo_iid, (void**) &units) != Steinberg::kResultOk
        || units == nullptr)
        return lists;

    unitInfoFound = true;
    for (Steinberg::int32 l = 0; l < units->getProgramListCount(); ++l)
    {
        Steinberg::Vst::ProgramListInfo info {};
        auto& names = lists.emplace_back();
        if (units->getProgramListInfo (l, info) != Steinberg::kResultOk)
        {
            names.push_back ("(list " + std::to_string (l) + " has no info)");
            continue;
        }
        for (Steinberg::int32 p = 0; p < info.programCount; ++p)
        {
            Steinberg::Vst::String128 name {};
            if (units->getProgramName (info.id, p, name) != Steinberg::kResultOk)
                name[0] = 0;
            names.push_back (juce::String (juce::CharPointer_UTF16 ((const juce::CharPointer_UTF16::CharType*) name))
                                 .toStdString());
        }
    }
    units->release();
    return lists;
}

TEST (HostValidatorChecks, ProgramListsOnlyHoldNamedPrograms)
{
    auto host = kvtest::loadPlugin();
    ASSERT_NE (host, nullptr);

    bool unitInfoFound = false;
    const auto lists = programLists (*host, unitInfoFound);
    ASSERT_TRUE (unitInfoFound) << "the component offers no unit information";

    for (size_t l = 0; l < lists.size(); ++l)
    {
        EXPECT_FALSE (lists[l].empty()) << "program list " << l << " is empty";
        for (size_t p = 0; p < lists[l].size(); ++p)
            EXPECT_FALSE (lists[l][p].empty()) << "program list " << l << ", program " << p << " has no name";
    }

    // The processor's own single program is unnamed: it is not offered to the host as a list.
    EXPECT_TRUE (lists.empty());
    EXPECT_EQ (host->instance().getNumPrograms(), 0);
}

} // namespace

} // namespace kvelisto
