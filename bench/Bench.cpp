// Renders fixed scenarios offline through KVelistoAudioProcessor (48 kHz, 512-sample blocks,
// this one thread) and prints the real-time factor of each: CPU seconds spent in processBlock
// per second of audio rendered.

#include "processor/PluginProcessor.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

namespace
{

constexpr double sampleRate = 48000.0;
constexpr int blockSize = 512;

struct Scenario
{
    const char* name;
    double target;                                     // real-time factor to stay under
    std::vector<std::pair<const char*, float>> plain;  // parameter id -> plain value
    std::vector<int> notes;
    double retriggerSeconds;                           // 0: the notes are struck once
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
    const auto thirtyTwo = spreadNotes (32, 36, 1);        // C2 .. G4, every semitone
    const std::vector<int> eight { 48, 52, 55, 60, 64, 67, 72, 76 };
    // Long, low strings; a note whose string has rung out is struck again (see run), so the
    // number of sounding voices stays that of the scenario.
    const std::pair<const char*, float> longDecay { "decayTime", 20.0f };

    return {
        { "32 voices", 0.10, { longDecay }, thirtyTwo, 0.0 },
        { "32 voices, full sympathetic coupling", 0.10, { longDecay, { "sympatheticAmount", 1.0f } }, thirtyTwo, 0.0 },
        { "8 voices", 0.03, { longDecay }, eight, 0.0 },
        { "32 voices, continuous free glide", 0.15,
          { longDecay, { "freeToggle", 1.0f }, { "glissandoTime", 0.5f } }, thirtyTwo, 0.5 },
        { "32 voices, 16 resonators coupled, body on", 0.15,
          { longDecay, { "sympatheticAmount", 1.0f }, { "sympatheticQ", 20.0f }, { "bodyResonance", 1.0f } },
          thirtyTwo, 0.0 },
        { "effects chain on, stereo (1 voice)", 0.02,
          { longDecay, { "bodyResonance", 0.0f }, { "sympatheticAmount", 0.0f },
            { "chorusMix", 0.5f }, { "delayMix", 0.4f }, { "delayMode", 1.0f }, { "reverbMix", 0.4f },
            { "eqLowGain", 3.0f }, { "eqMidGain", -2.0f }, { "eqHighGain", 4.0f } },
          { 60 }, 0.0 },
    };
}

double threadCpuSeconds()
{
    timespec ts {};
    clock_gettime (CLOCK_THREAD_CPUTIME_ID, &ts);
    return (double) ts.tv_sec + 1.0e-9 * (double) ts.tv_nsec;
}

struct Result
{
    double rtf = 0.0;
    int voicesAtEnd = 0;
    float peak = 0.0f;
};

Result run (const Scenario& sc, double seconds)
{
    KVelistoAudioProcessor processor;
    processor.setPlayConfigDetails (0, 2, sampleRate, blockSize);
    processor.prepareToPlay (sampleRate, blockSize);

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
            cpu += after - before;
            result.peak = std::max (result.peak, buffer.getMagnitude (0, blockSize));
        }
    }

    result.rtf = cpu / ((double) totalBlocks * blockSize / sampleRate);
    result.voicesAtEnd = processor.getActiveVoiceCount();
    processor.releaseResources();
    return result;
}

} // namespace

int main (int argc, char** argv)
{
    double seconds = 10.0;
    int repeat = 3;
    std::string filter;
    bool check = false;
    for (int i = 1; i < argc; ++i)
    {
        if (! std::strcmp (argv[i], "--seconds") && i + 1 < argc)       seconds = std::max (0.1, std::atof (argv[++i]));
        else if (! std::strcmp (argv[i], "--repeat") && i + 1 < argc)   repeat = std::max (1, std::atoi (argv[++i]));
        else if (! std::strcmp (argv[i], "--only") && i + 1 < argc)     filter = argv[++i];
        else if (! std::strcmp (argv[i], "--check"))                    check = true;
        else
        {
            std::printf ("usage: kvelisto_bench [--seconds s] [--repeat n] [--only <text>] [--check]\n"
                         "  --seconds  audio rendered per scenario (default 10)\n"
                         "  --repeat   runs per scenario; the fastest counts (default 3)\n"
                         "  --only     run the scenarios whose name contains <text>\n"
                         "  --check    exit 1 when a scenario is above its target\n");
            return 2;
        }
    }

    juce::ScopedJuceInitialiser_GUI juce;
    std::printf ("K-Velisto benchmark: %.0f Hz, %d-sample blocks, one thread, %.1f s of audio per run, best of %d\n\n",
                 sampleRate, blockSize, seconds, repeat);
    std::printf ("%-44s %10s %8s %8s %10s\n", "scenario", "RTF", "target", "voices", "peak");

    bool allWithin = true;
    for (auto& sc : scenarios())
    {
        if (! filter.empty() && std::string (sc.name).find (filter) == std::string::npos)
            continue;
        Result best;
        best.rtf = 1.0e9;
        for (int r = 0; r < repeat; ++r)
        {
            const auto res = run (sc, seconds);
            if (res.rtf < best.rtf)
                best = res;
        }
        const bool within = best.rtf <= sc.target;
        allWithin = allWithin && within;
        std::printf ("%-44s %10.4f %8.2f %8d %10.4f%s\n", sc.name, best.rtf, sc.target, best.voicesAtEnd,
                     (double) best.peak, within ? "" : "   above target");
        std::fflush (stdout);
    }
    std::printf ("\nRTF: CPU seconds in processBlock per second of audio (1.0 = exactly real time).\n"
                 "voices: sounding voices at the end of the run.\n");
    return check && ! allWithin ? 1 : 0;
}
