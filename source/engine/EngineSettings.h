#pragma once

#include "effects/EffectsChain.h"
#include "voice/VoiceSettings.h"

namespace kvelisto
{

// Everything the instrument plays with in one block, filled once before the block. Values are
// plain, as the parameters hold them: a switch is on from 0.5, a choice is its index (a host's
// automation may leave it between two). The defaults play a dry string at unity gain.
struct EngineSettings
{
    VoiceSettings voice;

    float sympatheticAmount = 0.0f;
    float sympatheticQ = 5.0f;
    float stringCrosstalk = 0.0f;

    float bodySize = 0.5f;
    float bodyResonance = 0.0f;
    float woodType = 0.0f;
    float bodyModeSpread = 0.0f;

    // The glissando keyswitch notes, and the glissando switches: with both on, the one switched
    // on last wins until the other is seen off.
    float freeKeyswitchNote = 12.0f;
    float scaleKeyswitchNote = 14.0f;
    float freeToggle = 0.0f;
    float scaleToggle = 0.0f;
    bool freeSwitchedOnLast = false;

    EffectsSettings effects;
    float masterVolume = 0.0f; // dB

    // The host's tempo, for the tempo-synced glides.
    double hostBpm = 120.0;
};

} // namespace kvelisto
