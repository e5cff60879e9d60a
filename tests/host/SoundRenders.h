#pragma once

// Single notes rendered through the host and the measurements the sound tests take of them.

#include "HostTestSupport.h"

#include "support/Analysis.h"

#include <functional>

namespace kvelisto
{

namespace kvtest
{

inline double equalTempered (int note) { return 440.0 * std::pow (2.0, (note - 69) / 12.0); }

/** One note from a silent instance (preparing again silences every voice), with the string
    alone unless `clean` is false (then every parameter keeps its default). */
inline kvhost::RenderResult renderNote (kvhost::HostedPlugin& host, int note, double seconds, int velocity = 100,
                                        const std::function<void (kvhost::Script&)>& extra = {}, bool clean = true)
{
    host.prepare (host.sampleRate(), host.maxBlockSize());
    kvhost::Script s;
    if (clean)
        cleanStringSettings (s);
    if (extra)
        extra (s);
    s.noteOn (0.0, note, velocity).end (seconds);
    return host.render (s, kvhost::BlockPlan::fixedSize (host.maxBlockSize()));
}

/** Where a note can be measured: from a little after its loudest moment until it has fallen
    45 dB (high strings ring briefly, low ones for seconds). */
inline std::pair<size_t, size_t> ringingStretch (const std::vector<float>& x, double rate, double f0)
{
    namespace an = analysis;
    // Windows of at least two periods, so that the envelope does not dip between peaks.
    const auto hop = (size_t) (0.005 * rate);
    const auto window = std::max (hop, (size_t) (2.5 * rate / f0));
    const auto env = an::rmsEnvelope (x, window, hop);
    if (env.empty())
        return { 0, 0 };
    const auto peak = (size_t) (std::max_element (env.begin(), env.end()) - env.begin());
    size_t last = peak;
    while (last + 1 < env.size() && an::toDecibels (env[last + 1] / env[peak]) > -45.0)
        ++last;
    const auto start = peak * hop + (size_t) (std::max (0.01, 4.0 / f0) * rate);
    const auto end = std::min (last * hop + window, start + (size_t) (0.7 * rate));
    return { start, end > start ? end - start : 0 };
}

/** T60 of the fundamental alone (higher partials die sooner), from -6 to -36 dB, in RMS windows
    of at least two and a half periods. */
inline double fundamentalT60 (const kvhost::RenderResult& r, double f0)
{
    namespace an = analysis;
    const auto x = an::bandPass (r.channel (0), r.sampleRate, f0, 12.0);
    return an::t60 (x, r.sampleRate, -6.0, -36.0, std::max (0.02, 2.5 / f0));
}

/** The normalised value of "decayTime" (0.1 .. 20 s, skew 0.4) for a time in seconds. */
inline float normalisedDecayTime (float seconds) { return std::pow ((seconds - 0.1f) / 19.9f, 0.4f); }

} // namespace kvtest

} // namespace kvelisto
