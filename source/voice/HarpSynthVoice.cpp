#include "voice/HarpSynthVoice.h"

#include "tuning/TuningEngine.h"
#include "voice/StringBank.h"
#include "voice/SympatheticStringPool.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <limits>
#include <utility>

namespace kvelisto
{

namespace
{
std::atomic<int> nextVoiceId { 0 };

float limit01 (float v) noexcept { return v >= 0.0f ? (v <= 1.0f ? v : 1.0f) : 0.0f; }

int materialIndexFor (int index) noexcept
{
    return juce::jlimit (0, numStringMaterials - 1, index);
}

constexpr int wheelCentre = 0x2000;

// A 14-bit wheel position as a bend of -1..1 of the bend range.
float wheelToBend (int position) noexcept
{
    return juce::jlimit (-1.0f, 1.0f, (static_cast<float> (position) - 8192.0f) * (1.0f / 8192.0f));
}

} // namespace

//==============================================================================
juce::SynthesiserVoice* HarpSynthesiser::findVoiceToSteal (juce::SynthesiserSound* soundToPlay,
                                                           int, int) const
{
    juce::SynthesiserVoice* quietest = nullptr;
    HarpSynthVoice* quietestHarpVoice = nullptr;
    float quietestLevel = 0.0f;

    for (int i = 0; i < voices.size(); ++i)
    {
        auto* voice = voices.getUnchecked (i);

        if (! voice->canPlaySound (soundToPlay))
            continue;

        auto* harpVoice = harpVoiceAt (i);
        const float level = harpVoice != nullptr ? harpVoice->getLevel() : 0.0f;

        if (quietest == nullptr || level < quietestLevel
            || (juce::exactlyEqual (level, quietestLevel) && voice->wasStartedBefore (*quietest)))
        {
            quietest = voice;
            quietestHarpVoice = harpVoice;
            quietestLevel = level;
        }
    }

    if (quietestHarpVoice != nullptr)
        quietestHarpVoice->markForStealing();

    return quietest;
}

void HarpSynthesiser::clearVoices()
{
    const juce::ScopedLock sl (lock);
    juce::Synthesiser::clearVoices();
    std::fill (std::begin (knownVoices), std::end (knownVoices), KnownVoice {});
}

void HarpSynthesiser::removeVoice (int index)
{
    const juce::ScopedLock sl (lock);
    juce::Synthesiser::removeVoice (index);
    std::fill (std::begin (knownVoices), std::end (knownVoices), KnownVoice {});
}

HarpSynthVoice* HarpSynthesiser::harpVoiceAt (int index) const noexcept
{
    auto* voice = voices.getUnchecked (index);

    if (index >= maxVoices)
        return dynamic_cast<HarpSynthVoice*> (voice);

    auto& known = knownVoices[index];

    if (known.voice != voice)
        known = { voice, dynamic_cast<HarpSynthVoice*> (voice) };

    return known.harpVoice;
}

void HarpSynthesiser::handleMidiEvent (const juce::MidiMessage& message)
{
    if (message.isAllSoundOff())
        silenceEveryVoice (HarpSynthVoice::silenceFadeSeconds);
    else if (message.isAllNotesOff())
        releaseEveryKey (message.getChannel());
    else if (message.isResetAllControllers())
        resetControllers (message.getChannel());
    else
        juce::Synthesiser::handleMidiEvent (message);

    logNoteChanges (eventPosition, false);
}

HarpSynthesiser::HarpSynthesiser()
{
    // Every MIDI event takes effect at its own sample, wherever the host's blocks end.
    setMinimumRenderingSubdivisionSize (1, true);
}

void HarpSynthesiser::renderBlock (juce::AudioBuffer<float>& buffer, const juce::MidiBuffer& midi, int numSamples)
{
    // The voices' common clock moves on by the blocks they rested through.
    if (restedSamples > 0)
    {
        for (auto* voice : voices)
            if (auto* harpVoice = dynamic_cast<HarpSynthVoice*> (voice))
                harpVoice->samplesRendered += restedSamples;

        restedSamples = 0;
    }

    const int n = std::min (voices.size(), maxVoices);

    for (int i = 0; i < n; ++i)
        blockStartNotes[i] = notesNow[i] = voices.getUnchecked (i)->getCurrentlyPlayingNote();

    numNoteChanges = 0;
    eventPosition = 0;
    renderNextBlock (buffer, midi, 0, numSamples);
    eventPosition = 0;
}

void HarpSynthesiser::restVoices (int numSamples) noexcept
{
    // Resting voices play no note and take none up: the notes stand as the last block left them.
    if (restedSamples == 0)
    {
        const int n = std::min (voices.size(), maxVoices);

        for (int i = 0; i < n; ++i)
            blockStartNotes[i] = notesNow[i];

        numNoteChanges = 0;
    }

    restedSamples += std::max (0, numSamples);
}

int HarpSynthesiser::noteAtBlockStart (int voice) const noexcept
{
    return voice >= 0 && voice < std::min (voices.size(), maxVoices) ? blockStartNotes[voice] : -1;
}

void HarpSynthesiser::logNoteChanges (int sample, bool afterRender) noexcept
{
    const int n = std::min (voices.size(), maxVoices);

    for (int i = 0; i < n; ++i)
    {
        auto* voice = voices.getUnchecked (i);
        const int note = voice->getCurrentlyPlayingNote();

        if (note == notesNow[i])
            continue;

        notesNow[i] = note;

        // A voice that gave up its note while it rendered says where.
        int at = sample;

        if (auto* harpVoice = harpVoiceAt (i); afterRender && harpVoice != nullptr && harpVoice->noteEndedAt >= 0)
            at = std::min (sample, harpVoice->noteEndedAt);

        if (numNoteChanges == maxNoteChanges)
            continue;

        int k = numNoteChanges++;

        for (; k > 0 && noteChanges[k - 1].sample > at; --k)
            noteChanges[k] = noteChanges[k - 1];

        noteChanges[k] = { at, i, note };
    }
}

void HarpSynthesiser::renderVoices (juce::AudioBuffer<float>& buffer, int startSample, int numSamples)
{
    const int end = startSample + numSamples;

    // Voices that sound, for the bank; the others (and any beyond what the list holds) render
    // alone, as do those whose strings cannot run together now (a glide's jump, a fade, a fresh
    // pluck near its end).
    constexpr int mostVoices = maxVoices;
    HarpSynthVoice* sounding[mostVoices];
    int numSounding = 0;

    for (int i = 0; i < voices.size(); ++i)
    {
        auto* voice = voices.getUnchecked (i);
        auto* harpVoice = harpVoiceAt (i);

        if (harpVoice == nullptr || numSounding == mostVoices)
            voice->renderNextBlock (buffer, startSample, numSamples);
        else if (harpVoice->beginBlock (startSample, numSamples))
        {
            sounding[numSounding++] = harpVoice;
            harpVoice->holdOutputsFrom (startSample, numSamples);
        }
    }

    HarpSynthVoice* group[StringBank::lanes];
    int numInGroup = 0;
    int next = 0;
    int n = startSample;

    // A bank of up to `lanes` voices runs the block in runs; a voice that drops out (its string
    // ended, or cannot run in a bank for now) renders the rest of the block alone, and the next
    // sounding voice takes no place in a running bank: the bank ends when it empties.
    while (next < numSounding || numInGroup > 0)
    {
        if (numInGroup == 0)
        {
            n = startSample;

            while (next < numSounding && numInGroup < StringBank::lanes)
            {
                auto* voice = sounding[next++];

                if (voice->joinStringBank (startSample))
                    group[numInGroup++] = voice;
                else
                    voice->renderFrom (buffer, startSample, end);
            }

            // A bank of one would step a whole register for one string: alone it is cheaper.
            if (numInGroup == 1)
            {
                group[0]->renderFrom (buffer, startSample, end);
                numInGroup = 0;
            }

            continue;
        }

        StringModel* strings[StringBank::lanes];
        float* outputs[StringBank::lanes];
        int rendered[StringBank::lanes];

        int longest = std::min (end - n, StringBank::longestRun);

        for (int k = 0; k < numInGroup; ++k)
        {
            strings[k] = &group[k]->string;
            outputs[k] = group[k]->bankOutput (n);
            longest = std::min (longest, group[k]->longestBankRun());
        }

        const int run = StringBank::render (strings, outputs, rendered, numInGroup, longest);

        int kept = 0;

        for (int k = 0; k < numInGroup; ++k)
        {
            auto* voice = group[k];
            voice->finishBankRun (buffer, n, rendered[k]);

            if (n + run >= end)
                continue;

            if (rendered[k] == run && voice->joinStringBank (n + run))
                group[kept++] = voice;
            else
                voice->renderFrom (buffer, n + rendered[k], end);
        }

        if (kept == 1 && n + run < end)
        {
            group[0]->renderFrom (buffer, n + run, end);
            kept = 0;
        }

        numInGroup = n + run >= end ? 0 : kept;
        n += run;
    }

    // The voices' samples go into the outputs in the voices' order, whichever rendered first, so
    // that every output sample is the same sum as the voices rendered one after the other.
    for (int k = 0; k < numSounding; ++k)
        sounding[k]->addHeldOutputs (buffer);

    logNoteChanges (end, true);

    // The notes that start and stop next do so here.
    eventPosition = end;

    if (sympatheticPool != nullptr)
        sympatheticPool->setEventPosition (end);
}

void HarpSynthesiser::silenceEveryVoice (double fadeSeconds)
{
    const juce::ScopedLock sl (lock);

    for (auto* voice : voices)
    {
        if (auto* harpVoice = dynamic_cast<HarpSynthVoice*> (voice))
            harpVoice->fadeToSilence (fadeSeconds);
        else if (voice->isVoiceActive())
            stopVoice (voice, 0.0f, false);
    }

    // The faded voices have left their channels, so this only lets go of the pedals.
    for (int channel = 1; channel <= 16; ++channel)
        handleSustainPedal (channel, false);
}

void HarpSynthesiser::releaseEveryKey (int midiChannel)
{
    const juce::ScopedLock sl (lock);

    std::array<bool, 128> held {};

    for (auto* voice : voices)
    {
        const int note = voice->getCurrentlyPlayingNote();

        if (note >= 0 && note < 128 && voice->isKeyDown() && voice->isPlayingChannel (midiChannel))
            held[(size_t) note] = true;
    }

    for (int note = 0; note < 128; ++note)
        if (held[(size_t) note])
            noteOff (midiChannel, note, 0.0f, true);
}

void HarpSynthesiser::resetControllers (int midiChannel)
{
    if (midiChannel < 1 || midiChannel > 16)
        return;

    const juce::ScopedLock sl (lock);
    constexpr int centre = 0x2000;

    lastPitchWheelValues[midiChannel - 1] = centre;
    handlePitchWheel (midiChannel, centre);
    handleController (midiChannel, 64, 0);
}

//==============================================================================
HarpSynthVoice::HarpSynthVoice()
    : voiceId (nextVoiceId.fetch_add (1)),
      material (getStringMaterial (1)),
      scratch (4096, 0.0f)
{
    // From here on every material this voice and its string hold shares its name with the
    // material table, so switching materials on the audio thread never frees a string.
    string.setMaterial (material);
}

HarpSynthVoice::~HarpSynthVoice() = default;

// A glide over, the string takes the timbre control's value again at once, not at the next
// block: where the host's blocks end must not change the sound.
void HarpSynthVoice::leaveGlideTimbre() noexcept
{
    string.holdLoopMatch (false);

    if (settings != nullptr)
        string.setDampingAmount (1.0f - settings->timbre);
}

void HarpSynthVoice::eventsAt (int n) noexcept
{
    eventSample = n;

    if (sympatheticPool != nullptr)
        sympatheticPool->setEventPosition (n);
}

GlideMode HarpSynthVoice::glissandoModeNow() const noexcept
{
    if (glissandoModeSource == nullptr)
        return GlideMode::off;

    return glissandoModeSource->load (std::memory_order_acquire);
}

void HarpSynthVoice::prepare (double sampleRate, int maxBlockSize)
{
    const int blockSize = std::max (1, maxBlockSize);

    string.prepare (sampleRate, blockSize);
    materialStepLength = std::max (1, static_cast<int> (std::lround (materialGlideSeconds * sampleRate / materialGlideSteps)));
    materialStepLeft = 0;
    glide.setSampleRate (sampleRate);
    samplesRendered = 0;
    clockAtZero = 0;
    fadeRemaining = 0;
    fadeGain = 1.0f;
    noteWaiting = false;
    voiceBuffer.setSize (1, blockSize);
    voiceBuffer.clear();
    scratch.assign ((size_t) std::max (blockSize, 4096), 0.0f);
}

bool HarpSynthVoice::canPlaySound (juce::SynthesiserSound* sound)
{
    return dynamic_cast<HarpSynthSound*> (sound) != nullptr;
}

float HarpSynthVoice::humanizeValue (float value, float spread, float amount) noexcept
{
    if (amount <= 0.0f)
        return value;

    const float r = random.nextFloat();
    return limit01 (value + (2.0f * r - 1.0f) * spread * amount);
}

//==============================================================================
void HarpSynthVoice::startNote (int midiNoteNumber, float velocity, juce::SynthesiserSound*, int currentPitchWheelPosition)
{
    noteNumber = midiNoteNumber;
    beingStolen = false;

    // A new note sounds where its channel's wheel stands now.
    if (tuningEngine != nullptr)
    {
        if (currentPitchWheelPosition == wheelCentre)
            tuningEngine->clearNoteBend (midiNoteNumber);
        else
            tuningEngine->setNoteBend (midiNoteNumber, wheelToBend (currentPitchWheelPosition));
    }

    // This voice was taken from a string that still fades out: the note follows it.
    if (fadeRemaining > 0)
    {
        noteWaiting = true;
        waitingNoteReleased = false;
        waitingVelocity = velocity;
        beginWaitingPluck();
        return;
    }

    beginNote (velocity);
}

void HarpSynthVoice::beginNote (float velocity) noexcept
{
    const int midiNoteNumber = noteNumber;

    if (std::exchange (settingsStale, false))
        updateParameters();

    noteFrequency = frequencyForNote (midiNoteNumber, random);
    const float h = settings != nullptr ? settings->humanize : 0.0f;

    // A frequency that is not a usable pitch never starts a string.
    if (! (noteFrequency > 0.0) || ! std::isfinite (noteFrequency))
    {
        clearCurrentNote();
        return;
    }

    float position = 0.5f;
    float hardness = 0.5f;
    attackNoiseOffset = 0.0f;
    glideSegmentLeft = 0;

    if (settings != nullptr)
    {
        const auto& s = *settings;
        const int index = materialIndexFor (s.stringMaterial);
        material = getStringMaterial (index);
        materialIndex = index;
        string.setMaterial (material);
        materialStepLeft = 0;

        string.setDampingAmount (1.0f - s.timbre);

        position = humanizeValue (s.pluckPosition, 0.05f, h);
        string.setPluckPosition (position);

        const float velocityFactor = 0.78f + (1.1f - 0.78f) * velocity;
        hardness = limit01 (humanizeValue (s.fingerHardness, 0.08f, h) * velocityFactor);

        string.setTechnique (juce::jlimit (0, 3, s.technique));

        string.setStiffness (s.stringStiffness);
        string.setTension (s.stringTension);
        string.setGauge (s.stringGauge);
        string.setLength (s.stringLength);
        string.setBridgeBrightness (s.bridgeBrightness);

        const auto mode = glissandoModeNow();
        glide.setMode (mode);

        if (mode == GlideMode::off)
        {
            glide.reset();
            string.setGlissandoExcitation (0.0f);
        }
        else
        {
            if (mode == GlideMode::free)
                setUpFreeGlissando();
            else if (tuningEngine != nullptr)
                setUpScaleGlissando (midiNoteNumber);
            else
                glide.reset(); // a scale glide needs the tuning's notes

            string.setGlissandoExcitation (limit01 (s.glissandoExcitation));
            applyGlissandoAttackBias (position, hardness);
        }
    }
    else
    {
        glide.setMode (GlideMode::off); // no settings, no glissando
    }

    string.noteOn (noteFrequency, velocity, position, hardness);

    // A free glide retunes its string at a control rate: its loop keeps the note's match to the
    // reference rate until it ends (see StringModel::holdLoopMatch).
    string.holdLoopMatch (glide.isActive() && glide.getMode() == GlideMode::free);

    if (sympatheticPool != nullptr)
        sympatheticSlot = sympatheticPool->addNote (voiceId, noteFrequency, material);
}

double HarpSynthVoice::frequencyForNote (int note, juce::Random& generator) const noexcept
{
    double f = tuningEngine != nullptr ? tuningEngine->getFrequencyForNote (note)
                                       : 440.0 * std::pow (2.0, (note - 69) / 12.0);

    if (const float h = settings != nullptr ? settings->humanize : 0.0f; h > 0.0f)
    {
        const float r = generator.nextFloat();
        const float cents = (2.0f * r - 1.0f) * 3.0f * h;
        f *= std::pow (2.0, static_cast<double> (cents) / 1200.0);
    }

    return f;
}

void HarpSynthVoice::beginWaitingPluck() noexcept
{
    // The pluck is shaped as the note is played; its string sounds it when it has faded out.
    auto& exciter = string.getExciter();
    exciter.discardDraft();

    if (settings == nullptr)
        return;

    const auto& s = *settings;
    auto generator = random;
    const double f = frequencyForNote (noteNumber, generator);

    if (! (f > 0.0) || ! std::isfinite (f))
        return;

    const bool gliding = glissandoModeNow() != GlideMode::off;
    exciter.beginDraft (waitingVelocity, f, juce::jlimit (0, 3, s.technique), gliding ? limit01 (s.glissandoExcitation) : 0.0f,
                        gliding || limit01 (s.attackNoise) > 0.0f);
}

void HarpSynthVoice::draftWaitingPluck (int numSamples) noexcept
{
    // Many notes that take voices at once start together when their strings have faded out: the
    // bulk of each pluck's burst is done here, over the fade's blocks.
    if (fadeRemaining > 0)
        string.getExciter().draftNextBurst (numSamples, fadeRemaining);
}

void HarpSynthVoice::stopNote (float, bool allowTailOff)
{
    if (tuningEngine != nullptr && noteNumber >= 0)
        tuningEngine->clearNoteBend (noteNumber);

    const bool stolen = std::exchange (beingStolen, false);

    if (noteWaiting)
    {
        // A note released before its string was free still plucks (without sympathy, as any
        // released note); one stopped outright never starts.
        if (allowTailOff)
        {
            waitingNoteReleased = true;
            return;
        }

        noteWaiting = false;
        string.getExciter().discardDraft();
    }

    if (! allowTailOff)
    {
        clearCurrentNote();

        // Taken for another note: the string fades out rather than being cut mid-waveform,
        // and keeps its sympathetic slot until it is silent.
        if (stolen)
        {
            beginFade (stealFadeSeconds, true);
            return;
        }

        fadeRemaining = 0;
        fadeGain = 1.0f;
        string.stop();
    }

    if (sympatheticPool != nullptr)
        sympatheticPool->releaseNote (voiceId);

    sympatheticSlot = -1;
}

void HarpSynthVoice::fadeToSilence (double seconds) noexcept
{
    if (std::exchange (noteWaiting, false))
        string.getExciter().discardDraft();

    if (isVoiceActive())
    {
        if (tuningEngine != nullptr && noteNumber >= 0)
            tuningEngine->clearNoteBend (noteNumber);

        clearCurrentNote();
    }

    beginFade (seconds);
}

bool HarpSynthVoice::emptyUnusedLines() noexcept
{
    return string.emptyUnusedLines (! string.isActive() && ! noteWaiting && fadeRemaining <= 0);
}

float HarpSynthVoice::getLevel() const noexcept
{
    return noteWaiting ? std::numeric_limits<float>::max() : string.getLevel();
}

void HarpSynthVoice::beginFade (double seconds, bool endOnTurn) noexcept
{
    if (! string.isActive())
    {
        finishFade();
        return;
    }

    int length = std::max (1, static_cast<int> (std::ceil (seconds * string.getSampleRate())));

    // A chord that takes every voice at once would start all its waiting notes in one block: a
    // fade that ends on the voice's turn (up to a period later) starts them a quarter at a time.
    if (endOnTurn)
    {
        const auto turnAt = static_cast<std::int64_t> (controlTurn * (turnPeriod / controlTurns));
        length += static_cast<int> ((((turnAt - samplesRendered - length) % turnPeriod) + turnPeriod) % turnPeriod);
    }

    // Already on its way out sooner: let it be.
    if (fadeRemaining > 0 && fadeRemaining <= length)
        return;

    fadeRemaining = length;
    fadeStep = fadeGain / static_cast<float> (length);
    fadeBeganAt = samplesRendered;
}

void HarpSynthVoice::finishFade() noexcept
{
    string.stop();
    fadeRemaining = 0;
    fadeGain = 1.0f;

    if (sympatheticPool != nullptr && sympatheticSlot >= 0)
        sympatheticPool->releaseNote (voiceId);

    sympatheticSlot = -1;

    if (noteWaiting)
    {
        // The waiting note starts here, its first sample with every setting as it is now, as
        // a note started between two render calls would (its pluck's burst shaped as it was
        // played).
        noteWaiting = false;
        beginNote (waitingVelocity);
        updateParameters();

        if (waitingNoteReleased && sympatheticPool != nullptr && sympatheticSlot >= 0)
            sympatheticPool->releaseNote (voiceId);

        if (waitingNoteReleased)
            sympatheticSlot = -1;
    }
}

void HarpSynthVoice::pitchWheelMoved (int newPitchWheelValue)
{
    if (tuningEngine == nullptr || noteNumber < 0)
        return;

    tuningEngine->setNoteBend (noteNumber, wheelToBend (newPitchWheelValue));
    noteFrequency = tuningEngine->getFrequencyForNote (noteNumber);

    // While the string still fades out for a waiting note, the bend waits with that note.
    if (! noteWaiting)
        string.setFrequency (noteFrequency);
}

void HarpSynthVoice::controllerMoved (int controllerNumber, int newControllerValue)
{
    // Lifting the pedal damps the strings whose keys are up; held keys ring on.
    if (controllerNumber == 64)
    {
        if (newControllerValue >= 64)
            string.setDamped (false);
        else if (! isKeyDown())
            string.setDamped (true);
    }
}

//==============================================================================
void HarpSynthVoice::updateParameters() noexcept
{
    if (settings == nullptr)
        return;

    const auto& s = *settings;
    string.setBrightness (s.brightness);

    // While a glide runs, its first sample sets the timbre anew before anything is rendered.
    if (! glideSounding())
        string.setDampingAmount (1.0f - s.timbre);

    string.setDecayTime (s.decayTime);
    string.setStiffness (s.stringStiffness);
    string.setTension (s.stringTension);
    string.setGauge (s.stringGauge);
    string.setLength (s.stringLength);
    string.setAttackNoise (limit01 (s.attackNoise + attackNoiseOffset));
    string.setBridgeBrightness (s.bridgeBrightness);

    if (const int index = materialIndexFor (s.stringMaterial); index != materialIndex)
    {
        materialIndex = index;
        material = getStringMaterial (index);
        materialStepLeft = 0;

        // A sounding string glides to it, its first step at the next sample.
        if (string.isActive())
            string.glideToMaterial (material, materialGlideSteps);
        else
            string.setMaterial (material);
    }
}

void HarpSynthVoice::followMaterialGlide() noexcept
{
    if (materialStepLeft == 0 && string.isMaterialGliding())
    {
        // A pitch glide tunes the lines itself, at its own stretches and steps: the material's
        // steps then leave the lines to it.
        const int slide = glideSounding() ? 1 : materialStepLength;
        materialStepLeft = string.nextMaterialStep (slide) ? materialStepLength : 0;
    }
}

int HarpSynthVoice::untilMaterialStep() const noexcept
{
    return string.isMaterialGliding() ? materialStepLeft : std::numeric_limits<int>::max();
}

void HarpSynthVoice::materialGlideRendered (int samples) noexcept
{
    materialStepLeft = std::max (0, materialStepLeft - samples);
}

void HarpSynthVoice::endNote() noexcept
{
    if (isVoiceActive())
        noteEndedAt = eventSample;

    clearCurrentNote();

    if (sympatheticPool != nullptr && sympatheticSlot >= 0)
        sympatheticPool->releaseNote (voiceId);

    sympatheticSlot = -1;
}

void HarpSynthVoice::renderNextBlock (juce::AudioBuffer<float>& outputBuffer, int startSample, int numSamples)
{
    if (beginBlock (startSample, numSamples))
        renderFrom (outputBuffer, startSample, startSample + numSamples);
}

bool HarpSynthVoice::beginBlock (int startSample, int numSamples) noexcept
{
    clockAtZero = samplesRendered - startSample;
    samplesRendered += std::max (0, numSamples);
    noteEndedAt = -1;

    // A silent, free voice has nothing to render; it reads the settings when a note starts.
    if (! isVoiceActive() && ! string.isActive() && fadeRemaining <= 0 && sympatheticSlot < 0)
    {
        settingsStale = true;
        return false;
    }

    settingsStale = false;
    updateParameters();

    if (noteWaiting && clockAtZero > fadeBeganAt)
        draftWaitingPluck (numSamples);

    return true;
}

void HarpSynthVoice::renderFrom (juce::AudioBuffer<float>& outputBuffer, int n, const int end) noexcept
{
    while (n < end)
    {
        const bool fading = fadeRemaining > 0;

        if (! string.isActive())
        {
            eventsAt (n);

            // A string that died while fading out hands over to the note waiting for it.
            if (fading)
            {
                finishFade();
                continue;
            }

            if (isVoiceActive())
            {
                noteEndedAt = n;
                clearCurrentNote();
            }

            if (sympatheticPool != nullptr && sympatheticSlot >= 0)
                sympatheticPool->releaseNote (voiceId);

            sympatheticSlot = -1;
            return;
        }

        n = renderString (outputBuffer, n, end);
        eventsAt (n);

        if (fading && (fadeRemaining == 0 || ! string.isActive()))
            finishFade();
        else if (! string.isActive())
            endNote();
    }
}

bool HarpSynthVoice::joinStringBank (int n) noexcept
{
    // A stolen string fades out in the bank too, unless it still glides (its stretches and its
    // fade's end are left to its own render).
    if (fadeRemaining > 0 && glideSounding())
        return false;

    // A glide's next control stretch starts here, as the voice's own render would start it.
    if (glideSegmentLeft == 0 && glide.isActive())
        nextGlideSegment (settings != nullptr ? settings->timbre : 0.5f, n);
    else if (! glideSounding())
        leaveGlideTimbre();

    followMaterialGlide();
    return StringBank::prepareString (string);
}

int HarpSynthVoice::longestBankRun() const noexcept
{
    // The glide's stretch, a material glide's step and a fade's end end the run, so that the next
    // one starts on their sample.
    const int run = std::min (glideSegmentLeft > 0 ? glideSegmentLeft : std::numeric_limits<int>::max(), untilMaterialStep());
    return fadeRemaining > 0 ? std::min (run, fadeRemaining) : run;
}

void HarpSynthVoice::holdOutputsFrom (int start, int numSamples) noexcept
{
    // A block longer than the scratch goes out as it is rendered.
    heldFrom = numSamples <= static_cast<int> (scratch.size()) ? start : -1;
    heldTo = start;
}

void HarpSynthVoice::addHeldOutputs (juce::AudioBuffer<float>& outputBuffer) noexcept
{
    if (heldFrom >= 0)
        addToOutputs (outputBuffer, heldFrom, heldTo - heldFrom);

    heldFrom = -1;
}

float* HarpSynthVoice::samplesAt (int n) noexcept
{
    if (heldFrom < 0)
        return scratch.data();

    // Samples the voice did not render (a run cut short by a non-finite sample) are silent.
    if (n > heldTo)
        std::fill (scratch.data() + (heldTo - heldFrom), scratch.data() + (n - heldFrom), 0.0f);

    return scratch.data() + (n - heldFrom);
}

void HarpSynthVoice::finishBankRun (juce::AudioBuffer<float>& outputBuffer, int n, int rendered) noexcept
{
    const bool fading = fadeRemaining > 0;
    bool stop = false;
    glideSegmentLeft = std::max (0, glideSegmentLeft - rendered);
    materialGlideRendered (rendered);
    rendered = finishSamples (samplesAt (n), rendered, n, stop);

    if (heldFrom >= 0)
        heldTo = n + rendered;
    else
        addToOutputs (outputBuffer, n, rendered);

    // As the voice's own render: a stolen string that has faded out hands over to the note
    // waiting for it, which starts at the next sample.
    if (fading && (fadeRemaining == 0 || ! string.isActive()))
    {
        eventsAt (n + rendered);
        finishFade();
    }
    else if (! string.isActive())
    {
        eventsAt (n + rendered);
        endNote();
    }
}

int HarpSynthVoice::finishSamples (float* samples, int rendered, int n, bool& stop) noexcept
{
    const int voiceBufferSize = voiceBuffer.getNumChannels() > 0 ? voiceBuffer.getNumSamples() : 0;
    float* const voiceSamples = voiceBufferSize > 0 ? voiceBuffer.getWritePointer (0) : nullptr;

    // A string that has gone non-finite would poison the body and the effects for good: it is
    // silenced at its first such sample and the voice given back.
    // The run is scanned for an all-ones exponent (infinite or NaN) without a branch, so that the
    // compiler can do several samples at once; only a run that has one is searched for it.
    int count = rendered;
    std::uint32_t notFinite = 0;

    for (int i = 0; i < rendered; ++i)
    {
        std::uint32_t bits;
        std::memcpy (&bits, samples + i, sizeof (bits));
        notFinite |= (bits & 0x7f800000u) == 0x7f800000u ? 1u : 0u;
    }

    if (notFinite != 0)
        count = static_cast<int> (std::find_if (samples, samples + rendered, [] (float x)
                                                { return ! std::isfinite (x); })
                                  - samples);

    const bool feedsPool = sympatheticSlot >= 0 && sympatheticPool != nullptr;

    if (fadeRemaining > 0)
    {
        for (int i = 0; i < count; ++i)
        {
            float s = samples[i];
            float gain = 1.0f;

            if (fadeRemaining > 0)
            {
                fadeGain = std::max (0.0f, fadeGain - fadeStep);
                gain = fadeGain;
                s *= gain;
                stop = --fadeRemaining == 0;
            }

            if (feedsPool)
                sympatheticPool->process (sympatheticSlot, n + i, s, n + i < voiceBufferSize ? voiceSamples : nullptr,
                                          gain);

            samples[i] = s;
        }
    }
    else if (feedsPool)
    {
        // The pool hears the run at once: the part in the voice buffer, then any beyond it.
        const int inVoiceBuffer = std::clamp (voiceBufferSize - n, 0, count);
        sympatheticPool->processRun (sympatheticSlot, n, samples, inVoiceBuffer, voiceSamples);
        sympatheticPool->processRun (sympatheticSlot, n + inVoiceBuffer, samples + inVoiceBuffer,
                                     count - inVoiceBuffer, nullptr);
    }

    if (count < rendered)
    {
        string.stop();
        stop = true;
    }

    return count;
}

void HarpSynthVoice::addToOutputs (juce::AudioBuffer<float>& outputBuffer, int start, int count) noexcept
{
    if (count <= 0)
        return;

    const int voiceBufferSize = voiceBuffer.getNumChannels() > 0 ? voiceBuffer.getNumSamples() : 0;
    const int inVoiceBuffer = std::min (count, voiceBufferSize - start);

    if (inVoiceBuffer > 0)
        juce::FloatVectorOperations::add (voiceBuffer.getWritePointer (0, start), scratch.data(), inVoiceBuffer);

    for (int ch = 0; ch < outputBuffer.getNumChannels(); ++ch)
        juce::FloatVectorOperations::add (outputBuffer.getWritePointer (ch, start), scratch.data(), count);
}

int HarpSynthVoice::renderString (juce::AudioBuffer<float>& outputBuffer, int n, const int end) noexcept
{
    const int capacity = static_cast<int> (scratch.size());
    const bool gliding = glideSounding();
    const float glideTimbre = settings != nullptr ? settings->timbre : 0.5f;
    bool stop = false;

    while (n < end && ! stop)
    {
        const int chunkStart = n;
        const int chunkEnd = heldFrom >= 0 ? end : std::min (end, n + capacity);
        float* const chunk = samplesAt (n);
        int count = 0;

        while (n < chunkEnd)
        {
            // The string renders a run at once; a glide's control stretch and a fade's end end it.
            int run = chunkEnd - n;

            if (gliding)
            {
                if (glideSegmentLeft == 0 && glide.isActive())
                    nextGlideSegment (glideTimbre, n);

                if (glideSegmentLeft > 0)
                    run = std::min (run, glideSegmentLeft);
                else
                    leaveGlideTimbre();
            }

            if (fadeRemaining > 0)
                run = std::min (run, fadeRemaining);

            followMaterialGlide();
            run = std::min (run, untilMaterialStep());

            float* const samples = chunk + count;
            int rendered = string.render (samples, run);
            glideSegmentLeft = std::max (0, glideSegmentLeft - rendered);
            materialGlideRendered (rendered);
            rendered = finishSamples (samples, rendered, n, stop);

            count += rendered;
            n += rendered;

            if (stop || ! string.isActive())
            {
                stop = true;
                break;
            }
        }

        if (heldFrom >= 0)
            heldTo = chunkStart + count;
        else
            addToOutputs (outputBuffer, chunkStart, count);
    }

    return n;
}

void HarpSynthVoice::nextGlideSegment (float glideTimbre, int n) noexcept
{
    // A scale step: the string jumps to the step's note at its first sample and holds it (as
    // retunes at every sample of the step would) to the step's end.
    if (glide.getMode() != GlideMode::free)
    {
        string.setFrequency (glide.nextFrequency());
        string.setDampingAmount ((1.0f - 0.3f * glide.currentStepGain()) * (1.0f - glideTimbre));
        glideSegmentLeft = 1 + glide.holdScaleStep (static_cast<int> (scratch.size()));
        return;
    }

    string.setDampingAmount ((1.0f - 0.3f * glide.currentStepGain()) * (1.0f - glideTimbre));

    // A free glide is retuned every few hundred samples at most, the line delay ramping in
    // between; where the string does not yet stand on the glide's path (the glide's first
    // sample, a bend) it jumps there in one sample, as a retune would.
    // A stretch's length is tried from twice the last one's: the path bends slowly from one
    // stretch to the next, and a fast glide's short stretches are found without halving from
    // the longest each time.
    const double lowest = string.lowestPlayableFrequency();
    const bool onPath = juce::exactlyEqual (string.getFrequency(), std::max (glide.getCurrentFrequency(), lowest));
    glideStretchLength = onPath ? std::min (GlideEngine::longestStretch, 2 * glideStretchLength) : GlideEngine::longestStretch;
    const int turnShift = controlTurn * (GlideEngine::longestStretch / controlTurns);
    int samples = onPath ? glide.freeGlideStretch (clockAtZero + n + turnShift, lowest, glideStretchLength) : 1;
    samples = glide.advanceFreeGlide (samples);
    string.rampToFrequency (glide.getCurrentFrequency(), samples);
    glideSegmentLeft = samples;
}

//==============================================================================
void HarpSynthVoice::setUpFreeGlissando() noexcept
{
    if (settings == nullptr)
        return;

    const auto& v = *settings;
    FreeGlideSettings s;
    s.tempoSyncIndex = juce::jlimit (0, 14, v.freeTempoSync);
    s.hasTempoSource = hostTempoSource != nullptr;
    s.hostBpm = hostTempoSource != nullptr ? hostTempoSource->load (std::memory_order_acquire) : 120.0;
    s.glissandoTime = v.glissandoTime;
    s.shape = juce::jlimit (0, 3, v.freeShape);
    s.intervalIndex = juce::jlimit (0, 16, v.freeInterval);
    s.customSemitones = v.freeCustomSemitones;
    s.direction = juce::jlimit (0, 1, v.freeDirection);

    glide.setUpFreeGlide (s, noteFrequency);
}

void HarpSynthVoice::setUpScaleGlissando (int note) noexcept
{
    if (tuningEngine == nullptr || settings == nullptr)
        return;

    const auto& v = *settings;
    ScaleGlideSettings s;
    s.note = note;
    s.intervalIndex = juce::jlimit (0, 16, v.glissandoInterval);
    s.customSemitones = v.glissandoCustomSemitones;
    s.direction = juce::jlimit (0, 1, v.glissandoDirection);
    s.scale = juce::jlimit (0, 3, v.glissandoScale);
    s.tonic = juce::jlimit (0, 11, v.glissandoTonic);
    s.tempoSyncIndex = juce::jlimit (0, 14, v.scaleTempoSync);
    s.hasTempoSource = hostTempoSource != nullptr;
    s.hostBpm = hostTempoSource != nullptr ? hostTempoSource->load (std::memory_order_acquire) : 120.0;
    s.speed = v.glissandoSpeed;
    s.shape = juce::jlimit (0, 3, v.glissandoShape);
    s.humanize = v.glissandoHumanize;
    s.velocityStart = v.glissandoVelStart;
    s.velocityEnd = v.glissandoVelEnd;
    s.hasDegreeMask = glissCustomDegrees != nullptr;
    s.degreeMask = glissCustomDegrees != nullptr ? glissCustomDegrees->load (std::memory_order_acquire)
                                                 : ~std::uint64_t { 0 };

    glide.setUpScaleGlide (s, *tuningEngine, noteFrequency);
}

void HarpSynthVoice::applyGlissandoAttackBias (float& position, float& hardness) noexcept
{
    if (settings == nullptr || glissandoModeNow() == GlideMode::off)
        return;

    const float noiseSetting = settings->attackNoise;
    float noise = humanizeValue (noiseSetting, 0.1f, settings->humanize);

    if (glide.isDescending())
    {
        noise += 0.08f;
        position = juce::jlimit (0.0f, 1.0f, position + 0.04f);
        hardness *= 1.1f;
    }
    else
    {
        position = juce::jlimit (0.0f, 1.0f, position - 0.05f);
        hardness *= 0.85f;
    }

    noise = limit01 (noise);
    string.setAttackNoise (noise);
    attackNoiseOffset = noise - noiseSetting;
}

void HarpSynthVoice::setRandomSeedForTesting (juce::int64 seed) noexcept
{
    random.setSeed (seed);
    string.getExciter().setRandomSeed (seed + 1);
    glide.setRandomSeed (seed + 2);
}

} // namespace kvelisto
