// The sympathetic strings as a player meets them, rendered through the host: what they add is
// the difference between a render with them and one without (the strings themselves are the
// same in both).

#include "HostTestSupport.h"

#include "support/Analysis.h"

#include <iostream>

namespace kvelisto
{

namespace
{

namespace an = kvtest::analysis;

constexpr double rate = 48000.0;

std::size_t at (double seconds) { return (std::size_t) std::llround (seconds * rate); }

struct Renders
{
    std::vector<float> all;      // the instrument
    std::vector<float> sympathy; // what the sympathetic strings add to it
};

/** A chord at full "Sympathetic Resonance" and "Sympathetic Sharpness", the string alone
    otherwise, with the keys in `released` let go at `releaseAt`. */
Renders renderChord (kvhost::HostedPlugin& host, const std::vector<int>& released, double releaseAt)
{
    const auto render = [&] (float amount)
    {
        host.prepare (rate, 512);
        kvhost::Script s;
        kvtest::cleanStringSettings (s);
        s.parameter (0.0, "sympatheticAmount", amount).parameter (0.0, "sympatheticQ", 1.0f);
        for (int note : { 48, 55, 60, 64, 67 })
            s.noteOn (0.0, note, 100);
        for (int note : released)
            s.noteOff (releaseAt, note);
        s.end (releaseAt + 0.3);
        return host.render (s, kvhost::BlockPlan::fixedSize (512)).channel (0);
    };

    Renders r;
    r.all = render (1.0f);
    const auto strings = render (0.0f);
    r.sympathy.resize (r.all.size());
    for (std::size_t i = 0; i < r.all.size(); ++i)
        r.sympathy[i] = r.all[i] - strings[i];
    return r;
}

} // namespace

// A key let go takes its sympathetic resonance away over a few tens of milliseconds, not at
// once: neither what its string hears of the others nor what the others hear of it steps.
TEST (HostSympathy, AReleasedKeysResonanceFadesOutWithoutAStep)
{
    auto host = kvtest::loadPlugin (rate, 512);
    ASSERT_NE (host, nullptr);

    // Released in the middle of a block.
    const double release = 0.6003;

    struct Case
    {
        const char* what;
        std::vector<int> released;
    };
    const Case cases[] = { { "the fifth of the chord, the rest held", { 55 } },
                           { "the top note, the rest held", { 67 } },
                           { "every key", { 48, 55, 60, 64, 67 } } };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto r = renderChord (*host, c.released, release);
        if (an::isExactlySilent (r.all))
            GTEST_SKIP() << "the instrument is exactly silent";
        ASSERT_GT (an::rms (r.sympathy, at (release - 0.1), at (0.1)), 1e-3) << "the chord resonates";

        const auto [start, end] = std::pair { at (release), at (release + 0.02) };
        const double before = an::largestStep (r.sympathy, at (release - 0.09), start);
        const double after = an::largestStep (r.sympathy, start, end);
        const double wholeBefore = an::largestStep (r.all, at (release - 0.09), start);
        const double wholeAfter = an::largestStep (r.all, start, end);
        std::cout << "[ measured ] " << c.what << ": largest step within 20 ms of the release " << after / before
                  << " x the largest before it (the whole sound: " << wholeAfter / wholeBefore << " x)\n";
        EXPECT_LE (after, 1.5 * before);
        EXPECT_LE (wholeAfter, 1.5 * wholeBefore);
    }

    // Every key let go: the resonance fades over 20 to 30 ms, then nothing of it is left.
    const auto r = renderChord (*host, { 48, 55, 60, 64, 67 }, release);
    const double held = an::rms (r.sympathy, at (release - 0.01), at (0.01));
    const double late = an::rms (r.sympathy, at (release + 0.015), at (0.005));
    std::cout << "[ measured ] 15 to 20 ms after the release: " << an::toDecibels (late / held)
              << " dB against the last 10 ms before it\n";
    EXPECT_GT (late, 0.01 * held) << "still fading 15 to 20 ms after the release";
    EXPECT_GT (an::peakAbs (r.sympathy, at (release + 0.02), at (0.005)), 0.0) << "gone before 20 ms";
    EXPECT_TRUE (an::isExactlySilent (std::vector<float> (r.sympathy.begin() + (std::ptrdiff_t) at (release + 0.03),
                                                          r.sympathy.end())))
        << "still sounding 30 ms after the release";
}

} // namespace kvelisto
