#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace kvelisto
{

/** Scale generators: pure functions returning an interval list in cents (0 first, rising,
    the period last, at least two values). Every argument is clamped, never refused. */

/** Divisions clamped to 2..72, period to 100..2400 cents; i x (period / n) for i = 0..n. */
std::vector<double> makeEdoScale (int divisions, double periodCents);

/** Harmonics base+1..last above the base (base 1..32, last at most 64 and above base),
    folded into one octave. */
std::vector<double> makeHarmonicSeriesScale (int baseHarmonic, int lastHarmonic);

/** A chain 0, +g, -g, +2g, -2g, ... of `count` (3..31) generators folded into the period
    (100..2400 cents). The period is clamped first and the generator capped at period - 1
    (and at least 1), so any input, however large, returns at once. */
std::vector<double> makeRank2Scale (double generatorCents, double periodCents, int count);

/** Wraps every value into [0, period), sorts, drops values within 0.1 cent of the last kept
    one, and appends the period. Non-finite values are dropped. */
std::vector<double> normalisePitches (std::vector<double> values, double periodCents);

/** True when a and b differ by less than 0.1 cent. */
bool approxEqualCents (double a, double b) noexcept;

/** "[v0,v1,...]" with six decimals each, '.' in every locale; "[]" for an empty list. */
juce::String intervalListToText (const std::vector<double>& cents);

} // namespace kvelisto
