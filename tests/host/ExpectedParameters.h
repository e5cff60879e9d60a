/*
 * Holds the host-facing parameter table and the arithmetic the tests need to compare against it.
 * ExpectedParameter records one parameter's range, default and choices, and turns plain values
 * into normalised ones the way JUCE's ranges do. expectedParameters builds the table once, as a
 * function-local static, and returns a reference to it. Three small builders fill in the common
 * shapes: 0..1 floats, toggles and choice lists. keyswitchNames supplies the note-name list that
 * both keyswitch choices use.
 */
#pragma once

// The instrument's 68 parameters as a host must see them, in host order: id, display name,
// type, range, default and unit label, and every choice list. The host-path tests compare
// what the VST3 wrapper reports against this table.

#include <cmath>
#include <string>
#include <vector>

namespace kvtest
{

// The kind decides which branch of normalisedDefault and toNormalised applies.
enum class ParamKind { floating, choice, toggle };

struct ExpectedParameter
{
    const char* id;
    const char* name;
    ParamKind kind;
    // Only floating entries use these four; the choice and toggle builders fill them with
    // placeholder values that the normalising methods never read.
    float start, end, interval, skew;   // floats
    float defaultValue;                 // plain (choices: the index, toggles: 0 or 1)
    const char* label;
    std::vector<std::string> choices;   // choices only

    /** The normalised default, as JUCE's ranges compute it. */
    double normalisedDefault() const
    {
        switch (kind)
        {
            case ParamKind::floating:
            {
                // Unlike toNormalised, this is not clamped, so a default outside start..end would
                // give a proportion outside 0..1.
                const double proportion = ((double) defaultValue - start) / ((double) end - start);
                // Example: decayTime runs 0.1..20 with skew 0.4 and default 5, so the proportion
                // is 4.9 / 19.9 ≈ 0.246 and the result is 0.246^0.4 ≈ 0.571.
                return skew == 1.0f ? proportion : std::pow (proportion, (double) skew);
            }
            // The index is divided by the last index, so stringMaterial's default 1 of 8 choices
            // gives 1/7 ≈ 0.143.
            case ParamKind::choice:  return (double) defaultValue / (double) (choices.size() - 1);
            case ParamKind::toggle:  return defaultValue;
        }
        // This is reached only for a kind outside the three enumerators; it keeps every path
        // returning a value.
        return 0.0;
    }

    /** Plain value -> normalised, for floats (interval snapping is the plug-in's business). */
    double toNormalised (double plain) const
    {
        // Choice values are neither clamped nor rounded here; the plain index is divided by the
        // last index.
        if (kind == ParamKind::choice)
            return plain / (double) (choices.size() - 1);
        if (kind == ParamKind::toggle)
            return plain;
        // The proportion is clamped, so out-of-range values land on the ends: masterTune 500 Hz on
        // 400..480 gives 1, and 380 Hz gives 0.
        const double proportion = std::min (1.0, std::max (0.0, (plain - start) / ((double) end - start)));
        return skew == 1.0f ? proportion : std::pow (proportion, (double) skew);
    }
};

inline std::vector<std::string> keyswitchNames()
{
    static const char* const names[] = { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" };
    std::vector<std::string> out;
    // The octave number is i / 12 - 1, so index 0 is "C-1", 12 is "C0" and 47 is "B2"; the free
    // default 12 is therefore "C0" and the scale default 14 is "D0".
    for (int i = 0; i < 48; ++i)
        out.push_back (std::string (names[i % 12]) + std::to_string (i / 12 - 1));
    return out;
}

inline const std::vector<ExpectedParameter>& expectedParameters()
{
    using K = ParamKind;
    const std::vector<std::string> shapes { "Linear", "Accelerate", "Decelerate", "S-Curve" };
    // There are 17 entries, so the default index 11 used by both interval choices is "Octave"; in
    // the shapes list, index 3 is "S-Curve".
    const std::vector<std::string> intervals { "Minor 2nd", "Major 2nd", "Minor 3rd", "Major 3rd", "Perfect 4th", "Tritone",
                                               "Perfect 5th", "Minor 6th", "Major 6th", "Minor 7th", "Major 7th", "Octave",
                                               "Octave + 5th", "2 Octaves", "2.5 Octaves", "3 Octaves", "Custom" };
    const std::vector<std::string> directions { "Up to Note", "Down to Note" };
    const std::vector<std::string> syncs { "Off", "1/32", "1/16", "1/16D", "1/8T", "1/8", "1/8D", "1/4T", "1/4",
                                           "1/4D", "1/2", "1/2D", "1 Bar", "2 Bars", "4 Bars" };
    const auto keys = keyswitchNames();

    // Builds a linear 0..1 float with a step of 0.01 and no unit label; only the id, the name and
    // the default vary.
    const auto unit = [] (const char* id, const char* name, float def) {
        return ExpectedParameter { id, name, K::floating, 0.0f, 1.0f, 0.01f, 1.0f, def, "", {} };
    };
    const auto toggle = [] (const char* id, const char* name) {
        // Toggles always default to off (0).
        return ExpectedParameter { id, name, K::toggle, 0, 1, 1, 1, 0.0f, "", {} };
    };
    const auto choice = [] (const char* id, const char* name, std::vector<std::string> list, int def) {
        // The default index is stored as a float in defaultValue; the range fields stay zero
        // because choices normalise by their list size instead.
        return ExpectedParameter { id, name, K::choice, 0, 0, 0, 1, (float) def, "", std::move (list) };
    };

    // Being static, the table is built on the first call only, and the returned reference stays
    // valid for the life of the program. The entry order is the host order the tests check.
    static const std::vector<ExpectedParameter> table {
        { "masterVolume", "Master Volume", K::floating, -60.0f, 6.0f, 0.1f, 1.0f, 0.0f, "dB", {} },
        choice ("stringMaterial", "String Material",
                { "Gut", "Nylon", "Wire", "Carbon", "Metal Alloy", "Glass", "Crystal", "Energy" }, 1),
        unit ("brightness", "Brightness", 0.5f),
        unit ("timbre", "Timbre", 0.7f),
        { "decayTime", "Decay Time", K::floating, 0.1f, 20.0f, 0.1f, 0.4f, 5.0f, "s", {} },
        unit ("bodySize", "Body Size", 0.5f),
        unit ("bodyResonance", "Body Resonance", 0.6f),
        choice ("woodType", "Wood Type", { "Spruce", "Maple", "Exotic", "Synthetic" }, 0),
        unit ("sympatheticAmount", "Sympathetic Resonance", 0.3f),
        unit ("pluckPosition", "Pluck Position", 0.5f),
        unit ("fingerHardness", "Finger Hardness", 0.5f),
        choice ("technique", "Technique", { "Normal", "Harmonic", "Muted", "Pr\xc3\xa8s de la table" }, 0),
        toggle ("freeToggle", "Free Glissando"),
        toggle ("scaleToggle", "Scale-Locked Glissando"),
        choice ("freeKeyswitchNote", "Free Keyswitch Note", keys, 12),
        choice ("scaleKeyswitchNote", "Scale Keyswitch Note", keys, 14),
        choice ("freeShape", "Free Gliss Shape", shapes, 3),
        choice ("freeInterval", "Free Gliss Interval", intervals, 11),
        choice ("freeDirection", "Free Gliss Direction", directions, 0),
        { "freeCustomSemitones", "Free Custom Semitones", K::floating, 1.0f, 48.0f, 1.0f, 1.0f, 12.0f, "st", {} },
        choice ("glissandoScale", "Glissando Scale", { "Major", "Minor", "Pentatonic", "Custom" }, 0),
        choice ("glissandoTonic", "Glissando Tonic", { "C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B" }, 0),
        { "glissandoSpeed", "Glissando Speed", K::floating, 4.0f, 30.0f, 0.1f, 0.5f, 12.0f, "n/s", {} },
        choice ("glissandoShape", "Glissando Shape", shapes, 3),
        choice ("glissandoInterval", "Glissando Interval", intervals, 11),
        { "glissandoCustomSemitones", "Glissando Custom Semitones", K::floating, 1.0f, 48.0f, 1.0f, 1.0f, 12.0f, "st", {} },
        choice ("glissandoDirection", "Glissando Direction", directions, 0),
        unit ("glissandoHumanize", "Glissando Humanize", 0.3f),
        { "glissandoTime", "Glissando Time", K::floating, 0.01f, 0.5f, 0.001f, 0.5f, 0.05f, "s", {} },
        choice ("freeTempoSync", "Free Tempo Sync", syncs, 0),
        choice ("scaleTempoSync", "Scale Tempo Sync", syncs, 0),
        unit ("glissandoExcitation", "Gliss Softness", 0.6f),
        unit ("glissandoVelStart", "Gliss Vel Start", 0.5f),
        unit ("glissandoVelEnd", "Gliss Vel End", 0.7f),
        { "masterTune", "Master Tune", K::floating, 400.0f, 480.0f, 0.1f, 1.0f, 440.0f, "Hz", {} },
        { "pitchBendRange", "Pitch Bend Range", K::floating, 1.0f, 48.0f, 1.0f, 1.0f, 2.0f, "st", {} },
        choice ("tuningMode", "Tuning Mode", { "12-TET", "Custom", "MTS-ESP" }, 0),
        { "octaveStretch", "Octave Stretch", K::floating, 0.95f, 1.25f, 0.01f, 1.0f, 1.0f, "", {} },
        choice ("temperamentPreset", "Temperament Preset",
                { "Equal 12-TET", "Pythagorean", "Zarlino", "Meantone (1/4)", "Werckmeister III", "Kirnberger III",
                  "Vallotti", "Well Tempered", "Just Intonation", "Bohlen-Pierce", "Custom" }, 0),
        unit ("stringTension", "String Tension", 0.5f),
        unit ("stringGauge", "String Gauge", 0.5f),
        unit ("stringLength", "String Length", 0.5f),
        unit ("stringStiffness", "String Stiffness", 0.2f),
        unit ("attackNoise", "Attack Noise", 0.5f),
        { "sympatheticQ", "Sympathetic Sharpness", K::floating, 0.1f, 20.0f, 0.1f, 0.5f, 5.0f, "", {} },
        { "bodyModeSpread", "Body Mode Spread", K::floating, -1.0f, 1.0f, 0.01f, 1.0f, 0.0f, "", {} },
        unit ("bridgeBrightness", "Bridge Brightness", 0.5f),
        unit ("humanize", "Humanize", 0.0f),
        toggle ("chorusBypass", "Chorus Bypass"),
        { "chorusRate", "Chorus Rate", K::floating, 0.1f, 10.0f, 0.01f, 1.0f, 1.0f, "Hz", {} },
        unit ("chorusDepth", "Chorus Depth", 0.5f),
        unit ("chorusMix", "Chorus Mix", 0.0f),
        toggle ("delayBypass", "Delay Bypass"),
        { "delayTime", "Delay Time", K::floating, 0.001f, 2.0f, 0.001f, 1.0f, 0.375f, "s", {} },
        { "delayFeedback", "Delay Feedback", K::floating, 0.0f, 0.95f, 0.01f, 1.0f, 0.3f, "", {} },
        choice ("delayMode", "Delay Mode", { "Normal", "PingPong" }, 0),
        unit ("delayMix", "Delay Mix", 0.0f),
        toggle ("eqBypass", "EQ Bypass"),
        { "eqLowGain", "EQ Low Gain", K::floating, -12.0f, 12.0f, 0.1f, 1.0f, 0.0f, "dB", {} },
        { "eqMidGain", "EQ Mid Gain", K::floating, -12.0f, 12.0f, 0.1f, 1.0f, 0.0f, "dB", {} },
        { "eqMidFreq", "EQ Mid Freq", K::floating, 200.0f, 8000.0f, 1.0f, 1.0f, 1000.0f, "Hz", {} },
        { "eqHighGain", "EQ High Gain", K::floating, -12.0f, 12.0f, 0.1f, 1.0f, 0.0f, "dB", {} },
        unit ("stringCrosstalk", "String Crosstalk", 0.2f),
        toggle ("reverbBypass", "Reverb Bypass"),
        unit ("reverbSize", "Reverb Size", 0.5f),
        unit ("reverbDamp", "Reverb Damping", 0.5f),
        { "reverbPredelay", "Reverb Pre-delay", K::floating, 0.0f, 200.0f, 1.0f, 1.0f, 20.0f, "ms", {} },
        unit ("reverbMix", "Reverb Mix", 0.0f),
    };
    return table;
}

} // namespace kvtest
