/*
 * Converts the tuning engine's settings to and from a juce::var object tree for saving and
 * restoring. buildTuningState reads the engine and writes each key. applyTuningState reads a
 * possibly partial object, coerces each value through checked conversions, and pushes the values
 * into the engine in a fixed order. Keyboard mappings travel as a nested object that
 * keyboardMappingFromVar accepts only when every field is an integral number in range and the
 * assembled mapping passes isValid.
 */
#include "tuning/TuningState.h"

#include "util/SafeJson.h"

#include <cmath>

namespace kvelisto
{

namespace
{
// Only numeric var types count, so a numeric string such as "60" fails here even though toInt
// below would parse it.
bool isNumber (const juce::var& v)
{
    return v.isInt() || v.isInt64() || v.isDouble();
}

// Yields a value only for a property holding an integral number inside int range. For example, 60
// and 60.0 give 60, while 60.5, 3e9, a string or a missing key give nullopt.
std::optional<int> intProperty (const juce::DynamicObject& object, const juce::Identifier& key)
{
    const auto& v = object.getProperty (key);

    if (! isNumber (v))
        return std::nullopt;

    const auto d = (double) v;

    if (! std::isfinite (d) || d < -2147483648.0 || d > 2147483647.0 || ! juce::exactlyEqual (d, std::floor (d)))
        return std::nullopt;

    return (int) d;
}

// var's own int conversion is a plain cast, undefined for a double such as 1e20.
int toInt (const juce::var& v)
{
    if (v.isInt())
        return (int) v;

    const auto d = SafeJson::toDouble (v);

    if (std::isnan (d))
        return 0;

    return (int) juce::jlimit (-2147483648.0, 2147483647.0, d);
}
} // namespace

juce::var keyboardMappingToVar (const KeyboardMapping& mapping)
{
    // The object is handed to the returned var, which owns it by reference count; mappingEntries
    // becomes an array of ints in the mapping's order.
    auto* object = new juce::DynamicObject();
    object->setProperty ("mapSize", mapping.mapSize);
    object->setProperty ("firstNote", mapping.firstNote);
    object->setProperty ("lastNote", mapping.lastNote);
    object->setProperty ("middleNote", mapping.middleNote);
    object->setProperty ("referenceNote", mapping.referenceNote);
    object->setProperty ("referenceFrequency", mapping.referenceFrequency);
    object->setProperty ("octaveDegree", mapping.octaveDegree);

    juce::Array<juce::var> entries;

    for (auto e : mapping.mappingEntries)
        entries.add (e);

    object->setProperty ("mappingEntries", entries);
    return juce::var (object);
}

std::optional<KeyboardMapping> keyboardMappingFromVar (const juce::var& value)
{
    const auto* object = value.getDynamicObject();

    if (object == nullptr)
        return std::nullopt;

    KeyboardMapping mapping;

    const auto mapSize = intProperty (*object, "mapSize");
    const auto firstNote = intProperty (*object, "firstNote");
    const auto lastNote = intProperty (*object, "lastNote");
    const auto middleNote = intProperty (*object, "middleNote");
    const auto referenceNote = intProperty (*object, "referenceNote");
    const auto octaveDegree = intProperty (*object, "octaveDegree");
    const auto& frequency = object->getProperty ("referenceFrequency");
    const auto* entries = object->getProperty ("mappingEntries").getArray();

    // Any missing or malformed field rejects the whole mapping, and the array length is checked
    // against maxMapSize before any element is read.
    if (! mapSize || ! firstNote || ! lastNote || ! middleNote || ! referenceNote || ! octaveDegree
        || ! isNumber (frequency) || entries == nullptr || entries->size() > KeyboardMapping::maxMapSize)
        return std::nullopt;

    mapping.mapSize = *mapSize;
    mapping.firstNote = *firstNote;
    mapping.lastNote = *lastNote;
    mapping.middleNote = *middleNote;
    mapping.referenceNote = *referenceNote;
    mapping.octaveDegree = *octaveDegree;
    mapping.referenceFrequency = (double) frequency;
    mapping.mappingEntries.clear();

    for (const auto& e : *entries)
    {
        if (! isNumber (e))
            return std::nullopt;

        const auto d = (double) e;

        // Each entry must be an integer from -1 to maxDegree; a fractional or out-of-range value
        // rejects the mapping instead of being clamped.
        if (! std::isfinite (d) || ! juce::exactlyEqual (d, std::floor (d)) || d < -1.0 || d > KeyboardMapping::maxDegree)
            return std::nullopt;

        mapping.mappingEntries.push_back ((int) d);
    }

    // The assembled mapping is returned only if its own isValid accepts it.
    if (! mapping.isValid())
        return std::nullopt;

    return mapping;
}

juce::var buildTuningState (const TuningEngine& engine)
{
    return buildTuningState (engine, engine.getTuningMode());
}

juce::var buildTuningState (const TuningEngine& engine, TuningMode mode)
{
    auto* object = new juce::DynamicObject();
    const auto intervals = engine.getIntervals();

    juce::Array<juce::var> values;

    for (auto c : intervals)
        values.add (c);

    object->setProperty ("intervals", values);
    object->setProperty ("scaleName", engine.getDisplayName (mode));
    object->setProperty ("tonic", engine.getTonic());
    object->setProperty ("presetIndex", engine.getTemperamentIndex());
    object->setProperty ("octaveStretch", (double) engine.getOctaveStretch());
    object->setProperty ("tuningMode", tuningModeIndex (mode));

    // Without an active mapping the key is left out entirely, which applyTuningState reads as
    // "clear the mapping" when intervals are present.
    if (engine.isKeyboardMappingActive())
        object->setProperty ("keyboardMapping", keyboardMappingToVar (engine.getKeyboardMapping()));

    return juce::var (object);
}

AppliedTuningState applyTuningState (TuningEngine& engine, const juce::var& state)
{
    const auto* object = state.getDynamicObject();

    if (object == nullptr)
        return {};

    // Temperament first: a whole state then ends with its own intervals and mode while keeping
    // the temperament index as saved.
    if (object->hasProperty ("presetIndex"))
        engine.setTemperamentPreset (toInt (object->getProperty ("presetIndex")));

    // A key holding anything but an array counts as no key, so the intervals, name and
    // mapping-clearing steps are all skipped.
    const auto* list = object->hasProperty ("intervals") ? object->getProperty ("intervals").getArray() : nullptr;
    const bool hasIntervals = list != nullptr;

    if (hasIntervals)
    {
        std::vector<double> cents;
        cents.reserve ((size_t) juce::jmin (list->size(), TuningEngine::maxNotesPerPeriod + 2));

        for (const auto& v : *list)
        {
            if ((int) cents.size() > TuningEngine::maxNotesPerPeriod + 1)
                break; // too long: setIntervals refuses it

            cents.push_back (SafeJson::toDouble (v));
        }

        auto name = object->getProperty ("scaleName").toString();

        if (name.isEmpty())
            name = "Custom";

        engine.setIntervals (cents, name);
    }

    // applied is true from here on, even when the object held none of the known keys.
    AppliedTuningState result { true, std::nullopt };

    if (object->hasProperty ("tuningMode"))
    {
        const auto mode = tuningModeFromIndex (toInt (object->getProperty ("tuningMode")));
        engine.setTuningMode (mode);
        result.tuningMode = mode;
    }

    if (object->hasProperty ("tonic"))
        engine.setTonic (toInt (object->getProperty ("tonic")));

    if (object->hasProperty ("octaveStretch"))
    {
        // A finite value is narrowed only once it fits a float; the engine clamps far inside.
        const auto stretch = SafeJson::toDouble (object->getProperty ("octaveStretch"));
        // Clamping to plus or minus 1e6 keeps the float conversion in range; infinities and NaN
        // are passed on unchanged.
        engine.setOctaveStretch ((float) (std::isfinite (stretch) ? juce::jlimit (-1.0e6, 1.0e6, stretch) : stretch));
    }

    const auto& mappingValue = object->getProperty ("keyboardMapping");

    if (mappingValue.getDynamicObject() != nullptr)
    {
        // An invalid mapping object is ignored and leaves any loaded mapping in place.
        if (const auto mapping = keyboardMappingFromVar (mappingValue))
            engine.setKeyboardMapping (*mapping);
    }
    else if (hasIntervals)
    {
        engine.clearKeyboardMapping();
    }

    return result;
}

} // namespace kvelisto
