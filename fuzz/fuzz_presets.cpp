// libFuzzer target for preset files. Each input is read as a preset file's bytes, either as
// they come or as edits (bit flips, overwrites, cuts, insertions) of a real saved user preset,
// and loaded through a preset manager wired as the plug-in wires it (the real parameter layout,
// a tuning engine and the tuning-state callbacks). Text the size and grammar checks accept
// must parse, and loading must leave every parameter and every note frequency finite. The
// parameters and the tuning go back to their starting state after every input.

#include "TextEdits.h"
#include "support/ParameterHost.h"
#include "presets/PresetManager.h"
#include "util/SafeJson.h"
#include "processor/PluginProcessor.h"
#include "tuning/TuningEngine.h"
#include "tuning/TuningState.h"

#include <juce_events/juce_events.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>

using namespace kvelisto;

namespace
{
void check (bool condition)
{
    if (! condition)
        std::abort();
}

using PresetHost = kvtest::PresetHost;

struct Instance
{
    juce::ScopedJuceInitialiser_GUI juce;
    PresetHost host;
    std::string savedPreset;
    juce::var startPreset;

    Instance()
    {
        startPreset = host.presets.createPresetData();

        // A preset with every kind of content: all parameters and a mapped custom scale.
        host.tuning.installScale ({ 0.0, 182.4, 386.3, 498.0, 701.9, 884.4, 1088.3, 1200.0 }, "Fuzz Seed", TuningMode::custom, 10);
        host.tuning.setTonic (2);
        KeyboardMapping mapping;
        mapping.mapSize = 7;
        mapping.mappingEntries = { 0, 1, 2, 3, 4, 5, -1 };
        mapping.referenceFrequency = 432.0;
        mapping.octaveDegree = 7;
        host.tuning.setKeyboardMapping (mapping);

        savedPreset = juce::JSON::toString (host.presets.createPresetData(), true).toStdString();
        restoreStart();
    }

    void restoreStart()
    {
        host.presets.applyPresetData (startPreset);
        host.tuning.clearKeyboardMapping();
    }
};

Instance& instance()
{
    static Instance i;
    return i;
}

using kvfuzz::edited;

void checkInstance (PresetHost& host)
{
    for (auto* p : host.getParameters())
    {
        const auto v = p->getValue();
        check (std::isfinite (v) && v >= 0.0f && v <= 1.0f);
    }

    const auto& tuning = host.tuning;

    for (int note = 0; note < TuningEngine::numNotes; ++note)
    {
        const auto f = tuning.getFrequencyForNote (note);
        check (std::isfinite (f) && f > 0.0);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size);

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    auto& in = instance();

    if (size == 0)
        return 0;

    const auto text = (data[0] & 1) == 0 ? std::string (reinterpret_cast<const char*> (data) + 1, size - 1)
                                         : edited (in.savedPreset, data + 1, size - 1);

    const auto parsed = SafeJson::parse (text.data(), text.size());

    // Only text the checks accept reaches the parser, and what it gives is an object or array.
    if (! SafeJson::isAcceptable (text.data(), text.size()))
        check (parsed.isVoid());
    else
        check (parsed.isVoid() || parsed.isObject() || parsed.isArray());

    in.host.presets.applyPresetData (parsed);
    checkInstance (in.host);

    in.restoreStart();
    return 0;
}
