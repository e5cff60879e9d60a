// libFuzzer target for the Scala ".scl" and ".kbm" readers and writers. Every input is read as
// both formats and installed into an engine; the engine must keep every frequency finite and
// positive, and the pair of files it writes must load into a fresh engine at the same A4 and
// play every key as it does.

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
    }
    else
    {
        check (whyNotMapping.isNotEmpty());
    }

    // Only a key far outside any audible range may come back at its 12-tone pitch (when the
    // scale is written as the list of pitches its keys play). A4 anywhere the knob goes.
    const double a4 = 400.0 + (double) (size % 81);
    engine.setReferenceFrequency (a4);
    const auto pair = engine.exportScalaPair();
    TuningEngine fresh;
    fresh.setReferenceFrequency (a4);
    check (fresh.loadSclText (pair.scl.toStdString(), "fuzz"));
    check (fresh.loadKbmText (pair.kbm.toStdString()));

    for (int note = 0; note < TuningEngine::numNotes; ++note)
    {
        const auto played = engine.getTableFrequency (note);
        const auto again = fresh.getTableFrequency (note);
        check (std::abs (1200.0 * std::log2 (again / played)) < 0.001 || played < 1.0e-3 || played > 1.0e6);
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
