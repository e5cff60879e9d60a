#include "editor/NativeFunctionsDetail.h"
#include "presets/PresetManager.h"
#include "processor/PluginProcessor.h"
#include "util/AtomicTextFile.h"
#include "tuning/TuningDocumentExporter.h"

namespace kvelisto
{

namespace NativeFunctions::detail
{
namespace
{
juce::File documentsFolder()
{
    return juce::File::getSpecialLocation (juce::File::userDocumentsDirectory);
}

// What a dialog native answers when the chosen file could not be used: {"error": reason}, so
// that the page can tell a failure (and why) from a cancel, which answers nothing.
juce::var failure (const juce::String& reason)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("error", reason);
    return juce::var (object);
}

// Why a text could not be written to the file.
juce::String whyNotWritten (const juce::File& target)
{
    const auto folder = target.getParentDirectory();

    if (! folder.isDirectory())
        return "the folder " + folder.getFullPathName() + " does not exist";

    if (! folder.hasWriteAccess())
        return "no permission to write in " + folder.getFullPathName();

    if (target.exists() && ! target.hasWriteAccess())
        return target.getFileName() + " is read-only";

    return target.getFileName() + " could not be written (is the disk full?)";
}

// A file in the documents folder named after the tuning. The name is made legal first, so a
// scale called "Bach/Lehman" proposes "BachLehman.scl" instead of a file in a sub-folder.
juce::File proposedFile (Context& c, const char* extension)
{
    const auto folder = documentsFolder();
    const auto name = juce::File::createLegalFileName (c.processor.getTuningEngine().getDisplayName() + extension);

    if (folder.getFullPathName().isEmpty())
        return juce::File();

    return folder.getChildFile (name);
}

// The three natives that write a text: the text is made now, so changes made while the dialog
// is open don't reach the file; the chosen name gets the extension if it lacks it.
DialogPlan textSavePlan (Context& c, const char* title, const char* extension, const char* pattern, juce::String text)
{
    DialogPlan plan;
    plan.request = { title, proposedFile (c, extension), pattern, true };
    plan.onChosen = [text = std::move (text), extension = juce::String (extension)] (Context&, const juce::File& chosen) -> juce::var
    {
        const auto target = chosen.hasFileExtension (extension) ? chosen : chosen.withFileExtension (extension);

        if (! writeTextFileAtomically (target, text, true))
            return failure (whyNotWritten (target));

        return target.getFileName();
    };
    return plan;
}
} // namespace

std::optional<DialogPlan> savePresetWithDialog (Context& c)
{
    auto* presets = presetManagerOf (c.processor);

    if (presets == nullptr)
        return std::nullopt;

    const auto userFolder = presets->getUserPresetsFolder();
    userFolder.createDirectory();

    DialogPlan plan;
    plan.request = { "Save Preset", userFolder, "*.json", true };
    plan.onChosen = [] (Context& ctx, const juce::File& chosen) -> juce::var
    {
        // Only the name is taken: the preset manager saves into its own User folder whatever
        // folder the user picked, and refuses names that can't be presets.
        const auto name = chosen.getFileNameWithoutExtension();
        auto* manager = presetManagerOf (ctx.processor);

        if (manager == nullptr)
            return failure ("presets are not available");

        if (! PresetManager::isValidPresetName (name))
            return failure ("\"" + name + "\" cannot be a preset name");

        if (manager->isFactoryPreset (name))
            return failure ("\"" + name + "\" is a factory preset; choose another name");

        if (! manager->savePreset (name))
            return failure ("the preset could not be written to " + manager->getUserPresetsFolder().getFullPathName());

        return name;
    };
    return plan;
}

std::optional<DialogPlan> loadPresetFromFile (Context& c)
{
    auto* presets = presetManagerOf (c.processor);

    if (presets == nullptr)
        return std::nullopt;

    DialogPlan plan;
    plan.request = { "Load Preset", presets->getPresetsFolder(), "*.json", false };
    plan.onChosen = [] (Context& ctx, const juce::File& chosen) -> juce::var
    {
        auto* manager = presetManagerOf (ctx.processor);

        if (manager == nullptr)
            return failure ("presets are not available");

        if (! manager->loadPresetFromFile (chosen))
        {
            if (! chosen.existsAsFile())
                return failure (chosen.getFileName() + " does not exist");

            if (! chosen.hasReadAccess())
                return failure (chosen.getFileName() + " cannot be read");

            return failure (chosen.getFileName() + " is not a valid preset");
        }

        return chosen.getFileNameWithoutExtension();
    };
    return plan;
}

std::optional<DialogPlan> loadScalaFile (Context&)
{
    DialogPlan plan;
    plan.request = { "Load Scala File", documentsFolder(), "*.scl", false };
    plan.onChosen = [] (Context& ctx, const juce::File& chosen) -> juce::var
    {
        juce::String reason;

        if (! ctx.processor.getTuningController().loadScalaFile (chosen, &reason))
            return failure (reason);

        return ctx.processor.getTuningEngine().getDisplayName();
    };
    return plan;
}

std::optional<DialogPlan> loadKBMFile (Context&)
{
    DialogPlan plan;
    plan.request = { "Load Keyboard Mapping", documentsFolder(), "*.kbm", false };
    plan.onChosen = [] (Context& ctx, const juce::File& chosen) -> juce::var
    {
        juce::String reason;

        if (! ctx.processor.getTuningController().loadKeyboardMapFile (chosen, &reason))
            return failure (reason);

        return true;
    };
    return plan;
}

std::optional<DialogPlan> saveScalaFile (Context& c)
{
    return textSavePlan (c, "Save Scala File", ".scl", "*.scl", c.processor.getTuningEngine().exportScl());
}

std::optional<DialogPlan> saveKBMFile (Context& c)
{
    return textSavePlan (c, "Save Keyboard Mapping", ".kbm", "*.kbm", c.processor.getTuningEngine().exportKbm());
}

std::optional<DialogPlan> exportTuningHTML (Context& c)
{
    return textSavePlan (c, "Export Tuning as HTML", ".html", "*.html",
                         TuningDocumentExporter::createDocument (c.processor.getTuningEngine()));
}
} // namespace NativeFunctions::detail

} // namespace kvelisto
