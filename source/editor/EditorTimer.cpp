#include "editor/EditorTimer.h"

#include "editor/TimerScripts.h"
#include "processor/PluginProcessor.h"

void EditorTimerTick::run (KVelistoAudioProcessor& processor, Page& page)
{
    auto& engine = processor.getTuningEngine();

    const auto tonic = engine.tonic.load (std::memory_order_acquire);
    if (tonic != lastTonicSent)
    {
        lastTonicSent = tonic;
        page.runScript (TimerScripts::syncTonic (tonic));
    }

    if (! tooltipStateSent)
    {
        tooltipStateSent = true;
        page.runScript (TimerScripts::restoreTooltipState (processor.tooltipsEnabled.load (std::memory_order_acquire)));
    }

    const auto degreeCount = engine.notesPerPeriod.load (std::memory_order_acquire);
    if (degreeCount != lastDegreeCountSent)
    {
        // Remembered even when the page doesn't get it (hidden web view): a change is
        // reported once.
        lastDegreeCountSent = degreeCount;
        page.emitScaleDegreeCount (degreeCount);
    }

    processor.getNoteQueue().drain ([&page] (const UiNoteQueue::Event& event)
    {
        if (event.velocity > 0.0f)
            page.runScript (TimerScripts::setNoteActive (event.note, static_cast<double> (event.velocity)));
        else
            page.runScript (TimerScripts::setNoteInactive (event.note));
    });

    processor.getHeldNotes (heldNotes, heldFrequencies);
    page.runScript (TimerScripts::updateHeldNotes (heldNotes, heldFrequencies));
}
