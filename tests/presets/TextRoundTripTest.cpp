// Names are data: whatever a user calls a preset or a scale comes back exactly, through the
// saved project state, a user preset and the exported tuning document, however much it looks
// like a number or like markup.

#include "PresetTestSupport.h"

#include "tuning/ScalaFiles.h"
#include "tuning/TuningDocumentExporter.h"

namespace kvelisto
{

using namespace kvpresets;

namespace
{
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

const std::vector<juce::String>& trickyTexts()
{
    static const std::vector<juce::String> texts {
        "1e9999999999",
        "1e9999999999 comma scale",
        "-2.5E-99999999999",
        "  +00012e0000000000000012 ",
        "inf",
        "NaN",
        "\"quoted\" and 'single'",
        "<CustomState data=\"x\"/> & &amp; &#0; ]]>",
        utf8 ("tab\there, bell\x07, escape\x1b, delete\x7f"),
        "line\nbreak\r\nand\rreturn",
        juce::String::repeatedString ("4KiB", 1024),
        utf8 ("\xc3\x84ngstr\xc3\xb6m \xce\x95\xce\xbb\xce\xbb\xce\xb7\xce\xbd\xce\xb9\xce\xba\xce\xac \xe6\x97\xa5\xe6\x9c\xac "
              "\xf0\x9d\x84\x9e \xe2\x80\xae"),
    };
    return texts;
}

// The text between the first "<h1>" and the following "</h1>", with HTML's character
// references decoded. The raw heading holds no line break: the file's CR LF line ends can't
// change it.
juce::String headingOf (const juce::String& html)
{
    auto heading = html.fromFirstOccurrenceOf ("<h1>", false, false).upToFirstOccurrenceOf ("</h1>", false, false);
    EXPECT_FALSE (heading.containsAnyOf ("\r\n"));
    juce::String decoded;

    for (int i = 0; i < heading.length();)
    {
        if (heading[i] == '&')
        {
            const auto end = heading.indexOfChar (i, ';');
            const auto entity = heading.substring (i + 1, end);
            i = end + 1;

            if (entity.startsWithChar ('#'))
                decoded += juce::String::charToString ((juce::juce_wchar) entity.substring (1).getIntValue());
            else
                decoded += entity == "amp" ? "&" : entity == "lt" ? "<"
                    : entity == "gt"                              ? ">"
                    : entity == "quot"                            ? "\""
                                                                  : "?";

            continue;
        }

        decoded += juce::String::charToString (heading[i++]);
    }

    return decoded;
}

class TextRoundTrip : public ::testing::Test
{
protected:
    ScopedTemporaryHome home;

    static void nameEverything (KVelistoAudioProcessor& p, const juce::String& text)
    {
        juce::Random random (text.hashCode());
        randomiseParameters (p, random);
        p.getParameterState().getParameter ("scaleToggle")->setValueNotifyingHost (0.0f);
        p.getParameterState().getParameter ("tuningMode")->setValueNotifyingHost (0.5f);
        ASSERT_TRUE (p.getTuningEngine().installScale ({ 0.0, 231.2, 498.0, 701.9, 968.8, 1200.0 }, text, TuningMode::custom, 10));
        p.getPresetManager().setCurrentPresetName (text);
    }

    static void expectNamed (KVelistoAudioProcessor& p, KVelistoAudioProcessor& original, const juce::String& text)
    {
        EXPECT_EQ (p.getTuningEngine().getScaleName(), text);
        EXPECT_EQ (p.getTuningEngine().getIntervals(), original.getTuningEngine().getIntervals());
        EXPECT_EQ (p.getTuningEngine().getTuningMode(), TuningMode::custom);
        EXPECT_EQ (headingOf (TuningDocumentExporter::createDocument (p.getTuningEngine())), text);
    }
};
} // namespace

TEST_F (TextRoundTrip, ProjectStateKeepsEveryName)
{
    for (const auto& text : trickyTexts())
    {
        SCOPED_TRACE (text.substring (0, 40).toStdString());
        KVelistoAudioProcessor original;
        nameEverything (original, text);

        juce::MemoryBlock block;
        original.getStateInformation (block);

        KVelistoAudioProcessor restored;
        restored.setStateInformation (block.getData(), (int) block.getSize());
        EXPECT_EQ (restored.getPresetManager().getCurrentPresetName(), text);
        EXPECT_EQ (normalisedValues (restored), normalisedValues (original));
        expectNamed (restored, original, text);
    }
}

TEST_F (TextRoundTrip, UserPresetsKeepEveryName)
{
    for (const auto& text : trickyTexts())
    {
        SCOPED_TRACE (text.substring (0, 40).toStdString());
        KVelistoAudioProcessor original;
        nameEverything (original, text);

        // Texts that can be a file name name the preset too; the others stay the scale's name.
        const auto presetName = PresetManager::isValidPresetName (text) ? text : juce::String ("Tricky");
        ASSERT_TRUE (original.getPresetManager().savePreset (presetName));

        KVelistoAudioProcessor loaded;
        ASSERT_TRUE (loaded.getPresetManager().loadPreset (presetName));
        EXPECT_EQ (loaded.getPresetManager().getCurrentPresetName(), presetName);
        EXPECT_TRUE (loaded.getPresetManager().getPresetList().contains (presetName));
        EXPECT_EQ (normalisedValues (loaded), normalisedValues (original));
        expectNamed (loaded, original, text);
    }

    // The number-like names the name check accepts are among those that named a preset.
    EXPECT_TRUE (PresetManager::isValidPresetName ("1e9999999999"));
    EXPECT_TRUE (PresetManager::isValidPresetName (trickyTexts().back()));
}

TEST_F (TextRoundTrip, ScaleFileDescriptionsBecomeNamesThatLast)
{
    for (const auto& text : trickyTexts())
    {
        // A description is one trimmed line of the file that doesn't start a comment.
        const auto line = singleLineName (text).trim();

        if (line.startsWithChar ('!'))
            continue;

        SCOPED_TRACE (line.substring (0, 40).toStdString());
        KVelistoAudioProcessor original;
        const auto scl = "! tricky.scl\n" + line + "\n2\n5/4\n2/1\n";
        ASSERT_TRUE (original.getTuningEngine().loadSclText (scl.toStdString(), "fallback"));
        ASSERT_EQ (original.getTuningEngine().getScaleName(), line);

        juce::MemoryBlock block;
        original.getStateInformation (block);
        KVelistoAudioProcessor restored;
        restored.setStateInformation (block.getData(), (int) block.getSize());
        expectNamed (restored, original, line);
    }
}

} // namespace kvelisto
