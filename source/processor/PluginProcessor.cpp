#include "processor/PluginProcessor.h"
#include "editor/PluginEditor.h"
#include "presets/FactoryPresets.h"

#include <cmath>

namespace kvelisto
{

namespace
{
namespace ID = params::ID;

bool isOn (float plainSwitchValue) noexcept { return plainSwitchValue >= 0.5f; }

// A choice's plain value (which a host's automation may leave between two choices) as an index:
// truncated, 0 below 0 or for a value that is not a number. The voices keep it within the list.
int choiceIndex (float plain) noexcept
{
    return plain >= 1.0f ? static_cast<int> (std::min (plain, 1024.0f)) : 0;
}

// Which parameter fills which setting of a block. Choices arrive as indices; the string
// material rounds to the nearest one, the others truncate.
struct Setting
{
    const params::Spec* parameter;
    void (*write) (EngineSettings&, float plain);
};

// clang-format off
constexpr Setting settingTable[] = {
    { &ID::sympatheticAmount, [] (EngineSettings& s, float v) { s.sympatheticAmount = v; } },
    { &ID::sympatheticQ, [] (EngineSettings& s, float v) { s.sympatheticQ = v; } },
    { &ID::stringCrosstalk, [] (EngineSettings& s, float v) { s.stringCrosstalk = v; } },
    { &ID::bodySize, [] (EngineSettings& s, float v) { s.bodySize = v; } },
    { &ID::bodyResonance, [] (EngineSettings& s, float v) { s.bodyResonance = v; } },
    { &ID::woodType, [] (EngineSettings& s, float v) { s.woodType = v; } },
    { &ID::bodyModeSpread, [] (EngineSettings& s, float v) { s.bodyModeSpread = v; } },
    { &ID::freeKeyswitchNote, [] (EngineSettings& s, float v) { s.freeKeyswitchNote = v; } },
    { &ID::scaleKeyswitchNote, [] (EngineSettings& s, float v) { s.scaleKeyswitchNote = v; } },
    { &ID::freeToggle, [] (EngineSettings& s, float v) { s.freeToggle = v; } },
    { &ID::scaleToggle, [] (EngineSettings& s, float v) { s.scaleToggle = v; } },
    { &ID::masterVolume, [] (EngineSettings& s, float v) { s.masterVolume = v; } },
    { &ID::chorusBypass, [] (EngineSettings& s, float v) { s.effects.chorusBypass = v; } },
    { &ID::chorusRate, [] (EngineSettings& s, float v) { s.effects.chorusRate = v; } },
    { &ID::chorusDepth, [] (EngineSettings& s, float v) { s.effects.chorusDepth = v; } },
    { &ID::chorusMix, [] (EngineSettings& s, float v) { s.effects.chorusMix = v; } },
    { &ID::delayBypass, [] (EngineSettings& s, float v) { s.effects.delayBypass = v; } },
    { &ID::delayTime, [] (EngineSettings& s, float v) { s.effects.delayTime = v; } },
    { &ID::delayFeedback, [] (EngineSettings& s, float v) { s.effects.delayFeedback = v; } },
    { &ID::delayMode, [] (EngineSettings& s, float v) { s.effects.delayMode = v; } },
    { &ID::delayMix, [] (EngineSettings& s, float v) { s.effects.delayMix = v; } },
    { &ID::eqBypass, [] (EngineSettings& s, float v) { s.effects.eqBypass = v; } },
    { &ID::eqLowGain, [] (EngineSettings& s, float v) { s.effects.eqLowGain = v; } },
    { &ID::eqMidGain, [] (EngineSettings& s, float v) { s.effects.eqMidGain = v; } },
    { &ID::eqMidFreq, [] (EngineSettings& s, float v) { s.effects.eqMidFreq = v; } },
    { &ID::eqHighGain, [] (EngineSettings& s, float v) { s.effects.eqHighGain = v; } },
    { &ID::reverbBypass, [] (EngineSettings& s, float v) { s.effects.reverbBypass = v; } },
    { &ID::reverbSize, [] (EngineSettings& s, float v) { s.effects.reverbSize = v; } },
    { &ID::reverbDamp, [] (EngineSettings& s, float v) { s.effects.reverbDamp = v; } },
    { &ID::reverbPredelay, [] (EngineSettings& s, float v) { s.effects.reverbPredelay = v; } },
    { &ID::reverbMix, [] (EngineSettings& s, float v) { s.effects.reverbMix = v; } },
    { &ID::humanize, [] (EngineSettings& s, float v) { s.voice.humanize = v; } },
    { &ID::brightness, [] (EngineSettings& s, float v) { s.voice.brightness = v; } },
    { &ID::timbre, [] (EngineSettings& s, float v) { s.voice.timbre = v; } },
    { &ID::decayTime, [] (EngineSettings& s, float v) { s.voice.decayTime = v; } },
    { &ID::pluckPosition, [] (EngineSettings& s, float v) { s.voice.pluckPosition = v; } },
    { &ID::fingerHardness, [] (EngineSettings& s, float v) { s.voice.fingerHardness = v; } },
    { &ID::stringStiffness, [] (EngineSettings& s, float v) { s.voice.stringStiffness = v; } },
    { &ID::stringTension, [] (EngineSettings& s, float v) { s.voice.stringTension = v; } },
    { &ID::stringGauge, [] (EngineSettings& s, float v) { s.voice.stringGauge = v; } },
    { &ID::stringLength, [] (EngineSettings& s, float v) { s.voice.stringLength = v; } },
    { &ID::attackNoise, [] (EngineSettings& s, float v) { s.voice.attackNoise = v; } },
    { &ID::bridgeBrightness, [] (EngineSettings& s, float v) { s.voice.bridgeBrightness = v; } },
    { &ID::glissandoExcitation, [] (EngineSettings& s, float v) { s.voice.glissandoExcitation = v; } },
    { &ID::freeCustomSemitones, [] (EngineSettings& s, float v) { s.voice.freeCustomSemitones = v; } },
    { &ID::glissandoTime, [] (EngineSettings& s, float v) { s.voice.glissandoTime = v; } },
    { &ID::glissandoSpeed, [] (EngineSettings& s, float v) { s.voice.glissandoSpeed = v; } },
    { &ID::glissandoCustomSemitones, [] (EngineSettings& s, float v) { s.voice.glissandoCustomSemitones = v; } },
    { &ID::glissandoHumanize, [] (EngineSettings& s, float v) { s.voice.glissandoHumanize = v; } },
    { &ID::glissandoVelStart, [] (EngineSettings& s, float v) { s.voice.glissandoVelStart = v; } },
    { &ID::glissandoVelEnd, [] (EngineSettings& s, float v) { s.voice.glissandoVelEnd = v; } },
    { &ID::stringMaterial, [] (EngineSettings& s, float v) { s.voice.stringMaterial = choiceIndex (v + 0.5f); } },
    { &ID::technique, [] (EngineSettings& s, float v) { s.voice.technique = choiceIndex (v); } },
    { &ID::freeShape, [] (EngineSettings& s, float v) { s.voice.freeShape = choiceIndex (v); } },
    { &ID::freeInterval, [] (EngineSettings& s, float v) { s.voice.freeInterval = choiceIndex (v); } },
    { &ID::freeDirection, [] (EngineSettings& s, float v) { s.voice.freeDirection = choiceIndex (v); } },
    { &ID::freeTempoSync, [] (EngineSettings& s, float v) { s.voice.freeTempoSync = choiceIndex (v); } },
    { &ID::glissandoScale, [] (EngineSettings& s, float v) { s.voice.glissandoScale = choiceIndex (v); } },
    { &ID::glissandoTonic, [] (EngineSettings& s, float v) { s.voice.glissandoTonic = choiceIndex (v); } },
    { &ID::glissandoShape, [] (EngineSettings& s, float v) { s.voice.glissandoShape = choiceIndex (v); } },
    { &ID::glissandoInterval, [] (EngineSettings& s, float v) { s.voice.glissandoInterval = choiceIndex (v); } },
    { &ID::glissandoDirection, [] (EngineSettings& s, float v) { s.voice.glissandoDirection = choiceIndex (v); } },
    { &ID::scaleTempoSync, [] (EngineSettings& s, float v) { s.voice.scaleTempoSync = choiceIndex (v); } },
};
// clang-format on
} // namespace

KVelistoAudioProcessor::KVelistoAudioProcessor()
    : AudioProcessor (BusesProperties().withOutput ("Output", juce::AudioChannelSet::stereo(), true)),
      parameters (*this, nullptr, "Parameters", createParameterLayout()),
      presetManager (parameters, "K-Velisto", "Default")
{
    for (const auto& setting : settingTable)
        settingValues.push_back (cachedValue (*setting.parameter));

    auto& p = blockParams;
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

//==============================================================================
// Once per block, and at prepare: the engine reads nothing else.
void KVelistoAudioProcessor::fillSettings() noexcept
{
    for (size_t i = 0; i < settingValues.size(); ++i)
        settingTable[i].write (settings, readParam (settingValues[i]));
    settings.freeSwitchedOnLast = lastSwitchedOn.load (std::memory_order_acquire) == freeSwitch;

    settings.hostBpm = 120.0;
    if (auto* host = getPlayHead())
        if (const auto position = host->getPosition())
            if (const auto bpm = position->getBpm())
                settings.hostBpm = *bpm;
}

void KVelistoAudioProcessor::prepareToPlay (double sampleRate, int maximumExpectedSamplesPerBlock)
{
    FactoryPresetInstaller (presetManager);

    fillSettings();
    engine.prepare (sampleRate, maximumExpectedSamplesPerBlock, getTotalNumOutputChannels(), settings);
    // The output limiter looks ahead: the host is told, so it can line the instrument up.
    setLatencySamples (engine.getLatencySamples());
}

void KVelistoAudioProcessor::reset()
{
    // The host may call this from any thread: the next block starts from silence.
    engine.requestReset();
}

void KVelistoAudioProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    juce::ScopedNoDenormals noDenormals;
    if (buffer.getNumChannels() <= 0 || buffer.getNumSamples() <= 0)
        return;

    tuningController.pushParameters();
    fillSettings();
    engine.process (buffer, midi, settings);
}

void KVelistoAudioProcessor::processBlockBypassed (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    tuningController.pushParameters();
    fillSettings();
    engine.processBypassed (buffer, midi, settings);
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
    engine.updateGlissandoMode (isOn (readParam (blockParams.freeToggle)), isOn (readParam (blockParams.scaleToggle)),
                                lastSwitchedOn.load (std::memory_order_acquire) == freeSwitch);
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
