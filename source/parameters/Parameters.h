/*
 * Describes each parameter as a constexpr Spec made by one of three helpers, one per Kind, and
 * gathers them by address in `all`. It also supplies CachedValue for reading a resolved parameter
 * on the audio thread. A choice Spec does not store its list; it points to a function that builds
 * the list on demand. Floats carry their plain range, step, skew and unit; choices carry a default
 * index; switches carry a fixed 0..1 range with step 1.
 */
#pragma once

#include <juce_core/juce_core.h>

#include <array>
#include <atomic>

namespace kvelisto
{

// Every parameter of the instrument, declared once: the host's layout, the page's relays and the
// processor's cached values are all made from these declarations. Stored presets and saved
// projects depend on every id, range and default here, and on the order of `all`.
namespace params
{
// Choice lists shared by several parameters, and by the page and the presets that name them.
juce::StringArray stringMaterials();
// Four entries. Factory presets normalise the wood index against a count of 4 kept in their own
// file, so the two must agree.
juce::StringArray woodTypes();
// Four entries; index 1 is the harmonic technique that four factory presets select.
juce::StringArray techniques();
juce::StringArray intervalChoices();    // 17 entries, the last is "Custom"
juce::StringArray tempoSyncChoices();   // 15 entries, "Off" first
juce::StringArray keyswitchNoteNames(); // 48 entries, MIDI notes 0..47
juce::StringArray temperamentChoices(); // 11 entries, "Custom" last
// Four entries; both shape parameters default to index 3, the last.
juce::StringArray glissShapes();
juce::StringArray glissDirections();
juce::StringArray glissScales();
juce::StringArray glissTonics();
juce::StringArray tuningModes();
// Two entries, so index 1 normalises to exactly 1.0.
juce::StringArray delayModes();

// Decides which Spec fields matter: the range, skew and label for floating, the choices function
// for choice, and neither for toggle.
enum class Kind
{
    floating,
    choice,
    toggle
};

// An aggregate whose fields are filled positionally by the helpers' brace initialisers, so adding
// or moving a field means changing all three helpers.
struct Spec
{
    const char* id;
    const char* name;
    Kind kind;
    // Zero for choices; switches carry 0..1 with step 1. A skew of 1 is the helpers' default; only
    // decayTime (0.4), glissandoSpeed, glissandoTime and sympatheticQ (0.5) set another.
    float start, end, interval, skew; // the range of a float
    float defaultValue;               // plain: a float's value, a choice's index, 0 for a switch
    const char* label;                // a float's unit
    // A function pointer rather than a StringArray, which is not a literal type, so that Spec can
    // be built at compile time. It is null for floats and switches.
    juce::StringArray (*choices)();   // a choice's list
};

// label and skew are optional; a call that needs a skew must also pass a label, as sympatheticQ
// does with an empty one.
constexpr Spec floatParam (const char* id, const char* name, float start, float end, float interval,
                           float defaultValue, const char* label = "", float skew = 1.0f)
{
    // The arguments are placed in Spec's field order, which puts skew before the default; choices
    // stays null.
    return { id, name, Kind::floating, start, end, interval, skew, defaultValue, label, nullptr };
}

constexpr Spec choiceParam (const char* id, const char* name, juce::StringArray (*choices)(), int defaultIndex)
{
    // The range fields stay zero because a choice's range comes from its list. The index is stored
    // as a float, so 12 becomes 12.0f.
    return { id, name, Kind::choice, 0.0f, 0.0f, 0.0f, 1.0f, (float) defaultIndex, "", choices };
}

// Switches start off.
constexpr Spec switchParam (const char* id, const char* name)
{
    // A range of 0..1 with step 1 admits only two states; the default 0 is off.
    return { id, name, Kind::toggle, 0.0f, 1.0f, 1.0f, 1.0f, 0.0f, "", nullptr };
}

// Every parameter's id is written here once; code names a parameter by its declaration.
namespace ID
{
inline constexpr Spec masterVolume = floatParam ("masterVolume", "Master Volume", -60.0f, 6.0f, 0.1f, 0.0f, "dB");
// Default index 1, Nylon; factory presets overwrite it from their position in the table.
inline constexpr Spec stringMaterial = choiceParam ("stringMaterial", "String Material", stringMaterials, 1);
inline constexpr Spec brightness = floatParam ("brightness", "Brightness", 0.0f, 1.0f, 0.01f, 0.5f);
inline constexpr Spec timbre = floatParam ("timbre", "Timbre", 0.0f, 1.0f, 0.01f, 0.7f);
// Range 0.1..20 s with skew 0.4, the only skew below 0.5.
inline constexpr Spec decayTime = floatParam ("decayTime", "Decay Time", 0.1f, 20.0f, 0.1f, 5.0f, "s", 0.4f);
inline constexpr Spec bodySize = floatParam ("bodySize", "Body Size", 0.0f, 1.0f, 0.01f, 0.5f);
inline constexpr Spec bodyResonance = floatParam ("bodyResonance", "Body Resonance", 0.0f, 1.0f, 0.01f, 0.6f);
// Default index 0, Spruce; factory presets always set it from their rows.
inline constexpr Spec woodType = choiceParam ("woodType", "Wood Type", woodTypes, 0);
inline constexpr Spec sympatheticAmount = floatParam ("sympatheticAmount", "Sympathetic Resonance", 0.0f, 1.0f, 0.01f, 0.3f);
inline constexpr Spec pluckPosition = floatParam ("pluckPosition", "Pluck Position", 0.0f, 1.0f, 0.01f, 0.5f);
inline constexpr Spec fingerHardness = floatParam ("fingerHardness", "Finger Hardness", 0.0f, 1.0f, 0.01f, 0.5f);
// Default index 0, Normal; factory presets set it only when they use the harmonic technique.
inline constexpr Spec technique = choiceParam ("technique", "Technique", techniques, 0);
inline constexpr Spec freeToggle = switchParam ("freeToggle", "Free Glissando");
inline constexpr Spec scaleToggle = switchParam ("scaleToggle", "Scale-Locked Glissando");
// Because the list starts at MIDI note 0, a choice index equals the note number: 12 and 14 by
// default, two semitones apart.
inline constexpr Spec freeKeyswitchNote = choiceParam ("freeKeyswitchNote", "Free Keyswitch Note", keyswitchNoteNames, 12);
inline constexpr Spec scaleKeyswitchNote = choiceParam ("scaleKeyswitchNote", "Scale Keyswitch Note", keyswitchNoteNames, 14);
// Index 3, S-Curve, matching glissandoShape's default.
inline constexpr Spec freeShape = choiceParam ("freeShape", "Free Gliss Shape", glissShapes, 3);
// Default index 11 is Octave; index 16, the last, is Custom.
inline constexpr Spec freeInterval = choiceParam ("freeInterval", "Free Gliss Interval", intervalChoices, 11);
inline constexpr Spec freeDirection = choiceParam ("freeDirection", "Free Gliss Direction", glissDirections, 0);
// Whole semitones from 1 to 48, default 12, the same span as the Octave choice.
inline constexpr Spec freeCustomSemitones = floatParam ("freeCustomSemitones", "Free Custom Semitones", 1.0f, 48.0f, 1.0f, 12.0f, "st");
inline constexpr Spec glissandoScale = choiceParam ("glissandoScale", "Glissando Scale", glissScales, 0);
inline constexpr Spec glissandoTonic = choiceParam ("glissandoTonic", "Glissando Tonic", glissTonics, 0);
inline constexpr Spec glissandoSpeed = floatParam ("glissandoSpeed", "Glissando Speed", 4.0f, 30.0f, 0.1f, 12.0f, "n/s", 0.5f);
inline constexpr Spec glissandoShape = choiceParam ("glissandoShape", "Glissando Shape", glissShapes, 3);
inline constexpr Spec glissandoInterval = choiceParam ("glissandoInterval", "Glissando Interval", intervalChoices, 11);
inline constexpr Spec glissandoCustomSemitones = floatParam ("glissandoCustomSemitones", "Glissando Custom Semitones", 1.0f, 48.0f, 1.0f, 12.0f, "st");
inline constexpr Spec glissandoDirection = choiceParam ("glissandoDirection", "Glissando Direction", glissDirections, 0);
inline constexpr Spec glissandoHumanize = floatParam ("glissandoHumanize", "Glissando Humanize", 0.0f, 1.0f, 0.01f, 0.3f);
inline constexpr Spec glissandoTime = floatParam ("glissandoTime", "Glissando Time", 0.01f, 0.5f, 0.001f, 0.05f, "s", 0.5f);
// Both sync choices default to index 0, Off.
inline constexpr Spec freeTempoSync = choiceParam ("freeTempoSync", "Free Tempo Sync", tempoSyncChoices, 0);
inline constexpr Spec scaleTempoSync = choiceParam ("scaleTempoSync", "Scale Tempo Sync", tempoSyncChoices, 0);
// The host name and the id differ; factory presets key values by the id, not by this name.
inline constexpr Spec glissandoExcitation = floatParam ("glissandoExcitation", "Gliss Softness", 0.0f, 1.0f, 0.01f, 0.6f);
inline constexpr Spec glissandoVelStart = floatParam ("glissandoVelStart", "Gliss Vel Start", 0.0f, 1.0f, 0.01f, 0.5f);
inline constexpr Spec glissandoVelEnd = floatParam ("glissandoVelEnd", "Gliss Vel End", 0.0f, 1.0f, 0.01f, 0.7f);
inline constexpr Spec masterTune = floatParam ("masterTune", "Master Tune", 400.0f, 480.0f, 0.1f, 440.0f, "Hz");
inline constexpr Spec pitchBendRange = floatParam ("pitchBendRange", "Pitch Bend Range", 1.0f, 48.0f, 1.0f, 2.0f, "st");
// Default index 0, 12-TET; index 2 is MTS-ESP.
inline constexpr Spec tuningMode = choiceParam ("tuningMode", "Tuning Mode", tuningModes, 0);
inline constexpr Spec octaveStretch = floatParam ("octaveStretch", "Octave Stretch", 0.95f, 1.25f, 0.01f, 1.0f);
// Default index 0 is Equal 12-TET; index 10 is Custom.
inline constexpr Spec temperamentPreset = choiceParam ("temperamentPreset", "Temperament Preset", temperamentChoices, 0);
inline constexpr Spec stringTension = floatParam ("stringTension", "String Tension", 0.0f, 1.0f, 0.01f, 0.5f);
inline constexpr Spec stringGauge = floatParam ("stringGauge", "String Gauge", 0.0f, 1.0f, 0.01f, 0.5f);
inline constexpr Spec stringLength = floatParam ("stringLength", "String Length", 0.0f, 1.0f, 0.01f, 0.5f);
inline constexpr Spec stringStiffness = floatParam ("stringStiffness", "String Stiffness", 0.0f, 1.0f, 0.01f, 0.2f);
inline constexpr Spec attackNoise = floatParam ("attackNoise", "Attack Noise", 0.0f, 1.0f, 0.01f, 0.5f);
inline constexpr Spec sympatheticQ = floatParam ("sympatheticQ", "Sympathetic Sharpness", 0.1f, 20.0f, 0.1f, 5.0f, "", 0.5f);
// Mapped linearly because the skew is 1, so a factory row's 55 hundredths lands at -1 + 0.55 × 2 =
// 0.1, and 50 lands at the centre, 0.
inline constexpr Spec bodyModeSpread = floatParam ("bodyModeSpread", "Body Mode Spread", -1.0f, 1.0f, 0.01f, 0.0f);
inline constexpr Spec bridgeBrightness = floatParam ("bridgeBrightness", "Bridge Brightness", 0.0f, 1.0f, 0.01f, 0.5f);
inline constexpr Spec humanize = floatParam ("humanize", "Humanize", 0.0f, 1.0f, 0.01f, 0.0f);
// All four bypass switches start at 0, the value factory presets also write.
inline constexpr Spec chorusBypass = switchParam ("chorusBypass", "Chorus Bypass");
inline constexpr Spec chorusRate = floatParam ("chorusRate", "Chorus Rate", 0.1f, 10.0f, 0.01f, 1.0f, "Hz");
inline constexpr Spec chorusDepth = floatParam ("chorusDepth", "Chorus Depth", 0.0f, 1.0f, 0.01f, 0.5f);
// The chorus, delay and reverb mixes all default to 0; factory presets give all three explicitly.
inline constexpr Spec chorusMix = floatParam ("chorusMix", "Chorus Mix", 0.0f, 1.0f, 0.01f, 0.0f);
inline constexpr Spec delayBypass = switchParam ("delayBypass", "Delay Bypass");
inline constexpr Spec delayTime = floatParam ("delayTime", "Delay Time", 0.001f, 2.0f, 0.001f, 0.375f, "s");
inline constexpr Spec delayFeedback = floatParam ("delayFeedback", "Delay Feedback", 0.0f, 0.95f, 0.01f, 0.3f);
// Index 1, PingPong, is set only by factory preset 46.
inline constexpr Spec delayMode = choiceParam ("delayMode", "Delay Mode", delayModes, 0);
inline constexpr Spec delayMix = floatParam ("delayMix", "Delay Mix", 0.0f, 1.0f, 0.01f, 0.0f);
inline constexpr Spec eqBypass = switchParam ("eqBypass", "EQ Bypass");
// Factory presets write 0.5 normalised here, the middle of this linear -12..12 range.
inline constexpr Spec eqLowGain = floatParam ("eqLowGain", "EQ Low Gain", -12.0f, 12.0f, 0.1f, 0.0f, "dB");
inline constexpr Spec eqMidGain = floatParam ("eqMidGain", "EQ Mid Gain", -12.0f, 12.0f, 0.1f, 0.0f, "dB");
inline constexpr Spec eqMidFreq = floatParam ("eqMidFreq", "EQ Mid Freq", 200.0f, 8000.0f, 1.0f, 1000.0f, "Hz");
inline constexpr Spec eqHighGain = floatParam ("eqHighGain", "EQ High Gain", -12.0f, 12.0f, 0.1f, 0.0f, "dB");
inline constexpr Spec stringCrosstalk = floatParam ("stringCrosstalk", "String Crosstalk", 0.0f, 1.0f, 0.01f, 0.2f);
inline constexpr Spec reverbBypass = switchParam ("reverbBypass", "Reverb Bypass");
inline constexpr Spec reverbSize = floatParam ("reverbSize", "Reverb Size", 0.0f, 1.0f, 0.01f, 0.5f);
inline constexpr Spec reverbDamp = floatParam ("reverbDamp", "Reverb Damping", 0.0f, 1.0f, 0.01f, 0.5f);
// Milliseconds; a factory value of 5 hundredths is 10 ms under this linear mapping.
inline constexpr Spec reverbPredelay = floatParam ("reverbPredelay", "Reverb Pre-delay", 0.0f, 200.0f, 1.0f, 20.0f, "ms");
inline constexpr Spec reverbMix = floatParam ("reverbMix", "Reverb Mix", 0.0f, 1.0f, 0.01f, 0.0f);
} // namespace ID

// In the order hosts see: their automation and the VST3 indices depend on it.
inline constexpr std::array<const Spec*, 68> all {
    &ID::masterVolume, &ID::stringMaterial, &ID::brightness, &ID::timbre, &ID::decayTime, &ID::bodySize,
    &ID::bodyResonance, &ID::woodType, &ID::sympatheticAmount, &ID::pluckPosition, &ID::fingerHardness,
    &ID::technique, &ID::freeToggle, &ID::scaleToggle, &ID::freeKeyswitchNote, &ID::scaleKeyswitchNote,
    &ID::freeShape, &ID::freeInterval, &ID::freeDirection, &ID::freeCustomSemitones, &ID::glissandoScale,
    &ID::glissandoTonic, &ID::glissandoSpeed, &ID::glissandoShape, &ID::glissandoInterval,
    &ID::glissandoCustomSemitones, &ID::glissandoDirection, &ID::glissandoHumanize, &ID::glissandoTime,
    &ID::freeTempoSync, &ID::scaleTempoSync, &ID::glissandoExcitation, &ID::glissandoVelStart,
    &ID::glissandoVelEnd, &ID::masterTune, &ID::pitchBendRange, &ID::tuningMode, &ID::octaveStretch,
    &ID::temperamentPreset, &ID::stringTension, &ID::stringGauge, &ID::stringLength, &ID::stringStiffness,
    &ID::attackNoise, &ID::sympatheticQ, &ID::bodyModeSpread, &ID::bridgeBrightness, &ID::humanize,
    &ID::chorusBypass, &ID::chorusRate, &ID::chorusDepth, &ID::chorusMix, &ID::delayBypass, &ID::delayTime,
    &ID::delayFeedback, &ID::delayMode, &ID::delayMix, &ID::eqBypass, &ID::eqLowGain, &ID::eqMidGain,
    &ID::eqMidFreq, &ID::eqHighGain, &ID::stringCrosstalk, &ID::reverbBypass, &ID::reverbSize, &ID::reverbDamp,
    &ID::reverbPredelay, &ID::reverbMix
};

// The value is 68, from the array's declared size. With fewer initialisers the tail would hold
// null pointers, so the count and the list must change together.
constexpr int numParameters = (int) all.size();

// A parameter's plain value as the audio thread reads it, looked up once instead of by id each
// time; the declared default stands in where the store holds no such parameter.
struct CachedValue
{
    const std::atomic<float>* value = nullptr;
    float defaultValue = 0.0f;

    // A relaxed load gives an untorn float but orders no other memory.
    float get() const noexcept { return value != nullptr ? value->load (std::memory_order_relaxed) : defaultValue; }
};

// The version hint every parameter carries: all of them date from the first version.
constexpr int versionHint = 1;
} // namespace params

} // namespace kvelisto
