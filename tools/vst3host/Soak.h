#pragma once

// A long session through the VST3 host, as a DAW plays it: every parameter of the plug-in (and
// the host's bypass) automated with jumps and ramps, notes, chords past the voice count, pitch
// bend, the sustain pedal, "all notes off" and "all sound off", tempo changes and a play head
// that comes and goes, rendered at a small block size on an audio thread of its own while the
// message thread runs. Every block's CPU time is taken against its deadline; the slowest blocks
// are kept with what happened in them.
//
// The sequence is seeded: the same options give the same events at the same block numbers, so a
// slow block can be found again, in a shorter run or under a profiler.

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <vector>

namespace kvhost
{

struct SoakOptions
{
    juce::File bundle;
    double sampleRate = 96000.0;
    int blockSize = 32;
    double seconds = 120.0;
    int runs = 3;
    std::uint32_t seed = 1;
    // A ramp sends a new value every this many milliseconds (0: every block).
    double rampStepMs = 0.0;
    int slowestKept = 8;
    // Blocks (by number) rendered through the host's markedBlock, for a profiler to single out.
    std::vector<std::int64_t> markedBlocks;
};

struct SlowBlock
{
    std::int64_t block = 0;
    double fraction = 0.0; // CPU time / deadline
    juce::String events;   // what the block brought, as text
    double worst = 0.0;    // by its fastest run: its time in the slowest run
    // What the system did to the audio thread during the block: page faults it took, and times
    // it was switched out against its will (where the platform counts them per thread).
    long pageFaults = 0;
    long preempted = 0;
};

struct SoakRun
{
    std::int64_t blocks = 0;
    std::int64_t parameterChanges = 0;
    std::int64_t midiEvents = 0;
    std::int64_t nonFiniteSamples = 0;
    double peak = 0.0;
    double meanFraction = 0.0;
    double p9999Fraction = 0.0;     // 99.99th percentile block
    std::int64_t over[3] {};        // blocks over 0.25, 0.5 and 1.0 of the deadline
    std::vector<SlowBlock> slowest; // slowest first
    double wallSeconds = 0.0;
    std::vector<float> fractions; // every block's, in order

    double slowestFraction() const { return slowest.empty() ? 0.0 : slowest.front().fraction; }
};

struct SoakReport
{
    SoakOptions options;
    std::vector<SoakRun> runs;
    juce::String error; // set when the bundle could not be loaded or prepared

    bool ok() const { return error.isEmpty(); }
    double worstSlowestFraction() const;
    // The same blocks come in every run: each block's time in its fastest run leaves out what the
    // machine did to one run (another program's load, a stall); the slowest block by that measure
    // is what the plug-in itself needs. The `count` slowest by that measure, slowest first.
    std::vector<SlowBlock> slowestByFastestRun (int count) const;
    void print (std::ostream& out) const;
};

/** Plays the session `options.runs` times, each in a freshly loaded and prepared instance.
    Call on the message thread: it keeps the message loop running while an audio thread renders.
    `progress` hears one line per run. */
SoakReport runSoak (const SoakOptions& options, const std::function<void (const juce::String&)>& progress = {});

} // namespace kvhost
