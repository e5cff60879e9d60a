/*
 * Native functions the page calls to read and change the tuning. Each converts its Arguments
 * through NativeArgs and returns nullopt when an argument has the wrong type or the controller
 * refuses the change; otherwise it returns true or the requested value. Reads go through the
 * processor's TuningEngine and writes through its TuningController. The scale generators need no
 * context and only return their intervals as text, which the page can later hand back to
 * applyGeneratedScale to install. The library functions build their JSON text by hand from
 * TuningLibrary data.
 */
#include "editor/NativeArguments.h"
#include "editor/NativeFunctionsDetail.h"
#include "processor/PluginProcessor.h"
#include "tuning/ScaleGenerators.h"
#include "util/TextNumbers.h"
#include "tuning/TuningLibrary.h"

#include <limits>

namespace kvelisto
{

namespace NativeFunctions::detail
{
namespace
{
// Both helpers dereference c without a check, so every function that uses them needs a live
// context.
const TuningEngine& engineOf (Context* c) { return c->processor.getTuningEngine(); }
TuningController& tuningOf (Context* c) { return c->processor.getTuningController(); }

// Used as clamp bounds where any int is acceptable, leaving range checks to the controller or
// generator.
constexpr int intMin = std::numeric_limits<int>::min();
constexpr int intMax = std::numeric_limits<int>::max();
} // namespace

std::optional<juce::var> getTuningIntervals (Context* c, const Arguments&)
{
    juce::Array<juce::var> values;

    // Non-finite cents become 0, so the array holds only numbers the page can read.
    for (const auto cents : engineOf (c).getIntervals())
        values.add (NativeArgs::finiteOrZero (cents));

    return juce::var (values);
}

std::optional<juce::var> setTuningIntervals (Context* c, const Arguments& args)
{
    const auto intervals = NativeArgs::toRealArray (args[0]);
    const auto name = NativeArgs::toText (args[1]);

    // If either argument fails to convert, the call is rejected before the tuning is touched.
    if (! intervals.has_value() || ! name.has_value())
        return std::nullopt;

    if (! tuningOf (c).setIntervals (*intervals, *name))
        return std::nullopt;

    return true;
}

std::optional<juce::var> getTuningName (Context* c, const Arguments&)
{
    return engineOf (c).getDisplayName();
}

std::optional<juce::var> setTonicNote (Context* c, const Arguments& args)
{
    // The tonic reaches the controller only within 0 to 11, one of the twelve pitch classes.
    const auto tonic = NativeArgs::toIntClamped (args[0], 0, 11);

    if (! tonic.has_value())
        return std::nullopt;

    tuningOf (c).setTonic (*tonic);
    return true;
}

std::optional<juce::var> setSingleInterval (Context* c, const Arguments& args)
{
    // An index past the list changes no entry, so a huge one may as well be the largest int.
    const auto index = NativeArgs::toIntClamped (args[0], intMin, intMax);
    const auto cents = NativeArgs::toReal (args[1]);

    if (! index.has_value() || ! cents.has_value())
        return std::nullopt;

    if (! tuningOf (c).editInterval (*index, *cents))
        return std::nullopt;

    return true;
}

std::optional<juce::var> setSingleIntervalEncoded (Context* c, const Arguments& args)
{
    const auto code = NativeArgs::toInt (args[0]);

    if (! code.has_value())
        return std::nullopt;

    // C++ division truncates toward zero: 30386 is index 3 and 386 cents, -5 is index 0, -5.
    const auto index = *code / 10000;
    const auto cents = *code % 10000;

    // The cents are a whole number from -9999 to 9999, because this encoding cannot carry
    // fractions.
    if (! tuningOf (c).editInterval (index, static_cast<double> (cents)))
        return std::nullopt;

    return true;
}

std::optional<juce::var> getTonicNote (Context* c, const Arguments&)
{
    return engineOf (c).getTonic();
}

std::optional<juce::var> setTemperamentPreset (Context* c, const Arguments& args)
{
    const auto index = NativeArgs::toInt (args[0]);

    if (! index.has_value())
        return std::nullopt;

    tuningOf (c).selectTemperament (*index);
    return true;
}

std::optional<juce::var> getTemperamentPreset (Context* c, const Arguments&)
{
    return engineOf (c).getTemperamentIndex();
}

std::optional<juce::var> getOctaveStretch (Context* c, const Arguments&)
{
    return static_cast<double> (engineOf (c).getOctaveStretch());
}

std::optional<juce::var> setOctaveStretch (Context* c, const Arguments& args)
{
    const auto x = NativeArgs::toReal (args[0]);

    if (! x.has_value())
        return std::nullopt;

    // Narrowed only once it fits a float; beyond +-1e6 the clamps below give the same ends.
    const auto stretch = static_cast<float> (juce::jlimit (-1.0e6, 1.0e6, *x));

    tuningOf (c).setOctaveStretch (stretch);
    return true;
}

std::optional<juce::var> generateEDO (Context*, const Arguments& args)
{
    const auto divisions = NativeArgs::toIntClamped (args[0], intMin, intMax);
    const auto period = NativeArgs::toReal (args[1]);

    if (! divisions.has_value() || ! period.has_value())
        return std::nullopt;

    // Nothing is installed here; the text goes back to the page, which can show it or pass it to
    // applyGeneratedScale.
    return intervalListToText (makeEdoScale (*divisions, *period));
}

std::optional<juce::var> generateHarmonicSeries (Context*, const Arguments& args)
{
    const auto base = NativeArgs::toIntClamped (args[0], intMin, intMax);
    const auto last = NativeArgs::toIntClamped (args[1], intMin, intMax);

    if (! base.has_value() || ! last.has_value())
        return std::nullopt;

    return intervalListToText (makeHarmonicSeriesScale (*base, *last));
}

std::optional<juce::var> generateRank2 (Context*, const Arguments& args)
{
    const auto generator = NativeArgs::toReal (args[0]);
    const auto period = NativeArgs::toReal (args[1]);
    const auto count = NativeArgs::toIntClamped (args[2], intMin, intMax);

    if (! generator.has_value() || ! period.has_value() || ! count.has_value())
        return std::nullopt;

    return intervalListToText (makeRank2Scale (*generator, *period, *count));
}

std::optional<juce::var> applyGeneratedScale (Context* c, const Arguments& args)
{
    const auto text = NativeArgs::toText (args[0]);
    const auto name = NativeArgs::toText (args[1]);

    if (! text.has_value() || ! name.has_value())
        return std::nullopt;

    // The text must parse as a JSON array whose elements all convert to reals. For example,
    // "[100,200.5]" installs two intervals, while "[]" is rejected before reaching the controller.
    const auto parsed = NativeArgs::parseJsonArray (*text);

    if (! parsed.has_value())
        return std::nullopt;

    const auto values = NativeArgs::toRealArray (juce::var (*parsed));

    if (! values.has_value() || values->empty())
        return std::nullopt;

    if (! tuningOf (c).installGeneratedScale (*values, *name))
        return std::nullopt;

    return true;
}

std::optional<juce::var> getEmbeddedTuningList (Context*, const Arguments&)
{
    juce::String text ("[");
    bool first = true;

    for (const auto& entry : TuningLibrary::getEntries())
    {
        // A comma goes before every entry but the first, so an empty library yields "[]".
        if (! first)
            text << ",";

        first = false;
        // Text fields are stored as UTF-8 and escaped by jsonQuoted; noteCount is the pitch count,
        // and period is written with one decimal, non-finite as 0.
        text << "{\"id\":" << jsonQuoted (juce::String::fromUTF8 (entry.id))
             << ",\"name\":" << jsonQuoted (juce::String::fromUTF8 (entry.name))
             << ",\"category\":" << jsonQuoted (juce::String::fromUTF8 (entry.category))
             << ",\"description\":" << jsonQuoted (juce::String::fromUTF8 (entry.description))
             << ",\"noteCount\":" << static_cast<int> (entry.pitches.size())
             << ",\"period\":" << textnumbers::toFixed (NativeArgs::finiteOrZero (entry.period), 1)
             << "}";
    }

    return text + "]";
}

std::optional<juce::var> loadEmbeddedTuning (Context* c, const Arguments& args)
{
    const auto id = NativeArgs::toText (args[0]);

    if (! id.has_value())
        return std::nullopt;

    const auto* entry = TuningLibrary::findById (*id);

    // An unknown id changes nothing and returns nullopt.
    if (entry == nullptr)
        return std::nullopt;

    if (! tuningOf (c).installLibraryScale (entry->toIntervals(), juce::String::fromUTF8 (entry->name)))
        return std::nullopt;

    return true;
}

std::optional<juce::var> getEmbeddedTuningCategories (Context*, const Arguments&)
{
    juce::StringArray quoted;

    for (const auto& category : TuningLibrary::getCategories())
        quoted.add (jsonQuoted (category));

    // Each category is quoted and joined with commas; no categories gives "[]".
    return "[" + quoted.joinIntoString (",") + "]";
}

std::optional<juce::var> getScaleDegreeCount (Context* c, const Arguments&)
{
    return engineOf (c).getNotesPerPeriod();
}
} // namespace NativeFunctions::detail

} // namespace kvelisto
