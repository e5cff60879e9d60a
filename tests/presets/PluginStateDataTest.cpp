/*
 * Checks how PluginStateData turns the preset manager's state and a few processor fields into
 * JUCE's binary XML block, and reads them back. A saved block holds a "Parameters" root with four
 * attributes, one PARAM entry per parameter, and a CustomState entry last. Restoring such a block
 * into a fresh processor, with applyFields standing in for the processor's own handling, must
 * reproduce parameters, tuning, preset name and fields. Damaged, malformed or oversized blocks
 * must be refused and change nothing. Non-finite values must be skipped one by one. parseInt64 and
 * isAcceptableXml are also tested directly against texts at and beyond their limits.
 */
#include "PresetTestSupport.h"

#include "presets/PluginStateData.h"
#include "util/SafeJson.h"

#include <cmath>
#include <limits>
#include <string>

namespace kvelisto
{

using namespace kvpresets;

namespace
{
using PluginStateData::ProcessorFields;
using PluginStateData::RestoredFields;

// JUCE's binary XML block around any text, with the length field as given.
juce::MemoryBlock blockWithText (const std::string& text, std::optional<std::int32_t> lengthField = {})
{
    // The layout is the magic number, a 32-bit length, the text bytes and a terminating zero byte.
    // The total is 8 + text size + 1 bytes, which xmlText relies on. Passing a lengthField lets a
    // case store a length that does not match the text.
    juce::MemoryOutputStream out;
    out.writeInt (0x21324356);
    out.writeInt (lengthField ? *lengthField : (std::int32_t) text.size());
    out.write (text.data(), text.size());
    out.writeByte (0);
    return out.getMemoryBlock();
}

std::string xmlText (const juce::MemoryBlock& block)
{
    // Skips the 8-byte header and drops the trailing zero byte. The block must be at least 9 bytes
    // long.
    return std::string (static_cast<const char*> (block.getData()) + 8, block.getSize() - 9);
}

// What the processor does with the restored fields.
void applyFields (PresetTestProcessor& p, const RestoredFields& fields, ProcessorFields& target)
{
    // Only the fields the restore actually produced are applied. Absent ones leave the target
    // unchanged. The tonic goes both to the tuning and to the target fields.
    if (fields.directTonic)
    {
        p.tuning.setTonic (*fields.directTonic);
        target.directTonic = *fields.directTonic;
    }
    if (fields.tooltipsEnabled)
        target.tooltipsEnabled = *fields.tooltipsEnabled;
    if (fields.glissCustomDegrees)
        target.glissCustomDegrees = *fields.glissCustomDegrees;
}

// Each test gets its own temporary home and processor, so saved states and preset names never leak
// between tests.
class PluginStateTest : public ::testing::Test
{
protected:
    ScopedTemporaryHome home;
    PresetTestProcessor processor;

    juce::MemoryBlock save (const ProcessorFields& fields = {}) const
    {
        // The default ProcessorFields give the values a fresh processor would save.
        juce::MemoryBlock block;
        PluginStateData::save (processor.presets, fields, block);
        return block;
    }

    void setCustomTuning (PresetTestProcessor& p, int tonic) const
    {
        // The scale has 13 intervals from 0 to 1200 cents, installed in custom mode.
        ASSERT_TRUE (p.tuning.installScale ({ 0.0, 111.7, 203.9, 315.6, 386.3, 498.0, 590.2, 702.0, 813.7, 884.4, 1017.6, 1088.3, 1200.0 },
                                            "Just Test", TuningMode::custom, 10));
        p.tuning.setTonic (tonic);
        // The reference frequency and mapping differ from the defaults, so a restore that dropped
        // them would show up in the comparisons.
        KeyboardMapping mapping;
        mapping.referenceFrequency = 415.3;
        mapping.mappingEntries = { 0, 2, 4, 5, 7, 9, 11, -1, 1, 3, 6, 8 };
        ASSERT_TRUE (p.tuning.setKeyboardMapping (mapping));
        p.parameters.getParameter ("tuningMode")->setValueNotifyingHost (0.5f);
    }

    struct Snapshot
    {
        std::vector<float> values;
        std::vector<double> table;
        juce::String presetName;
        bool operator== (const Snapshot& o) const { return values == o.values && table == o.table && presetName == o.presetName; }
    };

    static Snapshot snapshot (PresetTestProcessor& p)
    {
        return { normalisedValues (p), frequencyTable (p.tuning), p.presets.getCurrentPresetName() };
    }
};
} // namespace

TEST_F (PluginStateTest, FreshStateHasTheDocumentedLayout)
{
    const auto block = save();
    ASSERT_GT (block.getSize(), 9u);

    const auto* bytes = static_cast<const char*> (block.getData());
    // The block must start with the four magic bytes.
    EXPECT_EQ (std::string (bytes, 4), "VC2!");
    // The length field counts only the text: the total size minus the 8-byte header and the
    // terminating zero.
    EXPECT_EQ ((std::size_t) juce::ByteOrder::littleEndianInt (bytes + 4), block.getSize() - 9);
    EXPECT_EQ (bytes[block.getSize() - 1], 0);

    // Only the bytes between the header and the terminator are parsed as XML.
    const auto xml = juce::parseXML (juce::String::fromUTF8 (bytes + 8, (int) block.getSize() - 9));
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "Parameters");

    ASSERT_EQ (xml->getNumAttributes(), 4);
    const char* names[] = { "currentPreset", "directTonic", "tooltipsEnabled", "glissCustomDegrees" };
    // A fresh processor writes glissCustomDegrees as "-1", which is the signed form of all 64 bits
    // set.
    const char* values[] = { "Default", "0", "0", "-1" };
    for (int i = 0; i < 4; ++i)
    {
        EXPECT_EQ (xml->getAttributeName (i), names[i]);
        EXPECT_EQ (xml->getAttributeValue (i), values[i]);
    }

    // One entry per parameter (in the parameter state's own order), holding the plain value.
    ASSERT_EQ (xml->getNumChildElements(), 69);
    juce::StringArray ids;
    for (int i = 0; i < 68; ++i)
    {
        auto* child = xml->getChildElement (i);
        const auto id = child->getStringAttribute ("id");
        auto* parameter = processor.parameters.getParameter (id);
        ASSERT_NE (parameter, nullptr) << id;
        EXPECT_EQ (child->getTagName(), "PARAM");
        // The value attribute holds the plain value, which is convertFrom0to1 applied to the
        // normalised value.
        EXPECT_FLOAT_EQ ((float) child->getDoubleAttribute ("value"), parameter->convertFrom0to1 (parameter->getValue())) << id;
        ids.addIfNotAlreadyThere (id);
    }
    EXPECT_EQ (ids.size(), 68);

    auto* custom = xml->getChildElement (68);
    EXPECT_EQ (custom->getTagName(), "CustomState");
    const auto state = juce::JSON::parse (custom->getStringAttribute ("data"));
    ASSERT_TRUE (state.isObject());
    EXPECT_EQ (state["intervals"].size(), 13);
    EXPECT_EQ (state["scaleName"].toString(), "12-TET Standard");
    EXPECT_EQ ((int) state["tonic"], 0);
    EXPECT_EQ ((int) state["tuningMode"], 0);
    EXPECT_TRUE (custom->getStringAttribute ("data").containsChar ('\n')); // JUCE's multi-line form
}

TEST_F (PluginStateTest, RestoreIntoAFreshInstanceBringsBackEverything)
{
    // The fixed seed makes the random parameter values repeatable.
    juce::Random random (4103);
    randomiseParameters (processor, random);
    setCustomTuning (processor, 5);
    processor.presets.setCurrentPresetName ("Night Harp");

    // The fields are tonic 5, tooltips on, and a mask with bit 63 and bits 0 and 2 set.
    const ProcessorFields fields { 5, true, (std::uint64_t { 1 } << 63) | 0x5u };
    const auto block = save (fields);
    // The mask is written as a signed 64-bit number. 2^63 + 5, read as signed, is -2^63 + 5 =
    // -9223372036854775803.
    EXPECT_NE (xmlText (block).find ("glissCustomDegrees=\"-9223372036854775803\""), std::string::npos);

    PresetTestProcessor fresh;
    // The fresh instance must differ before restoring, otherwise the comparisons below would prove
    // nothing.
    ASSERT_FALSE (snapshot (fresh) == snapshot (processor));

    const auto restored = PluginStateData::restore (fresh.presets, block.getData(), (int) block.getSize());
    ASSERT_TRUE (restored.has_value());
    // The starting values differ from the restored ones, so each assignment made by applyFields
    // can be seen.
    ProcessorFields restoredFields { 0, false, 0 };
    applyFields (fresh, *restored, restoredFields);

    EXPECT_EQ (normalisedValues (fresh), normalisedValues (processor));
    EXPECT_EQ (frequencyTable (fresh.tuning), frequencyTable (processor.tuning));
    EXPECT_EQ (fresh.presets.getCurrentPresetName(), "Night Harp");
    EXPECT_EQ (fresh.tuning.getTonic(), 5);
    EXPECT_EQ (fresh.tuning.getKeyboardMapping(), processor.tuning.getKeyboardMapping());
    EXPECT_EQ (restoredFields.directTonic, 5);
    EXPECT_TRUE (restoredFields.tooltipsEnabled);
    EXPECT_EQ (restoredFields.glissCustomDegrees, fields.glissCustomDegrees);
}

TEST_F (PluginStateTest, RepeatedCyclesKeepOneCustomStateWithTheLatestTuning)
{
    auto block = save();

    for (int cycle = 0; cycle < 3; ++cycle)
    {
        // Each cycle restores the previous block into the same processor, changes the tuning and
        // saves again. Counting CustomState children then shows the repeated cycles still leave
        // exactly one.
        ASSERT_TRUE (PluginStateData::restore (processor.presets, block.getData(), (int) block.getSize()));
        setCustomTuning (processor, cycle + 1);
        // The tonic is cycle + 1, so the last cycle saves tonic 3, which the fresh restore must
        // bring back.
        block = save ({ cycle + 1, false, ~std::uint64_t { 0 } });

        const auto xml = PluginStateData::unpack (block.getData(), (int) block.getSize());
        ASSERT_NE (xml, nullptr);
        int customStates = 0;
        for (auto* child : xml->getChildIterator())
            customStates += child->hasTagName ("CustomState") ? 1 : 0;
        EXPECT_EQ (customStates, 1);
        EXPECT_EQ (xml->getChildElement (xml->getNumChildElements() - 1)->getTagName(), "CustomState");
        EXPECT_EQ (xml->getNumAttributes(), 4);
        EXPECT_EQ (xml->getAttributeName (0), "currentPreset");
    }

    PresetTestProcessor fresh;
    const auto restored = PluginStateData::restore (fresh.presets, block.getData(), (int) block.getSize());
    ASSERT_TRUE (restored.has_value());
    ProcessorFields f;
    applyFields (fresh, *restored, f);
    EXPECT_EQ (frequencyTable (fresh.tuning), frequencyTable (processor.tuning));
    EXPECT_EQ (fresh.tuning.getTonic(), 3);
}

TEST_F (PluginStateTest, DamagedBlocksChangeNothing)
{
    setCustomTuning (processor, 2);
    processor.presets.setCurrentPresetName ("Kept");
    const auto before = snapshot (processor);

    const auto valid = save();
    const auto text = xmlText (valid);

    // Builds 100000 nested elements inside the root, far beyond any depth limit.
    const std::string deep = std::string ("<Parameters>") + []
    { std::string s; for (int i = 0; i < 100000; ++i) s += "<a>"; return s; }()
        + "</Parameters>";

    struct Case
    {
        const char* what;
        juce::MemoryBlock block;
    };
    // Every case must make restore return nothing and leave the snapshot equal to before.
    std::vector<Case> cases;
    cases.push_back ({ "empty", {} });
    cases.push_back ({ "header only", juce::MemoryBlock (valid.getData(), 8) });
    // Nine bytes is a header plus one byte, while the length field still claims the full text.
    cases.push_back ({ "nine bytes", juce::MemoryBlock (valid.getData(), 9) });
    // The zero, negative and short length fields all disagree with the text that actually follows.
    cases.push_back ({ "zero length field", blockWithText (text, 0) });
    cases.push_back ({ "negative length field", blockWithText (text, -5) });
    cases.push_back ({ "truncated text", juce::MemoryBlock (valid.getData(), valid.getSize() / 2) });
    cases.push_back ({ "short length field", blockWithText (text, (std::int32_t) text.size() / 3) });
    cases.push_back ({ "not xml", blockWithText ("this is not xml") });
    cases.push_back ({ "invalid utf-8", blockWithText ("<Parameters currentPreset=\"\xff\"/>") });
    // The document type declaration defines an entity that refers to itself twice.
    cases.push_back ({ "doctype", blockWithText ("<!DOCTYPE x [<!ENTITY a \"&a;&a;\">]><Parameters currentPreset=\"&a;\"/>") });
    cases.push_back ({ "comment", blockWithText ("<Parameters><!-- x --></Parameters>") });
    cases.push_back ({ "cdata", blockWithText ("<Parameters><![CDATA[<x>]]></Parameters>") });
    cases.push_back ({ "unknown entity", blockWithText ("<Parameters currentPreset=\"&bogus;\"/>") });
    cases.push_back ({ "cut hex reference", blockWithText ("<Parameters currentPreset=\"&#x") });
    // The decimal character reference lies far outside the Unicode range.
    cases.push_back ({ "huge reference", blockWithText ("<Parameters currentPreset=\"&#99999999999;\"/>") });
    cases.push_back ({ "deep nesting", blockWithText (deep) });
    cases.push_back ({ "pi in the middle", blockWithText ("<Parameters><?x y?></Parameters>") });
    cases.push_back ({ "raw < in value", blockWithText ("<Parameters currentPreset=\"a<b\"/>") });
    cases.push_back ({ "unclosed", blockWithText ("<Parameters currentPreset=\"x\">") });

    {
        auto wrongMagic = valid;
        // Changing only the first byte of the magic must be enough for the block to be refused.
        static_cast<char*> (wrongMagic.getData())[0] = 'X';
        cases.push_back ({ "wrong magic", wrongMagic });
    }
    {
        std::string many = "<Parameters";
        // This gives the root one attribute more than maxAttributesPerElement allows.
        for (int i = 0; i < PluginStateData::maxAttributesPerElement + 1; ++i)
            many += " a" + std::to_string (i) + "=\"1\"";
        cases.push_back ({ "too many attributes", blockWithText (many + "/>") });
    }
    {
        std::string manyNames = "<Parameters>";
        // The names e0 to e(max - 1) plus the root's own name make one name over maxXmlNames.
        for (int i = 0; i < PluginStateData::maxXmlNames; ++i)
            manyNames += "<e" + std::to_string (i) + "/>";
        cases.push_back ({ "too many names", blockWithText (manyNames + "</Parameters>") });
    }
    {
        // The attribute value alone is maxXmlBytes long, so the tag and attribute name push the
        // text over the limit.
        std::string big = "<Parameters currentPreset=\"" + std::string (PluginStateData::maxXmlBytes, 'x') + "\"/>";
        cases.push_back ({ "too big", blockWithText (big) });
    }

    for (const auto& c : cases)
    {
        EXPECT_FALSE (PluginStateData::restore (processor.presets, c.block.getData(), (int) c.block.getSize()).has_value()) << c.what;
        EXPECT_TRUE (snapshot (processor) == before) << c.what;
    }

    // A null pointer with a nonzero size and a negative size must both be refused.
    EXPECT_FALSE (PluginStateData::restore (processor.presets, nullptr, 100).has_value());
    EXPECT_FALSE (PluginStateData::restore (processor.presets, valid.getData(), -1).has_value());
}

TEST_F (PluginStateTest, ValuesThatAreNotFiniteAreSkippedAndTheRestLoads)
{
    auto* brightness = processor.parameters.getParameter ("brightness");
    brightness->setValueNotifyingHost (0.125f);
    processor.parameters.getParameter ("decayTime")->setValueNotifyingHost (0.25f);
    auto* timbre = processor.parameters.getParameter ("timbre");
    auto* decay = processor.parameters.getParameter ("decayTime");
    auto* bodySize = processor.parameters.getParameter ("bodySize");
    auto* gauge = processor.parameters.getParameter ("stringGauge");
    bodySize->setValueNotifyingHost (0.25f);
    gauge->setValueNotifyingHost (0.25f);
    auto* resonance = processor.parameters.getParameter ("bodyResonance");
    resonance->setValueNotifyingHost (0.25f);
    // Non-finite entries must leave these earlier values unchanged.
    const auto brightnessBefore = brightness->getValue();
    const auto decayBefore = decay->getValue();

    // Bad and good entries are mixed in one block. The whole block must load, apart from the
    // individual values that cannot be read.
    const auto block = blockWithText (
        "<Parameters currentPreset=\"Partial\">"
        "<PARAM id=\"brightness\" value=\"nan\"/>"
        "<PARAM id=\"timbre\" value=\"0.25\"/>"
        "<PARAM id=\"decayTime\" value=\"-inf\"/>"
        "<PARAM id=\"timbre\" value=\"0.75\"/>"
        "<PARAM id=\"bodySize\" value=\"0.5\" value=\"nan\"/>"
        "<PARAM id=\"stringGauge\" value=\"nan\" value=\"0.5\"/>"
        "<PARAM id=\"bodyResonance\" value=\"1e-9999999999\" note=\"7e99999999999\"/>"
        "<CustomState data=\"{&quot;intervals&quot;: [0, 1e999], &quot;tonic&quot;: 4}\"/>"
        "</Parameters>");

    const auto tableBefore = frequencyTable (processor.tuning);
    ASSERT_TRUE (PluginStateData::restore (processor.presets, block.getData(), (int) block.getSize()).has_value());

    EXPECT_EQ (brightness->getValue(), brightnessBefore);
    EXPECT_EQ (decay->getValue(), decayBefore);
    EXPECT_FLOAT_EQ (timbre->getValue(), 0.25f);  // the first entry of a parameter counts
    EXPECT_FLOAT_EQ (bodySize->getValue(), 0.5f); // and the first of a repeated attribute
    // For stringGauge, the first of its two value attributes is nan, so the value set earlier,
    // 0.25, stays.
    EXPECT_FLOAT_EQ (gauge->getValue(), 0.25f);
    EXPECT_FLOAT_EQ (resonance->getValue(), 0.25f);             // a value JUCE can't read safely counts as none
    EXPECT_EQ (frequencyTable (processor.tuning), tableBefore); // a tuning with an infinite interval is refused whole
    // The preset name is still taken even though the tuning in the same block is refused.
    EXPECT_EQ (processor.presets.getCurrentPresetName(), "Partial");

    // No parameter may end up non-finite after a partial restore.
    for (auto* p : processor.getParameters())
        EXPECT_TRUE (std::isfinite (p->getValue()));
}

TEST_F (PluginStateTest, RootTagAndAttributesFollowTheirRules)
{
    auto* brightness = processor.parameters.getParameter ("brightness");

    {
        // A lowercase root tag still restores parameters. The missing currentPreset attribute
        // leaves the name as "Default".
        const auto block = blockWithText ("<parameters><PARAM id=\"brightness\" value=\"0.75\"/></parameters>");
        auto* masterTune = processor.parameters.getParameter ("masterTune");
        masterTune->setValueNotifyingHost (0.25f);
        ASSERT_TRUE (PluginStateData::restore (processor.presets, block.getData(), (int) block.getSize()).has_value());
        EXPECT_FLOAT_EQ (brightness->getValue(), 0.75f);
        EXPECT_FLOAT_EQ (masterTune->getValue(), 0.25f); // no entry: keeps its value
        EXPECT_EQ (processor.presets.getCurrentPresetName(), "Default");
        // After restoring, the stored state's root tag is "Parameters", even though the block used
        // lowercase.
        EXPECT_EQ (processor.presets.getState()->getTagName(), "Parameters");
    }
    {
        processor.presets.setCurrentPresetName ("Something");
        // A root with another name sets no parameters, but its attributes are still read.
        const auto block = blockWithText ("<Other currentPreset=\"From Other\" directTonic=\"7\">"
                                          "<PARAM id=\"brightness\" value=\"0.25\"/></Other>");
        const auto restored = PluginStateData::restore (processor.presets, block.getData(), (int) block.getSize());
        ASSERT_TRUE (restored.has_value());
        EXPECT_FLOAT_EQ (brightness->getValue(), 0.75f); // not the parameter tree
        EXPECT_EQ (processor.presets.getCurrentPresetName(), "From Other");
        EXPECT_EQ (restored->directTonic, 7);
        // Attributes that are absent come back as empty optionals.
        EXPECT_FALSE (restored->tooltipsEnabled.has_value());
        EXPECT_FALSE (restored->glissCustomDegrees.has_value());
    }

    struct Case
    {
        const char* tonic;
        int expectedTonic;
        const char* mask;
        std::uint64_t expectedMask;
        const char* tooltips;
        bool expectedTooltips;
    };
    // directTonic is clamped to 0 to 11, so "15" gives 11 and "-3" gives 0. Leading spaces and
    // trailing junk are read like parseInt64, so " 4x" gives 4. The mask is parsed as a saturating
    // signed 64-bit number and kept as its bit pattern: "-1" gives all bits set, and a huge
    // negative number gives bit 63 alone. In these cases, tooltips count as true for "1", "yes",
    // "true" and " T", and as false for "0", "", "no" and "abc"-free values.
    const Case cases[] = {
        { "15", 11, "-1", ~std::uint64_t { 0 }, "1", true },
        { "-3", 0, "0", 0, "0", false },
        { "abc", 0, "abc", 0, "yes", true },
        { " 4x", 4, "-9223372036854775808", std::uint64_t { 1 } << 63, "true", true },
        { "99999999999999999999", 11, "99999999999999999999", 0x7fffffffffffffffu, "", false },
        { "-99999999999999999999", 0, "-99999999999999999999", std::uint64_t { 1 } << 63, "no", false },
        { "+9", 9, "9223372036854775807", 0x7fffffffffffffffu, " T", true },
    };

    for (const auto& c : cases)
    {
        const auto block = blockWithText (std::string ("<Parameters directTonic=\"") + c.tonic + "\" tooltipsEnabled=\"" + c.tooltips
                                          + "\" glissCustomDegrees=\"" + c.mask + "\"/>");
        const auto restored = PluginStateData::restore (processor.presets, block.getData(), (int) block.getSize());
        ASSERT_TRUE (restored.has_value()) << c.tonic;
        EXPECT_EQ (restored->directTonic, c.expectedTonic) << c.tonic;
        EXPECT_EQ (restored->glissCustomDegrees, c.expectedMask) << c.mask;
        EXPECT_EQ (restored->tooltipsEnabled, c.expectedTooltips) << c.tooltips;
    }

    // A zero mask is written as "0".
    EXPECT_EQ (xmlText (save ({ 0, false, 0 })).find ("glissCustomDegrees=\"0\"") != std::string::npos, true);
}

TEST (PluginStateData, ParsesSigned64BitTextPortablyWithSaturation)
{
    struct Case
    {
        const char* text;
        std::int64_t expected;
    };
    // These cases show leading whitespace skipped, an optional sign, and parsing stopping at the
    // first non-digit. No digits gives 0. Values past the 64-bit limits saturate to them. Leading
    // zeros do not count toward overflow, so 29 characters ending in 12 give 12.
    const Case cases[] = {
        { "0", 0 },
        { "-1", -1 },
        { "  +42", 42 },
        { "\t-7abc", -7 },
        { "", 0 },
        { "-", 0 },
        { "x1", 0 },
        { "9223372036854775807", std::numeric_limits<std::int64_t>::max() },
        { "9223372036854775808", std::numeric_limits<std::int64_t>::max() },
        { "-9223372036854775808", std::numeric_limits<std::int64_t>::min() },
        { "-9223372036854775809", std::numeric_limits<std::int64_t>::min() },
        { "123456789012345678901234567890", std::numeric_limits<std::int64_t>::max() },
        { "00000000000000000000000000012", 12 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (PluginStateData::parseInt64 (c.text), c.expected) << c.text;
}

TEST (PluginStateData, XmlPrecheckAcceptsWhatJuceWrites)
{
    // The accepted texts cover an XML declaration, the five named entities, decimal and hex
    // character references, single-quoted attributes and text content.
    const std::string accepted[] = {
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Parameters a=\"&amp;&lt;&gt;&quot;&apos;&#10;&#13;&#x1F3B5;\"/>",
        "<Parameters><PARAM id='x' value=\"1\"/>text &amp; more</Parameters>",
        "<A><B><C/></B></A>",
    };
    for (const auto& text : accepted)
        EXPECT_TRUE (PluginStateData::isAcceptableXml (text.data(), text.size())) << text;

    std::string nestedOk, nestedTooDeep;
    // Exactly maxXmlDepth levels of nesting pass. Wrapping them once more must be refused.
    for (int i = 0; i < PluginStateData::maxXmlDepth; ++i)
        nestedOk += "<a>";
    for (int i = 0; i < PluginStateData::maxXmlDepth; ++i)
        nestedOk += "</a>";
    nestedTooDeep = "<b>" + nestedOk + "</b>";
    EXPECT_TRUE (PluginStateData::isAcceptableXml (nestedOk.data(), nestedOk.size()));
    EXPECT_FALSE (PluginStateData::isAcceptableXml (nestedTooDeep.data(), nestedTooDeep.size()));

    // The refused texts are: character reference zero, a surrogate, a code point above the Unicode
    // range, an empty reference, an overlong decimal reference, an entity without its semicolon, a
    // bare ampersand, a raw > in an attribute, a closing tag with no opening tag, a processing
    // instruction inside an element, and an unclosed element.
    const std::string refused[] = {
        "<a x=\"&#0;\"/>",
        "<a x=\"&#xD800;\"/>",
        "<a x=\"&#x110000;\"/>",
        "<a x=\"&#;\"/>",
        "<a x=\"&#12345678;\"/>",
        "<a x=\"&amp\"/>",
        "<a>&</a>",
        "<a x=\">\"/>",
        "</a>",
        "<a><?pi?></a>",
        "<a>",
    };
    for (const auto& text : refused)
        EXPECT_FALSE (PluginStateData::isAcceptableXml (text.data(), text.size())) << text;
}

} // namespace kvelisto
