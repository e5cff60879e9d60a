/*
 * measureBlockTimes loads a fresh plug-in instance for each run and applies the heavy settings. It
 * then plays a fixed sequence of blocks laid out by Moments and times each processBlock call in
 * thread CPU seconds, as a fraction of the block deadline. Each block is filed under a Position,
 * which is either a single block or a stretch. After each run, a stretch is folded into its median
 * and its largest block. BlockTime's accessors then take medians across runs, and print formats
 * them.
 */
#include "BlockTimes.h"
#include "HostLib.h"

#include <algorithm>
#include <cstdio>
#include <ostream>
#include <time.h>

namespace kvhost
{

namespace
{

// The vector is taken by value, so sorting leaves the caller's data unchanged. An empty vector
// gives 0. {5,1,3} gives 3, and {3,1,2,4} gives 2.5.
double medianOf (std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort (v.begin(), v.end());
    const auto n = v.size();
    return n % 2 == 1 ? v[n / 2] : 0.5 * (v[n / 2 - 1] + v[n / 2]);
}

// The time this thread computed, page faults included; time the machine gave to other
// programs is not the plug-in's.
double threadCpuSeconds()
{
    timespec ts {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
    // Seconds and nanoseconds are combined into one double.
    return (double) ts.tv_sec + 1.0e-9 * (double) ts.tv_nsec;
}

double largestOf (const std::vector<double>& v)
{
    // An empty vector gives 0.
    return v.empty() ? 0.0 : *std::max_element (v.begin(), v.end());
}

// Every effect on and the strings fully coupled: the heaviest settings a preset can have.
const std::pair<const char*, const char*> heavySettings[] = {
    { "sympatheticAmount", "1" }, { "bodyResonance", "1" }, { "stringCrosstalk", "1" },
    // clang-format off
    { "chorusMix", "0.5" },       { "delayMix", "0.4" },    { "delayMode", "PingPong" },
    { "reverbMix", "0.4" },       { "eqLowGain", "3" },     { "eqMidGain", "-2" },
    { "eqHighGain", "4" },        { "glissandoTime", "0.5" },
    // clang-format on
};

constexpr int numNotes = 32;
// The notes run from 36 to 67.
constexpr int lowestNote = 36; // C2 .. G4, every semitone

// The played sequence, in seconds; every event falls on the start of a block.
struct Moments
{
    // Each moment is in seconds; blockAt turns it into a block index.
    double restrike = 0.5;
    double glide = 1.0;
    double release = 1.5;
    double strikeAfterSilence = 11.5;
    double end = 12.0;
};

// The order must match positionNames, which is indexed by these values.
enum Position
{
    firstBlock,
    steady,
    restruck,
    glideStruck,
    gliding,
    released,
    silence,
    struckAfterSilence,
    anyBlock,
    numPositions
};

const char* const positionNames[numPositions] = {
    "first block after prepare: 32 notes struck",
    "steady: 32 strings ringing",
    "32 notes struck again",
    "32 notes struck again, free glide on",
    "gliding: 32 strings",
    "32 notes released",
    "silence (effects ringing out, then asleep)",
    "32 notes struck after 10 s of silence",
    "every block of the run",
};

// A stretch collects many blocks per run. Every other position keeps one block per run. anyBlock
// collects every block.
bool isStretch (int p) { return p == steady || p == gliding || p == silence || p == anyBlock; }

} // namespace

// clang-format off
double BlockTime::median() const        { return medianOf (perRun); }
double BlockTime::medianOfWorst() const { return medianOf (worstInRun); }
// For a single position worstInRun stays empty, so the worst value comes from perRun alone.
double BlockTime::worst() const         { return std::max (largestOf (perRun), largestOf (worstInRun)); }
// clang-format on

void BlockTimeReport::print (std::ostream& out) const
{
    // snprintf truncates anything longer than 255 characters.
    char line[256];
    std::snprintf (line, sizeof (line), "Block times through the VST3 host: fractions of the deadline (%.3f ms), median over %d runs\n\n",
                   deadlineSeconds * 1000.0, runs);
    out << line;
    std::snprintf (line, sizeof (line), "%-46s %9s %12s %9s\n", "block", "median", "median-max", "worst");
    out << line;
    for (const auto& p : positions)
    {
        // A single block has no slowest-of-stretch value, so its median-max column prints "-".
        if (p.single)
            std::snprintf (line, sizeof (line), "%-46s %9.3f %12s %9.3f\n", p.what.toRawUTF8(), p.median(), "-", p.worst());
        else
            std::snprintf (line, sizeof (line), "%-46s %9.3f %12.3f %9.3f\n", p.what.toRawUTF8(), p.median(), p.medianOfWorst(), p.worst());
        out << line;
    }
    out << "\nTimes are the CPU time of the processing thread (page faults included, time the machine gave\n"
           "to other programs not). median: a single block's time, median over the runs (for a stretch of\n"
           "blocks: the median block). median-max: a stretch's slowest block, median over the runs.\n"
           "worst: the slowest in any run. 1.000 = the whole deadline.\n";
}

BlockTimeReport measureBlockTimes (const BlockTimeOptions& options, const std::function<void (const juce::String&)>& progress)
{
    BlockTimeReport report;
    // A runs value of zero or below still gives one run.
    report.runs = juce::jmax (1, options.runs);
    // For example, 128 / 48000 gives a deadline of 2.667 ms.
    report.deadlineSeconds = options.blockSize / options.sampleRate;
    for (int p = 0; p < numPositions; ++p)
        report.positions.push_back ({ positionNames[p], ! isStretch (p), {}, {} });

    const Moments m;
    const int n = options.blockSize;
    // At 48000 Hz with 128-sample blocks, 0.5 s is 187.5 blocks and rounds to 188. The end at 12 s
    // is 4500 blocks.
    const auto blockAt = [&] (double seconds)
    { return (int) std::lround (seconds * options.sampleRate / n); };
    const int totalBlocks = blockAt (m.end);

    for (int run = 0; run < report.runs; ++run)
    {
        juce::String error;
        // If loading or preparing fails, the report returns with the error and keeps whatever
        // earlier runs recorded.
        auto host = HostedPlugin::load (options.bundle, error, options.sampleRate, n);
        if (host == nullptr)
        {
            report.error = error;
            return report;
        }
        // Parameters are set before prepare.
        for (auto& [id, text] : heavySettings)
            host->setParameterText (id, text);
        if (! host->prepare (options.sampleRate, n))
        {
            report.error = "the plug-in refused a stereo output";
            return report;
        }

        juce::AudioBuffer<float> buffer (2, n);
        juce::MidiBuffer midi;
        std::vector<std::vector<double>> stretch (numPositions);
        std::vector<double> single (numPositions, 0.0);

        // With again set, each note is first turned off at offset 0 and then struck at offset 0.
        const auto strike = [&] (bool again)
        {
            for (int i = 0; i < numNotes; ++i)
            {
                if (again)
                    midi.addEvent (juce::MidiMessage::noteOff (1, lowestNote + i), 0);
                midi.addEvent (juce::MidiMessage::noteOn (1, lowestNote + i, (juce::uint8) 100), 0);
            }
        };

        for (int b = 0; b < totalBlocks; ++b)
        {
            midi.clear();
            // A position of -1 means the block goes only into anyBlock.
            int position = -1;
            // The event blocks are checked first, so they never fall into a stretch. At 48000 Hz
            // with 128-sample blocks, steady covers blocks 38 to 187, gliding 376 to 562 and
            // silence 938 to 4312. Blocks 1 to 37 and 563 to 937 are recorded only under anyBlock.
            if (b == 0)
            {
                strike (false);
                position = firstBlock;
            }
            else if (b == blockAt (m.restrike))
            {
                strike (true);
                position = restruck;
            }
            else if (b == blockAt (m.glide))
            {
                strike (true);
                position = glideStruck;
            }
            else if (b == blockAt (m.release))
            {
                for (int i = 0; i < numNotes; ++i)
                    midi.addEvent (juce::MidiMessage::noteOff (1, lowestNote + i), 0);
                position = released;
            }
            else if (b == blockAt (m.strikeAfterSilence))
            {
                strike (false);
                position = struckAfterSilence;
            }
            else if (b >= blockAt (0.1) && b < blockAt (m.restrike))
                position = steady;
            else if (b > blockAt (m.glide) && b < blockAt (m.release))
                position = gliding;
            else if (b >= blockAt (m.release + 1.0) && b < blockAt (m.strikeAfterSilence))
                position = silence;

            // Glides start with the second chord: the switch goes on a block before it.
            if (b == blockAt (m.glide) - 1)
                host->setParameterText ("freeToggle", "on");
            // The switch goes off a block before the release, so the release block runs with
            // glides off.
            if (b == blockAt (m.release) - 1)
                host->setParameterText ("freeToggle", "off");

            buffer.clear();
            // Only the processBlock call falls between the two clock readings.
            const auto start = threadCpuSeconds();
            host->processBlock (buffer, midi);
            // For example, 1.3 ms against a 2.667 ms deadline gives 0.49.
            const auto fraction = (threadCpuSeconds() - start) / report.deadlineSeconds;

            if (position >= 0 && isStretch (position))
                stretch[(size_t) position].push_back (fraction);
            else if (position >= 0)
                single[(size_t) position] = fraction;
            // Every block goes into anyBlock, event blocks included.
            stretch[anyBlock].push_back (fraction);
        }

        for (int p = 0; p < numPositions; ++p)
        {
            auto& out = report.positions[(size_t) p];
            if (out.single)
            {
                out.perRun.push_back (single[(size_t) p]);
            }
            else
            {
                // A stretch with no blocks would record 0 here; anyBlock never has that case.
                out.perRun.push_back (medianOf (stretch[(size_t) p]));
                out.worstInRun.push_back (largestOf (stretch[(size_t) p]));
            }
        }

        // The progress callback is optional and is called only when it is set.
        if (progress)
            progress ("run " + juce::String (run + 1) + " of " + juce::String (report.runs) + ": first block "
                      + juce::String (single[firstBlock], 3) + ", slowest block " + juce::String (largestOf (stretch[anyBlock]), 3));
    }
    return report;
}

} // namespace kvhost
