#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace kvelisto
{

/** One built-in tuning. The texts are UTF-8 constants that live as long as the program. */
struct TuningLibraryEntry
{
    const char* id; // category key, "/", tuning key, e.g. "edo/31"
    const char* name;
    const char* category;        // one of TuningLibrary::getCategories()
    const char* description;     // one sentence
    std::vector<double> pitches; // cents, ascending, 0 first, the period not included
    double period;               // cents

    /** The scale as the engine takes it: the pitches followed by the period. */
    std::vector<double> toIntervals() const;
};

/** The catalogue of 24 tunings in five categories, built once on first use. Read-only after
    that, so any thread may read it. */
class TuningLibrary
{
public:
    static const std::vector<TuningLibraryEntry>& getEntries();

    /** The first entry whose id equals `id` exactly (case and blanks count), or nullptr. */
    static const TuningLibraryEntry* findById (const juce::String& id);

    /** "Historical", "Just Intonation", "Equal Divisions", "Non-Octave", "World". */
    static juce::StringArray getCategories();

    /** Builds the catalogue if it isn't built yet (getEntries and findById do this themselves). */
    static void build();
};

/** n values i x (1200 / n), the step computed once; empty for n of 0 or less. */
std::vector<double> makeEqualSteps (int n);

} // namespace kvelisto
