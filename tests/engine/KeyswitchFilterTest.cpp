/*
 * Drives a KeyswitchFilter with tables of note events and checks which notes it lets through and
 * what it reports as held after each event. take() receives a held state that the test keeps
 * across one case's events, so each call sees the result of the calls before it. A true return
 * means the event was taken out of the stream; false means it passes.
 */
#include <gtest/gtest.h>

#include "engine/KeyswitchFilter.h"

#include <string>
#include <vector>

namespace kvelisto
{

namespace
{
enum class Kind
{
    on,
    off,
    other
};

struct Event
{
    Kind kind;
    int note;
};

struct Case
{
    const char* name;
    // The filter under test: the first value is the free key and the second is the scale key, so {
    // 12, 12 } makes one note both.
    KeyswitchFilter filter;
    std::vector<Event> events;
    std::vector<int> passed; // the notes left in the stream, in order
    std::string heldSeen;    // after each event: '-' nothing held, 'f' free, 's' scale, 'b' both
};

// Maps the two held flags to one letter, so a case's whole history fits in one string.
char heldLetter (KeyswitchFilter::Held held)
{
    return held.free ? (held.scale ? 'b' : 'f') : (held.scale ? 's' : '-');
}
} // namespace

TEST (KeyswitchFilter, KeyswitchNotesLeaveTheStreamAndSetWhatIsHeld)
{
    const KeyswitchFilter standard { 12, 14 };
    const std::vector<Case> cases {
        { "other notes pass", standard, { { Kind::on, 60 }, { Kind::on, 13 }, { Kind::off, 60 }, { Kind::off, 13 } }, { 60, 13, 60, 13 }, "----" },
        { "free held until released", standard, { { Kind::on, 12 }, { Kind::on, 60 }, { Kind::off, 12 }, { Kind::off, 60 } }, { 60, 60 }, "ff--" },
        { "scale pressed lets go of free", standard, { { Kind::on, 12 }, { Kind::on, 14 }, { Kind::off, 14 }, { Kind::off, 12 } }, {}, "fs--" },
        { "free pressed lets go of scale", standard, { { Kind::on, 14 }, { Kind::on, 12 }, { Kind::off, 12 } }, {}, "sf-" },
        { "a release lets go of its own key only", standard, { { Kind::on, 14 }, { Kind::off, 12 }, { Kind::off, 14 } }, {}, "ss-" },
        { "pressed and released in one go", standard, { { Kind::on, 12 }, { Kind::off, 12 }, { Kind::on, 61 } }, { 61 }, "f--" },
        { "an event that is no note passes", standard, { { Kind::other, 12 }, { Kind::other, 14 } }, { 12, 14 }, "--" },
        { "one note set as both acts as free", { 12, 12 }, { { Kind::on, 12 }, { Kind::off, 12 }, { Kind::on, 14 } }, { 14 }, "f--" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        KeyswitchFilter::Held held;
        std::vector<int> passed;
        std::string heldSeen;
        for (const auto& e : c.events)
        {
            // The kind is passed as two flags. An event of kind other sets neither, so even notes
            // 12 and 14 pass.
            if (! c.filter.take (e.kind == Kind::on, e.kind == Kind::off, e.note, held))
                passed.push_back (e.note);
            heldSeen += heldLetter (held);
        }
        EXPECT_EQ (passed, c.passed);
        EXPECT_EQ (heldSeen, c.heldSeen);
    }
}

} // namespace kvelisto
