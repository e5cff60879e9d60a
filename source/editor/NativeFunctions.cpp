/*
 * Holds the table of natives the page calls by name and the one dispatcher that runs them, for the
 * web view and for tests alike. makeFunction wraps a table entry in a callable that forwards to
 * invoke. invoke checks the argument count and whether the context still lives. It then either
 * runs the entry's immediate call or asks its plan for a file dialog and completes when that
 * dialog closes. Any exception from a native becomes the entry's failure result. The detail
 * section defines the general natives (presets, tooltips, notes played from the page, the
 * glissando degree mask), each reading its arguments through NativeArgs and returning nothing to
 * refuse.
 */
#include "editor/NativeFunctions.h"

#include "editor/NativeArguments.h"
#include "editor/NativeFunctionsDetail.h"
#include "presets/PresetManager.h"
#include "processor/PluginProcessor.h"

#include <cmath>

namespace kvelisto
{

namespace NativeFunctions
{
juce::var failureResult (Failure failure)
{
    switch (failure)
    {
        case Failure::falseValue: return false;
        // clang-format off
        case Failure::emptyList:  return "[]";
        // noValue leaves the switch and gets the void var below, which the page receives as no
        // value.
        case Failure::noValue:    break;
            // clang-format on
    }
    return {};
}

// The vector is a function-local static, built once on the first call and never changed, so the
// entry addresses that find returns and makeFunction's lambdas capture stay valid for the
// program's life.
const std::vector<Entry>& getTable()
{
    using namespace detail;
    // One-letter aliases keep each row on one line.
    constexpr auto F = Failure::falseValue;
    constexpr auto L = Failure::emptyList;
    constexpr auto N = Failure::noValue;

    // name, least number of arguments, failure result, holds the context, call / dialog plan
    static const std::vector<Entry> table {
        // clang-format off
        { "getVoiceCount",               0, N, true,  getVoiceCount, nullptr },
        { "savePreset",                  1, F, true,  savePreset, nullptr },
        { "loadPreset",                  1, F, true,  loadPreset, nullptr },
        { "getPresetList",               0, N, true,  getPresetList, nullptr },
        { "getCurrentPreset",            0, N, true,  getCurrentPreset, nullptr },
        { "selectNextPreset",            0, N, true,  selectNextPreset, nullptr },
        { "selectPreviousPreset",        0, N, true,  selectPreviousPreset, nullptr },
        { "savePresetWithDialog",        0, N, true,  nullptr, detail::savePresetWithDialog },
        { "loadPresetFromFile",          0, N, true,  nullptr, detail::loadPresetFromFile },
        { "getTuningIntervals",          0, N, true,  getTuningIntervals, nullptr },
        { "setTuningIntervals",          2, F, true,  setTuningIntervals, nullptr },
        { "getTuningName",               0, N, true,  getTuningName, nullptr },
        { "setTonicNote",                1, F, true,  setTonicNote, nullptr },
        { "setSingleInterval",           2, F, true,  setSingleInterval, nullptr },
        { "setSingleIntervalEncoded",    1, F, true,  setSingleIntervalEncoded, nullptr },
        { "getTonicNote",                0, N, true,  getTonicNote, nullptr },
        { "loadScalaFile",               0, N, true,  nullptr, detail::loadScalaFile },
        { "loadKBMFile",                 0, N, true,  nullptr, detail::loadKBMFile },
        { "saveScalaFile",               0, N, true,  nullptr, detail::saveScalaFile },
        { "saveKBMFile",                 0, N, true,  nullptr, detail::saveKBMFile },
        { "setTemperamentPreset",        1, F, true,  setTemperamentPreset, nullptr },
        { "getTemperamentPreset",        0, N, true,  getTemperamentPreset, nullptr },
        { "getOctaveStretch",            0, N, true,  getOctaveStretch, nullptr },
        { "setOctaveStretch",            1, F, true,  setOctaveStretch, nullptr },
        { "generateEDO",                 2, L, false, generateEDO, nullptr },
        { "generateHarmonicSeries",      2, L, false, generateHarmonicSeries, nullptr },
        { "generateRank2",               3, L, false, generateRank2, nullptr },
        { "applyGeneratedScale",         2, F, true,  applyGeneratedScale, nullptr },
        { "getEmbeddedTuningList",       0, N, false, getEmbeddedTuningList, nullptr },
        { "loadEmbeddedTuning",          1, F, true,  loadEmbeddedTuning, nullptr },
        { "getEmbeddedTuningCategories", 0, N, false, getEmbeddedTuningCategories, nullptr },
        { "exportTuningHTML",            0, N, true,  nullptr, detail::exportTuningHTML },
        { "setTooltipsEnabled",          1, F, true,  setTooltipsEnabled, nullptr },
        { "getTooltipsEnabled",          0, N, true,  getTooltipsEnabled, nullptr },
        { "triggerNoteOn",               2, F, true,  triggerNoteOn, nullptr },
        { "triggerNoteOff",              1, F, true,  triggerNoteOff, nullptr },
        { "setGlissCustomDegrees",       2, F, true,  setGlissCustomDegrees, nullptr },
        { "getGlissCustomDegrees",       0, N, true,  getGlissCustomDegrees, nullptr },
        { "getScaleDegreeCount",         0, N, true,  getScaleDegreeCount, nullptr },
        // clang-format on
    };
    return table;
}

// A linear search by exact name; an unknown name gives nullptr.
const Entry* find (const juce::String& name)
{
    for (const auto& entry : getTable())
        if (name == entry.name)
            return &entry;

    return nullptr;
}

void invoke (const Entry& entry, const std::weak_ptr<Context>& weakContext, const Arguments& args, Completion completion)
{
    // Every early refusal goes through here, so on those paths the completion runs exactly once
    // with the entry's failure answer.
    const auto fail = [&]
    { completion (failureResult (entry.failure)); };

    // Checked before anything runs, so a native may read args[0] up to args[minArgs - 1];
    // triggerNoteOn (minArgs 2) reads args[0] and args[1].
    if (args.size() < entry.minArgs)
        return fail();

    // Locked once for the whole immediate call, so the context cannot vanish mid-call; for entries
    // without context makeFunction passes an empty weak pointer, so this is null.
    const auto context = weakContext.lock();

    // Only entries that need the context refuse when the editor is gone; the generators still run.
    if (entry.usesContext && context == nullptr)
        return fail();

    if (entry.call != nullptr)
    {
        std::optional<juce::var> result;

        // A native never throws into the web view; whatever went wrong is just a failure.
        try
        {
            // context.get() is null for entries whose usesContext is false, so those natives must
            // not touch it.
            result = entry.call (context.get(), args);
        }
        catch (...)
        {
            // An exception is treated exactly like a native that returned nothing.
            result.reset();
        }

        // A value is sent as it is; nothing means refusal and becomes the entry's failure answer.
        completion (result.has_value() ? *result : failureResult (entry.failure));
        return;
    }

    std::optional<DialogPlan> plan;

    try
    {
        // entry.call is null here, so this is a dialog entry; every dialog row in the table has
        // usesContext true, so the check above has made context non-null.
        plan = entry.plan (*context);
    }
    catch (...)
    {
        plan.reset();
    }

    // A refused plan or one without a result step completes at once and no dialog opens.
    if (! plan.has_value() || plan->onChosen == nullptr)
        return fail();

    // The handler holds the page's completion, the plan's own result step and a weak pointer
    // to the context: once the editor is gone it does nothing, not even complete.
    auto onClose = [weakContext, completion = std::move (completion), onChosen = std::move (plan->onChosen)] (const juce::File& chosen)
    {
        // Locked again at close time, because the editor may have been closed while the dialog was
        // open.
        const auto alive = weakContext.lock();

        if (alive == nullptr)
            return;

        // A file with an empty path is taken as a cancelled dialog: the page gets a void var and
        // onChosen does not run.
        if (chosen.getFullPathName().isEmpty())
        {
            completion ({});
            return;
        }

        juce::var result;

        try
        {
            result = onChosen (*alive, chosen);
        }
        catch (...)
        {
            // A throwing result step gives a void var, which means failure to the page.
            result = juce::var();
        }

        completion (result);
    };

    // The handler is moved into the dialog service; from here on only that handler can call the
    // completion.
    context->dialogs.open (plan->request, std::move (onClose));
}

juce::WebBrowserComponent::NativeFunction makeFunction (const Entry& entry, std::weak_ptr<Context> context)
{
    // Natives without context get a lambda that captures no context, so they never keep the
    // editor's context alive or reach it; capturing the entry by reference relies on the table
    // being static.
    if (! entry.usesContext)
        return [&entry] (const Arguments& args, Completion completion)
        {
            invoke (entry, {}, args, std::move (completion));
        };

    return [&entry, context = std::move (context)] (const Arguments& args, Completion completion)
    {
        invoke (entry, context, args, std::move (completion));
    };
}

//==============================================================================
namespace detail
{
juce::String jsonQuoted (const juce::String& text)
{
    juce::String out ("\"");

    for (auto p = text.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        switch (c)
        {
            case '"': out << "\\\""; break;
            case '\\': out << "\\\\"; break;
            case '\n': out << "\\n"; break;
            case '\r': out << "\\r"; break;
            case '\t': out << "\\t"; break;
            case '\b': out << "\\b"; break;
            case '\f': out << "\\f"; break;
            default:
                if (c < 0x20)
                    out << "\\u" << juce::String::toHexString (static_cast<int> (c)).paddedLeft ('0', 4);
                else
                    out << juce::String::charToString (c);
                break;
        }
    }

    return out + "\"";
}

PresetManager* presetManagerOf (KVelistoAudioProcessor& processor)
{
    // Taken from a reference, so the result is not null here.
    return &processor.getPresetManager();
}

namespace
{
// Both helpers dereference c, which invoke guarantees is non-null for entries that hold the
// context.
KVelistoAudioProcessor& processorOf (Context* c) { return c->processor; }
PresetManager* presetsOf (Context* c) { return presetManagerOf (c->processor); }

// The low or high half of the mask as the signed 32-bit number the page expects.
int signedHalf (std::uint64_t mask, int shift) noexcept
{
    const auto half = static_cast<std::uint32_t> ((mask >> shift) & 0xffffffffu);

    // Halves up to 0x7fffffff already fit an int and are cast directly.
    if (half <= 0x7fffffffu)
        return static_cast<int> (half);

    // The subtraction keeps every step inside int's range. For example, 0xffffffff gives
    // 0x7fffffff, then 2147483647 - 2147483647 - 1 = -1, and 0x80000000 gives 0 - 2147483647 - 1 =
    // INT_MIN.
    return static_cast<int> (half - 0x80000000u) - 0x7fffffff - 1;
}
} // namespace

std::optional<juce::var> getVoiceCount (Context* c, const Arguments&)
{
    return processorOf (c).getActiveVoiceCount();
}

std::optional<juce::var> savePreset (Context* c, const Arguments& args)
{
    // toText refuses NaN, objects and arrays, so no preset is saved under such a name.
    const auto name = NativeArgs::toText (args[0]);
    auto* presets = presetsOf (c);

    if (! name.has_value() || presets == nullptr)
        return std::nullopt;

    // The preset manager's answer goes to the page as the native's result.
    return presets->savePreset (*name);
}

std::optional<juce::var> loadPreset (Context* c, const Arguments& args)
{
    const auto name = NativeArgs::toText (args[0]);
    auto* presets = presetsOf (c);

    if (! name.has_value() || presets == nullptr)
        return std::nullopt;

    return presets->loadPreset (*name);
}

// The names, in the list's order. Asked with true, each comes as {"name", "user"} instead, so that
// the page can list the user's own presets apart from the factory's; a page that asks without an
// argument gets the plain names as before.
std::optional<juce::var> getPresetList (Context* c, const Arguments& args)
{
    auto* presets = presetsOf (c);

    if (presets == nullptr)
        return std::nullopt;

    // Only a real boolean true selects the objects; a number 1 or the text "true" still gets the
    // plain names.
    const bool withKinds = ! args.isEmpty() && args[0].isBool() && static_cast<bool> (args[0]);
    juce::Array<juce::var> names;

    for (const auto& name : presets->getPresetList())
    {
        if (! withKinds)
        {
            names.add (name);
            continue;
        }

        // The var made below holds the object by reference count, so it is not deleted here.
        auto* entry = new juce::DynamicObject();
        entry->setProperty ("name", name);
        entry->setProperty ("user", ! presets->isFactoryPreset (name));
        names.add (juce::var (entry));
    }

    return juce::var (names);
}

std::optional<juce::var> getCurrentPreset (Context* c, const Arguments&)
{
    if (auto* presets = presetsOf (c))
        return presets->getCurrentPresetName();

    return std::nullopt;
}

namespace
{
// Loads the neighbour; a failed load leaves the current name, which is the answer then.
std::optional<juce::var> stepPreset (Context* c, bool forward)
{
    auto* presets = presetsOf (c);

    if (presets == nullptr)
        return std::nullopt;

    const auto name = forward ? presets->getNextPresetName() : presets->getPreviousPresetName();

    // A successful load answers with the new name.
    if (presets->loadPreset (name))
        return name;

    return presets->getCurrentPresetName();
}
} // namespace

std::optional<juce::var> selectNextPreset (Context* c, const Arguments&)
{
    return stepPreset (c, true);
}

std::optional<juce::var> selectPreviousPreset (Context* c, const Arguments&)
{
    return stepPreset (c, false);
}

std::optional<juce::var> setTooltipsEnabled (Context* c, const Arguments& args)
{
    const auto enabled = NativeArgs::toBool (args[0]);

    if (! enabled.has_value())
        return std::nullopt;

    // toBool accepts var's usual truth forms (a non-zero number, "yes") but refuses a non-finite
    // number.
    processorOf (c).setTooltipsEnabled (*enabled);
    return true;
}

std::optional<juce::var> getTooltipsEnabled (Context* c, const Arguments&)
{
    return processorOf (c).areTooltipsEnabled();
}

std::optional<juce::var> triggerNoteOn (Context* c, const Arguments& args)
{
    // The note is clamped (130 becomes 127, -5 becomes 0), whereas a NaN note or velocity refuses
    // the call.
    const auto note = NativeArgs::toIntClamped (args[0], 0, 127);
    const auto velocity = NativeArgs::toReal (args[1]);

    if (! note.has_value() || ! velocity.has_value())
        return std::nullopt;

    // The velocity is clamped to 0..1 before narrowing to float, so 1.5 is played as 1.0.
    processorOf (c).noteOnFromUi (*note, static_cast<float> (juce::jlimit (0.0, 1.0, *velocity)));
    return true;
}

std::optional<juce::var> triggerNoteOff (Context* c, const Arguments& args)
{
    const auto note = NativeArgs::toIntClamped (args[0], 0, 127);

    if (! note.has_value())
        return std::nullopt;

    processorOf (c).noteOffFromUi (*note);
    return true;
}

std::optional<juce::var> setGlissCustomDegrees (Context* c, const Arguments& args)
{
    // Each half may come signed or unsigned, so -1 and 4294967295 both mean all 32 bits.
    const auto low = NativeArgs::toMaskHalf (args[0]);
    const auto high = NativeArgs::toMaskHalf (args[1]);

    if (! low.has_value() || ! high.has_value())
        return std::nullopt;

    // The high half fills the upper 32 bits. For example, low -1 (0xffffffff) and high 1 give
    // 0x00000001ffffffff.
    const auto mask = (static_cast<std::uint64_t> (*high) << 32) | static_cast<std::uint64_t> (*low);
    processorOf (c).setGlissCustomDegrees (mask);
    return true;
}

std::optional<juce::var> getGlissCustomDegrees (Context* c, const Arguments&)
{
    const auto mask = processorOf (c).getGlissCustomDegrees();

    auto* object = new juce::DynamicObject();
    // Both halves are sent signed, so an all-ones mask reads {"low": -1, "high": -1}; this
    // round-trips through setGlissCustomDegrees because toMaskHalf accepts negative halves.
    object->setProperty ("low", signedHalf (mask, 0));
    object->setProperty ("high", signedHalf (mask, 32));
    return juce::var (object);
}
} // namespace detail
} // namespace NativeFunctions

} // namespace kvelisto
