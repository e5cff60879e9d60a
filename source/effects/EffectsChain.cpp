#include "effects/EffectsChain.h"

#include <cmath>

namespace kvelisto
{

namespace
{
bool isOn (float plainSwitchValue) noexcept { return plainSwitchValue >= 0.5f; }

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
} // namespace

void EffectsChain::prepare (const juce::dsp::ProcessSpec& spec)
{
    const double sampleRate = spec.sampleRate;
    prepareChorus (chorus, spec);
    delay.prepare (spec);
    equaliser.prepare (spec);
    reverb.prepare (spec);
    for (auto* gate : { &chorusGate, &delayGate, &eqGate, &reverbGate })
        gate->prepare (sampleRate);
    tailMarginSamples = (int) std::ceil (sampleRate * rampTailSeconds);
    chorusSleep.prepare (sampleRate, rampTailSeconds);
    delaySleep.prepare (sampleRate, rampTailSeconds);
    eqSleep.prepare (sampleRate, rampTailSeconds);
    reverbSleep.prepare (sampleRate, ReverbStage::maxTailSeconds + rampTailSeconds);

    masterGain.reset (sampleRate, gainSmoothingSeconds);
    masterGainSnapPending = true;
    outputLimiter.prepare (sampleRate, (int) spec.numChannels);
    resumeFade.reset (sampleRate, resumeFadeSeconds);
    resumeFade.setCurrentAndTargetValue (1.0f);
    soundOffFade.prepare (sampleRate);
}

void EffectsChain::process (juce::AudioBuffer<float>& buffer, const EffectsSettings& s, bool silent)
{
    const int numSamples = buffer.getNumSamples();

    juce::dsp::AudioBlock<float> block (buffer);
    juce::dsp::ProcessContextReplacing<float> context (block);

    // An effect is open when it is switched on and its mix is above 0.001. A closing effect
    // runs on while its mix (for the equaliser: its gains) glides to nothing, and is then
    // cleared; a switched-off effect keeps its other settings.
    const bool chorusOn = ! isOn (s.chorusBypass);
    const bool chorusOpen = chorusOn && s.chorusMix > 0.001f;
    if (chorusOn)
        updateChorus (chorus, s.chorusRate, s.chorusDepth, chorusOpen ? s.chorusMix : 0.0f);
    else
        chorus.setMix (0.0f);
    // Asleep, the chorus still moves its sweep on, so it wakes where running on would have had it.
    // Its line holds the last few milliseconds of its input only.
    // clang-format off
    const bool chorusMoved = settingsMoved (chorusSettings, { chorusOn ? s.chorusRate : 0.0f,
                                                              chorusOn ? s.chorusDepth : 0.0f,
                                                              chorusOpen ? s.chorusMix : 0.0f, 0.0f })
                             || chorus.isMoving();
    runGated (chorusGate, chorusSleep, chorusOpen, chorusMoved, silent, buffer,
              [&] { chorus.process (context); }, [&] { chorus.reset(); },
              [&] { return SilenceSleep::isSilent (buffer, buffer.getNumChannels()); }, [&] { chorus.silence(); },
              [&] { chorus.skip (numSamples); });
    // clang-format on

    const bool delayOn = ! isOn (s.delayBypass);
    const bool delayOpen = delayOn && s.delayMix > 0.001f;
    if (delayOn)
    {
        delay.setDelaySeconds (s.delayTime);
        delay.setFeedback (s.delayFeedback);
        delay.setPingPong ((int) s.delayMode);
    }
    delay.setMix (delayOpen ? s.delayMix : 0.0f);
    // What the lines hold is what went in over the last delay time.
    delaySleep.setTailSamples ((int) delay.getDelaySamples() + tailMarginSamples);
    // clang-format off
    const bool delayMoved = settingsMoved (delaySettings, { delayOn ? s.delayTime : 0.0f, s.delayFeedback,
                                                            s.delayMode, delayOpen ? s.delayMix : 0.0f });
    runGated (delayGate, delaySleep, delayOpen, delayMoved, silent, buffer,
              [&] { delay.process (context); }, [&] { delay.reset(); },
              [&] { return delay.wasWetSilent(); }, [&] { delay.silence(); }, [] {});
    // clang-format on

    const bool eqOpen = ! isOn (s.eqBypass);
    const std::array<float, 4> eqNow { eqOpen ? s.eqLowGain : 0.0f, eqOpen ? s.eqMidGain : 0.0f, s.eqMidFreq,
                                       eqOpen ? s.eqHighGain : 0.0f };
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

    const bool reverbOn = ! isOn (s.reverbBypass);
    const bool reverbOpen = reverbOn && s.reverbMix > 0.001f;
    if (reverbOn)
    {
        reverb.setRoomSize (s.reverbSize);
        reverb.setDamping (s.reverbDamp);
        reverb.setPreDelayMs (s.reverbPredelay);
    }
    reverb.setMix (reverbOpen ? s.reverbMix : 0.0f);
    // clang-format off
    const bool reverbMoved = settingsMoved (reverbSettings, { s.reverbSize, s.reverbDamp, s.reverbPredelay,
                                                              reverbOpen ? s.reverbMix : 0.0f });
    runGated (reverbGate, reverbSleep, reverbOpen, reverbMoved, silent, buffer,
              [&] { reverb.process (context); }, [&] { reverb.reset(); },
              [&] { return reverb.wasWetSilent(); }, [&] { reverb.silence(); }, [] {});
    // clang-format on
}

bool EffectsChain::processOutput (juce::AudioBuffer<float>& buffer, float masterVolumeDb)
{
    const int numSamples = buffer.getNumSamples();

    // The volume glides to a new setting; a freshly prepared chain starts at it.
    const float gain = juce::Decibels::decibelsToGain (masterVolumeDb);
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

    const bool soundOffEnded = soundOffFade.process (buffer);
    // The effects' tails go; the limiter's look-ahead still holds the end of the fade, which
    // comes out next, followed by the silence behind it.
    if (soundOffEnded)
        reset();

    if (outputLimited)
        outputLimiter.process (buffer);
    return soundOffEnded;
}

void EffectsChain::reset() noexcept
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

void EffectsChain::clearTails() noexcept
{
    reset();
    outputLimiter.reset();
}

void EffectsChain::resumeWithFadeIn() noexcept
{
    // What the limiter's look-ahead holds is from before the stretch, and must not come out now.
    reset();
    outputLimiter.reset();
    resumeFade.setCurrentAndTargetValue (0.0f);
    resumeFade.setTargetValue (1.0f);
}

void EffectsChain::allowSleep (bool allowed) noexcept
{
    for (auto* sleep : { &chorusSleep, &delaySleep, &eqSleep, &reverbSleep })
        sleep->allowSleep (allowed);
}

int EffectsChain::getSleepingStages() const noexcept
{
    int bits = 0, bit = 1;
    for (const auto* sleep : { &chorusSleep, &delaySleep, &eqSleep, &reverbSleep })
    {
        bits |= sleep->isAsleep() ? bit : 0;
        bit <<= 1;
    }
    return bits;
}

} // namespace kvelisto
