#pragma once

#include "tuning/TuningEngine.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace kvelisto
{

/** One row of the interval-name table. */
struct IntervalName
{
    double cents;
    const char* ratio;
    const char* name;
};

/** The 54 named intervals in ascending order of cents, built once on first use. */
const std::vector<IntervalName>& IntervalNameTable();

/** What a tuning document shows, taken from the engine at the moment of export. */
struct TuningDocumentInput
{
    juce::String displayName;
    std::vector<double> intervals;
    int notesPerPeriod = 0;
    double referenceFrequency = 440.0;
    float octaveStretch = 1.0f;

    static TuningDocumentInput fromEngine (const TuningEngine& engine);
};

/** The current tuning as a self-contained HTML page (UTF-8, "\n" line ends). */
class TuningDocumentExporter
{
public:
    /** The document for the engine's present state, stamped with the local time now. */
    static juce::String createDocument (const TuningEngine& engine);
    /** The document for the given values; exportTime is written as given. */
    static juce::String createDocument (const TuningDocumentInput& input, const juce::String& exportTime);

    /** The period the document measures against: the last interval when above 1200, else 1200. */
    static double documentPeriod (const std::vector<double>& intervals);

    static juce::String renderPitchCircleSvg (const std::vector<double>& intervals, double period, int noteCount);
    static juce::String renderIntervalRow (int degree, double cents, int noteCount, double period);
    static double etDeviation (double cents, int degree, int noteCount, double period);
    static juce::String describeInterval (double cents);
    static juce::String getDocumentCss();
    static juce::String escapeHtml (const juce::String& text);
};

} // namespace kvelisto
