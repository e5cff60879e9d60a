/*
 * Builds the heldNotesChanged payload from three parallel lists, keeping the order of entries.
 * Velocities are rounded to three decimals, frequencies to four, and non-finite numbers become 0.
 */
#include "editor/PageEvents.h"

#include <algorithm>
#include <cmath>

namespace kvelisto
{

namespace PageEvents
{
namespace
{
double rounded (double value, double scale)
{
    // For example, 440.123456 at scale 10000 gives 4401234.56, rounded to 4401235, then 440.1235.
    return std::isfinite (value) ? std::round (value * scale) / scale : 0.0;
}
} // namespace

juce::var heldNotes (const std::vector<int>& notes, const std::vector<float>& velocities,
                     const std::vector<double>& frequencies)
{
    // Only the first count entries of each list are used, so the longer lists' extra entries are
    // dropped.
    const auto count = std::min ({ notes.size(), velocities.size(), frequencies.size() });
    juce::Array<juce::var> noteList, velocityList, frequencyList;
    for (size_t i = 0; i < count; ++i)
    {
        noteList.add (notes[i]);
        velocityList.add (rounded ((double) velocities[i], 1000.0));
        frequencyList.add (rounded (frequencies[i], 10000.0));
    }

    auto* object = new juce::DynamicObject();
    object->setProperty ("notes", noteList);
    object->setProperty ("velocities", velocityList);
    object->setProperty ("frequencies", frequencyList);
    return juce::var (object);
}
} // namespace PageEvents

} // namespace kvelisto
