#pragma once

// A small VST3 host for tests and tools. It loads the built K-Velisto bundle the way a DAW
// does (module, factory, component, edit controller, all through JUCE's VST3 hosting), and
// drives it: identity, buses, parameters, preparation, scripted rendering, state.
//
// Everything here runs on the JUCE message thread of the calling program (a console program
// or a test binary that created juce::ScopedJuceInitialiser_GUI on its main thread).

#include <juce_audio_processors/juce_audio_processors.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace kvhost
{

//============================================================================== environment

/** What every host program does first: ignore SIGPIPE (a closed reader must not kill the
    host) and start JUCE's message manager on this thread. */
class HostEnvironment
{
public:
    HostEnvironment();
    ~HostEnvironment();

    static void ignoreSigpipe();

private:
    std::unique_ptr<juce::ScopedJuceInitialiser_GUI> juce;
};

/** The bundle to load: $KVELISTO_VST3 when set, else the path compiled in by the build
    (KV_VST3_BUNDLE_PATH), else empty. */
juce::File defaultBundle();

/** The VST3 parameter id that JUCE's wrapper gives a parameter id string. */
juce::uint32 vstParamIdFor (const juce::String& parameterId);

//============================================================================== MIDI script

struct ScriptEvent
{
    enum class Type
    {
        noteOn,
        noteOff,
        pitchWheel,
        controller,
        parameter,
        tempo,
        playHead,
        end
    };

    double time = 0.0;        // seconds, or...
    std::int64_t sample = -1; // ...an exact sample position when >= 0
    Type type = Type::noteOn;
    int channel = 1;           // 1..16
    int number = 0;            // note or controller number
    int value = 0;             // velocity, controller value, or pitch wheel -8192..8191
    juce::String parameterId;  // parameter id string, name, or numeric VST id
    float normalised = 0.0f;   // parameter value 0..1, unless...
    juce::String valueText;    // ...a text value converted by the plug-in ("=8.5", "=Nylon")
    std::optional<double> bpm; // tempo event: nullopt = the play head reports no tempo
    bool playHeadOn = true;    // playHead event: whether the host offers a play head at all

    std::int64_t samplePosition (double sampleRate) const;
};

/** A timed list of MIDI and host events. Text form, one event per line:

        # comment
        <time> on <note> <velocity 1..127> [ch=<1..16>]
        <time> off <note> [<velocity>] [ch=<n>]
        <time> bend <-8192..8191> [ch=<n>]
        <time> cc <controller> <value> [ch=<n>]
        <time> param <id> <normalised 0..1>
        <time> param <id> =<text>          value as text, converted by the plug-in itself
        <time> tempo <bpm> | none          host tempo from here on (none: no tempo reported)
        <time> playhead on | off           whether the host has a play head at all
        <time> end                         the render's length

    <time> is seconds ("1.25"), or samples with the suffix "smp" ("4410smp"). <id> is the
    plug-in's parameter id ("decayTime"), its display name in quotes, or a numeric VST id.
*/
struct Script
{
    std::vector<ScriptEvent> events; // as written; rendering orders them by time, stably
    std::optional<double> endTime;

    static std::optional<Script> parse (const juce::String& text, juce::String& error);
    double lastEventTime (double sampleRate) const;

    // Builders for code that makes scripts directly.
    Script& noteOn (double t, int note, int velocity, int channel = 1);
    Script& noteOff (double t, int note, int channel = 1);
    Script& pitchWheel (double t, int value, int channel = 1);
    Script& controller (double t, int number, int value, int channel = 1);
    Script& parameter (double t, const juce::String& id, float normalised);
    Script& parameterText (double t, const juce::String& id, const juce::String& text);
    Script& tempo (double t, std::optional<double> bpm);
    Script& end (double t);

private:
    void add (ScriptEvent e);
};

//============================================================================== block plans

/** How a render cuts its blocks. */
struct BlockPlan
{
    enum class Kind
    {
        fixed,   // every block `size` samples
        varying, // seeded random sizes from 1 to `size`, ones and odd sizes included
        oversize // `size` samples, except block 1 which is `oversizeLength` samples long
    };

    Kind kind = Kind::fixed;
    int size = 512;
    std::uint32_t seed = 1;
    int oversizeLength = 0; // 0: 3 x size + 7

    static BlockPlan fixedSize (int n) { return { Kind::fixed, n, 1, 0 }; }
    static BlockPlan varyingUpTo (int n, std::uint32_t s) { return { Kind::varying, n, s, 0 }; }
    static BlockPlan withOversizeBlock (int n, int longer = 0) { return { Kind::oversize, n, 1, longer }; }
};

//============================================================================== results

struct ChannelStats
{
    double peak = 0.0;
    double rms = 0.0;
    std::int64_t firstNonFinite = -1; // sample index, -1 when all finite
};

struct RenderResult
{
    juce::AudioBuffer<float> audio;
    double sampleRate = 0.0;
    int blocks = 0;
    int longestBlock = 0;
    std::vector<ChannelStats> channels;

    bool allFinite() const;
    double peak() const;
    bool exactlySilent() const;
    std::vector<float> channel (int index) const;
    std::vector<float> mono() const; // average of the channels
};

ChannelStats computeStats (const float* data, int numSamples);

struct BusInfo
{
    juce::String name;
    int channels = 0;
    bool enabledByDefault = false;
};

struct Identity
{
    juce::String name, vendor, version, category, formatName;
    bool isInstrument = false, acceptsMidi = false, producesMidi = false;
    std::vector<BusInfo> inputs, outputs;
    double tailSeconds = 0.0; // as the host reads it, at the prepared rate
    int numPrograms = 0;
    bool hasEditor = false;
    int latencySamples = 0;
};

struct ParameterInfo
{
    int index = 0; // host index
    juce::uint32 vstId = 0;
    juce::String name, label;
    float defaultValue = 0.0f; // normalised
    float value = 0.0f;        // normalised
    int numSteps = 0;
    bool automatable = false, discrete = false, isBoolean = false;
    juce::String valueText;       // the plug-in's own text for the current value
    bool isWrapperBypass = false; // added by JUCE's VST3 wrapper
    bool isWrapperMidiCC = false; // hidden MIDI-controller parameter of JUCE's VST3 wrapper
};

//============================================================================== the hosted plug-in

class HostedPlugin
{
public:
    /** Loads the bundle's first audio-effect class and creates an instance. Returns null and
        fills `error` when the bundle cannot be loaded. */
    static std::unique_ptr<HostedPlugin> load (const juce::File& bundle, juce::String& error,
                                               double initialRate = 48000.0, int initialBlock = 512);

    ~HostedPlugin();

    // clang-format off
    juce::AudioPluginInstance& instance()   { return *plugin; }
    const juce::PluginDescription& scannedDescription() const   { return scanned; }
    // clang-format on

    /** Stereo output unless channels says otherwise (1 or 2). Calls releaseResources first,
        so preparing again with the same values really prepares again. */
    bool prepare (double sampleRate, int maxBlockSize, int outputChannels = 2);
    void release();
    // clang-format off
    double sampleRate() const   { return preparedRate; }
    int maxBlockSize() const    { return preparedBlock; }
    bool isPrepared() const     { return prepared; }
    // clang-format on

    // probeEditor: VST3 hosting answers "has an editor" only by building the editor view, which
    // starts the web view; tests that only need the other fields leave it off.
    Identity identity (bool probeEditor = false) const;
    std::vector<ParameterInfo> parameters() const;

    /** By parameter id string ("decayTime"), numeric VST id, or display name. */
    juce::AudioProcessorParameter* findParameter (const juce::String& idOrName) const;
    bool setParameter (const juce::String& idOrName, float normalised);
    bool setParameterText (const juce::String& idOrName, const juce::String& text);
    std::optional<float> getParameter (const juce::String& idOrName) const;

    /** One raw block through the plug-in (the host's play head state applies). */
    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi);

    /** Blocks (numbered from 0 after prepare) to process through a function of their own,
        `markedBlock`, so that a profiler can single them out. */
    void markBlocks (std::vector<std::int64_t> blocks);

    /** Renders a script from time 0. Length: the script's end, else `seconds`, else the last
        event plus two seconds. Parameter and tempo events cut the block they fall into, so
        they reach the plug-in at their sample. */
    RenderResult render (const Script& script, const BlockPlan& plan, double seconds = 0.0);

    /** The host's saved state (JUCE's VST3PluginState: component and controller streams). */
    juce::MemoryBlock saveState();
    void restoreState (const juce::MemoryBlock& state);

    /** Saves the state, lets `edit` change the plug-in's own XML (its "PARAM" children, its
        root attributes such as "glissCustomDegrees", its "CustomState"), and restores the
        result, the way a host would load an edited project. False when the state has no
        readable plug-in XML. */
    bool editPluginState (const std::function<void (juce::XmlElement&)>& edit);

    /** Installs a tuning through the saved state's "CustomState" (the JSON object of the
        tuning exchange: "intervals", "scaleName", "tonic", "presetIndex", "octaveStretch",
        "tuningMode"). */
    bool setTuningState (const juce::var& tuningState);

    // Play head as the script left it (tests can set it directly too).
    void setTempo (std::optional<double> bpm);
    void setPlayHeadEnabled (bool enabled);

private:
    HostedPlugin() = default;

    class PlayHead;
    juce::VST3PluginFormat format;
    juce::PluginDescription scanned;
    std::unique_ptr<juce::AudioPluginInstance> plugin;
    std::unique_ptr<PlayHead> playHead;
    double preparedRate = 0.0;
    int preparedBlock = 0;
    bool prepared = false;
    std::int64_t blocksProcessed = 0;
    std::vector<std::int64_t> marked;
};

//============================================================================== state layout

/** The host-level state of JUCE's VST3 hosting: an XML "VST3PluginState" in JUCE's binary
    XML block, with the component and controller streams as base64 text children. */
struct HostState
{
    std::optional<juce::MemoryBlock> component, controller;

    static std::optional<HostState> unpack (const juce::MemoryBlock& hostState);
    juce::MemoryBlock pack() const;
};

/** A component stream as JUCE's VST3 wrapper writes it: the plug-in's own blob, then the
    wrapper's private data (int64 0, a ValueTree, int64 size, "JUCEPrivateData"). */
struct ComponentStream
{
    juce::MemoryBlock pluginBlob;
    juce::MemoryBlock wrapperTrailer; // empty when the stream has none

    static ComponentStream split (const juce::MemoryBlock& stream);
    juce::MemoryBlock join() const;
};

/** The plug-in's own blob is JUCE's binary XML block ("VC2!", length, UTF-8 text, 0). */
std::unique_ptr<juce::XmlElement> xmlFromPluginBlob (const juce::MemoryBlock& blob);
juce::MemoryBlock pluginBlobFromXml (const juce::XmlElement& xml);
juce::MemoryBlock pluginBlobFromText (const juce::String& xmlText);

//============================================================================== output

bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate,
               int bitsPerSample = 24);

/** A few bars of plucked notes, a chord and a glissando, for the README's demo command. */
Script demoScript();

} // namespace kvhost
