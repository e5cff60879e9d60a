#pragma once

namespace kvelisto
{

// What every voice plays with, as plain values: the owner fills it once per block (before the
// block's notes start) and the voices read it. A voice reads it while it sounds and when a note
// starts on it; a free voice reads nothing. Each member starts at the instrument's default.
// Choices are indices into their lists (the voice keeps them within range).
struct VoiceSettings
{
    float humanize = 0.0f;
    int stringMaterial = 1;
    float brightness = 0.5f;
    float timbre = 0.7f;
    float decayTime = 5.0f; // seconds
    float pluckPosition = 0.5f;
    float fingerHardness = 0.5f;
    int technique = 0;
    float stringStiffness = 0.2f;
    float stringTension = 0.5f;
    float stringGauge = 0.5f;
    float stringLength = 0.5f;
    float attackNoise = 0.5f;
    float bridgeBrightness = 0.5f;
    float glissandoExcitation = 0.6f;

    // Free glissando.
    int freeShape = 3;
    int freeInterval = 11;
    int freeDirection = 0;
    float freeCustomSemitones = 12.0f;
    float glissandoTime = 0.05f; // seconds
    int freeTempoSync = 0;

    // Scale-locked glissando.
    int glissandoScale = 0;
    int glissandoTonic = 0;
    float glissandoSpeed = 12.0f; // notes per second
    int glissandoShape = 3;
    int glissandoInterval = 11;
    float glissandoCustomSemitones = 12.0f;
    int glissandoDirection = 0;
    float glissandoHumanize = 0.3f;
    int scaleTempoSync = 0;
    float glissandoVelStart = 0.5f;
    float glissandoVelEnd = 0.7f;
};

} // namespace kvelisto
