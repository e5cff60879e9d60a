#pragma once

namespace kvelisto
{

// The glissando keyswitches: two notes that pick free or scale glissando while held and never
// sound. The engine keeps which keyswitch is held (other threads read it); the filter decides,
// note by note, whether a note is a keyswitch and what it does to what is held.
struct KeyswitchFilter
{
    struct Held
    {
        bool free = false;
        bool scale = false;
    };

    int freeNote = 0;
    int scaleNote = 0;

    // True when the note is a keyswitch: `held` follows it and the note leaves the MIDI stream.
    // Pressing one keyswitch lets go of the other; a note set as both acts as the free one.
    bool take (bool noteOn, bool noteOff, int note, Held& held) const noexcept;
};

} // namespace kvelisto
