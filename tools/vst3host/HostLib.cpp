/*
 * Loads a VST3 bundle through JUCE's VST3 format and runs the instance offline. HostedPlugin owns
 * the instance and a PlayHead it attaches to it, and prepare() must succeed before processBlock()
 * or render() runs. render() walks a Script's events in sample order: it applies parameter, tempo
 * and play-head events between blocks and places MIDI at exact offsets inside blocks whose sizes a
 * BlockPlan chooses. Script::parse turns a line-based text format into the same ScriptEvent
 * records the builder methods make, and results come back as a RenderResult with statistics per
 * channel. State edits go through HostState, which unpacks the wrapper's XML into component and
 * controller streams, and ComponentStream, which separates the wrapper's trailing data from the
 * plug-in's own blob so that blob can be edited as XML and put back.
 */
#include "HostLib.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstring>
#include <limits>
#include <random>

namespace kvhost
{

//============================================================================== environment

void HostEnvironment::ignoreSigpipe()
{
    // With SIGPIPE ignored, writing to a pipe whose reader has gone returns an error instead of
    // ending the process.
    std::signal (SIGPIPE, SIG_IGN);
}

HostEnvironment::HostEnvironment()
{
    ignoreSigpipe();
    // Xlib's default X error handler stays, as in many DAWs: an X error the plug-in causes ends
    // the process, and with it the test that caused it.
    juce = std::make_unique<juce::ScopedJuceInitialiser_GUI>();
}

HostEnvironment::~HostEnvironment() = default;

juce::File defaultBundle()
{
    // The environment variable wins over the path built in at compile time; with neither set, the
    // result is an empty File.
    const auto env = juce::SystemStats::getEnvironmentVariable ("KVELISTO_VST3", {});
    if (env.isNotEmpty())
        return juce::File (env);
#ifdef KV_VST3_BUNDLE_PATH
    return juce::File (juce::String (KV_VST3_BUNDLE_PATH));
#else
    return {};
#endif
}

juce::uint32 vstParamIdFor (const juce::String& parameterId)
{
    // The wrapper hashes the id string and, for Studio One's sake, keeps it positive.
    return juce::VST3ClientExtensions::convertJuceParameterId (parameterId, true);
}

//============================================================================== script

std::int64_t ScriptEvent::samplePosition (double sampleRate) const
{
    // An explicit sample position wins. Otherwise seconds are rounded to samples, with a negative
    // time clamped to 0; for example 0.5 s at 48000 Hz gives sample 24000.
    if (sample >= 0)
        return sample;
    return (std::int64_t) std::llround (std::max (0.0, time) * sampleRate);
}

namespace
{
// A time is either whole samples with an "smp" suffix in any case ("480smp" sets sample to 480) or
// seconds, which must be finite and not negative.
bool parseTime (const juce::String& token, ScriptEvent& e)
{
    auto t = token.trim();
    if (t.endsWithIgnoreCase ("smp"))
    {
        auto digits = t.dropLastCharacters (3);
        if (digits.isEmpty() || ! digits.containsOnly ("0123456789"))
            return false;
        e.sample = digits.getLargeIntValue();
        return true;
    }
    // The character filter rejects words but leaves forms such as "1e3" to getDoubleValue;
    // requiring a digit rejects "." or "-" on their own.
    if (t.isEmpty() || ! t.containsOnly ("0123456789.+-eE") || ! t.containsAnyOf ("0123456789"))
        return false;
    e.time = t.getDoubleValue();
    return std::isfinite (e.time) && e.time >= 0.0;
}

// An optional leading '-' and then digits only. The value is read as 64-bit before the range
// check, so "99999999999" fails the check instead of wrapping; "-8192" passes for a bend.
bool parseInt (const juce::String& token, int lo, int hi, int& out)
{
    auto t = token.trim();
    const auto digits = t.substring (t.startsWithChar ('-') ? 1 : 0);
    if (digits.isEmpty() || ! digits.containsOnly ("0123456789"))
        return false;
    const auto v = t.getLargeIntValue();
    if (v < lo || v > hi)
        return false;
    out = (int) v;
    return true;
}

/** A number in the C locale's form whatever the process locale; "nan" and "inf" are
        accepted on purpose (tempo tests need them). */
bool parseDouble (const juce::String& token, double& out)
{
    // Lowercased first, so "NaN" and "INF" match, and the filter below only needs a lowercase 'e'.
    const auto t = token.trim().toLowerCase();
    // clang-format off
        if (t == "nan")                    { out = std::numeric_limits<double>::quiet_NaN(); return true; }
        if (t == "inf" || t == "+inf")     { out = std::numeric_limits<double>::infinity(); return true; }
        if (t == "-inf")                   { out = -std::numeric_limits<double>::infinity(); return true; }
    // clang-format on
    if (t.isEmpty() || ! t.containsOnly ("0123456789.+-e") || ! t.containsAnyOf ("0123456789"))
        return false;
    out = t.getDoubleValue();
    return true;
}
} // namespace

// Each line is cut at '#', split on spaces and tabs with double-quoted tokens kept whole, stripped
// of ch= tokens, then read as time, command and arguments. The first bad line ends the parse with
// nullopt and a message that starts with its 1-based line number.
std::optional<Script> Script::parse (const juce::String& text, juce::String& error)
{
    Script script;
    auto lines = juce::StringArray::fromLines (text);

    for (int lineIndex = 0; lineIndex < lines.size(); ++lineIndex)
    {
        // The cut comes before tokenising, so a '#' inside quotes also ends the line.
        auto line = lines[lineIndex].upToFirstOccurrenceOf ("#", false, false).trim();
        if (line.isEmpty())
            continue;

        const auto where = "line " + juce::String (lineIndex + 1) + ": ";
        juce::StringArray tokens;
        tokens.addTokens (line, " \t", "\"");
        tokens.removeEmptyStrings();

        // ch=<n> may stand anywhere after the command.
        int channel = 1;
        // Walking backwards lets a token be removed without skipping the next one, and stopping at
        // index 2 keeps the time and command from being read as a channel. In "0.5 on ch=3 60 100"
        // the arguments left are 60 and 100; with two ch= tokens, the earlier one is read last and
        // wins.
        for (int i = tokens.size(); --i >= 2;)
        {
            if (tokens[i].startsWithIgnoreCase ("ch="))
            {
                if (! parseInt (tokens[i].substring (3), 1, 16, channel))
                {
                    error = where + "bad channel";
                    return std::nullopt;
                }
                tokens.remove (i);
            }
        }

        // Counted after the ch= tokens are gone, so a line of only a time and a channel still
        // fails here.
        if (tokens.size() < 2)
        {
            error = where + "expected <time> <event>";
            return std::nullopt;
        }

        ScriptEvent e;
        e.channel = channel;
        if (! parseTime (tokens[0], e))
        {
            error = where + "bad time '" + tokens[0] + "'";
            return std::nullopt;
        }

        const auto cmd = tokens[1].toLowerCase();
        const auto arg = [&] (int i)
        { return tokens[i + 2]; };
        const int numArgs = tokens.size() - 2;
        bool ok = true;

        if (cmd == "on")
        {
            e.type = ScriptEvent::Type::noteOn;
            // Note-on velocity must be 1 to 127, so 0 is rejected; note-off velocity is optional
            // and defaults to 0.
            ok = numArgs == 2 && parseInt (arg (0), 0, 127, e.number) && parseInt (arg (1), 1, 127, e.value);
        }
        else if (cmd == "off")
        {
            e.type = ScriptEvent::Type::noteOff;
            e.value = 0;
            ok = (numArgs == 1 || numArgs == 2) && parseInt (arg (0), 0, 127, e.number)
                && (numArgs == 1 || parseInt (arg (1), 0, 127, e.value));
        }
        else if (cmd == "bend")
        {
            e.type = ScriptEvent::Type::pitchWheel;
            // Signed bend range; render() adds 8192 to make the 14-bit MIDI value.
            ok = numArgs == 1 && parseInt (arg (0), -8192, 8191, e.value);
        }
        else if (cmd == "cc")
        {
            e.type = ScriptEvent::Type::controller;
            ok = numArgs == 2 && parseInt (arg (0), 0, 127, e.number) && parseInt (arg (1), 0, 127, e.value);
        }
        else if (cmd == "param")
        {
            e.type = ScriptEvent::Type::parameter;
            ok = numArgs == 2;
            if (ok)
            {
                e.parameterId = arg (0).unquoted();
                // A value after '=' is text for the parameter's own getValueForText; otherwise it
                // must be a normalised number. NaN fails both range comparisons and is rejected.
                if (arg (1).startsWithChar ('='))
                {
                    e.valueText = arg (1).substring (1).unquoted();
                }
                else
                {
                    double v = 0;
                    ok = parseDouble (arg (1), v) && v >= 0.0 && v <= 1.0;
                    e.normalised = (float) v;
                }
            }
        }
        else if (cmd == "tempo")
        {
            e.type = ScriptEvent::Type::tempo;
            ok = numArgs == 1;
            if (ok && arg (0).equalsIgnoreCase ("none"))
            {
                // "none" leaves the event without a tempo, so the play head then reports no BPM,
                // PPQ or time signature.
                e.bpm.reset();
            }
            else if (ok)
            {
                double v = 0;
                // Any number is kept, NaN and infinity included; PlayHead::advance stops moving
                // PPQ while the tempo is not finite.
                ok = parseDouble (arg (0), v);
                e.bpm = v;
            }
        }
        else if (cmd == "playhead")
        {
            e.type = ScriptEvent::Type::playHead;
            ok = numArgs == 1 && (arg (0) == "on" || arg (0) == "off");
            e.playHeadOn = arg (0) == "on";
        }
        else if (cmd == "end")
        {
            e.type = ScriptEvent::Type::end;
            ok = numArgs == 0;
        }
        else
        {
            error = where + "unknown event '" + tokens[1] + "'";
            return std::nullopt;
        }

        if (! ok)
        {
            error = where + "bad arguments for '" + cmd + "'";
            return std::nullopt;
        }

        // An end line sets the render length instead of adding an event, and a later end line
        // replaces an earlier one.
        if (e.type == ScriptEvent::Type::end)
        {
            if (e.sample >= 0)
            {
                error = where + "give the end in seconds";
                return std::nullopt;
            }
            script.endTime = e.time;
        }
        else
        {
            script.add (e);
        }
    }

    return script;
}

void Script::add (ScriptEvent e)
{
    events.push_back (std::move (e));
}

double Script::lastEventTime (double sampleRate) const
{
    double last = 0.0;
    for (auto& e : events)
        last = std::max (last, (double) e.samplePosition (sampleRate) / sampleRate);
    return last;
}

// Each builder fills one event, adds it and returns the script so calls can be chained; fields not
// set keep the ScriptEvent defaults.
Script& Script::noteOn (double t, int note, int velocity, int channel)
{
    ScriptEvent e;
    e.time = t;
    e.type = ScriptEvent::Type::noteOn;
    e.number = note;
    e.value = velocity;
    e.channel = channel;
    add (e);
    return *this;
}
Script& Script::noteOff (double t, int note, int channel)
{
    ScriptEvent e;
    e.time = t;
    e.type = ScriptEvent::Type::noteOff;
    e.number = note;
    e.channel = channel;
    add (e);
    return *this;
}
Script& Script::pitchWheel (double t, int value, int channel)
{
    ScriptEvent e;
    e.time = t;
    e.type = ScriptEvent::Type::pitchWheel;
    e.value = value;
    e.channel = channel;
    add (e);
    return *this;
}
Script& Script::controller (double t, int number, int value, int channel)
{
    ScriptEvent e;
    e.time = t;
    e.type = ScriptEvent::Type::controller;
    e.number = number;
    e.value = value;
    e.channel = channel;
    add (e);
    return *this;
}
Script& Script::parameter (double t, const juce::String& id, float normalised)
{
    ScriptEvent e;
    e.time = t;
    e.type = ScriptEvent::Type::parameter;
    e.parameterId = id;
    e.normalised = normalised;
    add (e);
    return *this;
}
Script& Script::parameterText (double t, const juce::String& id, const juce::String& text)
{
    ScriptEvent e;
    e.time = t;
    e.type = ScriptEvent::Type::parameter;
    e.parameterId = id;
    e.valueText = text;
    add (e);
    return *this;
}
Script& Script::tempo (double t, std::optional<double> bpm)
{
    ScriptEvent e;
    e.time = t;
    e.type = ScriptEvent::Type::tempo;
    e.bpm = bpm;
    add (e);
    return *this;
}
Script& Script::end (double t)
{
    // Replaces any end time set before, by parse() or an earlier call.
    endTime = t;
    return *this;
}

//============================================================================== results

ChannelStats computeStats (const float* data, int numSamples)
{
    // Non-finite samples are left out of peak and of the square sum, but rms still divides by
    // every sample, and any of them forces peak to infinity. For [0.5, NaN, -1.0]: firstNonFinite
    // 1, rms sqrt(1.25 / 3) ≈ 0.645, peak infinity.
    ChannelStats s;
    double sum = 0.0;
    for (int i = 0; i < numSamples; ++i)
    {
        const float v = data[i];
        if (! std::isfinite (v))
        {
            if (s.firstNonFinite < 0)
                s.firstNonFinite = i;
            continue;
        }
        s.peak = std::max (s.peak, (double) std::abs (v));
        sum += (double) v * (double) v;
    }
    s.rms = numSamples > 0 ? std::sqrt (sum / numSamples) : 0.0;
    if (s.firstNonFinite >= 0)
        s.peak = std::numeric_limits<double>::infinity();
    return s;
}

bool RenderResult::allFinite() const
{
    return std::all_of (channels.begin(), channels.end(), [] (auto& c)
                        { return c.firstNonFinite < 0; });
}

double RenderResult::peak() const
{
    // Because computeStats sets a channel's peak to infinity on a NaN or infinite sample, this
    // peak is infinite whenever allFinite() is false.
    double p = 0.0;
    for (auto& c : channels)
        p = std::max (p, c.peak);
    return p;
}

bool RenderResult::exactlySilent() const
{
    // An exact comparison: -0.0f counts as silent, and NaN, which compares unequal to 0, does not.
    for (int ch = 0; ch < audio.getNumChannels(); ++ch)
    {
        auto* d = audio.getReadPointer (ch);
        for (int i = 0; i < audio.getNumSamples(); ++i)
            if (d[i] != 0.0f)
                return false;
    }
    return true;
}

std::vector<float> RenderResult::channel (int index) const
{
    // An index out of range gives an empty vector rather than failing.
    if (index < 0 || index >= audio.getNumChannels())
        return {};
    auto* d = audio.getReadPointer (index);
    return std::vector<float> (d, d + audio.getNumSamples());
}

std::vector<float> RenderResult::mono() const
{
    // The average over channels; with no channels the result is zeros of the buffer's length.
    std::vector<float> out ((size_t) audio.getNumSamples(), 0.0f);
    const int n = audio.getNumChannels();
    for (int ch = 0; ch < n; ++ch)
    {
        auto* d = audio.getReadPointer (ch);
        for (size_t i = 0; i < out.size(); ++i)
            out[i] += d[i] / (float) n;
    }
    return out;
}

//============================================================================== play head

class HostedPlugin::PlayHead final : public juce::AudioPlayHead
{
public:
    juce::Optional<PositionInfo> getPosition() const override
    {
        // While disabled, the plug-in gets no position at all, as from a host without transport.
        if (! enabled)
            return {};
        PositionInfo info;
        info.setIsPlaying (true);
        info.setTimeInSamples (timeInSamples);
        if (sampleRate > 0.0)
            info.setTimeInSeconds ((double) timeInSamples / sampleRate);
        // Without a tempo, only sample time and seconds are reported; with one, the time signature
        // is always 4/4.
        if (bpm.has_value())
        {
            info.setBpm (*bpm);
            info.setPpqPosition (ppq);
            info.setTimeSignature (TimeSignature { 4, 4 });
        }
        return info;
    }

    void advance (int numSamples)
    {
        timeInSamples += numSamples;
        // PPQ moves by beats: 512 samples at 48000 Hz and 120 BPM add 512 / 48000 × 2 ≈ 0.0213. A
        // missing or non-finite tempo leaves PPQ where it is while the sample time still advances.
        if (bpm.has_value() && std::isfinite (*bpm) && sampleRate > 0.0)
            ppq += (double) numSamples / sampleRate * *bpm / 60.0;
    }

    bool enabled = true;
    // A tempo of 120 is reported until setTempo or a tempo event changes it.
    std::optional<double> bpm = 120.0;
    std::int64_t timeInSamples = 0;
    double ppq = 0.0;
    double sampleRate = 0.0;
};

//============================================================================== hosted plug-in

std::unique_ptr<HostedPlugin> HostedPlugin::load (const juce::File& bundle, juce::String& error,
                                                  double initialRate, int initialBlock)
{
    JUCE_ASSERT_MESSAGE_THREAD

    if (! bundle.exists())
    {
        error = "no plug-in at " + bundle.getFullPathName();
        return nullptr;
    }

    std::unique_ptr<HostedPlugin> host (new HostedPlugin());
    juce::OwnedArray<juce::PluginDescription> types;
    // The scan must find at least one class in the bundle; only the first one found is ever
    // instantiated.
    host->format.findAllTypesForFile (types, bundle.getFullPathName());

    if (types.isEmpty())
    {
        error = "no VST3 class found in " + bundle.getFullPathName();
        return nullptr;
    }

    host->scanned = *types[0];
    host->plugin = host->format.createInstanceFromDescription (host->scanned, initialRate, initialBlock, error);

    if (host->plugin == nullptr)
    {
        // The format may fail without a message; a generic one is filled in so the caller always
        // gets a reason.
        if (error.isEmpty())
            error = "could not create an instance of " + host->scanned.name;
        return nullptr;
    }

    // The host owns the play head, so it outlives every call the instance makes to it until the
    // destructor detaches it.
    host->playHead = std::make_unique<PlayHead>();
    host->plugin->setPlayHead (host->playHead.get());
    return host;
}

HostedPlugin::~HostedPlugin()
{
    if (plugin != nullptr)
    {
        // Resources are released and the play head detached before the instance is destroyed, so
        // the instance never holds a pointer into a deleted PlayHead.
        release();
        plugin->setPlayHead (nullptr);
        plugin.reset();
    }
}

bool HostedPlugin::prepare (double sampleRate, int maxBlockSize, int outputChannels)
{
    // Releasing first means that preparing again calls releaseResources() before the new
    // prepareToPlay(). A rejected layout returns false with prepared left false.
    release();

    if (plugin->getBusCount (false) > 0)
    {
        auto layout = plugin->getBusesLayout();
        // Only the first output bus is set: mono for 1 channel, stereo for any other count.
        layout.getChannelSet (false, 0) = outputChannels == 1 ? juce::AudioChannelSet::mono()
                                                              : juce::AudioChannelSet::stereo();
        if (! plugin->setBusesLayout (layout))
            return false;
    }

    plugin->setPlayHead (playHead.get());
    // The play head starts again at sample 0 and PPQ 0 with each prepare.
    playHead->sampleRate = sampleRate;
    playHead->timeInSamples = 0;
    playHead->ppq = 0.0;
    plugin->setRateAndBufferSizeDetails (sampleRate, maxBlockSize);
    plugin->prepareToPlay (sampleRate, maxBlockSize);
    preparedRate = sampleRate;
    preparedBlock = maxBlockSize;
    prepared = true;
    // Block numbers for markBlocks count from this prepare.
    blocksProcessed = 0;
    return true;
}

void HostedPlugin::release()
{
    if (prepared)
    {
        plugin->releaseResources();
        prepared = false;
    }
}

Identity HostedPlugin::identity (bool probeEditor) const
{
    Identity id;
    const auto d = plugin->getPluginDescription();
    id.name = d.name;
    id.vendor = d.manufacturerName;
    id.version = d.version;
    id.category = d.category;
    id.formatName = d.pluginFormatName;
    id.isInstrument = d.isInstrument;
    id.acceptsMidi = plugin->acceptsMidi();
    id.producesMidi = plugin->producesMidi();
    id.numPrograms = plugin->getNumPrograms();
    // The plug-in is asked whether it has an editor only when probeEditor is set; otherwise the
    // answer is false.
    id.hasEditor = probeEditor && plugin->hasEditor();
    id.latencySamples = plugin->getLatencySamples();
    id.tailSeconds = plugin->getTailLengthSeconds();

    // Pass 0 lists the input buses and pass 1 the output buses, each with its default channel
    // count.
    for (int dir = 0; dir < 2; ++dir)
    {
        const bool isInput = dir == 0;
        auto& list = isInput ? id.inputs : id.outputs;
        for (int i = 0; i < plugin->getBusCount (isInput); ++i)
        {
            if (auto* bus = plugin->getBus (isInput, i))
                list.push_back ({ bus->getName(), bus->getDefaultLayout().size(), bus->isEnabledByDefault() });
        }
    }
    return id;
}

std::vector<ParameterInfo> HostedPlugin::parameters() const
{
    std::vector<ParameterInfo> out;
    const auto& params = plugin->getParameters();
    auto* bypass = plugin->getBypassParameter();

    for (int i = 0; i < params.size(); ++i)
    {
        auto* p = params[i];
        ParameterInfo info;
        info.index = i;
        // The VST id is the numeric ID string of a hosted parameter; for other parameter types
        // vstId keeps its default.
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (p))
            info.vstId = (juce::uint32) hosted->getParameterID().getLargeIntValue();
        info.name = p->getName (1024);
        info.label = p->getLabel();
        info.defaultValue = p->getDefaultValue();
        info.value = p->getValue();
        info.numSteps = p->getNumSteps();
        info.automatable = p->isAutomatable();
        info.discrete = p->isDiscrete();
        info.isBoolean = p->isBoolean();
        info.isWrapperBypass = p == bypass;
        // The wrapper's MIDI CC parameters are recognised by name and by not being automatable.
        info.isWrapperMidiCC = ! info.automatable && info.name.startsWith ("MIDI CC ");
        out.push_back (info);
    }
    return out;
}

juce::AudioProcessorParameter* HostedPlugin::findParameter (const juce::String& idOrName) const
{
    const auto& params = plugin->getParameters();
    // An all-digit string is taken as a VST id as it is; anything else is first hashed as a JUCE
    // parameter id, and if no id matches, an exact parameter name is tried.
    const auto wanted = idOrName.containsOnly ("0123456789") && idOrName.isNotEmpty()
        ? idOrName
        : juce::String (vstParamIdFor (idOrName));

    for (auto* p : params)
        if (auto* hosted = dynamic_cast<juce::HostedAudioProcessorParameter*> (p))
            if (hosted->getParameterID() == wanted)
                return p;

    for (auto* p : params)
        if (p->getName (1024) == idOrName)
            return p;

    return nullptr;
}

bool HostedPlugin::setParameter (const juce::String& idOrName, float normalised)
{
    if (auto* p = findParameter (idOrName))
    {
        // The value is clamped to [0, 1]; setValueNotifyingHost also calls the processor's
        // listeners, such as a ParameterLog.
        p->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, normalised));
        return true;
    }
    return false;
}

bool HostedPlugin::setParameterText (const juce::String& idOrName, const juce::String& text)
{
    if (auto* p = findParameter (idOrName))
    {
        // The text goes through the parameter's own parser and is clamped like a number.
        p->setValueNotifyingHost (juce::jlimit (0.0f, 1.0f, p->getValueForText (text)));
        return true;
    }
    return false;
}

std::optional<float> HostedPlugin::getParameter (const juce::String& idOrName) const
{
    if (auto* p = findParameter (idOrName))
        return p->getValue();
    return std::nullopt;
}

// clang-format off
void HostedPlugin::setTempo (std::optional<double> bpm)     { playHead->bpm = bpm; }
// Both setters only change the play head; the plug-in sees the change at its next getPosition().
void HostedPlugin::setPlayHeadEnabled (bool enabled)        { playHead->enabled = enabled; }
// clang-format on

// Marked blocks go through here, so that a profiler can count them alone
// (callgrind: --collect-atstart=no --toggle-collect='*markedBlock*').
[[gnu::noinline]] void markedBlock (juce::AudioPluginInstance& plugin, juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // noinline keeps this frame in the call stack, so a profiler filter on its name catches only
    // the marked blocks.
    plugin.processBlock (buffer, midi);
}

void HostedPlugin::markBlocks (std::vector<std::int64_t> blocks)
{
    // Sorted so processBlock can use binary_search.
    std::sort (blocks.begin(), blocks.end());
    marked = std::move (blocks);
}

void HostedPlugin::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi)
{
    // blocksProcessed counts blocks since prepare(), so block N is marked when N is in the list.
    if (! marked.empty() && std::binary_search (marked.begin(), marked.end(), blocksProcessed))
        markedBlock (*plugin, buffer, midi);
    else
        plugin->processBlock (buffer, midi);
    ++blocksProcessed;
    // The play head moves after the block, so each block reads the position of its own first
    // sample.
    playHead->advance (buffer.getNumSamples());
}

RenderResult HostedPlugin::render (const Script& script, const BlockPlan& plan, double seconds)
{
    jassert (prepared);
    const double sr = preparedRate;

    // A script's end time wins over `seconds`; if the result is 0 or less, the last event plus 2 s
    // is used. With the last event at 3.2 s and no end, that is 5.2 s, i.e. 249600 samples at
    // 48000 Hz.
    double lengthSeconds = script.endTime.value_or (seconds);
    if (lengthSeconds <= 0.0)
        lengthSeconds = script.lastEventTime (sr) + 2.0;
    const auto total = (std::int64_t) std::llround (lengthSeconds * sr);

    RenderResult result;
    result.sampleRate = sr;
    const int numChannels = std::max (1, plugin->getTotalNumOutputChannels());
    result.audio.setSize (numChannels, (int) total);
    result.audio.clear();

    // Events in time order with exact sample positions.
    struct Timed
    {
        std::int64_t at;
        const ScriptEvent* e;
    };
    std::vector<Timed> timed;
    for (auto& e : script.events)
        timed.push_back ({ e.samplePosition (sr), &e });
    // A stable sort keeps the script's order among events on the same sample, so a parameter set
    // before a note at time 0 is still applied first.
    std::stable_sort (timed.begin(), timed.end(), [] (auto& a, auto& b)
                      { return a.at < b.at; });

    const auto isControl = [] (const ScriptEvent& e)
    {
        return e.type == ScriptEvent::Type::parameter || e.type == ScriptEvent::Type::tempo
            || e.type == ScriptEvent::Type::playHead;
    };

    // Seeding from the plan makes a varying plan repeat its block sizes exactly for the same seed.
    std::mt19937 rng (plan.seed);
    const int prepared = std::max (1, preparedBlock);
    // Plan sizes are clamped to 1..the prepared block size. The oversize block defaults to 3 ×
    // prepared + 7, e.g. 1543 for 512, above what prepare() announced.
    const int planSize = std::max (1, std::min (plan.size, prepared));
    const int oversize = plan.oversizeLength > 0 ? plan.oversizeLength : 3 * prepared + 7;

    juce::MidiBuffer midi;
    midi.ensureSize (4096);
    std::vector<float*> channelPointers ((size_t) numChannels);
    size_t nextEvent = 0;
    std::int64_t pos = 0;
    int blockIndex = 0;

    while (pos < total)
    {
        int n = planSize;
        switch (plan.kind)
        {
            case BlockPlan::Kind::fixed: break;
            case BlockPlan::Kind::varying:
            {
                // A mix of tiny, odd and full blocks.
                const auto pick = rng() % 8u;
                if (pick == 0)
                    n = 1;
                else if (pick == 1)
                    n = std::min (planSize, 1 + 2 * (int) (rng() % 8u));
                else if (pick == 2)
                    n = planSize;
                else
                    n = 1 + (int) (rng() % (unsigned) planSize);
                break;
            }
            case BlockPlan::Kind::oversize:
                n = blockIndex == 1 ? oversize : planSize;
                break;
        }
        // The last block is shortened to the samples that remain.
        n = (int) std::min<std::int64_t> (n, total - pos);

        // Control events that are due apply before this block; the next later one cuts it.
        for (size_t k = nextEvent; k < timed.size() && timed[k].at <= pos; ++k)
        {
            auto& e = *timed[k].e;
            if (e.type == ScriptEvent::Type::parameter)
            {
                if (e.valueText.isNotEmpty())
                    setParameterText (e.parameterId, e.valueText);
                else
                    setParameter (e.parameterId, e.normalised);
            }
            else if (e.type == ScriptEvent::Type::tempo)
            {
                playHead->bpm = e.bpm;
            }
            else if (e.type == ScriptEvent::Type::playHead)
            {
                playHead->enabled = e.playHeadOn;
            }
        }

        // A later control event inside the block ends the block on its sample, so it takes effect
        // at that exact sample. At pos 1000 with n 512 and a tempo change at 1200, n becomes 200
        // and the next block starts by applying the tempo.
        for (size_t k = nextEvent; k < timed.size() && timed[k].at < pos + n; ++k)
        {
            if (isControl (*timed[k].e) && timed[k].at > pos)
            {
                n = (int) (timed[k].at - pos);
                break;
            }
        }

        midi.clear();
        for (size_t k = nextEvent; k < timed.size() && timed[k].at < pos + n; ++k)
        {
            auto& e = *timed[k].e;
            // Offsets are relative to the block's start and lie in 0..n-1, because the loop stops
            // at pos + n.
            const int offset = (int) (timed[k].at - pos);
            switch (e.type)
            {
                case ScriptEvent::Type::noteOn:
                    midi.addEvent (juce::MidiMessage::noteOn (e.channel, e.number, (juce::uint8) e.value), offset);
                    break;
                case ScriptEvent::Type::noteOff:
                    midi.addEvent (juce::MidiMessage::noteOff (e.channel, e.number, (juce::uint8) e.value), offset);
                    break;
                case ScriptEvent::Type::pitchWheel:
                    // Shifts the signed range -8192..8191 to the 14-bit 0..16383 that MIDI
                    // carries.
                    midi.addEvent (juce::MidiMessage::pitchWheel (e.channel, e.value + 8192), offset);
                    break;
                case ScriptEvent::Type::controller:
                    midi.addEvent (juce::MidiMessage::controllerEvent (e.channel, e.number, e.value), offset);
                    break;
                default:
                    break; // control events were applied above
            }
        }

        // Steps past every event inside this block, control events included, so the next block
        // starts with the first event after it.
        while (nextEvent < timed.size() && timed[nextEvent].at < pos + n)
            ++nextEvent;

        // The block refers to result.audio at `pos` directly, so the plug-in writes its output
        // straight into the result with no copy.
        for (int ch = 0; ch < numChannels; ++ch)
            channelPointers[(size_t) ch] = result.audio.getWritePointer (ch, (int) pos);
        juce::AudioBuffer<float> block (channelPointers.data(), numChannels, n);
        processBlock (block, midi);

        result.longestBlock = std::max (result.longestBlock, n);
        ++result.blocks;
        ++blockIndex;
        pos += n;
    }

    // Statistics are computed once, over the whole render for each channel.
    for (int ch = 0; ch < numChannels; ++ch)
        result.channels.push_back (computeStats (result.audio.getReadPointer (ch), result.audio.getNumSamples()));
    return result;
}

juce::MemoryBlock HostedPlugin::saveState()
{
    juce::MemoryBlock mb;
    plugin->getStateInformation (mb);
    return mb;
}

void HostedPlugin::restoreState (const juce::MemoryBlock& state)
{
    plugin->setStateInformation (state.getData(), (int) state.getSize());
}

bool HostedPlugin::editPluginState (const std::function<void (juce::XmlElement&)>& edit)
{
    // Unpacks the wrapper's state, splits the component stream, edits the plug-in's XML, and then
    // rebuilds and restores everything. The controller stream and the wrapper trailer go back
    // unchanged. If any stage fails, false is returned and nothing is restored.
    auto hs = HostState::unpack (saveState());
    if (! hs || ! hs->component)
        return false;
    auto parts = ComponentStream::split (*hs->component);
    auto xml = xmlFromPluginBlob (parts.pluginBlob);
    if (xml == nullptr)
        return false;
    edit (*xml);
    parts.pluginBlob = pluginBlobFromXml (*xml);
    hs->component = parts.join();
    restoreState (hs->pack());
    return true;
}

bool HostedPlugin::setTuningState (const juce::var& tuningState)
{
    return editPluginState ([&] (juce::XmlElement& xml)
                            {
        // The CustomState child is created if missing, and its "data" attribute is replaced by the
        // JSON text.
        auto* custom = xml.getChildByName ("CustomState");
        if (custom == nullptr)
            custom = xml.createNewChildElement ("CustomState");
        custom->setAttribute ("data", juce::JSON::toString (tuningState)); });
}

//============================================================================== state layout

std::optional<HostState> HostState::unpack (const juce::MemoryBlock& hostState)
{
    // Only a VST3PluginState root is accepted. A missing child, or one whose text is not valid
    // base64, leaves that stream empty rather than failing.
    auto xml = juce::AudioProcessor::getXmlFromBinary (hostState.getData(), (int) hostState.getSize());
    if (xml == nullptr || ! xml->hasTagName ("VST3PluginState"))
        return std::nullopt;

    HostState s;
    const auto read = [&] (const char* tag, std::optional<juce::MemoryBlock>& out)
    {
        if (auto* child = xml->getChildByName (tag))
        {
            juce::MemoryBlock mb;
            if (mb.fromBase64Encoding (child->getAllSubText()))
                out = mb;
        }
    };
    read ("IComponent", s.component);
    read ("IEditController", s.controller);
    return s;
}

juce::MemoryBlock HostState::pack() const
{
    juce::XmlElement xml ("VST3PluginState");
    // A stream with no value is left out of the XML, so unpack() of the result gives it back
    // empty.
    if (component.has_value())
        xml.createNewChildElement ("IComponent")->addTextElement (component->toBase64Encoding());
    if (controller.has_value())
        xml.createNewChildElement ("IEditController")->addTextElement (controller->toBase64Encoding());
    juce::MemoryBlock mb;
    juce::AudioProcessor::copyXmlToBinary (xml, mb);
    return mb;
}

ComponentStream ComponentStream::split (const juce::MemoryBlock& stream)
{
    static constexpr char magic[] = "JUCEPrivateData";
    // The marker's length without the string's terminating zero.
    constexpr size_t magicSize = sizeof (magic) - 1;
    ComponentStream out;
    const auto size = stream.getSize();
    auto* bytes = static_cast<const char*> (stream.getData());

    // The trailer sits at the end of the stream: privateSize bytes, then 16 bytes whose last 8
    // hold privateSize little-endian, then the marker. With size 1000, a 15-byte marker and
    // privateSize 100, trailerStart is 869, so the blob is 869 bytes and the trailer 131.
    if (size >= magicSize + 16 && std::memcmp (bytes + size - magicSize, magic, magicSize) == 0)
    {
        std::uint64_t privateSize = 0;
        std::memcpy (&privateSize, bytes + size - magicSize - 8, 8);
        privateSize = juce::ByteOrder::swapIfBigEndian (privateSize);

        // This check keeps a bad size from making trailerStart wrap around. Without a valid
        // trailer, the whole stream is the plug-in's blob and the trailer stays empty.
        if (privateSize <= size - magicSize - 16)
        {
            const auto trailerStart = size - magicSize - 16 - (size_t) privateSize;
            out.pluginBlob.append (bytes, trailerStart);
            out.wrapperTrailer.append (bytes + trailerStart, size - trailerStart);
            return out;
        }
    }

    out.pluginBlob = stream;
    return out;
}

juce::MemoryBlock ComponentStream::join() const
{
    // The inverse of split(): the blob and then the trailer, byte for byte.
    juce::MemoryBlock mb (pluginBlob);
    mb.append (wrapperTrailer.getData(), wrapperTrailer.getSize());
    return mb;
}

std::unique_ptr<juce::XmlElement> xmlFromPluginBlob (const juce::MemoryBlock& blob)
{
    return juce::AudioProcessor::getXmlFromBinary (blob.getData(), (int) blob.getSize());
}

juce::MemoryBlock pluginBlobFromXml (const juce::XmlElement& xml)
{
    juce::MemoryBlock mb;
    juce::AudioProcessor::copyXmlToBinary (xml, mb);
    return mb;
}

juce::MemoryBlock pluginBlobFromText (const juce::String& xmlText)
{
    // Writes a header int, the UTF-8 length without its terminator, the text and a trailing zero
    // byte. "<a/>" gives a length of 4 and 13 bytes in all.
    juce::MemoryOutputStream out;
    out.writeInt (0x21324356);
    const auto utf8 = xmlText.toUTF8();
    const auto len = (int) utf8.sizeInBytes() - 1;
    out.writeInt (len);
    out.write (utf8.getAddress(), (size_t) len);
    out.writeByte (0);
    return out.getMemoryBlock();
}

//============================================================================== output

bool writeWav (const juce::File& file, const juce::AudioBuffer<float>& audio, double sampleRate, int bitsPerSample)
{
    // The parent directory is created and an old file deleted first, because createOutputStream on
    // an existing file writes after its end.
    file.getParentDirectory().createDirectory();
    file.deleteFile();
    std::unique_ptr<juce::OutputStream> stream (file.createOutputStream());
    if (stream == nullptr)
        return false;

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), sampleRate, (unsigned int) audio.getNumChannels(), bitsPerSample, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release(); // the writer owns it now
    return writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

Script demoScript()
{
    // Four bars at 96 BPM: an arpeggiated A minor - F - C - G progression with a held chord
    // under each bar, a free glissando up to the last note, and some room on the end.
    Script s;
    // One beat is 0.625 s and a bar 2.5 s, so the four bars fill 10 s, the glissando section
    // starts at 10 s and the render ends at 16.25 s.
    const double beat = 60.0 / 96.0;
    s.tempo (0.0, 96.0);
    s.parameter (0.0, "reverbMix", 0.22f);
    s.parameter (0.0, "humanize", 0.25f);

    // MIDI note numbers with the bass first. The pattern indexes 1 to 3 into each chord and skips
    // the bass, and steps 4 to 7 go an octave up: bar 0, step 5 plays 57 + 12 = 69.
    const int chords[4][4] = { { 45, 57, 60, 64 }, { 41, 57, 60, 65 }, { 48, 55, 60, 64 }, { 43, 55, 59, 62 } };
    const int pattern[8] = { 1, 2, 3, 2, 3, 1, 2, 3 };

    for (int bar = 0; bar < 4; ++bar)
    {
        const double t0 = bar * 4 * beat;
        s.noteOn (t0, chords[bar][0], 92);
        s.noteOff (t0 + 3.5 * beat, chords[bar][0]);
        for (int step = 0; step < 8; ++step)
        {
            const int note = chords[bar][pattern[step]] + (step >= 4 ? 12 : 0);
            const double t = t0 + step * 0.5 * beat;
            // Velocities cycle 70, 82, 94 over the steps.
            s.noteOn (t, note, 70 + (step % 3) * 12);
            s.noteOff (t + 0.45 * beat, note);
        }
    }

    // The free glissando switch, one rising run into a high A, then the switch off again.
    const double tg = 16 * beat;
    s.parameter (tg, "freeToggle", 1.0f);
    s.noteOn (tg + 0.01, 81, 100);
    s.noteOff (tg + 2.0 * beat, 81);
    // The switch-off and the chord share a time; render() applies the parameter before the block
    // that carries these note-ons.
    s.parameter (tg + 2.0 * beat, "freeToggle", 0.0f);
    s.noteOn (tg + 2.0 * beat, 57, 80);
    s.noteOn (tg + 2.0 * beat, 64, 80);
    s.noteOn (tg + 2.0 * beat, 69, 80);
    s.noteOff (tg + 6.0 * beat, 57);
    s.noteOff (tg + 6.0 * beat, 64);
    s.noteOff (tg + 6.0 * beat, 69);
    s.end (tg + 10.0 * beat);
    return s;
}

} // namespace kvhost
