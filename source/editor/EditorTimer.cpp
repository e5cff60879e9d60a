#include "editor/EditorTimer.h"

#include "editor/PageEvents.h"
#include "processor/PluginProcessor.h"

#include <utility>

namespace kvelisto
{

namespace
{
// A fingerprint (FNV-1a) of everything about the tuning the page shows, except the tonic,
// which has its own report. Lock-free reads only: the scale and its name are told by the engine's
// count of their changes.
std::uint64_t tuningSignature (const TuningEngine& engine)
{
    std::uint64_t hash = 14695981039346656037ull;
    const auto mixValue = [&hash] (auto value)
    {
        const auto* bytes = reinterpret_cast<const unsigned char*> (&value);
        for (size_t i = 0; i < sizeof (value); ++i)
            hash = (hash ^ bytes[i]) * 1099511628211ull;
    };

    mixValue (engine.getScaleGeneration());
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
    if (tonic != lastTonicSent && page.emit (PageEvents::tonicChanged, tonic))
        lastTonicSent = tonic;

    if (! tooltipStateSent && page.emit (PageEvents::tooltipsRestored, processor.areTooltipsEnabled()))
        tooltipStateSent = true;

    // Another number of degrees puts every custom degree back on (the tuning controller's rule).
    // The page hears that it undid the user's choice before it hears the number; a page that has
    // just loaded read the degrees as they are.
    const auto reset = processor.getTuningController().getLastDegreesReset();
    if (! lastResetTold.has_value())
        lastResetTold = reset.serial;
    if (reset.serial != *lastResetTold && page.emit (PageEvents::customDegreesReset, reset.degreeCount))
        lastResetTold = reset.serial;

    const auto degreeCount = engine.getNotesPerPeriod();
    if (degreeCount != lastDegreeCountSent && page.emit (PageEvents::scaleDegreeCountChanged, degreeCount))
        lastDegreeCountSent = degreeCount;

    const auto signature = tuningSignature (engine);
    if (signature != lastTuningSignature)
        if (! lastTuningSignature.has_value() || page.emit (PageEvents::tuningChanged, true))
            lastTuningSignature = signature;

    const auto voicesInUse = processor.getActiveVoiceCount();
    if (voicesInUse != lastVoiceCountSent && page.emit (PageEvents::voiceCountChanged, voicesInUse))
        lastVoiceCountSent = voicesInUse;

    // The note events only tell how hard each note was struck; which notes are held is read
    // from the voices themselves, so that however a note ends (a release, the pedal, all notes
    // off, a reset, a steal, a string rung out), it goes dark with its voice.
    processor.getNotesToEditor().drain ([this] (const UiNoteQueue::Event& event)
                                        {
        if (event.velocity > 0.0f && event.note >= 0 && event.note < (int) strikeVelocity.size())
            strikeVelocity[(size_t) event.note] = event.velocity; });

    processor.getHeldNotes (heldNotes, heldFrequencies);
    if (heldNotesSent && heldNotes == sentNotes && heldFrequencies == sentFrequencies)
        return;

    heldVelocities.clear();
    for (const auto note : heldNotes)
        heldVelocities.push_back (note >= 0 && note < (int) strikeVelocity.size() && strikeVelocity[(size_t) note] > 0.0f
                                      ? strikeVelocity[(size_t) note]
                                      : 1.0f);

    if (page.emit (PageEvents::heldNotesChanged, PageEvents::heldNotes (heldNotes, heldVelocities, heldFrequencies)))
    {
        heldNotesSent = true;
        sentNotes = heldNotes;
        sentFrequencies = heldFrequencies;
    }
}

void EditorTimerTick::pageLoaded()
{
    lastTonicSent = -1;
    tooltipStateSent = false;
    lastDegreeCountSent = -1;
    lastResetTold.reset();
    lastVoiceCountSent = -1;
    heldNotesSent = false;
}

} // namespace kvelisto
