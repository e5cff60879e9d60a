#include "processor/ParameterLayout.h"
#include "processor/PluginProcessor.h"

namespace kv::params
{
juce::StringArray stringMaterials()
{
    return { "Gut", "Nylon", "Wire", "Carbon", "Metal Alloy", "Glass", "Crystal", "Energy" };
}

juce::StringArray intervalChoices()
{
    return { "Minor 2nd", "Major 2nd", "Minor 3rd", "Major 3rd", "Perfect 4th", "Tritone",
             "Perfect 5th", "Minor 6th", "Major 6th", "Minor 7th", "Major 7th", "Octave",
             "Octave + 5th", "2 Octaves", "2.5 Octaves", "3 Octaves", "Custom" };
}

juce::StringArray tempoSyncChoices()
{
    return { "Off", "1/32", "1/16", "1/16D", "1/8T", "1/8", "1/8D", "1/4T",
             "1/4", "1/4D", "1/2", "1/2D", "1 Bar", "2 Bars", "4 Bars" };
}

juce::StringArray keyswitchNoteNames()
{
    juce::StringArray names;
    for (int note = 0; note < 48; ++note)
        names.add (juce::MidiMessage::getMidiNoteName (note, true, true, 4));
    return names;
}

juce::StringArray temperamentChoices()
{
    return { "Equal 12-TET", "Pythagorean", "Zarlino", "Meantone (1/4)", "Werckmeister III",
             "Kirnberger III", "Vallotti", "Well Tempered", "Just Intonation", "Bohlen-Pierce", "Custom" };
}
} // namespace kv::params

namespace
{
using Layout = juce::AudioProcessorValueTreeState::ParameterLayout;

struct LayoutBuilder
{
    Layout layout;

    void floatParam (const char* id, const char* name, float start, float end, float interval,
                     float defaultValue, const char* label = "", float skew = 1.0f)
    {
        layout.add (std::make_unique<juce::AudioParameterFloat> (
            juce::ParameterID { id, 1 }, name,
            juce::NormalisableRange<float> (start, end, interval, skew), defaultValue,
            juce::AudioParameterFloatAttributes().withLabel (label)));
    }

    void choiceParam (const char* id, const char* name, const juce::StringArray& choices, int defaultIndex)
    {
        layout.add (std::make_unique<juce::AudioParameterChoice> (juce::ParameterID { id, 1 }, name,
                                                                  choices, defaultIndex));
    }

    void switchParam (const char* id, const char* name)
    {
        layout.add (std::make_unique<juce::AudioParameterBool> (juce::ParameterID { id, 1 }, name, false));
    }
};
} // namespace

juce::AudioProcessorValueTreeState::ParameterLayout KVelistoAudioProcessor::createParameterLayout()
{
    using namespace kv::params;
    LayoutBuilder b;
    const juce::StringArray shapes { "Linear", "Accelerate", "Decelerate", "S-Curve" };
    const juce::StringArray directions { "Up to Note", "Down to Note" };

    b.floatParam ("masterVolume", "Master Volume", -60.0f, 6.0f, 0.1f, 0.0f, "dB");
    b.choiceParam ("stringMaterial", "String Material", stringMaterials(), 1);
    b.floatParam ("brightness", "Brightness", 0.0f, 1.0f, 0.01f, 0.5f);
    b.floatParam ("timbre", "Timbre", 0.0f, 1.0f, 0.01f, 0.7f);
    b.floatParam ("decayTime", "Decay Time", 0.1f, 20.0f, 0.1f, 5.0f, "s", 0.4f);
    b.floatParam ("bodySize", "Body Size", 0.0f, 1.0f, 0.01f, 0.5f);
    b.floatParam ("bodyResonance", "Body Resonance", 0.0f, 1.0f, 0.01f, 0.6f);
    b.choiceParam ("woodType", "Wood Type", { "Spruce", "Maple", "Exotic", "Synthetic" }, 0);
    b.floatParam ("sympatheticAmount", "Sympathetic Resonance", 0.0f, 1.0f, 0.01f, 0.3f);
    b.floatParam ("pluckPosition", "Pluck Position", 0.0f, 1.0f, 0.01f, 0.5f);
    b.floatParam ("fingerHardness", "Finger Hardness", 0.0f, 1.0f, 0.01f, 0.5f);
    b.choiceParam ("technique", "Technique",
                   juce::StringArray { juce::String ("Normal"), juce::String ("Harmonic"), juce::String ("Muted"),
                                       juce::String::fromUTF8 ("Pr\xc3\xa8s de la table") },
                   0);
    b.switchParam ("freeToggle", "Free Glissando");
    b.switchParam ("scaleToggle", "Scale-Locked Glissando");
    b.choiceParam ("freeKeyswitchNote", "Free Keyswitch Note", keyswitchNoteNames(), 12);
    b.choiceParam ("scaleKeyswitchNote", "Scale Keyswitch Note", keyswitchNoteNames(), 14);
    b.choiceParam ("freeShape", "Free Gliss Shape", shapes, 3);
    b.choiceParam ("freeInterval", "Free Gliss Interval", intervalChoices(), 11);
    b.choiceParam ("freeDirection", "Free Gliss Direction", directions, 0);
    b.floatParam ("freeCustomSemitones", "Free Custom Semitones", 1.0f, 48.0f, 1.0f, 12.0f, "st");
    b.choiceParam ("glissandoScale", "Glissando Scale", { "Major", "Minor", "Pentatonic", "Custom" }, 0);
    b.choiceParam ("glissandoTonic", "Glissando Tonic",
                   { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" }, 0);
    b.floatParam ("glissandoSpeed", "Glissando Speed", 4.0f, 30.0f, 0.1f, 12.0f, "n/s", 0.5f);
    b.choiceParam ("glissandoShape", "Glissando Shape", shapes, 3);
    b.choiceParam ("glissandoInterval", "Glissando Interval", intervalChoices(), 11);
    b.floatParam ("glissandoCustomSemitones", "Glissando Custom Semitones", 1.0f, 48.0f, 1.0f, 12.0f, "st");
    b.choiceParam ("glissandoDirection", "Glissando Direction", directions, 0);
    b.floatParam ("glissandoHumanize", "Glissando Humanize", 0.0f, 1.0f, 0.01f, 0.3f);
    b.floatParam ("glissandoTime", "Glissando Time", 0.01f, 0.5f, 0.001f, 0.05f, "s", 0.5f);
    b.choiceParam ("freeTempoSync", "Free Tempo Sync", tempoSyncChoices(), 0);
    b.choiceParam ("scaleTempoSync", "Scale Tempo Sync", tempoSyncChoices(), 0);
    b.floatParam ("glissandoExcitation", "Gliss Softness", 0.0f, 1.0f, 0.01f, 0.6f);
    b.floatParam ("glissandoVelStart", "Gliss Vel Start", 0.0f, 1.0f, 0.01f, 0.5f);
    b.floatParam ("glissandoVelEnd", "Gliss Vel End", 0.0f, 1.0f, 0.01f, 0.7f);
    b.floatParam ("masterTune", "Master Tune", 400.0f, 480.0f, 0.1f, 440.0f, "Hz");
    b.floatParam ("pitchBendRange", "Pitch Bend Range", 1.0f, 48.0f, 1.0f, 2.0f, "st");
    b.choiceParam ("tuningMode", "Tuning Mode", { "12-TET", "Custom", "MTS-ESP" }, 0);
    b.floatParam ("octaveStretch", "Octave Stretch", 0.95f, 1.25f, 0.01f, 1.0f);
    b.choiceParam ("temperamentPreset", "Temperament Preset", temperamentChoices(), 0);
    b.floatParam ("stringTension", "String Tension", 0.0f, 1.0f, 0.01f, 0.5f);
    b.floatParam ("stringGauge", "String Gauge", 0.0f, 1.0f, 0.01f, 0.5f);
    b.floatParam ("stringLength", "String Length", 0.0f, 1.0f, 0.01f, 0.5f);
    b.floatParam ("stringStiffness", "String Stiffness", 0.0f, 1.0f, 0.01f, 0.2f);
    b.floatParam ("attackNoise", "Attack Noise", 0.0f, 1.0f, 0.01f, 0.5f);
    b.floatParam ("sympatheticQ", "Sympathetic Sharpness", 0.1f, 20.0f, 0.1f, 5.0f, "", 0.5f);
    b.floatParam ("bodyModeSpread", "Body Mode Spread", -1.0f, 1.0f, 0.01f, 0.0f);
    b.floatParam ("bridgeBrightness", "Bridge Brightness", 0.0f, 1.0f, 0.01f, 0.5f);
    b.floatParam ("humanize", "Humanize", 0.0f, 1.0f, 0.01f, 0.0f);
    b.switchParam ("chorusBypass", "Chorus Bypass");
    b.floatParam ("chorusRate", "Chorus Rate", 0.1f, 10.0f, 0.01f, 1.0f, "Hz");
    b.floatParam ("chorusDepth", "Chorus Depth", 0.0f, 1.0f, 0.01f, 0.5f);
    b.floatParam ("chorusMix", "Chorus Mix", 0.0f, 1.0f, 0.01f, 0.0f);
    b.switchParam ("delayBypass", "Delay Bypass");
    b.floatParam ("delayTime", "Delay Time", 0.001f, 2.0f, 0.001f, 0.375f, "s");
    b.floatParam ("delayFeedback", "Delay Feedback", 0.0f, 0.95f, 0.01f, 0.3f);
    b.choiceParam ("delayMode", "Delay Mode", { "Normal", "PingPong" }, 0);
    b.floatParam ("delayMix", "Delay Mix", 0.0f, 1.0f, 0.01f, 0.0f);
    b.switchParam ("eqBypass", "EQ Bypass");
    b.floatParam ("eqLowGain", "EQ Low Gain", -12.0f, 12.0f, 0.1f, 0.0f, "dB");
    b.floatParam ("eqMidGain", "EQ Mid Gain", -12.0f, 12.0f, 0.1f, 0.0f, "dB");
    b.floatParam ("eqMidFreq", "EQ Mid Freq", 200.0f, 8000.0f, 1.0f, 1000.0f, "Hz");
    b.floatParam ("eqHighGain", "EQ High Gain", -12.0f, 12.0f, 0.1f, 0.0f, "dB");
    b.floatParam ("stringCrosstalk", "String Crosstalk", 0.0f, 1.0f, 0.01f, 0.2f);
    b.switchParam ("reverbBypass", "Reverb Bypass");
    b.floatParam ("reverbSize", "Reverb Size", 0.0f, 1.0f, 0.01f, 0.5f);
    b.floatParam ("reverbDamp", "Reverb Damping", 0.0f, 1.0f, 0.01f, 0.5f);
    b.floatParam ("reverbPredelay", "Reverb Pre-delay", 0.0f, 200.0f, 1.0f, 20.0f, "ms");
    b.floatParam ("reverbMix", "Reverb Mix", 0.0f, 1.0f, 0.01f, 0.0f);

    return std::move (b.layout);
}
