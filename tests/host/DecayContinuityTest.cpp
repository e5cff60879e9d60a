// How long the strings ring, note by note, for every material and every factory preset, rendered
// through the host at 48 kHz: the decay may fall from one string to the next as the treble law
// asks, but never in a cliff, and above middle C never below the loss floor of a real nylon or gut
// string, unless a preset's own decay time asks for less (a short "decayTime" still makes short
// notes): then never below 90 % of what it asks for.

#include "SoundRenders.h"

#include <iomanip>
#include <iostream>
#include <sstream>

namespace kvelisto
{

namespace
{

namespace an = kvtest::analysis;

using kvtest::equalTempered;

constexpr double rate = 48000.0;
constexpr int lowest = 36, highest = 96;

/** The decay a nylon or gut string has at least (loss factor 0.002): T60 = 2.2 / (0.002 f0). */
double lossFloorT60 (double f0) { return 2.2 / (0.002 * f0); }

/** Seconds of "decayTime" for its normalised value (0.1 .. 20 s, skew 0.4). */
double decaySeconds (float normalised) { return 0.1 + 19.9 * std::pow ((double) normalised, 2.5); }

/** What one row of the table sets: normalised values by parameter id. */
using Settings = std::vector<std::pair<juce::String, float>>;

/** The string alone with `settings`: no humanize, pluck noise, sympathy, body, crosstalk or
    effects, so that the fundamental's decay is the string's. */
kvhost::Script stringAlone (const Settings& settings)
{
    kvhost::Script s;
    for (const auto& [id, value] : settings)
        s.parameter (0.0, id, value);
    kvtest::cleanStringSettings (s);
    for (const char* effect : { "reverbBypass", "delayBypass", "chorusBypass", "eqBypass" })
        s.parameter (0.0, effect, 1.0f);
    return s;
}

float valueOf (const Settings& settings, const juce::String& id, float fallback)
{
    for (const auto& [key, value] : settings)
        if (key == id)
            return value;
    return fallback;
}

struct Continuity
{
    double worstNeighbours = 1.0; // largest ratio of two neighbouring semitones' T60
    int worstNeighboursAt = 0;
    double worstThree = 1.0; // largest ratio within any three neighbouring semitones
    int worstThreeAt = 0;
    double lowestOverFloor = 1.0e9; // smallest T60 / floor above C4
    int lowestOverFloorAt = 0;
};

/** T60 by note from MIDI `lowest`; law: the T60 the settings ask for in the bass. */
Continuity measureContinuity (const std::vector<double>& t60, double law)
{
    Continuity c;
    for (int note = lowest + 1; note <= highest; ++note)
    {
        const double a = t60[(size_t) (note - lowest)], b = t60[(size_t) (note - 1 - lowest)];
        if (const double r = std::max (a, b) / std::min (a, b); ! (r <= c.worstNeighbours))
        {
            c.worstNeighbours = r;
            c.worstNeighboursAt = note;
        }
        if (note >= lowest + 2)
        {
            const double x = t60[(size_t) (note - 2 - lowest)];
            const double r = std::max ({ a, b, x }) / std::min ({ a, b, x });
            if (! (r <= c.worstThree))
            {
                c.worstThree = r;
                c.worstThreeAt = note;
            }
        }
        const double f0 = equalTempered (note);
        const double floor = std::min (lossFloorT60 (f0), 0.9 * law * std::min (1.0, 261.63 / f0));
        if (note > 60)
            if (const double r = a / floor; ! (r >= c.lowestOverFloor))
            {
                c.lowestOverFloor = r;
                c.lowestOverFloorAt = note;
            }
    }
    return c;
}

} // namespace

TEST (HostDecay, NoCliffFromStringToStringForAnyMaterialOrPreset)
{
    auto host = kvtest::loadPlugin (rate, 512);
    ASSERT_NE (host, nullptr);

    struct Row
    {
        std::string name;
        Settings settings;
    };
    std::vector<Row> rows;
    const auto materials = juce::StringArray { "Gut", "Nylon", "Wire", "Carbon", "Metal Alloy", "Glass", "Crystal", "Energy" };
    for (int m = 0; m < materials.size(); ++m)
        rows.push_back ({ materials[m].toStdString(), { { "stringMaterial", (float) m / 7.0f } } });

    // Loading the plug-in installed the factory presets.
    const auto folder = juce::File::getSpecialLocation (juce::File::userHomeDirectory)
                            .getChildFile ("Library/K-Velisto/Presets/Factory");
    auto files = folder.findChildFiles (juce::File::findFiles, false, "*.json");
    files.sort();
    ASSERT_EQ (files.size(), 48) << folder.getFullPathName();
    for (const auto& file : files)
    {
        const auto preset = juce::JSON::parse (file);
        const auto* values = preset.getProperty ("parameters", {}).getDynamicObject();
        ASSERT_NE (values, nullptr) << file.getFileName();
        Row row { file.getFileNameWithoutExtension().toStdString(), {} };
        for (const auto& p : values->getProperties())
            row.settings.emplace_back (p.name.toString(), (float) p.value);
        rows.push_back (std::move (row));
    }

    for (const auto& row : rows)
    {
        SCOPED_TRACE (row.name);
        // What the settings ask for in the bass: "decayTime" x (0.7 + 0.9 x "stringLength").
        const double law = decaySeconds (valueOf (row.settings, "decayTime", kvtest::normalisedDecayTime (5.0f)))
            * (0.7 + 0.9 * valueOf (row.settings, "stringLength", 0.5f));

        std::vector<double> t60;
        for (int note = lowest; note <= highest; ++note)
        {
            const double f0 = equalTempered (note);
            host->prepare (rate, 512);
            auto s = stringAlone (row.settings);
            const double seconds = std::clamp (0.7 * law * std::min (1.0, 261.63 / f0) + 0.3, 0.6, 20.0);
            s.noteOn (0.0, note, 100).end (seconds);
            const auto r = host->render (s, kvhost::BlockPlan::fixedSize (512));
            if (&row == &rows.front() && note == lowest)
                KV_SKIP_IF_SILENT (r);
            t60.push_back (kvtest::fundamentalT60 (r, f0));
            ASSERT_TRUE (std::isfinite (t60.back())) << "MIDI " << note;
        }

        const auto c = measureContinuity (t60, law);
        std::ostringstream line;
        line << std::fixed << std::setprecision (2) << "[decay] " << row.name << ": neighbours " << c.worstNeighbours
             << " (MIDI " << c.worstNeighboursAt << "), three " << c.worstThree << " (MIDI " << c.worstThreeAt
             << "), lowest T60 over its floor above C4 " << c.lowestOverFloor << " (MIDI " << c.lowestOverFloorAt
             << "); T60 from MIDI " << lowest << ":";
        for (double t : t60)
            line << ' ' << t;
        std::cout << line.str() << std::endl;

        EXPECT_LE (c.worstNeighbours, 1.35) << "MIDI " << c.worstNeighboursAt;
        EXPECT_LE (c.worstThree, 1.5) << "MIDI " << c.worstThreeAt;
        EXPECT_GE (c.lowestOverFloor, 1.0) << "MIDI " << c.lowestOverFloorAt;
    }
}

} // namespace kvelisto
