// Renders fixed scenarios offline through KVelistoAudioProcessor (48 kHz, 512-sample blocks,
// this one thread) and prints the real-time factor of each: CPU seconds spent in processBlock
// per second of audio rendered, and the cost per voice-sample against a peer: 32 of STK's bare
// Twang strings rendered in the same rounds, so that a busy machine slows both alike.

#include "processor/PluginProcessor.h"

#include <juce_events/juce_events.h>

#if KV_BENCH_STK
# include <stk/Twang.h>
#endif

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <cmath>
#include <ctime>
#include <functional>
#include <memory>
#include <string>
#include <vector>

using namespace kvelisto;

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

struct Scenario
{
    const char* name;
    double target;                                    // real-time factor to stay under
    std::vector<std::pair<const char*, float>> plain; // parameter id -> plain value
    std::vector<int> notes;
    double retriggerSeconds; // 0: the notes are struck once
};

std::vector<int> spreadNotes (int count, int lowest, int step)
{
    std::vector<int> notes;
    for (int i = 0; i < count; ++i)
        notes.push_back (lowest + i * step);
    return notes;
}

std::vector<Scenario> scenarios()
{
    const auto thirtyTwo = spreadNotes (32, 36, 1); // C2 .. G4, every semitone
    const std::vector<int> eight { 48, 52, 55, 60, 64, 67, 72, 76 };
    // Long, low strings; a note whose string has rung out is struck again (see run), so the
    // number of sounding voices stays that of the scenario.
    const std::pair<const char*, float> longDecay { "decayTime", 20.0f };

    return {
        { "32 voices", 0.10, { longDecay }, thirtyTwo, 0.0 },
        { "32 voices, full sympathetic coupling", 0.10, { longDecay, { "sympatheticAmount", 1.0f } }, thirtyTwo, 0.0 },
        { "8 voices", 0.03, { longDecay }, eight, 0.0 },
        { "32 voices, continuous free glide", 0.15, { longDecay, { "freeToggle", 1.0f }, { "glissandoTime", 0.5f } }, thirtyTwo, 0.5 },
        { "32 voices, 16 resonators coupled, body on", 0.15, { longDecay, { "sympatheticAmount", 1.0f }, { "sympatheticQ", 20.0f }, { "bodyResonance", 1.0f } }, thirtyTwo, 0.0 },
        { "idle", 0.001, {}, {}, 0.0 },
        { "effects chain on, stereo (1 voice)", 0.02, { longDecay, { "bodyResonance", 0.0f }, { "sympatheticAmount", 0.0f }, { "chorusMix", 0.5f }, { "delayMix", 0.4f }, { "delayMode", 1.0f }, { "reverbMix", 0.4f }, { "eqLowGain", 3.0f }, { "eqMidGain", -2.0f }, { "eqHighGain", 4.0f } }, { 60 }, 0.0 },
    };
}

double threadCpuSeconds()
{
    timespec ts {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + 1.0e-9 * (double) ts.tv_nsec;
}

// What reading the clock twice costs between the two readings: on a virtual machine the
// thread's CPU clock is a system call of a microsecond or more, as much as an idle block itself.
// Measured once, subtracted from every timed block.
double clockPairCost()
{
    std::vector<double> deltas (1001);
    for (auto& d : deltas)
    {
        const double a = threadCpuSeconds();
        d = threadCpuSeconds() - a;
    }
    std::nth_element (deltas.begin(), deltas.begin() + 500, deltas.end());
    return deltas[500];
}

const double timerCost = clockPairCost();

struct Result
{
    double rtf = 0.0;
    int voicesAtEnd = 0;
    float peak = 0.0f;
};

// Every channel of every measured block, one after the other: what --render keeps and
// --compare reads back, so an optimisation can show that it left the sound as it was.
using Render = std::vector<float>;

Result run (const Scenario& sc, double seconds, Render* render = nullptr)
{
    KVelistoAudioProcessor processor;
    processor.setPlayConfigDetails (0, 2, sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);

    // Fixed noise in every pluck and glide, so that two renders can be compared sample by sample.
    for (int i = 0; i < processor.getEngine().getSynth().getNumVoices(); ++i)
        if (auto* voice = dynamic_cast<HarpSynthVoice*> (processor.getEngine().getSynth().getVoice (i)))
            voice->setRandomSeedForTesting (1000 + 10 * (juce::int64) i);

    auto& state = processor.getParameterState();
    for (auto& [id, value] : sc.plain)
        if (auto* p = state.getParameter (id))
            p->setValueNotifyingHost (p->convertTo0to1 (value));

    juce::AudioBuffer<float> buffer (2, blockSize);
    juce::MidiBuffer midi;
    std::vector<int> heldNotes;
    std::vector<double> heldFrequencies;
    const auto totalBlocks = (int) (seconds * sampleRate / blockSize);
    const auto retriggerBlocks = sc.retriggerSeconds > 0.0 ? std::max (1, (int) (sc.retriggerSeconds * sampleRate / blockSize)) : 0;

    // Half a second of warm-up, not measured: first-touch memory, caches, the first glide.
    const auto warmUp = (int) (0.5 * sampleRate / blockSize);
    Result result;
    double cpu = 0.0;

    for (int b = -warmUp; b < totalBlocks; ++b)
    {
        midi.clear();
        const int sinceStart = b + warmUp;
        if (sinceStart == 0 || (retriggerBlocks > 0 && sinceStart % retriggerBlocks == 0))
        {
            for (size_t i = 0; i < sc.notes.size(); ++i)
            {
                if (sinceStart > 0)
                    midi.addEvent (juce::MidiMessage::noteOff (1, sc.notes[i]), (int) i);
                midi.addEvent (juce::MidiMessage::noteOn (1, sc.notes[i], (juce::uint8) 100), (int) i);
            }
        }
        else if (retriggerBlocks == 0 && sinceStart % 8 == 0)
        {
            // A string that has rung out frees its voice: strike it again, so that the load
            // stays at the scenario's number of voices.
            processor.getHeldNotes (heldNotes, heldFrequencies);
            for (size_t i = 0; i < sc.notes.size(); ++i)
                if (std::find (heldNotes.begin(), heldNotes.end(), sc.notes[i]) == heldNotes.end())
                    midi.addEvent (juce::MidiMessage::noteOn (1, sc.notes[i], (juce::uint8) 100), (int) i);
        }

        const double before = threadCpuSeconds();
        processor.processBlock (buffer, midi);
        const double after = threadCpuSeconds();
        if (b >= 0)
        {
            cpu += std::max (0.0, after - before - timerCost);
            result.peak = std::max (result.peak, buffer.getMagnitude (0, blockSize));
            if (render != nullptr)
                for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                    render->insert (render->end(), buffer.getReadPointer (ch), buffer.getReadPointer (ch) + blockSize);
        }
    }

    result.rtf = cpu / ((double) totalBlocks * blockSize / sampleRate);
    result.voicesAtEnd = processor.getActiveVoiceCount();
    processor.releaseResources();
    return result;
}

#if KV_BENCH_STK
// The peer: 32 bare STK Twang strings on the notes of the "32 voices" scenario, plucked with a
// short noise burst and summed into the same stereo block, so its cost is read like ours.
Result runPeer (const std::vector<int>& notes, double seconds)
{
    stk::Stk::setSampleRate (sampleRate);
    std::vector<std::unique_ptr<stk::Twang>> strings;
    juce::Random random (1);

    for (auto note : notes)
    {
        auto s = std::make_unique<stk::Twang> (20.0);
        s->setFrequency (440.0 * std::pow (2.0, (note - 69) / 12.0));
        s->setLoopGain (0.9995);
        s->setPluckPosition (0.3);
        strings.push_back (std::move (s));
    }

    juce::AudioBuffer<float> buffer (2, blockSize);
    const auto totalBlocks = (int) (seconds * sampleRate / blockSize);
    const auto warmUp = (int) (0.5 * sampleRate / blockSize);
    const int burst = 96;
    Result result;
    double cpu = 0.0;

    for (int b = -warmUp; b < totalBlocks; ++b)
    {
        const double before = threadCpuSeconds();
        buffer.clear();
        auto* left = buffer.getWritePointer (0);

        for (auto& s : strings)
            for (int i = 0; i < blockSize; ++i)
            {
                const bool plucking = b == -warmUp && i < burst;
                left[i] += (float) s->tick (plucking ? random.nextFloat() * 2.0 - 1.0 : 0.0);
            }

        buffer.copyFrom (1, 0, buffer, 0, 0, blockSize);
        const double after = threadCpuSeconds();

        if (b >= 0)
        {
            cpu += std::max (0.0, after - before - timerCost);
            result.peak = std::max (result.peak, buffer.getMagnitude (0, blockSize));
        }
    }

    result.rtf = cpu / ((double) totalBlocks * blockSize / sampleRate);
    result.voicesAtEnd = (int) notes.size();
    return result;
}
#endif

std::string renderFileName (const std::string& folder, const char* scenarioName)
{
    std::string slug;
    for (const char* c = scenarioName; *c != 0; ++c)
        slug += std::isalnum ((unsigned char) *c) ? (char) std::tolower ((unsigned char) *c) : '-';
    return folder + "/" + slug + ".f32";
}

bool writeRender (const std::string& file, const Render& render)
{
    std::unique_ptr<std::FILE, int (*) (std::FILE*)> f (std::fopen (file.c_str(), "wb"), &std::fclose);
    return f != nullptr && std::fwrite (render.data(), sizeof (float), render.size(), f.get()) == render.size();
}

bool readRender (const std::string& file, Render& render)
{
    std::unique_ptr<std::FILE, int (*) (std::FILE*)> f (std::fopen (file.c_str(), "rb"), &std::fclose);
    if (f == nullptr)
        return false;
    render.clear();
    float chunk[4096];
    for (size_t n; (n = std::fread (chunk, sizeof (float), 4096, f.get())) > 0;)
        render.insert (render.end(), chunk, chunk + n);
    return true;
}

// Renders each chosen scenario once (untimed) and either keeps it in the folder or compares it
// with what the folder holds, printing the largest sample difference. Returns false when a
// comparison finds a difference above the tolerance or a file is missing.
bool renderOrCompare (const std::vector<Scenario>& all, const std::function<bool (const Scenario&)>& selected,
                      double seconds, const std::string& folder, bool compare, double tolerance)
{
    bool same = true;
    for (auto& sc : all)
    {
        if (! selected (sc))
            continue;

        Render now;
        run (sc, seconds, &now);
        const auto file = renderFileName (folder, sc.name);

        if (! compare)
        {
            const bool written = writeRender (file, now);
            std::printf ("%-44s %s %s\n", sc.name, written ? "kept in" : "could not write", file.c_str());
            same = same && written;
            continue;
        }

        Render before;
        if (! readRender (file, before) || before.size() != now.size())
        {
            std::printf ("%-44s no render of the same length in %s\n", sc.name, file.c_str());
            same = false;
            continue;
        }

        double largest = 0.0, peak = 0.0;
        for (size_t i = 0; i < now.size(); ++i)
        {
            largest = std::max (largest, (double) std::abs (now[i] - before[i]));
            peak = std::max (peak, (double) std::abs (before[i]));
        }
        std::printf ("%-44s largest difference %.3g (peak %.3g)%s\n", sc.name, largest, peak,
                     largest > tolerance ? "   above tolerance" : "");
        same = same && largest <= tolerance;
    }
    return same;
}

double nsPerVoiceSample (double rtf, int voices)
{
    return voices > 0 ? rtf * 1.0e9 / (sampleRate * voices) : 0.0;
}

const char* peerName = "STK Twang, 32 strings (peer)";

void printRow (const char* name, const Result& r, int voices, double target, double peerNs)
{
    const auto ns = nsPerVoiceSample (r.rtf, voices);
    std::printf ("%-44s %9.4f ", name, r.rtf);
    if (target > 0.0)
        std::printf ("%7.3f", target);
    else
        std::printf ("%7s", "-");
    std::printf (" %7d %9.2f", r.voicesAtEnd, ns);

    if (peerNs > 0.0 && voices > 0)
        std::printf (" %8.2fx", ns / peerNs);
    else
        std::printf (" %9s", "-");

    std::printf (" %8.4f%s\n", (double) r.peak, target > 0.0 && r.rtf > target ? "   above target" : "");
    std::fflush (stdout);
}

const Result* findResult (const std::vector<Scenario>& all, const std::vector<Result>& best, const char* name)
{
    for (size_t i = 0; i < all.size(); ++i)
        if (std::strcmp (all[i].name, name) == 0 && best[i].rtf < 1.0e9)
            return &best[i];
    return nullptr;
}

} // namespace

int main (int argc, char** argv)
{
    double seconds = 10.0;
    int repeat = 3;
    std::vector<std::string> only;
    bool check = false;
    bool list = false;
    std::string renderFolder, compareFolder;
    double tolerance = 1.0e-4;
    for (int i = 1; i < argc; ++i)
    {
        // clang-format off
        if (! std::strcmp (argv[i], "--seconds") && i + 1 < argc)       seconds = std::max (0.1, std::atof (argv[++i]));
        else if (! std::strcmp (argv[i], "--repeat") && i + 1 < argc)   repeat = std::max (1, std::atoi (argv[++i]));
        else if (! std::strcmp (argv[i], "--only") && i + 1 < argc)     only.push_back (argv[++i]);
        else if (! std::strcmp (argv[i], "--check"))                    check = true;
        else if (! std::strcmp (argv[i], "--list"))                     list = true;
        else if (! std::strcmp (argv[i], "--render") && i + 1 < argc)   renderFolder = argv[++i];
        else if (! std::strcmp (argv[i], "--compare") && i + 1 < argc)  compareFolder = argv[++i];
        // clang-format on
        else if (! std::strcmp (argv[i], "--tolerance") && i + 1 < argc)
            tolerance = std::atof (argv[++i]);
        else
        {
            std::printf ("usage: kvelisto_bench [--seconds s] [--repeat n] [--only <name>]... [--check] [--list]\n"
                         "                      [--render <folder> | --compare <folder> [--tolerance t]]\n"
                         "  --seconds  audio rendered per scenario (default 10)\n"
                         "  --repeat   rounds; in each round every scenario and the peer run once,\n"
                         "             the fastest run of each counts (default 3)\n"
                         "  --only     run the scenario of exactly this name (may be given again)\n"
                         "  --check    exit 1 when a scenario is above its target\n"
                         "  --list     print the scenario names and exit\n"
                         "  --render   render each scenario once (untimed) into <folder> and exit\n"
                         "  --compare  render again and compare with <folder>: exit 1 when a sample\n"
                         "             differs by more than the tolerance (default 1e-4)\n");
            return 2;
        }
    }

    const auto all = scenarios();

    if (list)
    {
        for (auto& sc : all)
            std::printf ("%s\n", sc.name);
        return 0;
    }

    for (auto& name : only)
        if (std::none_of (all.begin(), all.end(), [&] (const Scenario& sc)
                          { return name == sc.name; }))
        {
            std::printf ("no scenario is named \"%s\" (--list prints the names)\n", name.c_str());
            return 2;
        }

    auto selected = [&] (const Scenario& sc)
    {
        return only.empty() || std::find (only.begin(), only.end(), std::string (sc.name)) != only.end();
    };

    juce::ScopedJuceInitialiser_GUI juce;

    if (! renderFolder.empty() || ! compareFolder.empty())
    {
        const bool compare = ! compareFolder.empty();
        return renderOrCompare (all, selected, seconds, compare ? compareFolder : renderFolder, compare, tolerance) ? 0 : 1;
    }
    std::printf ("K-Velisto benchmark: %.0f Hz, %d-sample blocks, one thread, %.1f s of audio per run, best of %d rounds\n"
                 "(the clock's own cost, %.0f ns per timed block, is subtracted)\n\n",
                 sampleRate, blockSize, seconds, repeat, timerCost * 1.0e9);

    // Rounds interleave the scenarios and the peer, so a machine that gets busier or quieter
    // during the run moves every figure alike and the ratios stay readable.
    std::vector<Result> best (all.size());
    for (auto& b : best)
        b.rtf = 1.0e9;
    Result peer;
    peer.rtf = 1.0e9;
    const auto peerNotes = all.front().notes;

    for (int r = 0; r < repeat; ++r)
    {
#if KV_BENCH_STK
        const auto p = runPeer (peerNotes, seconds);
        if (p.rtf < peer.rtf)
            peer = p;
#endif
        for (size_t i = 0; i < all.size(); ++i)
        {
            if (! selected (all[i]))
                continue;
            const auto res = run (all[i], seconds);
            if (res.rtf < best[i].rtf)
                best[i] = res;
        }
    }

    std::printf ("%-44s %9s %7s %7s %9s %9s %8s\n", "scenario", "RTF", "target", "voices", "ns/v-smp", "x peer", "peak");
    const auto peerNs = peer.rtf < 1.0e9 ? nsPerVoiceSample (peer.rtf, (int) peerNotes.size()) : 0.0;

    if (peerNs > 0.0)
        printRow (peerName, peer, (int) peerNotes.size(), 0.0, 0.0);
    else
        std::printf ("%-44s (not built: the benchmark was built without STK's headers)\n", peerName);

    bool allWithin = true;
    for (size_t i = 0; i < all.size(); ++i)
    {
        if (! selected (all[i]))
            continue;
        allWithin = allWithin && best[i].rtf <= all[i].target;
        printRow (all[i].name, best[i], (int) all[i].notes.size(), all[i].target, peerNs);
    }

    const auto* plain = findResult (all, best, "32 voices");
    const auto* glide = findResult (all, best, "32 voices, continuous free glide");
    const auto* idle = findResult (all, best, "idle");
    std::printf ("\n");
    if (plain != nullptr && glide != nullptr)
        std::printf ("32 gliding voices / 32 plain voices: %.2fx\n", glide->rtf / plain->rtf);
    if (plain != nullptr && idle != nullptr)
        std::printf ("idle / one voice (a 32nd of 32 voices): %.2fx\n", idle->rtf / (plain->rtf / 32.0));

    std::printf ("\nRTF: CPU seconds in processBlock per second of audio (1.0 = exactly real time).\n"
                 "voices: sounding voices at the end of the run. ns/v-smp: CPU nanoseconds per voice and sample.\n"
                 "x peer: our ns per voice-sample over the peer's, measured in the same rounds.\n");
    return check && ! allWithin ? 1 : 0;
}
