// The echo line against the framework's third-order Lagrange line it stands in for: the same
// samples, bit for bit, whatever the delay, its crossfades and its changes, across emptying.

#include "effects/CrossfadedDelayTime.h"
#include "effects/EchoLine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>

namespace kvelisto
{

namespace
{
using FrameworkLine = juce::dsp::DelayLine<float, juce::dsp::DelayLineInterpolationTypes::Lagrange3rd>;

std::uint32_t bitsOf (float x)
{
    std::uint32_t b = 0;
    std::memcpy (&b, &x, sizeof (b));
    return b;
}
} // namespace

TEST (EffectsEchoLine, ReadsWhatTheFrameworkLineReadsAndEmptiesWithoutClearing)
{
    struct Case
    {
        const char* what;
        int maximumDelay;
        float lowestDelay, highestDelay;
        int emptyEvery; // samples; 0: never emptied
    };
    // clang-format off
    const Case cases[] = {
        { "short delays, emptied often",          64,     2.0f,   60.0f,   97 },
        { "delays up to the maximum, emptied",    4000,   2.0f,   4000.0f, 5003 },
        { "the shortest delay the stage allows",  16,     2.0f,   2.0f,    29 },
        { "long delays, never emptied",           4000,   1000.0f, 3999.5f, 0 },
    };
    // clang-format on

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const juce::dsp::ProcessSpec spec { 48000.0, 512, 1 };
        FrameworkLine framework (c.maximumDelay);
        EchoLine ours (c.maximumDelay);
        framework.prepare (spec);
        ours.prepare (spec);
        CrossfadedDelayTime timeA, timeB;
        timeA.prepare (48000.0);
        timeB.prepare (48000.0);

        juce::Random random (42);
        const int length = 4 * c.maximumDelay + 20000;
        int mismatches = 0, nonZero = 0;
        for (int i = 0; i < length; ++i)
        {
            if (i % 1500 == 0) // a new delay time, reached through a crossfade
            {
                const float d = c.lowestDelay + random.nextFloat() * (c.highestDelay - c.lowestDelay);
                timeA.setTarget (d);
                timeB.setTarget (d);
            }
            if (c.emptyEvery > 0 && i > 0 && i % c.emptyEvery == 0)
            {
                framework.reset();
                ours.reset();
                timeA.reset();
                timeB.reset();
            }

            const float a = CrossfadedDelayTime::read (framework, timeA.next());
            const float b = CrossfadedDelayTime::read (ours, timeB.next());
            mismatches += bitsOf (a) == bitsOf (b) ? 0 : 1;
            nonZero += juce::exactlyEqual (a, 0.0f) ? 0 : 1;

            const float input = 2.0f * random.nextFloat() - 1.0f;
            framework.pushSample (0, input + 0.5f * a);
            ours.pushSample (0, input + 0.5f * b);
        }
        EXPECT_EQ (mismatches, 0);
        EXPECT_GT (nonZero, length / 2); // the lines did carry sound
    }
}

} // namespace kvelisto
