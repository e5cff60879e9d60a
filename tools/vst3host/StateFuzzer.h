#pragma once

// Damaged-state fuzzer: real saved states (defaults, random parameter values, a custom
// tuning) are damaged in seeded ways at every level a host hands them over (the whole
// component stream, the wrapper's private trailer, the plug-in's own blob, its XML text, its
// tuning JSON, its attribute values, the controller stream) and restored into a live
// instance, which then renders a few blocks with notes. Trials run in child processes, so a
// crash or a hang is counted and the run goes on.

#include "HostLib.h"

#include <cstdint>
#include <functional>

namespace kvhost
{

struct FuzzOptions
{
    juce::File bundle;
    int trials = 1000;
    std::uint64_t seed = 1;
    int jobs = 4;                      // child processes at a time
    int trialsPerChild = 1;            // 1: a fresh process (and plug-in load) per trial
    double trialTimeoutSeconds = 30.0; // no progress for this long counts as a hang
    double sampleRate = 48000.0;
    int blockSize = 256;
    int blocksPerTrial = 8;
    std::int64_t memoryLimitBytes = std::int64_t (6) << 30; // per child (address space)
    juce::File failureDir;                                  // failing inputs are written here when set
    int onlyTrial = -1;                                     // run just this trial, in this process (debugging)
    bool verbose = false;
};

struct FuzzSummary
{
    int trials = 0, passed = 0, crashes = 0, hangs = 0, nonFinite = 0, badParameters = 0, setupFailures = 0;
    std::vector<juce::String> failures; // one line per failed trial
    std::vector<int> trialsPerLevel;
    double seconds = 0.0;

    bool clean() const { return trials > 0 && passed == trials; }
};

/** Names of the damage levels, in the order of FuzzSummary::trialsPerLevel. */
const std::vector<juce::String>& fuzzLevelNames();

/** Runs the whole fuzzer. The calling process must not have loaded the plug-in or started
    JUCE's message thread (children are forked from it); log gets progress lines. */
FuzzSummary runStateFuzzer (const FuzzOptions& options, const std::function<void (const juce::String&)>& log);

} // namespace kvhost
