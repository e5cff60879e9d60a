#pragma once

// How long single blocks take through the VST3 host, as fractions of their deadline: the
// heaviest moments of playing (the first block after preparing with a full chord struck, full
// chords struck again, glides starting) against steady blocks, each taken as the median over
// several fresh instances, so that a moment the machine itself stalls does not count as the
// plug-in's.

#include <juce_core/juce_core.h>

#include <functional>
#include <vector>

namespace kvhost
{

struct BlockTimeOptions
{
    juce::File bundle;
    double sampleRate = 48000.0;
    int blockSize = 128;
    int runs = 7;
};

/** One position in the played sequence and what its blocks took, as fractions of the deadline
    (blockSize / sampleRate). A single block has one value per run; a stretch of steady blocks
    has, per run, the median and the largest of its blocks. */
struct BlockTime
{
    juce::String what;
    bool single = true;
    std::vector<double> perRun;     // single: the block; stretch: the median block of the run
    std::vector<double> worstInRun; // stretch only: the slowest block of the run

    double median() const;
    double worst() const;         // over every run (and every block of a stretch)
    double medianOfWorst() const; // stretch only: the median over runs of each run's slowest block
};

struct BlockTimeReport
{
    std::vector<BlockTime> positions;
    int runs = 0;
    double deadlineSeconds = 0.0;
    juce::String error; // set when the bundle could not be loaded

    bool ok() const { return error.isEmpty(); }
    void print (std::ostream& out) const;
};

/** Plays the sequence `options.runs` times, each in a freshly loaded and prepared instance:
    every effect on and full sympathetic coupling, 32 notes struck in the first block after
    preparing, steady ringing, all 32 struck again, a free glide of all 32, release, silence
    until the effects sleep, and 32 struck again. `progress` hears one line per run. */
BlockTimeReport measureBlockTimes (const BlockTimeOptions& options, const std::function<void (const juce::String&)>& progress = {});

} // namespace kvhost
