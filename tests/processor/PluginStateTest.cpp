// The saved plug-in state says what the parameters say, whether or not the host ran any block
// (a host that bypasses the instrument runs none), and states saved by the earlier version
// restore as they did.

#include <gtest/gtest.h>

#include "processor/PluginProcessor.h"

#include <functional>
#include <memory>

namespace kvelisto
{

namespace
{
juce::MemoryBlock save (KVelistoAudioProcessor& processor)
{
    juce::MemoryBlock block;
    processor.getStateInformation (block);
    return block;
}

void restore (KVelistoAudioProcessor& processor, const juce::MemoryBlock& block)
{
    processor.setStateInformation (block.getData(), (int) block.getSize());
}

void restore (KVelistoAudioProcessor& processor, const juce::XmlElement& xml)
{
    juce::MemoryBlock block;
    juce::AudioProcessor::copyXmlToBinary (xml, block);
    restore (processor, block);
}

std::unique_ptr<juce::XmlElement> documentOf (const juce::MemoryBlock& block)
{
    return juce::AudioProcessor::getXmlFromBinary (block.getData(), (int) block.getSize());
}

juce::var tuningOf (const juce::XmlElement& document)
{
    auto* custom = document.getChildByName ("CustomState");
    return custom != nullptr ? juce::JSON::parse (custom->getStringAttribute ("data")) : juce::var();
}

float plain (KVelistoAudioProcessor& processor, const char* id)
{
    return processor.getParameterState().getRawParameterValue (id)->load();
}

void setPlain (KVelistoAudioProcessor& processor, const char* id, float value)
{
    auto* p = processor.getParameterState().getParameter (id);
    p->setValueNotifyingHost (p->convertTo0to1 (value));
}

std::unique_ptr<juce::XmlElement> fixture (const char* name)
{
    auto xml = juce::XmlDocument::parse (juce::File (KV_TEST_FIXTURES).getChildFile (name));
    EXPECT_NE (xml, nullptr) << name;
    return xml;
}

void setSavedTuningMode (juce::XmlElement& document, int mode)
{
    auto tuning = tuningOf (document);
    tuning.getDynamicObject()->setProperty ("tuningMode", mode);
    document.getChildByName ("CustomState")->setAttribute ("data", juce::JSON::toString (tuning));
}

juce::XmlElement* parameterChild (juce::XmlElement& document, const char* id)
{
    for (auto* p : document.getChildWithTagNameIterator ("PARAM"))
        if (p->getStringAttribute ("id") == id)
            return p;
    return nullptr;
}
} // namespace

TEST (PluginState, TheSavedTuningAgreesWithTheParametersWithoutAnyBlock)
{
    for (const int mode : { 1, 2, 0 })
    {
        SCOPED_TRACE (mode);
        KVelistoAudioProcessor processor; // never prepared, no block runs
        setPlain (processor, "tuningMode", mode == 1 ? 2.0f : 1.0f);
        setPlain (processor, "tuningMode", (float) mode);
        setPlain (processor, "octaveStretch", 1.1f);
        setPlain (processor, "masterTune", 446.0f);
        setPlain (processor, "pitchBendRange", 7.0f);

        const auto saved = save (processor);
        const auto document = documentOf (saved);
        ASSERT_NE (document, nullptr);
        const auto tuning = tuningOf (*document);
        EXPECT_EQ ((int) tuning["tuningMode"], mode);
        EXPECT_EQ (tuning["scaleName"].toString(), processor.getTuningEngine().getDisplayName (tuningModeFromIndex (mode)));
        EXPECT_EQ (processor.getTuningEngine().getTuningMode(), TuningMode::twelveTone) << "saving changes nothing";

        KVelistoAudioProcessor fresh;
        restore (fresh, saved);
        EXPECT_EQ (plain (fresh, "tuningMode"), (float) mode);
        EXPECT_EQ (tuningModeIndex (fresh.getTuningEngine().getTuningMode()), mode);

        // The engine's other mirrors come from their parameters, at the first block even when
        // the host keeps the instrument bypassed.
        juce::AudioBuffer<float> buffer (2, 64);
        juce::MidiBuffer midi;
        fresh.processBlockBypassed (buffer, midi);
        EXPECT_EQ (tuningModeIndex (fresh.getTuningEngine().getTuningMode()), mode);
        EXPECT_NEAR (fresh.getTuningEngine().getOctaveStretch(), 1.1f, 1.0e-6f);
        EXPECT_DOUBLE_EQ (fresh.getTuningEngine().getReferenceFrequency(), 446.0);
        EXPECT_FLOAT_EQ (fresh.getTuningEngine().getPitchBendRange(), 7.0f);
    }
}

// Both fixtures were saved by the earlier version through the VST3 host with "Tuning Mode",
// "A4 Tuning" 446 and "Octave Stretch" 1.1 set: one while processing (parameter and tuning
// agree, mode "MTS-ESP"), one while the host bypassed the instrument ("Custom" in the
// parameter, a tuning still in mode 0 and stretch 1.0).
TEST (PluginState, AStateSavedWhileProcessingByTheEarlierVersionComesBackUnchanged)
{
    const auto old = fixture ("state-saved-while-processing.xml");
    ASSERT_NE (old, nullptr);

    KVelistoAudioProcessor processor;
    restore (processor, *old);
    EXPECT_EQ (plain (processor, "tuningMode"), 2.0f);
    EXPECT_EQ (processor.getTuningEngine().getTuningMode(), TuningMode::mtsEsp);

    const auto again = documentOf (save (processor));
    ASSERT_NE (again, nullptr);
    EXPECT_TRUE (again->isEquivalentTo (old.get(), false))
        << "old:   " << old->toString().toStdString() << "\nagain: " << again->toString().toStdString();
}

// Stored projects keep what they gave: the saved tuning decides the mode, also where it
// disagrees with the saved parameter (a tuning edited on its own, or one saved while bypassed
// by the earlier version). Only new saves are made consistent.
TEST (PluginState, TheSavedTuningDecidesTheModeAsBefore)
{
    struct Case
    {
        const char* what;
        const char* file;
        std::function<void (juce::XmlElement&)> edit;
        int mode;
    };

    const Case cases[] = {
        { "saved while processing", "state-saved-while-processing.xml", [] (juce::XmlElement&) {}, 2 },
        { "saved while bypassed", "state-saved-while-bypassed.xml", [] (juce::XmlElement&) {}, 0 },
        { "tuning edited alone", "state-saved-while-processing.xml", [] (juce::XmlElement& x)
          { setSavedTuningMode (x, 1); },
          1 },
        { "no tuningMode parameter", "state-saved-while-processing.xml",
          [] (juce::XmlElement& x)
          { x.removeChildElement (parameterChild (x, "tuningMode"), true); },
          2 },
        { "root is no parameter tree", "state-saved-while-processing.xml",
          [] (juce::XmlElement& x)
          { x.setTagName ("Other"); parameterChild (x, "tuningMode")->setAttribute ("value", "0.0"); },
          2 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        auto document = fixture (c.file);
        ASSERT_NE (document, nullptr);
        c.edit (*document);

        KVelistoAudioProcessor processor;
        setPlain (processor, "tuningMode", 1.0f);
        restore (processor, *document);
        EXPECT_EQ (plain (processor, "tuningMode"), (float) c.mode);
        EXPECT_EQ (tuningModeIndex (processor.getTuningEngine().getTuningMode()), c.mode);

        // Saved again, the tuning agrees with the parameter.
        const auto again = documentOf (save (processor));
        ASSERT_NE (again, nullptr);
        EXPECT_EQ ((int) tuningOf (*again)["tuningMode"], c.mode);
    }
}

} // namespace kvelisto
