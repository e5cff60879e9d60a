#include "engine/InstrumentEngine.h"
#include "engine/KeyswitchFilter.h"
#include "voice/VoiceSetUp.h"

#include <cmath>

namespace kvelisto
{

namespace
{
bool isOn (float plainSwitchValue) noexcept { return plainSwitchValue >= 0.5f; }

// System messages (SysEx above all, which the synthesiser would copy to the heap) mean nothing
// to the strings.
bool isSystemMessage (const juce::uint8* data) noexcept { return data[0] >= 0xf0; }

// A tempo the host can't really mean (0, negative, NaN, absurdly fast) counts as no tempo.
double sanitiseTempo (double bpm) noexcept
{
    return std::isfinite (bpm) && bpm > 0.0 && bpm <= 1000.0 ? bpm : 120.0;
}
} // namespace

InstrumentEngine::InstrumentEngine (TuningEngine& tuning) : tuningEngine (tuning)
{
    for (auto& n : publishedVoiceNotes)
        n.store (-1, std::memory_order_relaxed);

    const VoiceSources sources { &voiceSettings, &sympatheticPool, &tuningEngine,
                                 &glissandoMode, &glissCustomDegrees, &hostBpm };
    for (auto* voice : addHarpVoices (synth, numVoices, sources))
    {
        harpVoices[(size_t) numHarpVoices++] = voice;
        voicePointers[(size_t) numVoiceBuffers] = voice;
        voiceBuffers[(size_t) numVoiceBuffers++] = &voice->getVoiceBuffer();
    }
}

void InstrumentEngine::replaceVoicesForTesting (
    std::vector<std::pair<juce::SynthesiserVoice*, juce::AudioBuffer<float>*>> voices)
{
    synth.clearVoices();
    numVoiceBuffers = 0;
    voiceBuffers.fill (nullptr);
    voicePointers.fill (nullptr);
    numHarpVoices = 0;
    nextVoiceToTidy = 0;
    harpVoices.fill (nullptr);
    quietVoiceBlocks = 0;
    bool allHarpVoices = true;
    for (auto& [voice, buffer] : voices)
    {
        auto* harpVoice = dynamic_cast<HarpSynthVoice*> (voice);
        allHarpVoices = allHarpVoices && harpVoice != nullptr && numHarpVoices < numVoices;
        if (allHarpVoices)
            harpVoices[(size_t) numHarpVoices++] = harpVoice;
    }
    if (! allHarpVoices)
        numHarpVoices = 0;

    for (auto& [voice, buffer] : voices)
    {
        synth.addVoice (voice);
        if (numVoiceBuffers < numVoices)
        {
            voicePointers[(size_t) numVoiceBuffers] = voice;
            voiceBuffers[(size_t) numVoiceBuffers++] = buffer;
        }
    }
}

//==============================================================================
void InstrumentEngine::prepare (double sampleRate, int maximumBlockSize, int numChannels, const EngineSettings& initial)
{
    const int maxBlock = juce::jmax (1, maximumBlockSize);
    preparedBlockSize = maxBlock;
    quietVoiceBlocks = 0;

    prepareHarpVoices (synth, sampleRate, maxBlock);

    sympatheticPool.prepare (sampleRate, maxBlock);
    sympatheticPool.setStringLevel (StringModel::outputLevel);
    // The body starts at the settings in force (and at those of its first block, if they differ:
    // nothing sounds yet to glide from).
    pushBodySettings (initial);
    body.prepare (sampleRate);
    bodySleep.prepare (sampleRate, EffectsChain::rampTailSeconds);

    crosstalk.prepare (sampleRate, maxBlock);

    effects.prepare ({ sampleRate, (juce::uint32) maxBlock, (juce::uint32) juce::jmax (1, numChannels) });
    resumeAfterBypass.store (false, std::memory_order_relaxed);

    // Room for a dense block of MIDI; what does not fit is dropped, never allocated for.
    blockMidi.ensureSize ((size_t) reservedMidiBytes);
    chunkMidi.ensureSize ((size_t) reservedMidiBytes);

    // Preparing silences everything already.
    resetPending.store (false, std::memory_order_relaxed);
}

void InstrumentEngine::clearTails() noexcept
{
    body.reset();
    effects.clearTails();
    sympatheticPool.silence();
}

//==============================================================================
void InstrumentEngine::updateGlissandoMode (bool freeOn, bool scaleOn, bool freeSwitchedOnLast) noexcept
{
    auto mode = GlideMode::off;
    if (scaleKeyswitchHeld.load (std::memory_order_acquire))
        mode = GlideMode::scale;
    else if (freeKeyswitchHeld.load (std::memory_order_acquire))
        mode = GlideMode::free;
    else if (freeOn && scaleOn) // until the other switch is seen off, the last one switched on wins
        mode = freeSwitchedOnLast ? GlideMode::free : GlideMode::scale;
    else if (scaleOn)
        mode = GlideMode::scale;
    else if (freeOn)
        mode = GlideMode::free;

    glissandoMode.store (mode, std::memory_order_release);
}

void InstrumentEngine::updateGlissandoMode (const EngineSettings& s) noexcept
{
    updateGlissandoMode (isOn (s.freeToggle), isOn (s.scaleToggle), s.freeSwitchedOnLast);
}

//==============================================================================
void InstrumentEngine::noteOnFromUi (int note, float velocity)
{
    note = juce::jlimit (0, 127, note);
    velocity = std::isfinite (velocity) ? juce::jlimit (0.0f, 1.0f, velocity) : 0.0f;

    // A note the full FIFO drops is never played, so the page must not show it either.
    const auto scope = notesFromEditor.write (1);
    if (scope.blockSize1 > 0)
    {
        notesFromEditorSlots[(size_t) scope.startIndex1] = { note, velocity, true };
        notesToEditor.push (note, velocity);
    }
}

void InstrumentEngine::noteOffFromUi (int note)
{
    note = juce::jlimit (0, 127, note);

    const auto scope = notesFromEditor.write (1);
    if (scope.blockSize1 > 0)
    {
        notesFromEditorSlots[(size_t) scope.startIndex1] = { note, 0.0f, false };
        notesToEditor.push (note, 0.0f);
    }
}

bool InstrumentEngine::applyUiNotes()
{
    const auto scope = notesFromEditor.read (notesFromEditor.getNumReady());
    const auto apply = [this] (int start, int count)
    {
        for (int i = start; i < start + count; ++i)
        {
            const auto& e = notesFromEditorSlots[(size_t) i];
            if (e.isNoteOn)
                synth.noteOn (1, e.note, e.velocity);
            else
                synth.noteOff (1, e.note, 0.0f, true);
        }
    };
    apply (scope.startIndex1, scope.blockSize1);
    apply (scope.startIndex2, scope.blockSize2);
    return scope.blockSize1 + scope.blockSize2 > 0;
}

void InstrumentEngine::getHeldNotes (std::vector<int>& notes, std::vector<double>& frequencies) const
{
    notes.clear();
    frequencies.clear();
    for (const auto& published : publishedVoiceNotes)
    {
        const int note = published.load (std::memory_order_acquire);
        if (note >= 0)
        {
            notes.push_back (note);
            frequencies.push_back (tuningEngine.getFrequencyForNote (note));
        }
    }
}

int InstrumentEngine::getActiveVoiceCount() const
{
    return publishedVoicesInUse.load (std::memory_order_acquire);
}

bool InstrumentEngine::publishVoiceSnapshot()
{
    const int n = juce::jmin (synth.getNumVoices(), numVoices);
    bool sounding = false;
    int inUse = 0;
    for (int i = 0; i < numVoices; ++i)
    {
        int note = -1;
        if (i < n)
            if (auto* voice = voicePointers[(size_t) i]; voice != nullptr && voice->isVoiceActive())
            {
                sounding = true;
                ++inUse;
                // A released string rings on by itself; only a note still held is the player's.
                if (! voice->isPlayingButReleased())
                    note = voice->getCurrentlyPlayingNote();
            }
        publishedVoiceNotes[(size_t) i].store (note, std::memory_order_release);
    }
    publishedVoicesInUse.store (inUse, std::memory_order_release);
    for (int i = 0; i < numHarpVoices; ++i)
        sounding = sounding || harpVoices[(size_t) i]->getString().isActive();
    return sounding;
}

void InstrumentEngine::tidyIdleVoices (int numSamples) noexcept
{
    // One voice's lines per 32 samples of the block: a small block empties one, a long block as
    // many as take about the same share of its time.
    int steps = std::max (1, numSamples / 32);
    for (int i = 0; i < numHarpVoices && steps > 0; ++i)
    {
        auto* voice = harpVoices[(size_t) nextVoiceToTidy];
        nextVoiceToTidy = (nextVoiceToTidy + 1) % numHarpVoices;
        if (voice->emptyUnusedLines())
            --steps;
    }
}

bool InstrumentEngine::voicesAtRest() const noexcept
{
    return voicesMayRest && quietVoiceBlocks >= voiceRestBlocks && numHarpVoices > 0 && numHarpVoices == synth.getNumVoices();
}

//==============================================================================
void InstrumentEngine::process (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, const EngineSettings& settings)
{
    juce::ScopedNoDenormals noDenormals;

    const int numChannels = buffer.getNumChannels();
    const int numSamples = buffer.getNumSamples();
    if (numChannels <= 0 || numSamples <= 0)
        return;

    if (preparedBlockSize <= 0)
    {
        buffer.clear();
        return;
    }

    if (numSamples <= preparedBlockSize)
    {
        processChunk (buffer, midi, settings);
        return;
    }

    // A host may send more than it promised: run it in pieces of the prepared size, each with
    // the MIDI events that fall into it.
    for (int start = 0; start < numSamples; start += preparedBlockSize)
    {
        const int length = juce::jmin (preparedBlockSize, numSamples - start);
        juce::AudioBuffer<float> chunk (buffer.getArrayOfWritePointers(), numChannels, start, length);

        chunkMidi.clear();
        for (const auto metadata : midi)
            if (metadata.samplePosition >= start && metadata.samplePosition < start + length
                && metadata.numBytes > 0 && ! isSystemMessage (metadata.data))
                addWithinReserve (chunkMidi, metadata.data, metadata.numBytes, metadata.samplePosition - start);

        processChunk (chunk, chunkMidi, settings);
    }
}

bool InstrumentEngine::addWithinReserve (juce::MidiBuffer& target, const juce::uint8* data, int size, int position) noexcept
{
    // A MidiBuffer stores each event as its position, its length and its bytes; prepare
    // reserved at least reservedMidiBytes for them.
    const int needed = target.data.size() + (int) (sizeof (juce::int32) + sizeof (juce::uint16)) + size;
    if (needed > reservedMidiBytes)
    {
        droppedMidiEvents.fetch_add (1, std::memory_order_relaxed);
        return false;
    }
    target.addEvent (data, size, position);
    return true;
}

// Once per block, before the block's notes start: the voices read nothing else.
void InstrumentEngine::takeSettings (const EngineSettings& settings) noexcept
{
    sympatheticPool.setAmount (settings.sympatheticAmount);
    sympatheticPool.setQ (settings.sympatheticQ);
    voiceSettings = settings.voice;
    hostBpm.store (sanitiseTempo (settings.hostBpm), std::memory_order_release);
    sympatheticPool.rebuildCouplings();
}

// Keyswitch notes set the held flags and never reach the voices.
bool InstrumentEngine::consumeKeyswitch (bool noteOn, bool noteOff, int note, int freeNote, int scaleNote) noexcept
{
    KeyswitchFilter::Held held { freeKeyswitchHeld.load (std::memory_order_acquire),
                                 scaleKeyswitchHeld.load (std::memory_order_acquire) };
    if (! KeyswitchFilter { freeNote, scaleNote }.take (noteOn, noteOff, note, held))
        return false;

    // A keyswitch pressed is marked held before the other one is let go.
    if (held.scale)
        scaleKeyswitchHeld.store (true, std::memory_order_release);
    freeKeyswitchHeld.store (held.free, std::memory_order_release);
    scaleKeyswitchHeld.store (held.scale, std::memory_order_release);
    return true;
}

void InstrumentEngine::processBypassed (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi,
                                        const EngineSettings& settings)
{
    buffer.clear();
    resumeAfterBypass.store (true, std::memory_order_relaxed);

    // Everything the player does but start notes counts as in a processed block: keys let go
    // release their notes (and keyswitches), the pedals, the wheel and the other controllers
    // move, all notes off lets go of the keys. All sound off silences the strings at once and
    // empties what rings after them: the output is silent already, and nothing of it may come
    // back when the bypass ends.
    const int freeNote = (int) settings.freeKeyswitchNote;
    const int scaleNote = (int) settings.scaleKeyswitchNote;
    for (const auto metadata : midi)
    {
        const auto* data = metadata.data;
        const int size = metadata.numBytes;
        if (data == nullptr || size <= 0 || data[0] < 0x80 || isSystemMessage (data))
            continue;
        // A channel message is at most three bytes: what a host sends beyond them is no part of it.
        const int length = juce::MidiMessage::getMessageLengthFromFirstByte (data[0]);
        if (size < length)
            continue;

        const int status = data[0] & 0xf0;
        const bool hasNoteBytes = status == 0x80 || status == 0x90;
        const bool noteOn = hasNoteBytes && status == 0x90 && data[2] > 0;
        const bool noteOff = hasNoteBytes && ! noteOn;
        if (consumeKeyswitch (noteOn, noteOff, hasNoteBytes ? data[1] : -1, freeNote, scaleNote) || noteOn)
            continue;

        const juce::MidiMessage message (data, length, 0.0);
        if (message.isAllSoundOff())
        {
            synth.silenceEveryVoice (0.0);
            clearTails();
        }
        else
        {
            synth.takeEventUnrendered (message);
        }
    }

    const auto scope = notesFromEditor.read (notesFromEditor.getNumReady());
    const auto release = [this] (int start, int count)
    {
        for (int i = start; i < start + count; ++i)
            if (! notesFromEditorSlots[(size_t) i].isNoteOn)
                synth.noteOff (1, notesFromEditorSlots[(size_t) i].note, 0.0f, true);
    };
    release (scope.startIndex1, scope.blockSize1);
    release (scope.startIndex2, scope.blockSize2);

    updateGlissandoMode (settings);
    publishVoiceSnapshot();
    quietVoiceBlocks = 0;
}

void InstrumentEngine::processChunk (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& hostMidi,
                                     const EngineSettings& settings)
{
    const int numSamples = buffer.getNumSamples();

    // Back from the bypassed path: what the effects held is stale, and the strings stood still
    // mid-waveform. Empty the effects and fade the output in.
    if (resumeAfterBypass.exchange (false, std::memory_order_relaxed))
        effects.resumeWithFadeIn();

    takeSettings (settings);

    // Keyswitches are consumed here; every other event goes on to the synthesiser unchanged.
    const int freeNote = (int) settings.freeKeyswitchNote;
    const int scaleNote = (int) settings.scaleKeyswitchNote;
    blockMidi.clear();

    // A reset means the caller stopped processing, so this block starts a new stream: what
    // sounded before is already gone from what the host plays. It goes at once, before this
    // block's notes, and no fade passes over them (they are often the first of the next playback).
    const bool hostReset = resetPending.exchange (false, std::memory_order_acq_rel);
    if (hostReset)
    {
        synth.silenceEveryVoice (0.0);
        clearTails();
        effects.cancelSoundOff();
    }

    for (const auto metadata : hostMidi)
    {
        const auto* data = metadata.data;
        const int size = metadata.numBytes;
        if (data == nullptr || size <= 0)
            continue;

        // A message shorter than its status byte promises would have the synthesiser read bytes
        // that are not there: drop it, as any receiver drops a broken message.
        if (data[0] < 0x80 || (data[0] != 0xf0 && size < juce::MidiMessage::getMessageLengthFromFirstByte (data[0])))
            continue;
        if (isSystemMessage (data))
            continue;

        const int status = data[0] & 0xf0;
        const bool hasNoteBytes = size >= 3 && (status == 0x80 || status == 0x90);
        const bool noteOn = hasNoteBytes && status == 0x90 && data[2] > 0;
        const bool noteOff = hasNoteBytes && (status == 0x80 || (status == 0x90 && data[2] == 0));
        const int note = hasNoteBytes ? data[1] : -1;

        if (consumeKeyswitch (noteOn, noteOff, note, freeNote, scaleNote))
            continue;

        if (! addWithinReserve (blockMidi, data, size, metadata.samplePosition))
            continue;

        if (status == 0xb0 && size >= 3 && data[1] == 120)
            effects.startSoundOff (metadata.samplePosition);

        if (noteOn)
            notesToEditor.push (note, (float) data[2] / 127.0f);
        else if (noteOff)
            notesToEditor.push (note, 0.0f);
    }

    updateGlissandoMode (settings);
    const bool uiNotes = applyUiNotes();

    // Nothing reaches the voices this block; resting, they have nothing to do in it.
    const bool voicesUntouched = blockMidi.isEmpty() && ! uiNotes && ! hostReset;
    const bool voicesResting = voicesUntouched && voicesAtRest();

    for (int i = 0; i < numVoiceBuffers; ++i)
        if (auto* vb = voiceBuffers[(size_t) i])
            vb->clear();

    // Channel 0 carries the instrument up to the effects (the other channels are copied from it
    // after the body), so the voices and the pool add into it alone, and only it needs clearing.
    // A block in which nothing wrote into it is known to be silent without looking.
    float* const instrument[] = { buffer.getWritePointer (0) };
    juce::AudioBuffer<float> mono (instrument, 1, numSamples);
    mono.clear();
    if (! voicesResting)
        synth.renderBlock (mono, blockMidi, numSamples);
    else
        synth.restVoices (numSamples);
    sympatheticPool.renderBlock (mono, 0, numSamples);

    const bool crosstalkAdded = crosstalk.apply (buffer.getWritePointer (0), numSamples, settings.stringCrosstalk, synth,
                                                 voiceBuffers, numVoiceBuffers);
    bool silent = mono.hasBeenCleared() && ! crosstalkAdded;

    pushBodySettings (settings);
    if (runBody (buffer.getWritePointer (0), numSamples, silent))
        silent = false;

    // Channel 0 carries the instrument; the other channels are copies of it.
    for (int ch = 1; ch < buffer.getNumChannels(); ++ch)
        buffer.copyFrom (ch, 0, buffer, 0, 0, numSamples);

    effects.process (buffer, settings.effects, silent);
    if (effects.processOutput (buffer, settings.masterVolume))
    {
        body.reset();
        sympatheticPool.silence();
    }

    tidyIdleVoices (numSamples);

    // Resting voices left what was published as it was.
    if (! voicesResting)
    {
        const bool sounding = publishVoiceSnapshot();
        quietVoiceBlocks = voicesUntouched && ! sounding ? juce::jmin (quietVoiceBlocks + 1, voiceRestBlocks) : 0;
    }
}

// The body sleeps once the strings are silent and its resonances have rung out; the first sound,
// or a setting that moves, wakes it.
bool InstrumentEngine::runBody (float* mono, int numSamples, bool silent) noexcept
{
    const bool silentInput = silent || SilenceSleep::isSilent (mono, numSamples);
    if (! bodySleep.runs (silentInput && ! body.isMoving()))
        return false;

    for (int i = 0; i < numSamples; ++i)
        mono[i] = body.processSample (mono[i]);

    if (bodySleep.fallsAsleep (silentInput && ! body.isMoving() && ! body.isRinging (SilenceSleep::threshold), numSamples))
        body.reset();
    return true;
}

void InstrumentEngine::pushBodySettings (const EngineSettings& s) noexcept
{
    body.setBody (s.bodySize, juce::jlimit (0, 3, (int) s.woodType), s.bodyResonance);
    body.setModeSpread (s.bodyModeSpread);
}

void InstrumentEngine::allowStagesToSleepForTesting (bool allowed) noexcept
{
    bodySleep.allowSleep (allowed);
    effects.allowSleep (allowed);
    voicesMayRest = allowed;
}

int InstrumentEngine::getSleepingStagesForTesting() const noexcept
{
    const int bodyBit = bodySleep.isAsleep() ? 1 : 0;
    const int restBit = voicesAtRest() ? 32 : 0;
    return bodyBit | (effects.getSleepingStages() << 1) | restBit;
}

} // namespace kvelisto
