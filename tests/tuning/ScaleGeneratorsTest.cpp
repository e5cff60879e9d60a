#include "tuning/ScaleGenerators.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kvelisto
{

namespace
{
std::vector<double> steps (int n, double step)
{
    std::vector<double> v;

    for (int i = 0; i <= n; ++i)
        v.push_back (i * step);

    return v;
}
} // namespace

TEST (ScaleGenerators, TextsAreByteExact)
{
    struct Case
    {
        juce::String text;
        const char* expected;
    };
    const Case cases[] {
        { intervalListToText (makeEdoScale (12, 1200)),
          "[0.000000,100.000000,200.000000,300.000000,400.000000,500.000000,600.000000,700.000000,800.000000,"
          "900.000000,1000.000000,1100.000000,1200.000000]" },
        { intervalListToText (makeEdoScale (4, 1200)), "[0.000000,300.000000,600.000000,900.000000,1200.000000]" },
        { intervalListToText (makeHarmonicSeriesScale (8, 16)),
          "[0.000000,203.910002,386.313714,551.317942,701.955001,840.527662,968.825906,1088.268715,1200.000000]" },
        { intervalListToText (makeHarmonicSeriesScale (1, 16)),
          "[0.000000,203.910002,386.313714,551.317942,701.955001,840.527662,968.825906,1088.268715,1200.000000]" },
        { intervalListToText (makeHarmonicSeriesScale (4, 8)), "[0.000000,386.313714,701.955001,968.825906,1200.000000]" },
        { intervalListToText (makeRank2Scale (701.955, 1200, 7)),
          "[0.000000,203.910000,294.135000,498.045000,701.955000,905.865000,996.090000,1200.000000]" },
        { intervalListToText ({}), "[]" },
        { intervalListToText ({ -0.0000004, 1e15 }), "[-0.000000,1000000000000000.000000]" },
    };

    for (const auto& c : cases)
        EXPECT_EQ (c.text, c.expected);
}

TEST (ScaleGenerators, EqualDivisionClamps)
{
    EXPECT_EQ (makeEdoScale (1, 1200), (std::vector<double> { 0, 600, 1200 }));
    EXPECT_EQ (makeEdoScale (100, 1200).size(), 73u);
    EXPECT_EQ (makeEdoScale (7, 50), steps (7, 100.0 / 7.0));
    EXPECT_EQ (makeEdoScale (7, 3000), steps (7, 2400.0 / 7.0));
    EXPECT_EQ (makeEdoScale (5, std::numeric_limits<double>::infinity()), steps (5, 2400.0 / 5.0));
    EXPECT_EQ (makeEdoScale (5, std::nan ("")), steps (5, 1200.0 / 5.0));
}

TEST (ScaleGenerators, HarmonicSeriesClamps)
{
    EXPECT_EQ (makeHarmonicSeriesScale (1, 1), (std::vector<double> { 0, 1200 }));
    EXPECT_EQ (makeHarmonicSeriesScale (100, 0), makeHarmonicSeriesScale (32, 33));
    EXPECT_EQ (makeHarmonicSeriesScale (16, 1000), makeHarmonicSeriesScale (16, 64));
    EXPECT_EQ (makeHarmonicSeriesScale (-5, 2), makeHarmonicSeriesScale (1, 2));
}

TEST (ScaleGenerators, Rank2)
{
    struct Case
    {
        double generator, period;
        int count;
        std::vector<double> expected;
    };
    const Case examples[] {
        // Twelve fifths of 700 sort to the 12-step division.
        { 700, 1200, 12, steps (12, 100.0) },
        { 701.955, 1200, 7, { 0, 203.91, 294.135, 498.045, 701.955, 905.865, 996.09, 1200 } },
        // 0, 600, 600, 0, 0 thin to 0 and 600.
        { 600, 1200, 5, { 0, 600, 1200 } },
        // A generator below 1 cent is raised to 1.
        { 0.5, 1200, 3, { 0, 1, 1199, 1200 } },
        // The generator is limited by the period as given (3000 is below 4999 and stays); the
        // period is then clamped to 2400, and 3000, -3000 and 6000 wrap to 600, 1800 and 1200.
        { 3000, 5000, 4, { 0, 600, 1200, 1800, 2400 } },
    };

    for (const auto& c : examples)
    {
        SCOPED_TRACE (testing::Message() << c.generator << ", " << c.period << ", " << c.count);
        const auto scale = makeRank2Scale (c.generator, c.period, c.count);
        ASSERT_EQ (scale.size(), c.expected.size());

        for (size_t i = 0; i < scale.size(); ++i)
            EXPECT_NEAR (scale[i], c.expected[i], 1e-9) << i;
    }

    EXPECT_EQ (makeRank2Scale (700, 1200, 1), makeRank2Scale (700, 1200, 3));
    EXPECT_EQ (makeRank2Scale (700, 1200, 99), makeRank2Scale (700, 1200, 31));

    // Huge and non-finite inputs return at once with a valid list.
    for (auto [g, p] : { std::pair { 1e20, 1e21 }, { 1e21, 1e20 }, { -1e300, 1200.0 }, { std::nan (""), std::nan ("") }, { std::numeric_limits<double>::infinity(), -1.0 } })
    {
        const auto scale = makeRank2Scale (g, p, 31);
        ASSERT_GE (scale.size(), 2u);
        EXPECT_EQ (scale.front(), 0.0);

        for (size_t i = 1; i < scale.size(); ++i)
            EXPECT_GT (scale[i], scale[i - 1]);

        EXPECT_LE (scale.back(), 2400.0);
        EXPECT_GE (scale.back(), 100.0);
    }
}

TEST (ScaleGenerators, Normalising)
{
    // Thinning compares with the last kept value, not the neighbour.
    EXPECT_EQ (normalisePitches ({ 10.12, 10.0, 10.06 }, 1200), (std::vector<double> { 10.0, 10.12, 1200 }));
    // A wrapped value just below the period stays, and the period follows it.
    EXPECT_EQ (normalisePitches ({ 0, -0.06 }, 1200), (std::vector<double> { 0, 1200 - 0.06, 1200 }));
    // A value equal to the period becomes 0; values far outside wrap in one step.
    EXPECT_EQ (normalisePitches ({ 1200, 2500, -1300, 1e18 }, 1200).front(), 0.0);
    EXPECT_EQ (normalisePitches ({ 1200, 2500, -1300 }, 1200), (std::vector<double> { 0, 100, 1100, 1200 }));
    EXPECT_TRUE (approxEqualCents (1.0, 1.09));
    EXPECT_FALSE (approxEqualCents (1.0, 1.1));
}

} // namespace kvelisto
