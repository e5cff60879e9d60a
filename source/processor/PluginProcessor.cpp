#include "processor/PluginProcessor.h"
#include "processor/KeyswitchFilter.h"
#include "editor/PluginEditor.h"
#include "presets/FactoryPresets.h"
#include "voice/HarpSynthVoice.h"
#include "voice/VoiceSetUp.h"

#include <cmath>

namespace kvelisto
{

namespace
{
namespace ID = params::ID;

// In the order of the processor's CachedParameter.
constexpr const params::Spec* cachedParameters[] = {
    &ID::chorusBypass, &ID::chorusRate, &ID::chorusDepth, &ID::chorusMix,
    &ID::delayBypass, &ID::delayTime, &ID::delayFeedback, &ID::delayMode, &ID::delayMix,
    &ID::eqBypass, &ID::eqLowGain, &ID::eqMidGain, &ID::eqMidFreq, &ID::eqHighGain,
    &ID::reverbBypass, &ID::reverbSize, &ID::reverbDamp, &ID::reverbPredelay, &ID::reverbMix
};

bool isOn (float plainSwitchValue) noexcept { return plainSwitchValue >= 0.5f; }

// A choice's plain value (which a host's automation may leave between two choices) as an index:
// truncated, 0 below 0 or for a value that is not a number. The voices keep it within the list.
int choiceIndex (float plain) noexcept
{
    return plain >= 1.0f ? static_cast<int> (std::min (plain, 1024.0f)) : 0;
}

// System messages (SysEx above all, which the synthesiser would copy to the heap) mean nothing
// to the strings.
bool isSystemMessage (const juce::uint8* data) noexcept { return data[0] >= 0xf0; }

// Runs an effect while its gate lets it and it is awake; clears it once a closing fade has
// ended, and empties it when it falls asleep. `moved`: one of its settings changed this block
// (that wakes it, so its ramps and crossfades start where running on would start them);
// `ringQuiet`: after processing, whether what it adds of its own is below the threshold;
// `whileAsleep`: what still moves on in a block it sleeps through. `silent`: the buffer holds
// only zeros (no need to look); false once the effect has processed it.
template <typename Process, typename Clear, typename RingQuiet, typename Silence, typename WhileAsleep>
void runGated (EffectGate& gate, SilenceSleep& sleep, bool open, bool moved, bool& silent, const juce::AudioBuffer<float>& buffer,
               Process&& process, Clear&& clear, RingQuiet&& ringQuiet, Silence&& silence, WhileAsleep&& whileAsleep)
{
    if (! gate.runs (open))
        return;

    const int numSamples = buffer.getNumSamples();
    const bool silentInput = silent || SilenceSleep::isSilent (buffer, buffer.getNumChannels());
    const bool working = sleep.runs (silentInput && ! moved);
    if (working)
    {
        process();
        silent = false;
    }
    else
    {
        whileAsleep();
    }

    if (gate.fadeEnded (open, numSamples))
    {
        clear();
        sleep.wake();
        return;
    }
    if (working && sleep.fallsAsleep (silentInput && ! moved && ringQuiet(), numSamples))
        silence();
}

// A stage's settings as read this block; true when any differs from the last block's.
template <size_t N>
bool settingsMoved (std::array<float, N>& last, const std::array<float, N>& now) noexcept
{
    bool moved = false;
    for (size_t i = 0; i < N; ++i)
        moved = moved || ! juce::exactlyEqual (last[i], now[i]);
    last = now;
    return moved;
}

// A tempo the host can't really mean (0, negative, NaN, absurdly fast) counts as no tempo.
double sanitiseTempo (const juce::Optional<double>& bpm) noexcept
{
    if (bpm.hasValue() && std::isfinite (*bpm) && *bpm > 0.0 && *bpm <= 1000.0)
        return *bpm;
    return 120.0;
}

struct VoiceFloatSetting
{
    float VoiceSettings::*setting;
    const params::Spec* parameter;
};

struct VoiceChoiceSetting
{
    int VoiceSettings::*setting;
    const params::Spec* parameter;
    float offset;
};

// Which parameter each voice setting follows.
constexpr VoiceFloatSetting voiceFloatSettings[] = {
    { &VoiceSettings::humanize, &ID::humanize },
    { &VoiceSettings::brightness, &ID::brightness },
    { &VoiceSettings::timbre, &ID::timbre },
    { &VoiceSettings::decayTime, &ID::decayTime },
    { &VoiceSettings::pluckPosition, &ID::pluckPosition },
    { &VoiceSettings::fingerHardness, &ID::fingerHardness },
    { &VoiceSettings::stringStiffness, &ID::stringStiffness },
    { &VoiceSettings::stringTension, &ID::stringTension },
    { &VoiceSettings::stringGauge, &ID::stringGauge },
    { &VoiceSettings::stringLength, &ID::stringLength },
    { &VoiceSettings::attackNoise, &ID::attackNoise },
    { &VoiceSettings::bridgeBrightness, &ID::bridgeBrightness },
    { &VoiceSettings::glissandoExcitation, &ID::glissandoExcitation },
    { &VoiceSettings::freeCustomSemitones, &ID::freeCustomSemitones },
    { &VoiceSettings::glissandoTime, &ID::glissandoTime },
    { &VoiceSettings::glissandoSpeed, &ID::glissandoSpeed },
    { &VoiceSettings::glissandoCustomSemitones, &ID::glissandoCustomSemitones },
    { &VoiceSettings::glissandoHumanize, &ID::glissandoHumanize },
    { &VoiceSettings::glissandoVelStart, &ID::glissandoVelStart },
    { &VoiceSettings::glissandoVelEnd, &ID::glissandoVelEnd },
};
// Choices arrive as indices; the string material rounds to the nearest one, the others truncate.
constexpr VoiceChoiceSetting voiceChoiceSettings[] = {
    { &VoiceSettings::stringMaterial, &ID::stringMaterial, 0.5f },
    { &VoiceSettings::technique, &ID::technique, 0.0f },
    { &VoiceSettings::freeShape, &ID::freeShape, 0.0f },
    { &VoiceSettings::freeInterval, &ID::freeInterval, 0.0f },
    { &VoiceSettings::freeDirection, &ID::freeDirection, 0.0f },
    { &VoiceSettings::freeTempoSync, &ID::freeTempoSync, 0.0f },
    { &VoiceSettings::glissandoScale, &ID::glissandoScale, 0.0f },
    { &VoiceSettings::glissandoTonic, &ID::glissandoTonic, 0.0f },
    { &VoiceSettings::glissandoShape, &ID::glissandoShape, 0.0f },
    { &VoiceSettings::glissandoInterval, &ID::glissandoInterval, 0.0f },
    { &VoiceSettings::glissandoDirection, &ID::glissandoDirection, 0.0f },
    { &VoiceSettings::scaleTempoSync, &ID::scaleTempoSync, 0.0f },
};

static_assert (std::size (voiceFloatSettings) == KVelistoAudioProcessor::numVoiceFloatSettings);
static_assert (std::size (voiceChoiceSettings) == KVelistoAudioProcessor::numVoiceChoiceSettings);
} // namespace

KVelistoAudioProcessor::KVelistoAudioProcessor()
    : AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, "Parameters", createParameterLayout()),
      presetManager (parameters, "K-Velisto", "Default")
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
    cacheVoiceParameters();

    static_assert (std::size (cachedParameters) == numCachedParameters);
    for (size_t i = 0; i < cachedParameterValues.size(); ++i)
        cachedParameterValues[i] = cachedValue (*cachedParameters[i]);
    stringCrosstalkValue = cachedValue (ID::stringCrosstalk);

    auto& p = blockParams;
    p.sympatheticAmount = cachedValue (ID::sympatheticAmount);
    p.sympatheticQ = cachedValue (ID::sympatheticQ);
    p.freeKeyswitchNote = cachedValue (ID::freeKeyswitchNote);
    p.scaleKeyswitchNote = cachedValue (ID::scaleKeyswitchNote);
    p.bodySize = cachedValue (ID::bodySize);
    p.bodyResonance = cachedValue (ID::bodyResonance);
    p.woodType = cachedValue (ID::woodType);
    p.bodyModeSpread = cachedValue (ID::bodyModeSpread);
    p.masterVolume = cachedValue (ID::masterVolume);
    p.freeToggle = cachedValue (ID::freeToggle);
    p.scaleToggle = cachedValue (ID::scaleToggle);

    parameters.addParameterListener (ID::freeToggle.id, this);
    parameters.addParameterListener (ID::scaleToggle.id, this);
    // A parameter's listener list grows its record of calls in progress on its first call, which
    // made a host's first automation of a switch allocate on the audio thread: each list is
    // called once here, with the switch's own value (parameterChanged then only recomputes the
    // mode, which is already right).
    for (const auto* spec : { &ID::freeToggle, &ID::scaleToggle })
        if (auto* parameter = parameters.getParameter (spec->id))
            parameter->sendValueChangedMessageToListeners (parameter->getValue());
    parameters.state.addListener (&exclusionPublisher);

    presetManager.setCustomStateCallbacks ([this]
                                           { return tuningController.saveState(); },
                                           [this] (const juce::var& state)
                                           { tuningController.restoreState (state); });
}

KVelistoAudioProcessor::~KVelistoAudioProcessor()
{
    parameters.state.removeListener (&exclusionPublisher);
    exclusionPublisher.stopTimer();
    parameters.removeParameterListener (ID::freeToggle.id, this);
    parameters.removeParameterListener (ID::scaleToggle.id, this);
}

params::CachedValue KVelistoAudioProcessor::cachedValue (const params::Spec& spec)
{
    return { parameters.getRawParameterValue (spec.id), spec.defaultValue };
}

bool KVelistoAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    // Every stage after the voices works on one or two channels.
    if (layouts.inputBuses.size() > 0 && ! layouts.getMainInputChannelSet().isDisabled())
        return false;
    const auto out = layouts.getMainOutputChannelSet();
    return out == juce::AudioChannelSet::mono() || out == juce::AudioChannelSet::stereo();
}

void KVelistoAudioProcessor::replaceVoicesForTesting (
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
void KVelistoAudioProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    const int maxBlock = juce::jmax (1, maximumExpectedSamplesPerBlock);
    preparedBlockSize = maxBlock;
    quietVoiceBlocks = 0;

    prepareHarpVoices (synth, sampleRate, maxBlock);

    FactoryPresetInstaller (presetManager);

    sympatheticPool.prepare (sampleRate, maxBlock);
    sympatheticPool.setStringLevel (StringModel::outputLevel);
    // The body starts at the settings in force (and at those of its first block, if they differ:
    // nothing sounds yet to glide from).
    pushBodySettings();
    body.prepare (sampleRate);

    crosstalkCoefficient = 1.0f - std::exp (-12566.371f / (float) sampleRate);

    const auto numChannels = (juce::uint32) juce::jmax (1, getTotalNumOutputChannels());
    const juce::dsp::ProcessSpec spec { sampleRate, (juce::uint32) maxBlock, numChannels };
    prepareChorus (chorus, spec);
    delay.prepare (spec);
    equaliser.prepare (spec);
    reverb.prepare (spec);
    for (auto* gate : { &chorusGate, &delayGate, &eqGate, &reverbGate })
        gate->prepare (sampleRate);
    tailMarginSamples = (int) std::ceil (sampleRate * rampTailSeconds);
    bodySleep.prepare (sampleRate, rampTailSeconds);
    chorusSleep.prepare (sampleRate, rampTailSeconds);
    delaySleep.prepare (sampleRate, rampTailSeconds);
    eqSleep.prepare (sampleRate, rampTailSeconds);
    reverbSleep.prepare (sampleRate, ReverbStage::maxTailSeconds + rampTailSeconds);

    masterGain.reset (sampleRate, gainSmoothingSeconds);
    masterGainSnapPending = true;
    outputLimiter.prepare (sampleRate);
    resumeFade.reset (sampleRate, resumeFadeSeconds);
    resumeFade.setCurrentAndTargetValue (1.0f);
    resumeAfterBypass.store (false, std::memory_order_relaxed);
    crosstalkLowPass.fill (0.0f);
    crosstalkSum.assign ((size_t) maxBlock, 0.0f);

    // Room for a dense block of MIDI; what does not fit is dropped, never allocated for.
    blockMidi.ensureSize ((size_t) reservedMidiBytes);
    chunkMidi.ensureSize ((size_t) reservedMidiBytes);

    // Preparing silences everything already.
    soundOffFade.prepare (sampleRate);
    hostResetPending.store (false, std::memory_order_relaxed);
}

void KVelistoAudioProcessor::reset()
{
    // The host may call this from any thread: the next block starts from silence.
    hostResetPending.store (true, std::memory_order_release);
}

void KVelistoAudioProcessor::clearTails() noexcept
{
    body.reset();
    resetEffects();
    sympatheticPool.silence();
    outputLimiter.reset();
}

//==============================================================================
// Any thread (host automation, editor, preset, state restore). Sets no parameter: see
// publishToggleExclusion.
void KVelistoAudioProcessor::parameterChanged (const juce::String& parameterID, float newValue)
{
    if (isOn (newValue))
    {
        if (parameterID == ID::freeToggle.id)
            lastSwitchedOn.store (freeSwitch, std::memory_order_release);
        else if (parameterID == ID::scaleToggle.id)
            lastSwitchedOn.store (scaleSwitch, std::memory_order_release);
        exclusionToPublish.store (true, std::memory_order_release);
        if (juce::MessageManager::existsAndIsCurrentThread())
            exclusionPublisher.schedule();
    }

    updateGlissandoMode();
}

void KVelistoAudioProcessor::updateGlissandoMode()
{
    const bool freeOn = isOn (readParam (blockParams.freeToggle));
    const bool scaleOn = isOn (readParam (blockParams.scaleToggle));

    auto mode = GlideMode::off;
    if (scaleKeyswitchHeld.load (std::memory_order_acquire))
        mode = GlideMode::scale;
    else if (freeKeyswitchHeld.load (std::memory_order_acquire))
        mode = GlideMode::free;
    else if (freeOn && scaleOn) // until the other switch is seen off, the last one switched on wins
        mode = lastSwitchedOn.load (std::memory_order_acquire) == freeSwitch ? GlideMode::free : GlideMode::scale;
    else if (scaleOn)
        mode = GlideMode::scale;
    else if (freeOn)
        mode = GlideMode::free;

    glissandoMode.store (mode, std::memory_order_release);
}

// Message thread: tells the host that the switch not switched on last is off (even when it
// already was, so automation lanes record the pair).
void KVelistoAudioProcessor::publishToggleExclusion()
{
    const bool switchedOn = exclusionToPublish.exchange (false, std::memory_order_acq_rel);
    if (! switchedOn && ! bothTogglesOn())
        return;

    const bool freeWon = lastSwitchedOn.load (std::memory_order_acquire) == freeSwitch;
    const auto& winner = freeWon ? blockParams.freeToggle : blockParams.scaleToggle;
    if (! isOn (readParam (winner)))
        return; // switched off again meanwhile: nothing to exclude

    if (auto* other = parameters.getParameter (freeWon ? ID::scaleToggle.id : ID::freeToggle.id))
        other->setValueNotifyingHost (0.0f);

    // Into the parameter state's tree at once (copying the state writes it): a host that turned
    // the switch on again before the tree's next update would leave the tree as it was, and
    // the change would never reach the message thread.
    parameters.copyState();

    updateGlissandoMode();
}

bool KVelistoAudioProcessor::exclusionWaits() const noexcept
{
    return exclusionToPublish.load (std::memory_order_acquire) || bothTogglesOn();
}

bool KVelistoAudioProcessor::bothTogglesOn() const noexcept
{
    return isOn (readParam (blockParams.freeToggle)) && isOn (readParam (blockParams.scaleToggle));
}

//==============================================================================
void KVelistoAudioProcessor::noteOnFromUi (int note, float velocity)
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

void KVelistoAudioProcessor::noteOffFromUi (int note)
{
    note = juce::jlimit (0, 127, note);

    const auto scope = notesFromEditor.write (1);
    if (scope.blockSize1 > 0)
    {
        notesFromEditorSlots[(size_t) scope.startIndex1] = { note, 0.0f, false };
        notesToEditor.push (note, 0.0f);
    }
}

bool KVelistoAudioProcessor::applyUiNotes()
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

void KVelistoAudioProcessor::getHeldNotes (std::vector<int>& notes, std::vector<double>& frequencies) const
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

int KVelistoAudioProcessor::getActiveVoiceCount() const
{
    int count = 0;
    for (const auto& published : publishedVoiceNotes)
        if (published.load (std::memory_order_acquire) >= 0)
            ++count;
    return count;
}

bool KVelistoAudioProcessor::publishVoiceSnapshot()
{
    const int n = juce::jmin (synth.getNumVoices(), numVoices);
    bool sounding = false;
    for (int i = 0; i < numVoices; ++i)
    {
        int note = -1;
        if (i < n)
            if (auto* voice = voicePointers[(size_t) i]; voice != nullptr && voice->isVoiceActive())
            {
                sounding = true;
                // A released string rings on by itself; only a note still held is the player's.
                if (! voice->isPlayingButReleased())
                    note = voice->getCurrentlyPlayingNote();
            }
        publishedVoiceNotes[(size_t) i].store (note, std::memory_order_release);
    }
    for (int i = 0; i < numHarpVoices; ++i)
        sounding = sounding || harpVoices[(size_t) i]->getString().isActive();
    return sounding;
}

void KVelistoAudioProcessor::tidyIdleVoices (int numSamples) noexcept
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

bool KVelistoAudioProcessor::voicesAtRest() const noexcept
{
    return voicesMayRest && quietVoiceBlocks >= voiceRestBlocks && numHarpVoices > 0 && numHarpVoices == synth.getNumVoices();
}

//==============================================================================
void KVelistoAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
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
        processChunk (buffer, midi);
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

        processChunk (chunk, chunkMidi);
    }
}

bool KVelistoAudioProcessor::addWithinReserve (juce::MidiBuffer& target, const juce::uint8* data, int size,
                                               int position) noexcept
{
    // A MidiBuffer stores each event as its position, its length and its bytes; prepareToPlay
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

void KVelistoAudioProcessor::updateHostTempo()
{
    double bpm = 120.0;
    if (auto* host = getPlayHead())
        if (const auto position = host->getPosition())
            bpm = sanitiseTempo (position->getBpm());
    hostBpm.store (bpm, std::memory_order_release);
}

void KVelistoAudioProcessor::cacheVoiceParameters()
{
    for (size_t i = 0; i < std::size (voiceFloatSettings); ++i)
        voiceFloatValues[i] = cachedValue (*voiceFloatSettings[i].parameter);
    for (size_t i = 0; i < std::size (voiceChoiceSettings); ++i)
        voiceChoiceValues[i] = cachedValue (*voiceChoiceSettings[i].parameter);
}

// Once per block, before the block's notes start: the voices read nothing else.
void KVelistoAudioProcessor::fillVoiceSettings() noexcept
{
    for (size_t i = 0; i < std::size (voiceFloatSettings); ++i)
        voiceSettings.*voiceFloatSettings[i].setting = readParam (voiceFloatValues[i]);
    for (size_t i = 0; i < std::size (voiceChoiceSettings); ++i)
        voiceSettings.*voiceChoiceSettings[i].setting = choiceIndex (readParam (voiceChoiceValues[i]) + voiceChoiceSettings[i].offset);
}

// Keyswitch notes set the held flags and never reach the voices.
bool KVelistoAudioProcessor::consumeKeyswitch (bool noteOn, bool noteOff, int note, int freeNote, int scaleNote) noexcept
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

void KVelistoAudioProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    buffer.clear();
    resumeAfterBypass.store (true, std::memory_order_relaxed);

    tuningController.pushParameters();

    // Keys let go while bypassed must not stay held: keyswitch flags follow the keys, and
    // note-offs (the host's and the editor's) release their voices. New notes don't start.
    const int freeNote = (int) readParam (blockParams.freeKeyswitchNote);
    const int scaleNote = (int) readParam (blockParams.scaleKeyswitchNote);
    for (const auto metadata : midi)
    {
        const auto* data = metadata.data;
        if (data == nullptr || metadata.numBytes < 3)
            continue;

        const int status = data[0] & 0xf0;
        const bool noteOn = status == 0x90 && data[2] > 0;
        const bool noteOff = status == 0x80 || (status == 0x90 && data[2] == 0);
        if (consumeKeyswitch (noteOn, noteOff, data[1], freeNote, scaleNote) || ! noteOff)
            continue;

        synth.noteOff ((data[0] & 0x0f) + 1, data[1], (float) data[2] / 127.0f, true);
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

    updateGlissandoMode();
    publishVoiceSnapshot();
    quietVoiceBlocks = 0;
}

void KVelistoAudioProcessor::processChunk (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& hostMidi)
{
    const int numSamples = buffer.getNumSamples();
    auto& p = blockParams;

    // Back from the bypassed path: what the effects held is stale, and the strings stood still
    // mid-waveform. Empty the effects and fade the output in.
    if (resumeAfterBypass.exchange (false, std::memory_order_relaxed))
    {
        resetEffects();
        resumeFade.setCurrentAndTargetValue (0.0f);
        resumeFade.setTargetValue (1.0f);
    }

    sympatheticPool.setAmount (readParam (p.sympatheticAmount));
    sympatheticPool.setQ (readParam (p.sympatheticQ));
    fillVoiceSettings();

    tuningController.pushParameters();

    updateHostTempo();
    sympatheticPool.rebuildCouplings();

    // Keyswitches are consumed here; every other event goes on to the synthesiser unchanged.
    const int freeNote = (int) readParam (p.freeKeyswitchNote);
    const int scaleNote = (int) readParam (p.scaleKeyswitchNote);
    blockMidi.clear();

    // A host resets the plug-in when it stops processing, so this block starts a new stream: what
    // sounded before is already gone from what the host plays. It goes at once, before this
    // block's notes, and no fade passes over them (they are often the first of the next playback).
    const bool hostReset = hostResetPending.exchange (false, std::memory_order_acq_rel);
    if (hostReset)
    {
        synth.silenceEveryVoice (0.0);
        clearTails();
        soundOffFade.cancel();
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
            soundOffFade.start (metadata.samplePosition);

        if (noteOn)
            notesToEditor.push (note, (float) data[2] / 127.0f);
        else if (noteOff)
            notesToEditor.push (note, 0.0f);
    }

    updateGlissandoMode();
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

    const bool crosstalkAdded = applyStringCrosstalk (buffer, numSamples);
    bool silent = mono.hasBeenCleared() && ! crosstalkAdded;

    pushBodySettings();
    if (runBody (buffer.getWritePointer (0), numSamples, silent))
        silent = false;

    // Channel 0 carries the instrument; the other channels are copies of it.
    for (int ch = 1; ch < buffer.getNumChannels(); ++ch)
        buffer.copyFrom (ch, 0, buffer, 0, 0, numSamples);

    runEffects (buffer, silent);
    applyOutputGain (buffer);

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
bool KVelistoAudioProcessor::runBody (float* mono, int numSamples, bool silent) noexcept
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

void KVelistoAudioProcessor::pushBodySettings() noexcept
{
    auto& p = blockParams;
    body.setBody (readParam (p.bodySize), juce::jlimit (0, 3, (int) readParam (p.woodType)),
                  readParam (p.bodyResonance));
    body.setModeSpread (readParam (p.bodyModeSpread));
}

void KVelistoAudioProcessor::applyOutputGain (juce::AudioBuffer<float>& buffer)
{
    const int numSamples = buffer.getNumSamples();

    // The volume glides to a new setting; a freshly prepared processor starts at it.
    const float gain = juce::Decibels::decibelsToGain (readParam (blockParams.masterVolume));
    if (masterGainSnapPending)
    {
        masterGain.setCurrentAndTargetValue (gain);
        masterGainSnapPending = false;
    }
    masterGain.setTargetValue (gain);

    if (masterGain.isSmoothing())
        masterGain.applyGain (buffer, numSamples);
    else if (! juce::exactlyEqual (gain, 1.0f))
        for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
            juce::FloatVectorOperations::multiply (buffer.getWritePointer (ch), gain, numSamples);

    if (resumeFade.isSmoothing())
        resumeFade.applyGain (buffer, numSamples);

    if (soundOffFade.process (buffer))
        clearTails();

    if (outputLimited)
        outputLimiter.process (buffer);
}

namespace
{
// Runs the crosstalk low-pass of `lanes` strings side by side (independent chains keep the
// processor busy) and adds each string's low-passed signal, times its weight, to out, string
// after string: every output sample is the same sum however the strings are grouped.
template <size_t lanes>
void lowPassAndMix (const float* const* x, float* state, const float* weight, float* out, int length, float g) noexcept
{
    float y[lanes], w[lanes];

    for (size_t l = 0; l < lanes; ++l)
    {
        y[l] = state[l];
        w[l] = weight[l];
    }

    for (int i = 0; i < length; ++i)
    {
        float sum = out[i];

        for (size_t l = 0; l < lanes; ++l)
        {
            y[l] = x[l][i] * g + (1.0f - g) * y[l];
            sum += w[l] * y[l];
        }

        out[i] = sum;
    }

    for (size_t l = 0; l < lanes; ++l)
        state[l] = y[l];
}
} // namespace

bool KVelistoAudioProcessor::applyStringCrosstalk (juce::AudioBuffer<float>& buffer, int numSamples)
{
    const float c = readParam (stringCrosstalkValue);
    if (! (c > 0.0001f))
    {
        crosstalkLowPass.fill (0.0f);
        return false;
    }

    const int n = juce::jmin (synth.getNumVoices(), numVoiceBuffers);

    // A voice that did not play this block left its cleared buffer untouched, and a filter at
    // rest fed nothing stays at rest: with every string so, there is nothing to add.
    const auto atRest = [this] (int v)
    {
        const auto* vb = voiceBuffers[(size_t) v];
        return vb == nullptr || (juce::exactlyEqual (crosstalkLowPass[(size_t) v], 0.0f) && vb->hasBeenCleared());
    };
    bool anyMoving = false;
    for (int v = 0; v < n; ++v)
        anyMoving = anyMoving || ! atRest (v);
    if (! anyMoving)
        return false;

    // The pairs follow the notes the voices play sample by sample: the block runs in spans
    // between the samples where a voice took up or gave up a note, so that where the host's
    // blocks end changes nothing.
    std::array<int, numVoices> notes {};
    for (int v = 0; v < n; ++v)
        notes[(size_t) v] = synth.noteAtBlockStart (v);

    const auto* changes = synth.getNoteChanges();
    const int numChanges = synth.getNumNoteChanges();

    // The strings' shares are summed apart, string after string, and added to the output once:
    // small values summed among themselves keep their precision.
    const int length = juce::jmin (numSamples, (int) crosstalkSum.size());
    float* const sum = crosstalkSum.data();
    std::fill (sum, sum + length, 0.0f);

    for (int start = 0, k = 0; start < length;)
    {
        for (; k < numChanges && changes[k].sample <= start; ++k)
            if (changes[k].voice >= 0 && changes[k].voice < n)
                notes[(size_t) changes[k].voice] = changes[k].note;

        const int end = k < numChanges ? juce::jmin (length, changes[k].sample) : length;
        mixCrosstalk (notes, c, sum + start, start, end - start);
        start = end;
    }

    juce::FloatVectorOperations::add (buffer.getWritePointer (0), sum, length);
    return true;
}

void KVelistoAudioProcessor::mixCrosstalk (const std::array<int, numVoices>& notes, float c, float* out, int start,
                                           int length) noexcept
{
    const int n = juce::jmin (synth.getNumVoices(), numVoiceBuffers);

    // The filter is linear, so the sum over neighbouring pairs of k * (lowpass A + lowpass B) is
    // the sum over strings of lowpass(string) times the summed weights of the pairs it is in:
    // one filter per string however many neighbours it has.
    std::array<float, numVoices> weight {};
    for (int a = 0; a < n; ++a)
    {
        for (int b = a + 1; b < n; ++b)
        {
            if (notes[(size_t) a] < 0 || notes[(size_t) b] < 0)
                continue;

            const int d = std::abs (notes[(size_t) a] - notes[(size_t) b]);
            if ((d != 1 && d != 2) || voiceBuffers[(size_t) a] == nullptr || voiceBuffers[(size_t) b] == nullptr)
                continue;

            const float k = c * (d == 1 ? 1.0f : 0.5f) * 0.05f;
            weight[(size_t) a] += k;
            weight[(size_t) b] += k;
        }
    }

    // Every string's filter moves on through this span, coupled or not, so its state never
    // depends on where the host cut the blocks. A string at rest with a silent buffer stays at
    // rest and is skipped (it would add exactly nothing).
    constexpr size_t groupSize = 8;
    const float* inputs[groupSize] {};
    int members[groupSize] {};
    float states[groupSize] {}, weights[groupSize] {};
    size_t grouped = 0;
    const float g = crosstalkCoefficient;

    const auto flush = [&]
    {
        if (grouped == groupSize)
            lowPassAndMix<groupSize> (inputs, states, weights, out, length, g);
        else
            for (size_t m = 0; m < grouped; ++m)
                lowPassAndMix<1> (inputs + m, states + m, weights + m, out, length, g);

        for (size_t m = 0; m < grouped; ++m)
            crosstalkLowPass[(size_t) members[m]] = states[m];

        grouped = 0;
    };

    for (int v = 0; v < n; ++v)
    {
        const auto* vb = voiceBuffers[(size_t) v];
        if (vb == nullptr)
            continue;

        const int available = juce::jmin (length, vb->getNumSamples() - start);
        if (available <= 0)
            continue;

        const auto* x = vb->getReadPointer (0, start);
        if (juce::exactlyEqual (crosstalkLowPass[(size_t) v], 0.0f)
            && (vb->hasBeenCleared() || juce::FloatVectorOperations::findMinAndMax (x, available) == juce::Range<float>()))
            continue;

        if (available < length)
        {
            flush();
            lowPassAndMix<1> (&x, &crosstalkLowPass[(size_t) v], &weight[(size_t) v], out, available, g);
            continue;
        }

        inputs[grouped] = x;
        members[grouped] = v;
        states[grouped] = crosstalkLowPass[(size_t) v];
        weights[grouped] = weight[(size_t) v];

        if (++grouped == groupSize)
            flush();
    }

    flush();
}

void KVelistoAudioProcessor::runEffects (juce::AudioBuffer<float>& buffer, bool silent)
{
    // clang-format off
    const auto value = [this] (CachedParameter id) { return readParam (cachedParameterValues[(size_t) id]); };
    // clang-format on
    const int numSamples = buffer.getNumSamples();

    juce::dsp::AudioBlock<float> block (buffer);
    juce::dsp::ProcessContextReplacing<float> context (block);

    // An effect is open when it is switched on and its mix is above 0.001. A closing effect
    // runs on while its mix (for the equaliser: its gains) glides to nothing, and is then
    // cleared; a switched-off effect keeps its other settings.
    const bool chorusOn = ! isOn (value (chorusBypass));
    const bool chorusOpen = chorusOn && value (chorusMix) > 0.001f;
    if (chorusOn)
        updateChorus (chorus, value (chorusRate), value (chorusDepth), chorusOpen ? value (chorusMix) : 0.0f);
    else
        chorus.setMix (0.0f);
    // Asleep, the chorus still moves its sweep on, so it wakes where running on would have had it.
    // Its line holds the last few milliseconds of its input only.
    // clang-format off
    const bool chorusMoved = settingsMoved (chorusSettings, { chorusOn ? value (chorusRate) : 0.0f,
                                                              chorusOn ? value (chorusDepth) : 0.0f,
                                                              chorusOpen ? value (chorusMix) : 0.0f, 0.0f })
                             || chorus.isMoving();
    runGated (chorusGate, chorusSleep, chorusOpen, chorusMoved, silent, buffer,
              [&] { chorus.process (context); }, [&] { chorus.reset(); },
              [&] { return SilenceSleep::isSilent (buffer, buffer.getNumChannels()); }, [&] { chorus.silence(); },
              [&] { chorus.skip (numSamples); });
    // clang-format on

    const bool delayOn = ! isOn (value (delayBypass));
    const bool delayOpen = delayOn && value (delayMix) > 0.001f;
    if (delayOn)
    {
        delay.setDelaySeconds (value (delayTime));
        delay.setFeedback (value (delayFeedback));
        delay.setPingPong ((int) value (delayMode));
    }
    delay.setMix (delayOpen ? value (delayMix) : 0.0f);
    // What the lines hold is what went in over the last delay time.
    delaySleep.setTailSamples ((int) delay.getDelaySamples() + tailMarginSamples);
    // clang-format off
    const bool delayMoved = settingsMoved (delaySettings, { delayOn ? value (delayTime) : 0.0f, value (delayFeedback),
                                                            value (delayMode), delayOpen ? value (delayMix) : 0.0f });
    runGated (delayGate, delaySleep, delayOpen, delayMoved, silent, buffer,
              [&] { delay.process (context); }, [&] { delay.reset(); },
              [&] { return delay.wasWetSilent(); }, [&] { delay.silence(); }, [] {});
    // clang-format on

    const bool eqOpen = ! isOn (value (eqBypass));
    const std::array<float, 4> eqNow { eqOpen ? value (eqLowGain) : 0.0f, eqOpen ? value (eqMidGain) : 0.0f,
                                       value (eqMidFreq), eqOpen ? value (eqHighGain) : 0.0f };
    equaliser.setLowGain (eqNow[0]);
    equaliser.setMidGain (eqNow[1]);
    if (eqOpen)
        equaliser.setMidFrequency (eqNow[2]);
    equaliser.setHighGain (eqNow[3]);
    const bool eqMoved = settingsMoved (eqSettings, eqNow);
    // clang-format off
    runGated (eqGate, eqSleep, eqOpen, eqMoved, silent, buffer,
              [&] { equaliser.process (context); }, [&] { equaliser.reset(); },
              [&] { return SilenceSleep::isSilent (buffer, buffer.getNumChannels()); }, [&] { equaliser.reset(); }, [] {});
    // clang-format on

    const bool reverbOn = ! isOn (value (reverbBypass));
    const bool reverbOpen = reverbOn && value (reverbMix) > 0.001f;
    if (reverbOn)
    {
        reverb.setRoomSize (value (reverbSize));
        reverb.setDamping (value (reverbDamp));
        reverb.setPreDelayMs (value (reverbPredelay));
    }
    reverb.setMix (reverbOpen ? value (reverbMix) : 0.0f);
    // clang-format off
    const bool reverbMoved = settingsMoved (reverbSettings, { value (reverbSize), value (reverbDamp), value (reverbPredelay),
                                                              reverbOpen ? value (reverbMix) : 0.0f });
    runGated (reverbGate, reverbSleep, reverbOpen, reverbMoved, silent, buffer,
              [&] { reverb.process (context); }, [&] { reverb.reset(); },
              [&] { return reverb.wasWetSilent(); }, [&] { reverb.silence(); }, [] {});
    // clang-format on
}

void KVelistoAudioProcessor::allowStagesToSleepForTesting (bool allowed) noexcept
{
    for (auto* sleep : { &bodySleep, &chorusSleep, &delaySleep, &eqSleep, &reverbSleep })
        sleep->allowSleep (allowed);
    voicesMayRest = allowed;
}

int KVelistoAudioProcessor::getSleepingStagesForTesting() const noexcept
{
    int bits = 0, bit = 1;
    for (const auto* sleep : { &bodySleep, &chorusSleep, &delaySleep, &eqSleep, &reverbSleep })
    {
        bits |= sleep->isAsleep() ? bit : 0;
        bit <<= 1;
    }
    return bits | (voicesAtRest() ? bit : 0);
}

void KVelistoAudioProcessor::resetEffects() noexcept
{
    chorus.reset();
    delay.reset();
    equaliser.reset();
    reverb.reset();
    for (auto* gate : { &chorusGate, &delayGate, &eqGate, &reverbGate })
        gate->reset();
    for (auto* sleep : { &chorusSleep, &delaySleep, &eqSleep, &reverbSleep })
        sleep->wake();
}

juce::AudioProcessorEditor* KVelistoAudioProcessor::createEditor()
{
    return new KVelistoAudioProcessorEditor (*this);
}

} // namespace kvelisto

// The plug-in wrapper looks this one up by its global name.
juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    return new kvelisto::KVelistoAudioProcessor();
}
