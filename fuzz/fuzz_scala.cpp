// libFuzzer target for the Scala ".scl" and ".kbm" readers. Every input is read as both
// formats, installed into an engine, written back and read again; the engine must keep every
// frequency finite and positive, and a written file must read back.

#include "tuning/ScalaFiles.h"
#include "tuning/TuningEngine.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace kvelisto;

namespace
{
void check (bool condition)
{
    if (! condition)
        std::abort();
}

void checkTable (const TuningEngine& engine)
{
    for (int note = -1; note <= 128; ++note)
    {
        const auto f = engine.getFrequencyForNote (note);
        check (std::isfinite (f) && f > 0.0);
    }
}
} // namespace

extern "C" int LLVMFuzzerTestOneInput (const std::uint8_t* data, std::size_t size)
{
    const std::string_view text (reinterpret_cast<const char*> (data), size);

    for (std::size_t start = 0, line = 0; start < text.size() && line < 64; ++line)
    {
        const auto end = text.find ('\n', start);
        const auto cents = parseSclPitchLine (text.substr (start, end == std::string_view::npos ? std::string_view::npos : end - start));
        check (std::isfinite (cents) && std::abs (cents) <= TuningEngine::maxAbsCents);

        if (end == std::string_view::npos)
            break;

        start = end + 1;
    }

    TuningEngine engine;

    if (const auto scale = parseSclText (text))
    {
        check (scale->cents.size() >= 2 && juce::exactlyEqual (scale->cents.front(), 0.0));
        check ((int) scale->cents.size() <= TuningEngine::maxNotesPerPeriod + 1);
        check (engine.loadSclText (text, "fuzz"));

        // What we write, we read back.
        const auto written = engine.exportScl().toStdString();
        const auto again = parseSclText (written);
        check (again.has_value() && again->cents.size() == scale->cents.size());
    }
    else
    {
        // A refusal always says why.
        juce::String why;
        check (! engine.loadSclText (text, "fuzz", &why));
        check (why.isNotEmpty());
    }

    engine.setTuningMode (TuningMode::custom);
    engine.setTonic ((int) (size % 12));

    juce::String whyNotMapping;

    if (const auto mapping = parseKbmText (text, &whyNotMapping))
    {
        check (mapping->isValid());
        check (engine.loadKbmText (text));

        const auto written = engine.exportKbm().toStdString();
        const auto again = parseKbmText (written);
        check (again.has_value() && again->mappingEntries == mapping->mappingEntries
               && again->mapSize == mapping->mapSize && again->octaveDegree == mapping->octaveDegree);
    }
    else
    {
        check (whyNotMapping.isNotEmpty());
    }

    checkTable (engine);
    engine.setOctaveStretch (1.25f);
    engine.setReferenceFrequency (480.0);
    checkTable (engine);
    engine.setOctaveStretch (0.95f);
    engine.setReferenceFrequency (400.0);
    checkTable (engine);
    return 0;
}
