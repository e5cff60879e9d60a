#pragma once

#include "effects/ChorusStage.h"
#include "effects/EffectGate.h"
#include "effects/OutputLimiter.h"
#include "effects/ReverbStage.h"
#include "effects/SilenceSleep.h"
#include "effects/SoundOffFade.h"
#include "effects/StereoDelay.h"
#include "effects/ThreeBandEq.h"

#include <juce_dsp/juce_dsp.h>

#include <array>

namespace kvelisto
{

// The effects' settings for one block, as plain parameter values: a bypass switch is on from
// 0.5, the delay's mode is its choice index. Every effect starts bypassed.
struct EffectsSettings
{
    float chorusBypass = 1.0f, chorusRate = 1.0f, chorusDepth = 0.5f, chorusMix = 0.0f;
    float delayBypass = 1.0f, delayTime = 0.25f, delayFeedback = 0.0f, delayMode = 0.0f, delayMix = 0.0f;
    float eqBypass = 1.0f, eqLowGain = 0.0f, eqMidGain = 0.0f, eqMidFreq = 1000.0f, eqHighGain = 0.0f;
    float reverbBypass = 1.0f, reverbSize = 0.5f, reverbDamp = 0.5f, reverbPredelay = 0.0f, reverbMix = 0.0f;
};

// What follows the instrument's mono signal once it is spread to the output channels: chorus,
// delay, equaliser and reverb, each gated by its switch and mix and asleep on silence, then
// the output stage (master volume, the fade in after a bypass, the "all sound off" fade and
// the limiter).
class EffectsChain
{
public:
    // Master volume, resume fade and mix/bypass fades take this long.
    static constexpr double gainSmoothingSeconds = 0.03;
    static constexpr double resumeFadeSeconds = 0.02;

    // Allocates: never on the audio thread. Starts every stage from silence.
    void prepare (const juce::dsp::ProcessSpec& spec);

    // `silent`: the buffer is known to hold nothing but zeros (the stages skip their scan for
    // silence).
    void process (juce::AudioBuffer<float>& buffer, const EffectsSettings& settings, bool silent);

    // Master volume (dB), resume fade, sound-off fade and limiter. Returns true when an "all
    // sound off" fade has just ended: whatever rings on before the chain is to be cleared too.
    bool processOutput (juce::AudioBuffer<float>& buffer, float masterVolumeDb);

    // Empties the four effects (their settings stay).
    void reset() noexcept;
    // Empties the effects and everything of the output stage that rings.
    void clearTails() noexcept;
    // After a stretch in which the output stood still: empty effects, and the output fades in.
    void resumeWithFadeIn() noexcept;

    void startSoundOff (int sample) noexcept { soundOffFade.start (sample); }
    void cancelSoundOff() noexcept { soundOffFade.cancel(); }

    // Lets tests compare a render whose stages sleep on silence with one whose stages never
    // do, and see which sleep now (bits: chorus 1, delay 2, equaliser 4, reverb 8).
    void allowSleep (bool allowed) noexcept;
    int getSleepingStages() const noexcept;
    // Lets tests whose signals add up far beyond full scale check the exact sum (undelayed).
    void setOutputLimited (bool limited) noexcept { outputLimited = limited; }
    // How late the output comes: the limiter's look-ahead.
    int getLatencySamples() const noexcept { return outputLimited ? outputLimiter.getLatencySamples() : 0; }

    ChorusStage& getChorus() noexcept { return chorus; }
    StereoDelay& getDelay() noexcept { return delay; }
    ThreeBandEq& getEqualiser() noexcept { return equaliser; }
    ReverbStage& getReverb() noexcept { return reverb; }

    // Stages that stop working on silence wait at least this long after their input and their
    // ring fell below the threshold, so every ramp and crossfade in them has ended.
    static constexpr double rampTailSeconds = 0.1;

private:
    ChorusStage chorus;
    StereoDelay delay;
    ThreeBandEq equaliser;
    ReverbStage reverb;
    EffectGate chorusGate, delayGate, eqGate, reverbGate;

    SilenceSleep chorusSleep, delaySleep, eqSleep, reverbSleep;
    int tailMarginSamples = 0;
    std::array<float, 4> chorusSettings {}, delaySettings {}, eqSettings {}, reverbSettings {};

    juce::SmoothedValue<float> masterGain { 1.0f };
    bool masterGainSnapPending = true;
    juce::SmoothedValue<float> resumeFade { 1.0f };
    // "All sound off": the output fades out, then every tail is cleared.
    SoundOffFade soundOffFade;
    // After the master volume: what leaves the instrument stays at or below -1 dBFS true peak.
    OutputLimiter outputLimiter;
    bool outputLimited = true;
};

} // namespace kvelisto
