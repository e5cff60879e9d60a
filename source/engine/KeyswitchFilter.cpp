/*
 * Turns note-on and note-off events on the two keyswitch notes into changes to the held flags, and
 * returns whether the note was consumed.
 */
#include "engine/KeyswitchFilter.h"

namespace kvelisto
{

bool KeyswitchFilter::take (bool noteOn, bool noteOff, int note, Held& held) const noexcept
{
    if (noteOn && note == freeNote)
    {
        held = { true, false };
        return true;
    }
    if (noteOn && note == scaleNote)
    {
        held = { false, true };
        return true;
    }
    // A release clears only its own flag.
    if (noteOff && note == freeNote)
    {
        held.free = false;
        return true;
    }
    if (noteOff && note == scaleNote)
    {
        held.scale = false;
        return true;
    }
    return false;
}

} // namespace kvelisto
