#include "tuning/ScaleGenerators.h"
#include "util/TextNumbers.h"

#include <algorithm>
#include <cmath>

namespace kvelisto
{

namespace
{
// Below 100 gives 100, 2400 or more gives 2400; not a number counts as the octave.
double clampPeriod (double p) noexcept
{
    if (std::isnan (p))
        return 1200.0;

    if (p >= 2400.0)
        p = 2400.0;

    if (p < 100.0)
        p = 100.0;

    return p;
}
} // namespace

bool approxEqualCents (double a, double b) noexcept
{
    return std::abs (a - b) < 0.1;
}

std::vector<double> normalisePitches (std::vector<double> values, double period)
{
    if (! std::isfinite (period) || period <= 0.0)
        period = 1200.0;

    values.erase (std::remove_if (values.begin(), values.end(), [] (double v)
                                  { return ! std::isfinite (v); }),
                  values.end());

    // fmod is exact and takes one step, where adding or subtracting the period repeatedly
    // would take forever for a huge value.
    for (auto& v : values)
    {
        v = std::fmod (v, period);

        if (v < 0.0)
            v += period;

        if (v >= period)
            v -= period;
    }

    std::sort (values.begin(), values.end());

    std::vector<double> result;

    for (auto v : values)
        if (result.empty() || ! approxEqualCents (v, result.back()))
            result.push_back (v);

    result.push_back (period);
    return result;
}

std::vector<double> makeEdoScale (int divisions, double periodCents)
{
    const int n = juce::jlimit (2, 72, divisions);
    const double step = clampPeriod (periodCents) / (double) n;

    std::vector<double> result;

    for (int i = 0; i <= n; ++i)
        result.push_back ((double) i * step);

    return result;
}

std::vector<double> makeHarmonicSeriesScale (int baseHarmonic, int lastHarmonic)
{
    const int base = juce::jlimit (1, 32, baseHarmonic);
    int last = juce::jmin (lastHarmonic, 64);

    if (last < base + 1)
        last = base + 1;

    std::vector<double> raw { 0.0 };

    for (int i = base + 1; i <= last; ++i)
        raw.push_back (1200.0 * std::log2 ((double) i / (double) base));

    return normalisePitches (std::move (raw), 1200.0);
}

std::vector<double> makeRank2Scale (double generatorCents, double periodCents, int count)
{
    const double period = clampPeriod (periodCents);
    double g = generatorCents;

    // The generator is limited by the period as given, before that is clamped: a generator
    // beyond the clamped period wraps inside it like any other multiple. A period that is not
    // a number limits by the one it stands for.
    const double limit = std::isnan (periodCents) ? period : periodCents;

    if (! (g < limit - 1.0)) // also catches a generator that is not a number
        g = limit - 1.0;

    if (! std::isfinite (g)) // an infinite period left an infinite generator
        g = period - 1.0;

    if (g < 1.0)
        g = 1.0;

    const int n = juce::jlimit (3, 31, count);
    std::vector<double> raw { 0.0 };

    for (int k = 1; k < n; ++k)
    {
        const int m = (k + 1) / 2;
        raw.push_back ((k % 2 == 1 ? (double) m : -(double) m) * g);
    }

    return normalisePitches (std::move (raw), period);
}

juce::String intervalListToText (const std::vector<double>& cents)
{
    juce::String text ("[");

    for (size_t i = 0; i < cents.size(); ++i)
    {
        if (i > 0)
            text << ",";

        text << textnumbers::toFixed (cents[i], 6);
    }

    return text + "]";
}

} // namespace kvelisto
