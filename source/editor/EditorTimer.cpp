#include "editor/EditorTimer.h"

#include "editor/PageEvents.h"
#include "processor/PluginProcessor.h"

#include <cstring>
#include <utility>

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
    if (tonic != lastTonicSent && page.emit (PageEvents::tonicChanged, tonic))
        lastTonicSent = tonic;

    if (! tooltipStateSent && page.emit (PageEvents::tooltipsRestored, processor.areTooltipsEnabled()))
        tooltipStateSent = true;

    // The processor's rule: another number of degrees puts every custom degree back on. The page
    // hears that it undid the user's choice before it hears the number.
    const auto degreeCount = engine.getNotesPerPeriod();
    if (std::exchange (scaleSizeUnseen, false))
        processor.forgetScaleSize();
    if (processor.followScaleSize (degreeCount))
        degreesResetFor = degreeCount;
    if (degreesResetFor > 0 && page.emit (PageEvents::customDegreesReset, degreesResetFor))
        degreesResetFor = 0;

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
    scaleSizeUnseen = true;
    degreesResetFor = 0;
    lastVoiceCountSent = -1;
    heldNotesSent = false;
}

} // namespace kvelisto
