/*
 * Turns a table of 48 rows into factory presets, each a name plus normalised values keyed by
 * parameter id, and installs them on disk once per version. createFactoryPresets numbers the rows
 * from 1 and hands each to makePreset. makePreset scales the row's hundredths, derives string
 * material and a few choices from the preset number, and skips effect columns marked -1.
 * FactoryPresetInstaller first reads a small version marker and returns if it matches; otherwise
 * it takes a mutex shared by this process's threads, then a named inter-process lock, checks again
 * and calls install. install writes the set and then the marker into a dot-prefixed staging folder
 * beside the live one, renames the live folder aside and renames staging into place, restoring the
 * old folder if that last rename fails.
 */
#include "presets/FactoryPresets.h"

#include "presets/PresetManager.h"
#include "parameters/Parameters.h"
#include "util/AtomicTextFile.h"

#include <iterator>
#include <mutex>

namespace kvelisto
{

namespace
{
// The sound of one preset. Values are hundredths of the normalised value; woodType is the
// choice index. bridgeBrightness always follows stringTension.
struct SoundRow
{
    const char* name;
    int woodType, brightness, timbre, decayTime, bodySize, bodyResonance, sympatheticAmount,
        pluckPosition, fingerHardness, attackNoise, stringTension, stringStiffness, humanize,
        stringCrosstalk, sympatheticQ, bodyModeSpread, stringGauge, stringLength;
    // Effects, in hundredths; -1 where the preset leaves the parameter alone.
    int chorusMix, chorusRate, chorusDepth, delayMix, delayTime, delayFeedback, eqMidGain,
        eqHighGain, reverbMix, reverbSize, reverbDamp, reverbPredelay;
};

// Rows are in preset order: the first row is preset 1, and each run of six shares a string
// material. Moving a row therefore changes its material and possibly its technique.
constexpr SoundRow rows[] = {
    // clang-format off
    { "Ancient Lyre",        2, 35, 60, 40, 60, 70, 40, 40, 30, 60, 40, 15, 35, 40,  4, 55, 55, 45,    0, -1, -1,  0, -1, -1, 50, 50, 20, 30, 60,  5 },
    { "Fireside Tales",      0, 40, 65, 35, 55, 65, 35, 45, 35, 50, 45, 20, 30, 35,  5, 53, 50, 48,    0, -1, -1,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    { "Medieval Court",      1, 45, 70, 45, 65, 60, 50, 50, 40, 55, 50, 18, 25, 38,  6, 56, 52, 50,    0, -1, -1,  0, -1, -1, 50, 50, 25, 50, 40, 15 },
    { "Warm Classical",      0, 50, 75, 65, 78, 82, 62, 55, 45, 45, 55, 22, 20, 42,  6, 60, 55, 55,    0, -1, -1,  0, -1, -1, 50, 50, 32, 72, 38, 18 },
    { "Bardic Song",         2, 42, 68, 38, 58, 68, 55, 42, 38, 58, 42, 16, 40, 42,  4, 57, 52, 47,    0, -1, -1,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    { "Nostalgic Whisper",   0, 30, 55, 55, 50, 55, 30, 35, 25, 40, 35, 12, 30, 30,  3, 52, 48, 42,    0, -1, -1,  0, -1, -1, 50, 50, 30, 65, 55, 20 },
    { "Celtic Dawn",         0, 45, 70, 45, 60, 65, 50, 50, 40, 35, 50, 15, 20, 30,  6, 52, 45, 50,    0, -1, -1,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    { "Folk Ballad",         0, 50, 72, 40, 55, 60, 40, 48, 45, 40, 52, 18, 25, 28,  5, 50, 48, 48,    0, -1, -1,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    { "Gentle Stream",       0, 40, 65, 55, 65, 70, 55, 45, 35, 30, 45, 12, 20, 32,  7, 53, 44, 52,   15,  5, 30,  0, -1, -1, 50, 50, 20, 50, 50, 10 },
    { "Morning Dew",         0, 55, 68, 50, 58, 62, 45, 52, 42, 38, 48, 16, 15, 30,  6, 51, 46, 50,    0, -1, -1,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    { "Pastoral Scene",      1, 48, 74, 48, 62, 68, 52, 50, 38, 32, 50, 14, 20, 33,  7, 54, 48, 53,    0, -1, -1,  0, -1, -1, 50, 50, 20, 45, 35, 15 },
    { "Harmonic Dreams",     0, 52, 76, 60, 68, 72, 60, 55, 30, 25, 46, 10, 15, 35,  8, 55, 44, 55,   20,  4, 35,  0, -1, -1, 50, 50, 25, 60, 50, 10 },
    { "Bright Cascade",      0, 70, 65, 50, 55, 60, 45, 55, 55, 50, 60, 25, 12, 25, 10, 50, 52, 52,    0, -1, -1,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    { "Articulate Pluck",    1, 65, 60, 35, 50, 55, 35, 60, 60, 55, 65, 28, 10, 20, 12, 48, 55, 50,    0, -1, -1,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    { "Concert Grand",       0, 60, 70, 55, 70, 70, 55, 52, 50, 45, 55, 22, 12, 30, 10, 52, 54, 56,    0, -1, -1,  0, -1, -1, 54, 50, 22, 55, 40, 12 },
    { "Modern Classic",      0, 62, 68, 48, 60, 65, 50, 50, 52, 48, 58, 24, 15, 28,  9, 50, 52, 54,    0, -1, -1,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    { "Silver Strings",      1, 72, 62, 52, 52, 58, 42, 58, 58, 52, 62, 26, 10, 22, 11, 49, 55, 52,   12,  6, 25,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    { "Pedal Technique",     0, 58, 72, 60, 68, 72, 58, 48, 48, 42, 52, 20, 15, 32,  9, 53, 50, 56,    0, -1, -1,  0, -1, -1, 50, 50, 18, 50, 45, 10 },
    { "Crystal Clear",       3, 75, 55, 45, 45, 50, 35, 60, 65, 40, 70, 30,  5, 12, 15, 50, 40, 52,    0, -1, -1,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    { "Precision Touch",     3, 70, 58, 40, 48, 52, 30, 58, 62, 45, 68, 32,  5, 10, 16, 49, 42, 50,    0, -1, -1,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    { "Extended Range",      3, 68, 60, 50, 55, 55, 40, 55, 60, 42, 65, 28,  8, 15, 13, 51, 38, 55,    0, -1, -1,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    { "Studio Session",      1, 65, 62, 42, 50, 55, 38, 52, 58, 48, 62, 26, 10, 14, 14, 50, 44, 52,    0, -1, -1,  0, -1, -1, 54, 56,  0, -1, -1, -1 },
    { "Clean Articulation",  3, 72, 56, 35, 42, 48, 32, 62, 68, 50, 72, 34,  5, 10, 18, 48, 40, 50,    0, -1, -1,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    { "Harmonic Purity",     3, 78, 52, 55, 40, 45, 25, 65, 70, 35, 75, 35,  5, 12, 14, 50, 38, 54,    0, -1, -1,  0, -1, -1, 50, 50, 18, 40, 30,  5 },
    { "Brilliant Sustain",   1, 75, 60, 70, 60, 65, 55, 55, 60, 55, 65, 35, 12, 30, 10, 52, 55, 54,    0, -1, -1,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    { "Bell Tones",          1, 80, 55, 65, 50, 60, 50, 60, 65, 60, 70, 38, 10, 28, 12, 50, 58, 52,    0, -1, -1,  0, -1, -1, 50, 58,  0, -1, -1, -1 },
    { "Orchestral Ring",     0, 70, 65, 60, 65, 70, 60, 52, 55, 50, 60, 32, 12, 35, 10, 53, 55, 56,    0, -1, -1,  0, -1, -1, 50, 50, 22, 60, 40, 15 },
    { "Shimmering Heights",  1, 82, 52, 68, 45, 55, 45, 65, 68, 58, 72, 40, 10, 25, 13, 50, 56, 50,   15,  4, 30,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    { "Warm Metallic",       0, 60, 70, 62, 68, 72, 58, 48, 52, 48, 58, 30, 15, 35,  9, 54, 54, 55,    0, -1, -1,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    { "Ethereal Chime",      1, 78, 58, 75, 55, 62, 65, 58, 62, 52, 68, 36, 10, 32, 11, 55, 55, 54,   18,  3, 35,  0, -1, -1, 50, 50, 25, 55, 45, 10 },
    { "Crystalline Voice",   3, 85, 48, 55, 40, 50, 40, 65, 72, 45, 75, 42,  8, 15, 18, 50, 40, 52,    0, -1, -1,  0, -1, -1, 50, 50, 20, 45, 30,  5 },
    { "Fragile Beauty",      3, 80, 52, 50, 42, 52, 38, 62, 68, 40, 72, 40, 10, 14, 16, 49, 42, 50,    0, -1, -1,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    { "Ice Palace",          3, 88, 45, 60, 35, 45, 35, 70, 75, 38, 78, 45,  5, 12, 20, 48, 38, 55,    0, -1, -1,  0, -1, -1, 50, 50, 30, 75, 25, 20 },
    { "Winter Bells",        3, 82, 50, 58, 38, 48, 42, 68, 70, 42, 76, 43,  8, 15, 18, 50, 40, 52,    0, -1, -1,  0, -1, -1, 50, 50, 22, 50, 35, 10 },
    { "Delicate Touch",      3, 78, 55, 52, 44, 54, 36, 60, 65, 35, 70, 38, 12, 13, 15, 51, 44, 50,    0, -1, -1,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    { "Harmonic Prism",      3, 90, 42, 62, 32, 42, 30, 72, 78, 32, 80, 48,  6, 10, 22, 48, 38, 54,   15,  5, 30,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    { "Pure Resonance",      3, 80, 50, 70, 45, 55, 55, 60, 65, 35, 70, 40, 15, 20, 12, 54, 45, 52,    0, -1, -1,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    { "Mystical Glow",       3, 75, 55, 75, 50, 60, 60, 55, 60, 30, 65, 38, 20, 25, 13, 56, 48, 55,    0, -1, -1,  0, -1, -1, 50, 50, 28, 65, 50, 15 },
    { "Sacred Space",        3, 72, 58, 80, 55, 65, 65, 52, 55, 28, 62, 35, 20, 22, 14, 57, 46, 56,    0, -1, -1,  0, -1, -1, 50, 50, 35, 80, 45, 25 },
    { "Singing Bowls",       2, 68, 62, 85, 60, 70, 70, 48, 50, 25, 58, 32, 25, 28, 12, 55, 50, 53,   12,  2, 25,  0, -1, -1, 50, 50, 25, 60, 55, 10 },
    { "Meditation",          2, 65, 65, 90, 65, 72, 72, 45, 45, 20, 55, 28, 25, 25, 10, 58, 48, 58,    0, -1, -1,  0, -1, -1, 50, 50, 30, 70, 60, 15 },
    { "Angelic Choir",       3, 78, 52, 82, 48, 58, 62, 58, 62, 22, 68, 36, 20, 20, 15, 55, 44, 55,   18,  4, 35,  0, -1, -1, 50, 50, 28, 65, 40, 15 },
    { "Quantum Strings",     3, 85, 40, 60, 35, 45, 35, 70, 80, 60, 80, 50, 25, 10, 10, 48, 40, 45,    0, -1, -1, 20,  8, 35, 50, 50,  0, -1, -1, -1 },
    { "Plasma Resonance",    3, 90, 35, 65, 30, 40, 40, 75, 85, 65, 85, 55, 30,  8, 12, 46, 38, 42,    0, -1, -1, 18, 10, 40, 50, 50, 15, 40, 30,  5 },
    { "Electric Dreams",     3, 82, 45, 55, 40, 50, 45, 65, 75, 55, 75, 45, 30, 12,  9, 50, 42, 48,   20,  8, 40, 18, 15, 35, 50, 50,  0, -1, -1, -1 },
    { "Cosmic Harp",         3, 78, 50, 70, 45, 55, 55, 60, 70, 50, 70, 42, 25, 15, 10, 52, 45, 50,    0, -1, -1, 20, 20, 40, 50, 50, 25, 60, 45, 10 },
    { "Neon Glow",           3, 88, 38, 58, 32, 42, 38, 72, 82, 58, 82, 52, 30,  8, 12, 47, 38, 44,   18, 10, 35,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    { "Future Primitive",    2, 75, 55, 62, 50, 58, 50, 55, 68, 52, 68, 40, 35, 18,  8, 53, 50, 48,    0, -1, -1,  0, -1, -1, 50, 50,  0, -1, -1, -1 },
    // clang-format on
};

// Ties the table length to numPresets, which also sets how many presets share each material.
static_assert (std::size (rows) == FactoryPresetSet::numPresets);

// These counts must match the lengths of the material, wood and technique lists (8, 4, 4); they
// are written out here rather than read from those lists.
constexpr int materialCount = 8, woodCount = 4, techniqueCount = 4;
// 48 / 8 = 6 presets per material.
constexpr int presetsPerMaterial = FactoryPresetSet::numPresets / materialCount;
// The index of Harmonic in the technique list.
constexpr int harmonicTechnique = 1;

// Presets 12, 24, 36 and 42 (Harmonic Dreams, Harmonic Purity, Harmonic Prism, Angelic Choir),
// chosen by table position; the names play no part.
bool usesHarmonicTechnique (int presetNumber)
{
    return presetNumber == 12 || presetNumber == 24 || presetNumber == 36 || presetNumber == 42;
}

FactoryPreset makePreset (const SoundRow& row, int presetNumber)
{
    namespace ID = params::ID;
    FactoryPreset preset;
    preset.name = row.name;
    auto& p = preset.parameters;

    // For Ancient Lyre, brightness 35 becomes 0.35 and sympatheticQ 4 becomes 0.04.
    const auto hundredths = [] (int value)
    { return (float) value / 100.0f; };
    // A value of 0 is still written; only negative values leave the parameter out of the preset.
    const auto setIfGiven = [&] (const params::Spec& parameter, int value)
    {
        if (value >= 0)
            p[parameter.id] = hundredths (value);
    };

    // Material comes from position, not from the row. Preset 13 gives (13 - 1) / 6 = 2, normalised
    // 2 / 7 ≈ 0.286, and presets 43..48 give 7 / 7 = 1.0.
    p[ID::stringMaterial.id] = normalisedChoiceValue ((presetNumber - 1) / presetsPerMaterial, materialCount);
    // Ancient Lyre's wood index 2 becomes 2 / 3 ≈ 0.667.
    p[ID::woodType.id] = normalisedChoiceValue (row.woodType, woodCount);
    p[ID::brightness.id] = hundredths (row.brightness);
    p[ID::timbre.id] = hundredths (row.timbre);
    p[ID::decayTime.id] = hundredths (row.decayTime);
    p[ID::bodySize.id] = hundredths (row.bodySize);
    p[ID::bodyResonance.id] = hundredths (row.bodyResonance);
    p[ID::sympatheticAmount.id] = hundredths (row.sympatheticAmount);
    p[ID::pluckPosition.id] = hundredths (row.pluckPosition);
    p[ID::fingerHardness.id] = hundredths (row.fingerHardness);
    p[ID::attackNoise.id] = hundredths (row.attackNoise);
    p[ID::stringTension.id] = hundredths (row.stringTension);
    p[ID::bridgeBrightness.id] = hundredths (row.stringTension);
    p[ID::stringStiffness.id] = hundredths (row.stringStiffness);
    p[ID::humanize.id] = hundredths (row.humanize);
    p[ID::stringCrosstalk.id] = hundredths (row.stringCrosstalk);
    p[ID::sympatheticQ.id] = hundredths (row.sympatheticQ);
    p[ID::bodyModeSpread.id] = hundredths (row.bodyModeSpread);
    p[ID::stringGauge.id] = hundredths (row.stringGauge);
    p[ID::stringLength.id] = hundredths (row.stringLength);

    // Every effect is switched on; the mixes decide what is heard.
    p[ID::chorusBypass.id] = 0.0f;
    p[ID::delayBypass.id] = 0.0f;
    p[ID::eqBypass.id] = 0.0f;
    p[ID::reverbBypass.id] = 0.0f;
    // eqLowGain has no column; every preset writes 0.5, the middle of its range.
    p[ID::eqLowGain.id] = 0.5f;

    // Each column is paired with its parameter by hand here, so a pairing swapped in this list
    // would write one effect's value into another.
    setIfGiven (ID::chorusMix, row.chorusMix);
    setIfGiven (ID::chorusRate, row.chorusRate);
    setIfGiven (ID::chorusDepth, row.chorusDepth);
    setIfGiven (ID::delayMix, row.delayMix);
    setIfGiven (ID::delayTime, row.delayTime);
    setIfGiven (ID::delayFeedback, row.delayFeedback);
    // Most rows give both EQ gains as 50; values such as Concert Grand's eqMidGain of 54 or Bell
    // Tones' eqHighGain of 58 move them above the middle.
    setIfGiven (ID::eqMidGain, row.eqMidGain);
    setIfGiven (ID::eqHighGain, row.eqHighGain);
    // Where a row's reverbMix is 0, it passes -1 for size, damping and pre-delay, leaving them
    // out.
    setIfGiven (ID::reverbMix, row.reverbMix);
    setIfGiven (ID::reverbSize, row.reverbSize);
    setIfGiven (ID::reverbDamp, row.reverbDamp);
    setIfGiven (ID::reverbPredelay, row.reverbPredelay);

    // Other presets leave technique out of their parameters.
    if (usesHarmonicTechnique (presetNumber))
        p[ID::technique.id] = normalisedChoiceValue (harmonicTechnique, techniqueCount);

    // 1.0 equals normalisedChoiceValue (1, 2), the second of the two delay modes.
    if (presetNumber == 46)
        p[ID::delayMode.id] = 1.0f; // "PingPong"

    return preset;
}

//==============================================================================
constexpr int maxMarkerBytes = 64;

// A file over 64 bytes counts as stale and is never loaded, and trimming lets a trailing newline
// still match. A missing marker, or one from another version, leads to an install.
bool markerIsCurrent (const juce::File& factoryFolder)
{
    const auto marker = factoryFolder.getChildFile (FactoryPresetSet::markerFileName);

    if (! marker.existsAsFile() || marker.getSize() > maxMarkerBytes)
        return false;

    return marker.loadFileAsString().trim() == FactoryPresetSet::version;
}

// Leftovers of an installation that was interrupted (a crash, a full disk) before its swap.
void removeStaleWorkFolders (const juce::File& presetsRoot, const juce::String& prefix)
{
    // A non-recursive search for directories whose names start with the dot-prefixed work name, so
    // both new- and old- leftovers go. It runs only while this process holds both install locks.
    for (const auto& folder : presetsRoot.findChildFiles (juce::File::findDirectories, false, prefix + "*"))
        folder.deleteRecursively();
}

juce::String uniqueSuffix()
{
    // Keeps the staging and retired names distinct from each other and from any leftover that
    // could not be deleted.
    return juce::String::toHexString (juce::Random::getSystemRandom().nextInt64());
}

void install (PresetManager& manager, const juce::File& factoryFolder)
{
    // The staging and retired folders live in the same parent as the live folder, so each swap is
    // a rename inside one directory.
    const auto root = factoryFolder.getParentDirectory();
    const juce::String workPrefix = "." + factoryFolder.getFileName() + "-";

    // Succeeds when the folder already exists. Otherwise nothing is installed and the marker stays
    // stale, so the next FactoryPresetInstaller call tries again.
    if (! root.createDirectory())
        return;

    removeStaleWorkFolders (root, workPrefix);

    // The set is built beside the live folder and swapped in whole, so that no instance ever
    // lists a half-written set and the marker only exists once every preset does.
    const auto staging = root.getChildFile (workPrefix + "new-" + uniqueSuffix());
    const auto retired = root.getChildFile (workPrefix + "old-" + uniqueSuffix());

    if (! staging.createDirectory())
        return;

    // The && keeps the marker from being written when writing the presets fails.
    const auto written = manager.writeFactoryPresets (createFactoryPresets(), staging)
        && writeTextFileAtomically (staging.getChildFile (FactoryPresetSet::markerFileName),
                                    FactoryPresetSet::version);

    if (! written)
    {
        staging.deleteRecursively();
        return;
    }

    // With no live folder there is nothing to retire; if the retire rename fails, the live set
    // stays untouched.
    if (factoryFolder.exists() && ! factoryFolder.moveFileTo (retired))
    {
        staging.deleteRecursively();
        return;
    }

    if (! staging.moveFileTo (factoryFolder))
    {
        // Puts the previous set back under its own name before discarding staging.
        retired.moveFileTo (factoryFolder);
        staging.deleteRecursively();
        return;
    }

    // If this delete fails, the next install's stale-folder sweep removes the old- folder.
    retired.deleteRecursively();
}
} // namespace

float normalisedChoiceValue (int index, int count)
{
    // Spreads indices evenly over 0..1 with the last index at 1.0; index 1 of 4 gives 1 / 3 ≈
    // 0.333.
    return (float) index / (float) (count - 1);
}

std::vector<FactoryPreset> createFactoryPresets()
{
    std::vector<FactoryPreset> presets;
    presets.reserve (std::size (rows));

    // Numbers start at 1, which makePreset's material formula and its checks for presets 12, 24,
    // 36, 42 and 46 assume.
    for (size_t i = 0; i < std::size (rows); ++i)
        presets.push_back (makePreset (rows[i], (int) i + 1));

    return presets;
}

void FactoryPresetInstaller (PresetManager& manager)
{
    const auto factoryFolder = manager.getFactoryPresetsFolder();

    // The common case: one small read, nothing written.
    if (markerIsCurrent (factoryFolder))
        return;

    // Threads of this process first (the file lock below is per process on POSIX systems),
    // then other processes that share the folder.
    static std::mutex installLock;
    // Held until the function returns, which is after the inter-process lock is left.
    const std::lock_guard<std::mutex> guard (installLock);

    // The name keeps only the letters, digits and hyphens of the plugin name and adds a 64-bit
    // hash of the folder path. Installers of the same folder therefore share one lock, and other
    // folders get their own.
    juce::InterProcessLock processLock (manager.getPluginName().retainCharacters ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-")
                                        + "-factory-" + juce::String::toHexString (factoryFolder.getFullPathName().hashCode64()));
    constexpr int lockTimeoutMs = 20000;

    if (! processLock.enter (lockTimeoutMs))
        return; // another process is stuck installing: try again at the next preparation

    // Checked again under the locks, because a thread or process that held them earlier may have
    // finished installing while this one waited.
    if (! markerIsCurrent (factoryFolder))
        install (manager, factoryFolder);

    // Each return in install comes back here, so the lock is left on all of those paths.
    processLock.exit();
}

} // namespace kvelisto
