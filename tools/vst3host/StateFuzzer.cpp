/*
 * Fuzzes how the plug-in restores saved state. A forked child saves three real states, and
 * makeTrial derives each numbered trial from one of them by damaging one layer: the whole
 * component stream, its trailer, the plug-in blob, its XML text, the tuning JSON, XML attributes
 * or the controller state. Forked worker children then restore and render batches of trials,
 * reporting each trial's start and outcome as fixed-size messages over a pipe. The parent polls
 * the pipes, counts outcomes, and turns a child that dies or stops reporting mid-trial into a
 * crash or hang of the trial it had started. A trial's bytes depend only on the seed, its index
 * and the seed states, so onlyTrial can rebuild any trial alone.
 */
#include "StateFuzzer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>

#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

namespace kvhost
{

namespace
{
//========================================================================== random

/** splitmix64: small, seedable, identical on every platform. */
struct Rng
{
    // Used directly as the step counter; each next() moves it by a fixed step and mixes the
    // result.
    std::uint64_t state;

    explicit Rng (std::uint64_t s) : state (s) {}

    std::uint64_t next()
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }

    /** 0 .. n-1 (n > 0). */
    // clang-format off
        std::size_t below (std::size_t n)   { return n == 0 ? 0 : (std::size_t) (next() % n); }
        // Scales the top 53 bits of a draw into [0, 1). The `below` above returns 0 for n of 0
        // without drawing.
        double unit()                       { return (double) (next() >> 11) * (1.0 / 9007199254740992.0); }
        bool chance (double p)              { return unit() < p; }
        // The low 8 bits of one draw.
        std::uint8_t byte()                 { return (std::uint8_t) next(); }
    // clang-format on
};

// Each trial's generator is seeded from the run seed and the trial index alone, so makeTrial
// builds the same trial in any order and in any process; the first output is dropped and the
// second returned.
std::uint64_t trialSeed (std::uint64_t seed, int trial)
{
    Rng r (seed ^ (0xa0761d6478bd642full * (std::uint64_t) (trial + 1)));
    r.next();
    return r.next();
}

//========================================================================== damage

enum class Level
{
    // The layer a trial damages, drawn with equal odds for each trial; fuzzLevelNames lists the
    // names in this order.
    component,
    trailer,
    blob,
    xmlText,
    tuningJson,
    attributes,
    controller,
    // The number of levels, not a level itself: makeTrial draws below it, and the summary sizes
    // its per-level counts with it.
    count
};

using Bytes = std::vector<std::uint8_t>;

// Copies a memory block into a byte vector that can grow and shrink.
Bytes toBytes (const juce::MemoryBlock& mb)
{
    auto* p = static_cast<const std::uint8_t*> (mb.getData());
    return Bytes (p, p + mb.getSize());
}

juce::MemoryBlock toBlock (const Bytes& b)
{
    return juce::MemoryBlock (b.data(), b.size());
}

// Half of the time one of the fixed values, otherwise any byte.
std::uint8_t interestingByte (Rng& rng)
{
    static constexpr std::uint8_t values[] = { 0x00, 0xff, 0x7f, 0x80, 0x01, 0xfe, '<', '>', '"', '=', '0', '-', '9' };
    return rng.chance (0.5) ? values[rng.below (sizeof (values))] : rng.byte();
}

/** One seeded damage of a byte string; returns its name. */
juce::String damageBytes (Bytes& b, Rng& rng)
{
    // Eight operations with equal odds. The four that need existing bytes grow an empty string by
    // one random byte instead, and the cut clears a string shorter than two bytes.
    const auto op = rng.below (8);
    switch (op)
    {
        case 0: // bit flips
        {
            if (b.empty())
            {
                b.push_back (rng.byte());
                return "grow";
            }
            // 1 to 8 flips, each of one random bit at a random position; the same position may be
            // hit twice.
            const auto n = 1 + rng.below (8);
            for (std::size_t i = 0; i < n; ++i)
                b[rng.below (b.size())] ^= (std::uint8_t) (1u << rng.below (8));
            return "bitflip x" + juce::String ((int) n);
        }
        case 1: // byte overwrites
        {
            if (b.empty())
            {
                b.push_back (rng.byte());
                return "grow";
            }
            const auto n = 1 + rng.below (8);
            for (std::size_t i = 0; i < n; ++i)
                b[rng.below (b.size())] = interestingByte (rng);
            return "overwrite x" + juce::String ((int) n);
        }
        case 2: // overwrite near the end, where lengths and magic numbers live
        {
            if (b.empty())
            {
                b.push_back (rng.byte());
                return "grow";
            }
            const auto n = 1 + rng.below (4);
            // The last 40 bytes, or all of a shorter string: for 10 bytes positions 0..9, for 1000
            // bytes positions 960..999.
            const auto span = std::min<std::size_t> (b.size(), 40);
            for (std::size_t i = 0; i < n; ++i)
                b[b.size() - 1 - rng.below (span)] = interestingByte (rng);
            return "tail overwrite x" + juce::String ((int) n);
        }
        case 3: // truncation
        {
            // Keeps 0 to size bytes, so the string may end up empty or unchanged.
            const auto keep = rng.below (b.size() + 1);
            b.resize (keep);
            return "truncate to " + juce::String ((int) keep);
        }
        case 4: // extension
        {
            // Usually appends 1 to 300 random bytes; 20% of the time up to 70000.
            const auto n = 1 + rng.below (rng.chance (0.2) ? 70000 : 300);
            for (std::size_t i = 0; i < n; ++i)
                b.push_back (rng.byte());
            return "extend +" + juce::String ((int) n);
        }
        case 5: // random bytes of a random length
        {
            // Replaces everything with 0 to 2 * size + 63 random bytes, so an empty string gets up
            // to 63.
            const auto n = rng.below (b.size() * 2 + 64);
            b.assign (n, 0);
            for (auto& v : b)
                v = rng.byte();
            return "random " + juce::String ((int) n);
        }
        case 6: // a chunk removed from the middle
        {
            if (b.size() < 2)
            {
                b.clear();
                return "clear";
            }
            // The cut starts anywhere and stays inside the string: starting at 90 of 100 bytes, it
            // removes 1 to 10.
            const auto at = rng.below (b.size());
            const auto len = 1 + rng.below (std::min<std::size_t> (b.size() - at, 64));
            b.erase (b.begin() + (std::ptrdiff_t) at, b.begin() + (std::ptrdiff_t) (at + len));
            return "cut " + juce::String ((int) len);
        }
        default: // a chunk duplicated
        {
            if (b.empty())
            {
                b.push_back (rng.byte());
                return "grow";
            }
            const auto at = rng.below (b.size());
            // A chunk of up to 256 bytes from inside the string is inserted at any position, the
            // end included.
            const auto len = 1 + rng.below (std::min<std::size_t> (b.size() - at, 256));
            Bytes chunk (b.begin() + (std::ptrdiff_t) at, b.begin() + (std::ptrdiff_t) (at + len));
            const auto where = rng.below (b.size() + 1);
            b.insert (b.begin() + (std::ptrdiff_t) where, chunk.begin(), chunk.end());
            return "duplicate " + juce::String ((int) len);
        }
    }
}

juce::String damageText (juce::String& text, Rng& rng)
{
    // Damaged through its UTF-8 bytes, so the same byte operations apply to text.
    auto utf8 = text.toStdString();
    Bytes b (utf8.begin(), utf8.end());
    auto what = damageBytes (b, rng);
    // Keep the bytes as they are, also when they are no longer valid UTF-8: the plug-in
    // must cope with whatever the block holds.
    text = juce::String::fromUTF8 (reinterpret_cast<const char*> (b.data()), (int) b.size());
    return what;
}

// A text value for an attribute or a JSON field: 70% come from the fixed list, the rest are a
// random number of either sign.
juce::String randomAttributeValue (Rng& rng)
{
    static const char* const values[] = {
        "nan", "NaN", "inf", "-inf", "1e300", "-1e300", "1e-320", "", " ", "-1", "0", "1", "15", "-3",
        "99999999999999999999", "-9223372036854775808", "9223372036854775807", "18446744073709551615",
        "0x7f", "abc", "1,5", "0.5e", "true", "\xc3\x28", "\xff\xfe", "-0"
    };
    if (rng.chance (0.7))
        return values[rng.below (std::size (values))];
    // The magnitude is unit() times 10 to the power (k - 10) with k in 0..39, so anything from
    // below 1e-10 up to nearly 1e29.
    return juce::String (rng.unit() * std::pow (10.0, (double) rng.below (40) - 10.0) * (rng.chance (0.5) ? -1 : 1));
}

/** The tuning object of a state's "CustomState" child, damaged structurally. */
juce::String damageTuningJson (juce::String& json, Rng& rng)
{
    // Anything that does not parse to an object, and 40% of what does, is damaged as plain text
    // instead.
    auto v = juce::JSON::parse (json);
    auto* obj = v.getDynamicObject();
    if (obj == nullptr || rng.chance (0.4))
        return "text " + damageText (json, rng);

    static const char* const keys[] = { "intervals", "scaleName", "tonic", "presetIndex", "octaveStretch", "tuningMode" };
    const juce::String key = keys[rng.below (std::size (keys))];
    juce::String what = key + " = ";

    // Seven structural changes to one key: null, NaN, infinity, a huge signed power of ten, a text
    // value, a list of mixed entries, or removal of the key.
    switch (rng.below (7))
    {
        case 0:
            obj->setProperty (key, juce::var());
            what << "null";
            break;
        case 1:
            obj->setProperty (key, std::numeric_limits<double>::quiet_NaN());
            what << "nan";
            break;
        case 2:
            obj->setProperty (key, std::numeric_limits<double>::infinity());
            what << "inf";
            break;
        case 3:
            obj->setProperty (key, (rng.chance (0.5) ? -1.0 : 1.0) * std::pow (10.0, (double) rng.below (40)));
            what << "huge";
            break;
        case 4:
            obj->setProperty (key, randomAttributeValue (rng));
            what << "text";
            break;
        case 5:
        {
            juce::Array<juce::var> list;
            // Usually up to 79 entries; 10% of the time up to 4999.
            const auto n = rng.below (rng.chance (0.1) ? 5000 : 80);
            for (std::size_t i = 0; i < n; ++i)
            {
                const auto pick = rng.below (6);
                list.add (pick == 0       ? juce::var (std::numeric_limits<double>::quiet_NaN())
                              : pick == 1 ? juce::var (-1200.0 * rng.unit())
                              : pick == 2 ? juce::var (1.0e12 * rng.unit())
                              : pick == 3 ? juce::var (0.0)
                              : pick == 4 ? juce::var (randomAttributeValue (rng))
                                          : juce::var (2400.0 * rng.unit()));
            }
            obj->setProperty (key, list);
            what << "list of " << (int) n;
            break;
        }
        default:
            obj->removeProperty (key);
            what = "remove " + key;
            break;
    }
    // json is rewritten in place; the return value is only the change's name.
    json = juce::JSON::toString (v);
    return what;
}

// A named host state from the seed process: defaults, random-parameters or custom-tuning.
struct Seed
{
    juce::String name;
    juce::MemoryBlock hostState;
};

// A fully built trial. The parent keeps all of them and a child runs them by index; description is
// what logs and failure records show.
struct Trial
{
    int index = 0;
    int seedIndex = 0;
    Level level = Level::component;
    juce::String description;
    juce::MemoryBlock hostState; // what the host restores
};

// Draws the seed state, then the level, then the damage, all from the trial's own generator; this
// order of draws is part of what makes a trial reproducible.
Trial makeTrial (const std::vector<Seed>& seeds, std::uint64_t seed, int index)
{
    Rng rng (trialSeed (seed, index));
    Trial t;
    t.index = index;
    t.seedIndex = (int) rng.below (seeds.size());
    t.level = (Level) rng.below ((std::size_t) Level::count);

    // A state that does not unpack gives an empty HostState, and a missing component an empty
    // block, so every level still yields a state to restore.
    auto hs = HostState::unpack (seeds[(size_t) t.seedIndex].hostState).value_or (HostState {});
    auto component = hs.component.value_or (juce::MemoryBlock {});
    // Splits the component stream into its wrapper trailer and plug-in blob; levels that touch one
    // part rejoin the parts after damage, and the others leave them unused.
    auto parts = ComponentStream::split (component);
    juce::String what;

    switch (t.level)
    {
        case Level::component:
        {
            auto b = toBytes (component);
            what = damageBytes (b, rng);
            hs.component = toBlock (b);
            break;
        }
        case Level::trailer:
        {
            auto b = toBytes (parts.wrapperTrailer);
            what = damageBytes (b, rng);
            parts.wrapperTrailer = toBlock (b);
            hs.component = parts.join();
            break;
        }
        case Level::blob:
        {
            auto b = toBytes (parts.pluginBlob);
            what = damageBytes (b, rng);
            parts.pluginBlob = toBlock (b);
            hs.component = parts.join();
            break;
        }
        case Level::xmlText:
        {
            // The XML is written on one line, damaged as text and stored back; if the blob held no
            // XML, the damaged text starts from an empty string.
            auto xml = xmlFromPluginBlob (parts.pluginBlob);
            auto text = xml != nullptr ? xml->toString (juce::XmlElement::TextFormat().singleLine())
                                       : juce::String();
            what = damageText (text, rng);
            parts.pluginBlob = pluginBlobFromText (text);
            hs.component = parts.join();
            break;
        }
        case Level::tuningJson:
        {
            auto xml = xmlFromPluginBlob (parts.pluginBlob);
            if (xml != nullptr)
            {
                // A state without the CustomState child gets one, whose empty data attribute does
                // not parse and so is damaged as text. Without any XML, the blob is rejoined
                // unchanged and the description names no damage.
                auto* custom = xml->getChildByName ("CustomState");
                if (custom == nullptr)
                    custom = xml->createNewChildElement ("CustomState");
                auto json = custom->getStringAttribute ("data");
                what = damageTuningJson (json, rng);
                custom->setAttribute ("data", json);
                parts.pluginBlob = pluginBlobFromXml (*xml);
            }
            hs.component = parts.join();
            break;
        }
        case Level::attributes:
        {
            auto xml = xmlFromPluginBlob (parts.pluginBlob);
            if (xml != nullptr)
            {
                // 1 to 6 changes: 40% set one of the root attributes and the rest set the value or
                // id of a random child element; 10% of trials also rename the root tag.
                const auto n = 1 + rng.below (6);
                for (std::size_t i = 0; i < n; ++i)
                {
                    const auto v = randomAttributeValue (rng);
                    if (rng.chance (0.4))
                    {
                        static const char* const attrs[] = { "currentPreset", "directTonic", "tooltipsEnabled", "glissCustomDegrees" };
                        const juce::String a = attrs[rng.below (std::size (attrs))];
                        xml->setAttribute (a, v);
                        what << a << "=" << v.quoted() << " ";
                    }
                    else if (xml->getNumChildElements() > 0)
                    {
                        auto* child = xml->getChildElement ((int) rng.below ((size_t) xml->getNumChildElements()));
                        const juce::String a = rng.chance (0.8) ? "value" : "id";
                        child->setAttribute (a, v);
                        what << child->getStringAttribute ("id") << "." << a << "=" << v.quoted() << " ";
                    }
                }
                if (rng.chance (0.1))
                {
                    xml->setTagName (rng.chance (0.5) ? "parameters" : "Other");
                    what << "tag=" << xml->getTagName();
                }
                parts.pluginBlob = pluginBlobFromXml (*xml);
            }
            hs.component = parts.join();
            break;
        }
        case Level::controller:
        {
            // Damages the controller state; when the seed has none, the component bytes are
            // damaged and stored as the controller state.
            auto b = toBytes (hs.controller.value_or (juce::MemoryBlock {}));
            if (b.empty())
                b = toBytes (component);
            what = damageBytes (b, rng);
            hs.controller = toBlock (b);
            break;
        }
        case Level::count: break;
    }

    // Used in logs and failure records; the level name is the entry of fuzzLevelNames at the
    // level's position.
    t.description = "trial " + juce::String (index) + " seed=" + seeds[(size_t) t.seedIndex].name
        + " level=" + fuzzLevelNames()[(size_t) t.level] + " " + what.trim();
    // Packed back into the form that restoreState takes.
    t.hostState = hs.pack();
    return t;
}

//========================================================================== child side

enum class Report : std::int32_t
{
    // The values stay fixed because they cross the pipe as int32 inside Message.
    started = 0,
    ok = 1,
    nonFinite = 2,
    badParameters = 3,
    setupFailed = 4
};

// Eight bytes per report, copied raw; after fork, both ends share one layout.
struct Message
{
    std::int32_t trial;
    std::int32_t report;
};

// Writes the whole message, looping over partial writes. On an error it gives up, and the parent
// then sees the child end without that report.
void send (int fd, int trial, Report r)
{
    Message m { trial, (std::int32_t) r };
    auto* p = reinterpret_cast<const char*> (&m);
    size_t left = sizeof (m);
    while (left > 0)
    {
        const auto n = ::write (fd, p, left);
        if (n <= 0)
            return;
        p += n;
        left -= (size_t) n;
    }
}

// The same short MIDI script for every trial: chords, notes at half a block and at one block, full
// pitch-wheel swings, pedal down and up and one note-off in the first seven blocks, then silence
// until `blocks` blocks. At 96000 Hz and 32 samples, one block is about 0.333 ms and the
// half-block note falls at sample 16.
Script trialNotes (double sampleRate, int blockSize, int blocks)
{
    const double block = (double) blockSize / sampleRate;
    Script s;
    s.noteOn (0.0, 60, 100).noteOn (0.0, 64, 90).noteOn (block * 0.5, 31, 127).noteOn (block, 96, 60);
    s.pitchWheel (2.0 * block, 8191).controller (3.0 * block, 64, 127).noteOff (4.0 * block, 60);
    s.pitchWheel (5.0 * block, -8192).controller (6.0 * block, 64, 0);
    s.end ((double) blocks * block);
    return s;
}

/** Restores one damaged state into a live instance and renders. */
Report runTrialInPlugin (HostedPlugin& host, const Trial& t, const FuzzOptions& o)
{
    // Restores the damaged state, then checks that every parameter is finite and in 0..1 before
    // and after rendering; the first check that fails decides the report.
    host.restoreState (t.hostState);

    for (auto& p : host.parameters())
        if (! std::isfinite (p.value) || p.value < 0.0f || p.value > 1.0f)
            return Report::badParameters;

    const auto r = host.render (trialNotes (o.sampleRate, o.blockSize, o.blocksPerTrial),
                                BlockPlan::fixedSize (o.blockSize));
    if (! r.allFinite())
        return Report::nonFinite;

    for (auto& p : host.parameters())
        if (! std::isfinite (p.value) || p.value < 0.0f || p.value > 1.0f)
            return Report::badParameters;

    return Report::ok;
}

// A worker child. It can cap its address space, then loads and prepares one instance and runs its
// batch, sending started before each trial so the parent knows which trial was under way if the
// child dies. It ends with _exit, which skips the exit handlers and static destructors copied from
// the parent.
[[noreturn]] void childMain (int fd, const std::vector<Trial>& trials, std::vector<int> batch,
                             const juce::MemoryBlock& cleanState, const FuzzOptions& o)
{
    if (o.memoryLimitBytes > 0)
    {
        // Sets the soft and hard limit both, so an allocation past them fails inside this child
        // only.
        rlimit lim { (rlim_t) o.memoryLimitBytes, (rlim_t) o.memoryLimitBytes };
        setrlimit (RLIMIT_AS, &lim);
    }

    {
        HostEnvironment env;
        juce::String error;
        auto host = HostedPlugin::load (o.bundle, error, o.sampleRate, o.blockSize);
        if (host == nullptr || ! host->prepare (o.sampleRate, o.blockSize))
        {
            // Reported against the batch's first trial before the child exits with status 3.
            send (fd, batch.front(), Report::setupFailed);
            ::_exit (3);
        }

        bool first = true;
        for (auto index : batch)
        {
            send (fd, index, Report::started);
            if (! first)
                host->restoreState (cleanState); // each trial starts from the same instance state
            first = false;
            send (fd, index, runTrialInPlugin (*host, trials[(size_t) index], o));
        }
        host.reset();
    }
    ::close (fd);
    ::_exit (0);
}

//========================================================================== seeds

juce::MemoryBlock withCustomTuning (const juce::MemoryBlock& hostState)
{
    // Returns the state unchanged when it does not unpack or its blob holds no XML; otherwise
    // writes a custom tuning into the CustomState data and the matching PARAM values.
    auto hs = HostState::unpack (hostState);
    if (! hs || ! hs->component)
        return hostState;
    auto parts = ComponentStream::split (*hs->component);
    auto xml = xmlFromPluginBlob (parts.pluginBlob);
    if (xml == nullptr)
        return hostState;

    // 19 equal steps with a slightly wide period, a tonic of 2 and the "Custom" mode.
    auto obj = std::make_unique<juce::DynamicObject>();
    juce::Array<juce::var> cents;
    for (int i = 0; i <= 19; ++i)
        cents.add (i * 1203.0 / 19.0);
    obj->setProperty ("intervals", cents);
    obj->setProperty ("scaleName", "19 steps, wide");
    obj->setProperty ("tonic", 2);
    obj->setProperty ("presetIndex", 10);
    obj->setProperty ("octaveStretch", 1.02);
    obj->setProperty ("tuningMode", 1);

    auto* custom = xml->getChildByName ("CustomState");
    if (custom == nullptr)
        custom = xml->createNewChildElement ("CustomState");
    custom->setAttribute ("data", juce::JSON::toString (juce::var (obj.release())));
    xml->setAttribute ("directTonic", 2);
    // PARAM children are matched by their id attribute; other ids are left alone.
    for (auto* param : xml->getChildWithTagNameIterator ("PARAM"))
    {
        // clang-format off
            if (param->getStringAttribute ("id") == "tuningMode")       param->setAttribute ("value", 1.0);
            if (param->getStringAttribute ("id") == "octaveStretch")    param->setAttribute ("value", 1.02);
        // clang-format on
        if (param->getStringAttribute ("id") == "temperamentPreset")
            param->setAttribute ("value", 10.0);
    }
    parts.pluginBlob = pluginBlobFromXml (*xml);
    hs->component = parts.join();
    return hs->pack();
}

/** Real saved states from a live instance, made in a child process so that this process
        never loads the plug-in. */
std::vector<Seed> makeSeeds (const FuzzOptions& o, juce::String& error)
{
    // The child loads the plug-in and writes each state as a string name, a 64-bit size and the
    // bytes. The parent reads the pipe to EOF and only then waits, so a child with more output
    // than the pipe holds is never left blocked.
    int fds[2];
    if (::pipe (fds) != 0)
    {
        error = "pipe failed";
        return {};
    }

    const auto pid = ::fork();
    if (pid < 0)
    {
        error = "fork failed";
        return {};
    }

    if (pid == 0)
    {
        ::close (fds[0]);
        juce::MemoryOutputStream out;
        int status = 0;
        {
            HostEnvironment env;
            juce::String err;
            auto host = HostedPlugin::load (o.bundle, err, o.sampleRate, o.blockSize);
            if (host == nullptr || ! host->prepare (o.sampleRate, o.blockSize))
            {
                status = 3;
            }
            else
            {
                // Renders two blocks of silence before each save.
                const auto settle = [&]
                {
                    Script s;
                    s.end (2.0 * o.blockSize / o.sampleRate);
                    host->render (s, BlockPlan::fixedSize (o.blockSize));
                };
                const auto emit = [&] (const juce::String& name, const juce::MemoryBlock& mb)
                {
                    out.writeString (name);
                    out.writeInt64 ((juce::int64) mb.getSize());
                    out.write (mb.getData(), mb.getSize());
                };

                settle();
                const auto defaults = host->saveState();
                emit ("defaults", defaults);

                // Every automatable parameter except the wrapper's bypass and MIDI-controller ones
                // gets a random value drawn from the run seed.
                Rng rng (o.seed * 7919u + 17u);
                for (auto& p : host->parameters())
                    if (p.automatable && ! p.isWrapperBypass && ! p.isWrapperMidiCC)
                        host->instance().getParameters()[p.index]->setValueNotifyingHost ((float) rng.unit());
                settle();
                emit ("random-parameters", host->saveState());

                // The third state is the defaults with the custom tuning written in, restored and
                // then saved again through the plug-in.
                host->restoreState (withCustomTuning (defaults));
                settle();
                emit ("custom-tuning", host->saveState());
                host.reset();
            }
        }
        // Written even when loading failed; the stream is then empty, and status 3 tells the
        // parent.
        const auto& mb = out.getMemoryBlock();
        auto* p = static_cast<const char*> (mb.getData());
        size_t left = mb.getSize();
        while (left > 0)
        {
            const auto n = ::write (fds[1], p, left);
            if (n <= 0)
                break;
            p += n;
            left -= (size_t) n;
        }
        ::close (fds[1]);
        ::_exit (status);
    }

    ::close (fds[1]);
    juce::MemoryBlock all;
    char buffer[65536];
    for (;;)
    {
        const auto n = ::read (fds[0], buffer, sizeof (buffer));
        if (n <= 0)
            break;
        all.append (buffer, (size_t) n);
    }
    ::close (fds[0]);
    int status = 0;
    ::waitpid (pid, &status, 0);

    // Any nonzero exit or a signal loses all seeds; a nonzero exit is reported as a load failure.
    if (! WIFEXITED (status) || WEXITSTATUS (status) != 0)
    {
        error = WIFSIGNALED (status) ? "the seed process died with signal " + juce::String (WTERMSIG (status))
                                     : "the plug-in could not be loaded from " + o.bundle.getFullPathName();
        return {};
    }

    std::vector<Seed> seeds;
    juce::MemoryInputStream in (all, false);
    // Stops at the end of the data or at a size that is zero, negative or longer than what
    // remains; fewer than three states are then reported as an error.
    while (! in.isExhausted())
    {
        Seed s;
        s.name = in.readString();
        const auto size = in.readInt64();
        if (size <= 0 || size > in.getNumBytesRemaining())
            break;
        s.hostState.setSize ((size_t) size);
        in.read (s.hostState.getData(), (int) size);
        seeds.push_back (s);
    }
    if (seeds.size() != 3)
        error = "the seed process delivered " + juce::String ((int) seeds.size()) + " states";
    return seeds;
}

//========================================================================== parent side

struct Worker
{
    // -1 while the worker has no child.
    pid_t pid = -1;
    int fd = -1;
    std::deque<int> pending; // trials of the batch not yet finished
    int current = -1;        // started, not finished
    // Time of the last message; a worker silent for longer than trialTimeoutSeconds is killed.
    std::chrono::steady_clock::time_point lastProgress;
    bool timedOut = false;
    juce::MemoryBlock partial; // bytes of an incomplete message
};

double secondsSince (std::chrono::steady_clock::time_point t)
{
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - t).count();
}
} // namespace

// Indexed by Level, so the order must match the enum.
const std::vector<juce::String>& fuzzLevelNames()
{
    static const std::vector<juce::String> names { "component", "trailer", "blob", "xml-text", "tuning-json",
                                                   "attributes", "controller" };
    return names;
}

// Builds the seeds and all trials up front, then either runs one trial in this process or hands
// batches to up to `jobs` worker children and collects their reports until the queue is empty and
// every worker has been reaped.
FuzzSummary runStateFuzzer (const FuzzOptions& o, const std::function<void (const juce::String&)>& log)
{
    const auto start = std::chrono::steady_clock::now();
    FuzzSummary summary;
    summary.trialsPerLevel.assign ((size_t) Level::count, 0);

    juce::String error;
    // Without exactly three seed states nothing runs, and the summary holds one setup failure.
    const auto seeds = makeSeeds (o, error);
    if (seeds.size() != 3)
    {
        summary.setupFailures = 1;
        summary.failures.push_back ("seed states: " + error);
        return summary;
    }
    log ("seed states: " + juce::String ((int) seeds[0].hostState.getSize()) + ", "
         + juce::String ((int) seeds[1].hostState.getSize()) + ", "
         + juce::String ((int) seeds[2].hostState.getSize()) + " bytes");

    std::vector<Trial> trials;
    trials.reserve ((size_t) o.trials);
    for (int i = 0; i < o.trials; ++i)
        trials.push_back (makeTrial (seeds, o.seed, i));

    for (auto& t : trials)
        ++summary.trialsPerLevel[(size_t) t.level];

    // Adds the failure to the list and the log and, when a failure directory is set, writes the
    // trial's damaged state there as trial-N.state so it can be replayed.
    const auto recordFailure = [&] (int index, const juce::String& what)
    {
        const auto& t = trials[(size_t) index];
        summary.failures.push_back (what + ": " + t.description);
        log ("FAIL " + what + ": " + t.description);
        if (o.failureDir != juce::File())
        {
            o.failureDir.createDirectory();
            o.failureDir.getChildFile ("trial-" + juce::String (index) + ".state").replaceWithData (t.hostState.getData(), t.hostState.getSize());
        }
    };

    if (o.onlyTrial >= 0)
    {
        // One trial in this process, for a debugger.
        if (o.onlyTrial >= (int) trials.size())
            return summary;
        // Here a crash or hang takes this process down with it. runTrialInPlugin never returns
        // setupFailed, so any report other than ok and nonFinite counts as a parameter failure.
        log (trials[(size_t) o.onlyTrial].description);
        HostEnvironment env;
        auto host = HostedPlugin::load (o.bundle, error, o.sampleRate, o.blockSize);
        if (host == nullptr || ! host->prepare (o.sampleRate, o.blockSize))
        {
            summary.setupFailures = 1;
            return summary;
        }
        summary.trials = 1;
        const auto r = runTrialInPlugin (*host, trials[(size_t) o.onlyTrial], o);
        if (r == Report::ok)
            summary.passed = 1;
        else if (r == Report::nonFinite)
            ++summary.nonFinite, recordFailure (o.onlyTrial, "non-finite output");
        else
            ++summary.badParameters, recordFailure (o.onlyTrial, "bad parameter values");
        return summary;
    }

    std::deque<int> queue;
    for (int i = 0; i < o.trials; ++i)
        queue.push_back (i);

    // Both the batch size and the worker count are at least 1.
    const auto batchSize = std::max (1, o.trialsPerChild);
    std::vector<Worker> workers ((size_t) std::max (1, o.jobs));
    // Trials already counted; reap checks it, so a trial the child reported is not counted again.
    std::map<int, bool> finished;
    int lastLogged = 0;

    // Takes up to batchSize trials from the front of the queue and forks a child for them; when
    // pipe or fork fails, the batch goes back to the queue and the worker stays idle.
    const auto launch = [&] (Worker& w)
    {
        std::vector<int> batch;
        while (! queue.empty() && (int) batch.size() < batchSize)
        {
            batch.push_back (queue.front());
            queue.pop_front();
        }
        if (batch.empty())
            return;

        int fds[2];
        if (::pipe (fds) != 0)
        {
            for (auto b : batch)
                queue.push_front (b);
            return;
        }
        const auto pid = ::fork();
        if (pid == 0)
        {
            ::close (fds[0]);
            // The child closes the read ends it inherited from the other workers' pipes.
            for (auto& other : workers)
                if (other.fd >= 0)
                    ::close (other.fd);
            // The child restores seeds[0], the defaults, before each trial after its first.
            childMain (fds[1], trials, batch, seeds[0].hostState, o);
        }
        ::close (fds[1]);
        // The parent keeps only the read end.
        if (pid < 0)
        {
            ::close (fds[0]);
            for (auto b : batch)
                queue.push_front (b);
            return;
        }
        w.pid = pid;
        w.fd = fds[0];
        w.pending.assign (batch.begin(), batch.end());
        w.current = -1;
        w.timedOut = false;
        w.partial.reset();
        w.lastProgress = std::chrono::steady_clock::now();
    };

    // A started report marks the trial as under way; any other report finishes it, removes it from
    // pending and counts it.
    const auto handle = [&] (Worker& w, const Message& m)
    {
        // Every message counts as progress, so the timeout applies to each trial, not to the whole
        // batch.
        w.lastProgress = std::chrono::steady_clock::now();
        const auto report = (Report) m.report;
        if (report == Report::started)
        {
            w.current = m.trial;
            return;
        }
        w.pending.erase (std::remove (w.pending.begin(), w.pending.end(), m.trial), w.pending.end());
        w.current = -1;
        finished[m.trial] = true;
        switch (report)
        {
            // clang-format off
            case Report::ok:            ++summary.passed; break;
            case Report::nonFinite:     ++summary.nonFinite; recordFailure (m.trial, "non-finite output"); break;
            case Report::badParameters: ++summary.badParameters; recordFailure (m.trial, "bad parameter values"); break;
            case Report::setupFailed:   ++summary.setupFailures; recordFailure (m.trial, "plug-in setup failed"); break;
            case Report::started:       break;
                // clang-format on
        }
        ++summary.trials;
    };

    // Runs once a worker's pipe reaches EOF or its child is killed. It waits for the child and
    // blames the trial it had started but not finished, as a hang or a crash; if the child died
    // before reporting any start, the batch's first pending trial counts as a setup failure. The
    // other unfinished trials go back to the front of the queue in batch order, because walking
    // pending backwards with push_front keeps that order.
    const auto reap = [&] (Worker& w)
    {
        int status = 0;
        ::waitpid (w.pid, &status, 0);
        ::close (w.fd);

        // The trial that was running when the child ended without reporting it.
        if (w.current >= 0 && ! finished[w.current])
        {
            finished[w.current] = true;
            ++summary.trials;
            if (w.timedOut)
            {
                ++summary.hangs;
                recordFailure (w.current, "hang (no progress for " + juce::String (o.trialTimeoutSeconds) + " s)");
            }
            else
            {
                ++summary.crashes;
                recordFailure (w.current, WIFSIGNALED (status) ? "crash, signal " + juce::String (WTERMSIG (status)) : "child exit " + juce::String (WEXITSTATUS (status)));
            }
            w.pending.erase (std::remove (w.pending.begin(), w.pending.end(), w.current), w.pending.end());
        }
        else if (w.current < 0 && ! w.pending.empty() && (w.timedOut || ! WIFEXITED (status) || WEXITSTATUS (status) != 0))
        {
            // Died before its first trial (the plug-in failed to load): count the first.
            const int first = w.pending.front();
            w.pending.pop_front();
            finished[first] = true;
            ++summary.trials;
            ++summary.setupFailures;
            recordFailure (first, w.timedOut ? "hang while loading the plug-in" : "child died while loading the plug-in");
        }

        // Trials of the batch that never ran go back to the queue.
        for (auto it = w.pending.rbegin(); it != w.pending.rend(); ++it)
            if (! finished[*it])
                queue.push_front (*it);
        w.pending.clear();
        w.pid = -1;
        w.fd = -1;
        w.current = -1;
    };

    // Each pass refills idle workers, polls every live pipe for up to 100 ms, reads what arrived
    // and checks silent workers against the timeout; the loop ends when no worker is alive after
    // refilling.
    for (;;)
    {
        for (auto& w : workers)
            if (w.pid < 0 && ! queue.empty())
                launch (w);

        std::vector<pollfd> pfds;
        std::vector<Worker*> owners;
        for (auto& w : workers)
        {
            if (w.pid >= 0)
            {
                pfds.push_back ({ w.fd, POLLIN, 0 });
                owners.push_back (&w);
            }
        }
        if (pfds.empty())
            break;

        ::poll (pfds.data(), pfds.size(), 100);

        for (size_t i = 0; i < pfds.size(); ++i)
        {
            auto& w = *owners[i];
            // POLLHUP and POLLERR also lead to a read, which then returns 0 or less and so ends in
            // reap.
            if ((pfds[i].revents & (POLLIN | POLLHUP | POLLERR)) != 0)
            {
                char buf[4096];
                const auto n = ::read (w.fd, buf, sizeof (buf));
                if (n > 0)
                {
                    w.partial.append (buf, (size_t) n);
                    // Splits the bytes into whole 8-byte messages; any remainder waits in partial
                    // for the next read.
                    while (w.partial.getSize() >= sizeof (Message))
                    {
                        Message m;
                        std::memcpy (&m, w.partial.getData(), sizeof (m));
                        w.partial.removeSection (0, sizeof (m));
                        handle (w, m);
                    }
                    continue;
                }
                reap (w); // EOF: the child has ended
                continue;
            }
            // Checked only for workers with nothing to read in this pass.
            if (secondsSince (w.lastProgress) > o.trialTimeoutSeconds)
            {
                w.timedOut = true;
                ::kill (w.pid, SIGKILL);
                reap (w);
            }
        }

        // Logs progress every 100 finished trials, or after every pass in verbose mode whenever
        // the count has moved.
        if (o.verbose || summary.trials - lastLogged >= 100)
        {
            if (summary.trials != lastLogged)
                log (juce::String (summary.trials) + "/" + juce::String (o.trials) + " trials, "
                     + juce::String (summary.trials - summary.passed) + " failed");
            lastLogged = summary.trials;
        }
    }

    summary.seconds = secondsSince (start);
    return summary;
}

} // namespace kvhost
