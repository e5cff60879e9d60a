/*
 * Keeps presets as JSON files in a Factory and a User folder under the home folder's
 * Library/<plugin>/Presets. It also turns the live parameters and an optional custom state into
 * the host's XML document and back. Every file name goes through isValidPresetName and
 * presetFileIn, so a name can only address a direct child of one of the two folders. Loading a
 * file and restoring a state both filter what they apply: unknown ids, non-finite numbers and
 * repeated parameter entries are dropped, and the affected parameters keep their values. The
 * current preset name is guarded by nameLock.
 */
#include "presets/PresetManager.h"

#include "util/SafeJson.h"
#include "util/AtomicTextFile.h"

#include <algorithm>
#include <cmath>

namespace kvelisto
{

namespace
{
// Goes to a logger the plug-in's owner installed; without one, to debug builds' output only,
// so that a shipped plug-in writes nothing into its host's console.
void log (const juce::String& message)
{
    const auto line = "[PresetManager] " + message;
    if (juce::Logger::getCurrentLogger() != nullptr)
    {
        juce::Logger::writeToLog (line);
        return;
    }

    DBG (line);
}

bool isReservedDeviceName (const juce::String& name)
{
    // Windows opens a device instead of a file for these, with any extension.
    static const juce::StringArray devices { "CON", "PRN", "AUX", "NUL",
                                             "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7", "COM8", "COM9",
                                             "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9" };
    // The stem is the text before the first dot with trailing spaces removed, compared ignoring
    // case. So "con.txt" and "COM1 .json" both yield a reserved stem.
    const auto stem = name.upToFirstOccurrenceOf (".", false, false).trimEnd();
    return devices.contains (stem, true);
}

// An attribute that appears twice counts once, the first time, as XmlElement reads it.
void copyAttributes (const juce::XmlElement& xml, juce::ValueTree& tree)
{
    for (int i = 0; i < xml.getNumAttributes(); ++i)
    {
        const juce::Identifier name (xml.getAttributeName (i));

        if (! tree.hasProperty (name))
            tree.setProperty (name, xml.getAttributeValue (i), nullptr);
    }
}

// A copy of one element and what lies below it as a tree, down to a fixed depth.
juce::ValueTree treeFromXml (const juce::XmlElement& xml, const juce::Identifier& type, int depthLeft)
{
    juce::ValueTree tree (type);
    copyAttributes (xml, tree);

    // At depthLeft 0 the element keeps its attributes but loses its children, so the copy never
    // goes deeper than the caller allows.
    if (depthLeft > 0)
        for (auto* child : xml.getChildIterator())
            if (! child->isTextElement())
                tree.appendChild (treeFromXml (*child, child->getTagName(), depthLeft - 1), nullptr);

    return tree;
}

// The parameter tree of a saved state, minus what would harm the instance: a parameter entry
// whose value is not a finite number or a text JUCE can't safely read as one (the parameter
// keeps its value instead of becoming NaN) and repeated entries for one parameter (the first
// counts). Every other attribute is a text that nothing reads as a number.
juce::ValueTree sanitisedParameterTree (const juce::XmlElement& xml,
                                        const juce::AudioProcessorValueTreeState& parameterState)
{
    // Each child of the root is copied with up to eight further levels below it.
    constexpr int maxDepthBelowRoot = 8;
    juce::ValueTree tree (parameterState.state.getType());
    juce::StringArray seenIds;
    copyAttributes (xml, tree);

    for (auto* child : xml.getChildIterator())
    {
        if (child->isTextElement())
            continue;

        // Only children whose id names a real parameter are filtered. Any other child is copied as
        // it is.
        if (child->hasAttribute ("id"))
        {
            const auto id = child->getStringAttribute ("id");

            if (parameterState.getParameter (id) != nullptr)
            {
                // A later entry for an id that has already been taken is dropped whole, so the
                // first of two entries for one parameter is the one applied.
                if (seenIds.contains (id))
                    continue;

                const auto value = child->getStringAttribute ("value");

                // An entry without a value attribute is kept and recorded. An entry whose value is
                // unsafe text or reads as NaN or infinity is dropped before its id is recorded, so
                // the fill-in loop below supplies the current value instead.
                if (child->hasAttribute ("value")
                    && (! SafeJson::isSafeNumberText (value) || ! std::isfinite (value.getFloatValue())))
                    continue;

                seenIds.add (id);
            }
        }

        tree.appendChild (treeFromXml (*child, child->getTagName(), maxDepthBelowRoot), nullptr);
    }

    // JUCE would set a parameter without an entry to its default; it keeps its value instead.
    for (auto* parameter : parameterState.processor.getParameters())
    {
        // Parameters that are not a RangedAudioParameter have no id here, so they are neither
        // filled in nor checked.
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
        {
            const auto id = ranged->getParameterID();

            if (seenIds.contains (id))
                continue;

            if (auto* current = parameterState.getRawParameterValue (id))
            {
                juce::ValueTree entry ("PARAM");
                entry.setProperty ("id", id, nullptr);
                // The parameter's present raw value is written back as its entry, so replaceState
                // leaves that parameter where it already stands.
                entry.setProperty ("value", current->load(), nullptr);
                tree.appendChild (entry, nullptr);
            }
        }
    }

    return tree;
}

juce::String nameOf (const juce::File& presetFile)
{
    return presetFile.getFileNameWithoutExtension();
}

// Files that are presets by name: dot-files (temporary files, the set marker) are not, and
// neither are names a user could never save or load.
void addPresetNames (const juce::File& folder, juce::StringArray& names, bool skipDuplicates)
{
    if (! folder.isDirectory())
        return;

    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*.json"))
    {
        const auto name = nameOf (file);

        if (file.getFileName().startsWithChar ('.') || ! PresetManager::isValidPresetName (name))
            continue;

        if (skipDuplicates && names.contains (name, false))
            continue;

        names.add (name);
    }
}
} // namespace

PresetManager::PresetManager (juce::AudioProcessorValueTreeState& state,
                              const juce::String& name,
                              const juce::String& initialPresetName)
    : parameterState (state), pluginName (name), currentPresetName (initialPresetName)
{
}

void PresetManager::setCustomStateCallbacks (CustomStateGetter getter, CustomStateSetter setter)
{
    customStateGetter = std::move (getter);
    customStateSetter = std::move (setter);
}

//==============================================================================
juce::File PresetManager::getPresetsFolder() const
{
    return juce::File::getSpecialLocation (juce::File::userHomeDirectory)
        .getChildFile ("Library")
        .getChildFile (pluginName)
        .getChildFile ("Presets");
}

juce::File PresetManager::getFactoryPresetsFolder() const { return getPresetsFolder().getChildFile ("Factory"); }
juce::File PresetManager::getUserPresetsFolder() const { return getPresetsFolder().getChildFile ("User"); }

bool PresetManager::isValidPresetName (const juce::String& name)
{
    // A name made only of blanks is refused. maxPresetNameLength counts characters, not bytes.
    if (name.trim().isEmpty() || name.length() > maxPresetNameLength)
        return false;

    if (name.startsWithChar ('.')) // also "." and ".."
        return false;

    for (auto p = name.getCharPointer(); ! p.isEmpty();)
    {
        const auto c = p.getAndAdvance();

        // Refuses the C0 and C1 control characters and DEL.
        if (c < 0x20 || (c >= 0x7f && c <= 0x9f))
            return false;

        // Refuses the path separators and the other characters Windows does not allow in file
        // names.
        if (juce::String ("/\\:*?\"<>|").containsChar (c))
            return false;
    }

    return ! isReservedDeviceName (name);
}

juce::File PresetManager::presetFileIn (const juce::File& folder, const juce::String& name) const
{
    if (! isValidPresetName (name))
        return {};

    // Not getChildFile: it reads a leading "~" as the home folder.
    const juce::File file (folder.getFullPathName() + juce::File::getSeparatorString() + name + ".json");

    // The rules above should make this impossible; the check keeps it so.
    if (file.getParentDirectory() != folder || file.getFileName() != name + ".json")
        return {};

    return file;
}

bool PresetManager::isFactoryPreset (const juce::String& name) const
{
    const auto file = presetFileIn (getFactoryPresetsFolder(), name);
    // An invalid name yields the empty File. That case is tested first, so the empty File is never
    // asked whether it exists.
    return file != juce::File() && file.existsAsFile();
}

//==============================================================================
juce::var PresetManager::createPresetData() const
{
    // The DynamicObject is owned by the var made right after it, which holds its reference count;
    // the same holds for the parameters object.
    auto* root = new juce::DynamicObject();
    juce::var result (root);

    auto* parameters = new juce::DynamicObject();
    juce::var parametersVar (parameters);

    // getValue gives the normalised 0..1 value, which is the range applyParsedPreset later clamps
    // to.
    for (auto* parameter : parameterState.processor.getParameters())
        if (auto* ranged = dynamic_cast<juce::RangedAudioParameter*> (parameter))
            parameters->setProperty (ranged->getParameterID(), (double) ranged->getValue());

    root->setProperty ("parameters", parametersVar);

    if (customStateGetter)
        root->setProperty ("customState", customStateGetter());

    root->setProperty ("version", "1.0.0");
    root->setProperty ("plugin", pluginName);
    return result;
}

bool PresetManager::applyPresetData (const juce::var& data)
{
    return applyParsedPreset (data);
}

bool PresetManager::applyParsedPreset (const juce::var& data)
{
    auto* root = data.getDynamicObject();

    if (root == nullptr)
        return false;

    const auto& parametersVar = root->getProperty ("parameters");
    // A "parameters" member that is not an object counts as absent, and so does a customState that
    // is not an object.
    auto* parameters = root->hasProperty ("parameters") ? parametersVar.getDynamicObject() : nullptr;

    const auto customState = root->getProperty ("customState");
    const bool hasCustomState = root->hasProperty ("customState") && customState.isObject();

    // JSON that is neither kind of content is some other file, not a preset.
    if (parameters == nullptr && ! hasCustomState)
        return false;

    if (parameters != nullptr)
    {
        for (const auto& member : parameters->getProperties())
        {
            auto* parameter = parameterState.getParameter (member.name.toString());

            if (parameter == nullptr)
                continue;

            const auto value = SafeJson::toDouble (member.value);

            // A damaged file must not leave a parameter NaN or infinite.
            if (! std::isfinite (value))
                continue;

            // Values are clamped after the finite check, so 1.7 is applied as 1.0 and -0.2 as 0.0.
            parameter->setValueNotifyingHost ((float) juce::jlimit (0.0, 1.0, value));
        }
    }

    // The custom state is applied only when every number inside it is finite. Otherwise it is
    // skipped, while the parameters set above stay applied.
    if (customStateSetter && hasCustomState && SafeJson::allNumbersFinite (customState))
        customStateSetter (customState);

    // Returns true even when no parameter id matched, as long as the file held one of the two
    // kinds of content.
    return true;
}

bool PresetManager::savePreset (const juce::String& name)
{
    if (! isValidPresetName (name))
        return false;

    // loadPreset searches the Factory folder first, so a user file named like a factory preset
    // could never be loaded; saving one is refused instead.
    if (isFactoryPreset (name))
    {
        log ("Cannot overwrite factory preset: " + name);
        return false;
    }

    const auto folder = getUserPresetsFolder();
    folder.createDirectory();

    const auto file = presetFileIn (folder, name);

    if (file == juce::File())
        return false;

    const auto text = juce::JSON::toString (createPresetData(), true);

    if (! writeTextFileAtomically (file, text))
        return false;

    // The current name changes only after the file has been written.
    setCurrentPresetName (name);
    log ("Preset saved: " + name);
    return true;
}

bool PresetManager::loadPreset (const juce::String& name)
{
    if (! isValidPresetName (name))
        return false;

    // Because Factory is searched first, the factory file wins when both folders hold a file with
    // this name.
    auto file = presetFileIn (getFactoryPresetsFolder(), name);

    if (! file.existsAsFile())
        file = presetFileIn (getUserPresetsFolder(), name);

    if (! file.existsAsFile())
    {
        log ("Preset not found: " + name);
        return false;
    }

    // Anything that is not an object with parameters or a custom state fails here, and the current
    // name stays as it was.
    if (! applyParsedPreset (SafeJson::parseFile (file)))
        return false;

    setCurrentPresetName (name);
    log ("Preset loaded: " + name);
    return true;
}

bool PresetManager::loadPresetFromFile (const juce::File& file)
{
    if (! file.existsAsFile())
    {
        log ("File not found: " + file.getFullPathName());
        return false;
    }

    if (! applyParsedPreset (SafeJson::parseFile (file)))
    {
        log ("Failed to parse preset file: " + file.getFullPathName());
        return false;
    }

    // The name is the file's stem and need not appear in the preset list. When it does not,
    // stepping from it goes to the first preset.
    setCurrentPresetName (file.getFileNameWithoutExtension());
    log ("Preset loaded from file: " + file.getFullPathName());
    return true;
}

//==============================================================================
juce::StringArray PresetManager::getPresetList() const
{
    juce::StringArray names;
    // Factory names are added without a duplicate check. User names skip any name already present,
    // ignoring case, so a user file named like a factory one appears only once.
    addPresetNames (getFactoryPresetsFolder(), names, false);
    addPresetNames (getUserPresetsFolder(), names, true);

    // Ignoring case, with names that differ only in case in a fixed order, so that stepping
    // through the list never depends on the directory scan.
    std::sort (names.begin(), names.end(), [] (const juce::String& a, const juce::String& b)
               {
        const auto ignoringCase = a.compareIgnoreCase (b);
        // "bass" and "Bass" are equal when case is ignored, so they are then ordered by code
        // point, which puts "Bass" first.
        return ignoringCase != 0 ? ignoringCase < 0 : a.compare (b) < 0; });

    return names;
}

juce::String PresetManager::getNextPresetName() const
{
    return getNeighbourPresetName (1);
}

juce::String PresetManager::getPreviousPresetName() const
{
    return getNeighbourPresetName (-1);
}

// The list wraps round; a current name that isn't in it steps to the first preset.
juce::String PresetManager::getNeighbourPresetName (int step) const
{
    const auto list = getPresetList();
    const auto current = getCurrentPresetName();

    if (list.isEmpty())
        return current;

    // indexOf ignores case here, matching the way duplicates were skipped when the list was built.
    const auto i = list.indexOf (current, false);

    if (i < 0)
        return list[0];

    // Adding size before the modulo keeps the index non-negative. At i = 0 with step -1 in a list
    // of 5, (0 - 1 + 5) % 5 = 4, the last preset.
    return list[(i + step + list.size()) % list.size()];
}

juce::String PresetManager::getCurrentPresetName() const
{
    const std::lock_guard<std::mutex> guard (nameLock);
    return currentPresetName;
}

void PresetManager::setCurrentPresetName (const juce::String& name)
{
    const std::lock_guard<std::mutex> guard (nameLock);
    currentPresetName = name;
}

//==============================================================================
std::unique_ptr<juce::XmlElement> PresetManager::getState() const
{
    // The document is built from a copy of the tree, so removing children below does not touch the
    // live state.
    auto xml = parameterState.copyState().createXml();

    if (xml == nullptr)
        return {};

    // The tree still carries the custom state of the last restore.
    for (auto* child = xml->getFirstChildElement(); child != nullptr;)
    {
        // The next sibling is taken before a possible removal deletes the current child.
        auto* next = child->getNextElement();

        if (child->hasTagName ("CustomState"))
            xml->removeChildElement (child, true);

        child = next;
    }

    if (customStateGetter)
    {
        const auto customState = customStateGetter();

        // A void custom state writes no CustomState child, and setState then leaves the custom
        // state alone on restore.
        if (! customState.isVoid())
            xml->createNewChildElement ("CustomState")->setAttribute ("data", juce::JSON::toString (customState));
    }

    xml->setAttribute ("currentPreset", getCurrentPresetName());
    return xml;
}

void PresetManager::setState (const juce::XmlElement* xml)
{
    if (xml == nullptr)
        return;

    // A root with another tag leaves the parameters untouched, but CustomState and currentPreset
    // below are still applied.
    if (xml->hasTagName (parameterState.state.getType().toString()))
        parameterState.replaceState (sanitisedParameterTree (*xml, parameterState));

    if (customStateSetter)
    {
        if (auto* custom = xml->getChildByName ("CustomState"))
        {
            const auto data = custom->getStringAttribute ("data");

            if (data.isNotEmpty())
            {
                const auto parsed = SafeJson::parse (data);

                // As with preset files, the parsed custom state is applied only when every number
                // in it is finite.
                if (SafeJson::allNumbersFinite (parsed))
                    customStateSetter (parsed);
            }
        }
    }

    // A document without a currentPreset attribute sets the name to "Default".
    setCurrentPresetName (xml->getStringAttribute ("currentPreset", "Default"));
}

//==============================================================================
juce::String PresetManager::createFactoryPresetText (const FactoryPreset& preset) const
{
    auto* root = new juce::DynamicObject();
    juce::var result (root);

    auto* parameters = new juce::DynamicObject();
    juce::var parametersVar (parameters);

    for (const auto& [id, value] : preset.parameters)
        parameters->setProperty (id, (double) value);

    root->setProperty ("parameters", parametersVar);

    if (! preset.customState.isVoid())
        root->setProperty ("customState", preset.customState);

    root->setProperty ("version", "1.0.0");
    root->setProperty ("plugin", pluginName);
    // Only factory files carry "factory": true; applyParsedPreset does not read it.
    root->setProperty ("factory", true);
    return juce::JSON::toString (result, true);
}

bool PresetManager::writeFactoryPresets (const std::vector<FactoryPreset>& presets, const juce::File& folder) const
{
    folder.createDirectory();
    bool allWritten = true;

    // One preset that fails to write does not stop the others; it only turns allWritten false.
    for (const auto& preset : presets)
    {
        const auto file = presetFileIn (folder, preset.name);

        if (file == juce::File() || ! writeTextFileAtomically (file, createFactoryPresetText (preset)))
            allWritten = false;
    }

    // The count logged is the number of presets handed in, including any that failed to write.
    log ("Factory presets initialized: " + juce::String ((int) presets.size()));
    return allWritten;
}

} // namespace kvelisto
