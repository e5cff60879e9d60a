#include "editor/EditorTimer.h"

#include "editor/TimerScripts.h"
#include "processor/PluginProcessor.h"

#include <cstring>

namespace kvelisto
{

namespace
{
// A fingerprint (FNV-1a) of everything about the tuning the page shows, except the tonic,
// which has its own report.
std::uint64_t tuningSignature (const TuningEngine& engine)
{
    std::uint64_t hash = 14695981039346656037ull;
    const auto mix = [&hash] (const void* data, size_t size)
    {
        const auto* bytes = static_cast<const unsigned char*> (data);
        for (size_t i = 0; i < size; ++i)
            hash = (hash ^ bytes[i]) * 1099511628211ull;
    };
    const auto mixValue = [&mix] (auto value)
    { mix (&value, sizeof (value)); };

    for (const double cents : engine.getIntervals())
        mixValue (cents);

    const auto name = engine.getDisplayName().toStdString();
    mix (name.data(), name.size());
    mixValue (engine.getTuningMode());
    mixValue (engine.getTemperamentIndex());
    mixValue (engine.getOctaveStretch());
    mixValue (engine.isKeyboardMappingActive());
    return hash;
}
} // namespace

void EditorTimerTick::run (KVelistoAudioProcessor& processor, Page& page)
{
    auto& engine = processor.getTuningEngine();

    const auto tonic = engine.getTonic();
    if (tonic != lastTonicSent)
    {
        lastTonicSent = tonic;
        page.runScript (TimerScripts::syncTonic (tonic));
    }

    if (! tooltipStateSent)
    {
        tooltipStateSent = true;
        page.runScript (TimerScripts::restoreTooltipState (processor.areTooltipsEnabled()));
    }

    const auto degreeCount = engine.getNotesPerPeriod();
    if (degreeCount != lastDegreeCountSent)
    {
        // Remembered even when the page doesn't get it (hidden web view): a change is
        // reported once.
        lastDegreeCountSent = degreeCount;
        page.emitScaleDegreeCount (degreeCount);
    }

    const auto signature = tuningSignature (engine);
    if (signature != lastTuningSignature)
    {
        if (lastTuningSignature.has_value())
            page.runScript (TimerScripts::tuningChanged());
        lastTuningSignature = signature;
    }

    processor.getNotesToEditor().drain ([&page] (const UiNoteQueue::Event& event)
                                        {
        if (event.velocity > 0.0f)
            page.runScript (TimerScripts::setNoteActive (event.note, static_cast<double> (event.velocity)));
        else
            page.runScript (TimerScripts::setNoteInactive (event.note)); });

    processor.getHeldNotes (heldNotes, heldFrequencies);
    page.runScript (TimerScripts::updateHeldNotes (heldNotes, heldFrequencies));
}

} // namespace kvelisto
