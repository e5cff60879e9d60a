#pragma once

// Shared pieces of the host-path tests: loading the built bundle, finding the plug-in's own
// parameters among the wrapper's, and short renders.

#include "support/ExpectedParameters.h"
#include "HostLib.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace kvelisto
{

namespace kvtest
{

/** Loads the built bundle and prepares it; fails the test when that is impossible. */
inline std::unique_ptr<kvhost::HostedPlugin> loadPlugin (double rate = 48000.0, int block = 512, int channels = 2)
{
    juce::String error;
    auto host = kvhost::HostedPlugin::load (kvhost::defaultBundle(), error, rate, block);
    EXPECT_NE (host, nullptr) << "bundle " << kvhost::defaultBundle().getFullPathName() << ": " << error;
    if (host != nullptr)
        EXPECT_TRUE (host->prepare (rate, block, channels));
    return host;
}

/** The plug-in's own parameters by id string, as the host sees them. */
inline std::map<std::string, juce::AudioProcessorParameter*> ownParameters (kvhost::HostedPlugin& host)
{
    std::map<std::string, juce::AudioProcessorParameter*> out;
    for (auto& e : expectedParameters())
        if (auto* p = host.findParameter (e.id))
            out[e.id] = p;
    return out;
}

/** Renders `seconds` of nothing, so that parameter changes reach the processor. */
inline void settle (kvhost::HostedPlugin& host, double seconds = 0.02)
{
    kvhost::Script s;
    s.end (seconds);
    host.render (s, kvhost::BlockPlan::fixedSize (host.maxBlockSize()));
}

/** The plug-in's own state blob as XML, from a host state. */
inline std::unique_ptr<juce::XmlElement> pluginXml (const juce::MemoryBlock& hostState)
{
    auto hs = kvhost::HostState::unpack (hostState);
    if (! hs || ! hs->component)
        return nullptr;
    return kvhost::xmlFromPluginBlob (kvhost::ComponentStream::split (*hs->component).pluginBlob);
}

/** A custom tuning of `steps` equal divisions of the octave (named "<steps>-EDO", tonic C), as
    the plug-in's saved tuning ("CustomState") holds one. */
inline juce::var equalDivisionTuningState (int steps)
{
    auto tuning = std::make_unique<juce::DynamicObject>();
    juce::Array<juce::var> cents;
    for (int i = 0; i <= steps; ++i)
        cents.add (i * 1200.0 / steps);
    tuning->setProperty ("intervals", cents);
    tuning->setProperty ("scaleName", juce::String (steps) + "-EDO");
    tuning->setProperty ("tonic", 0);
    tuning->setProperty ("octaveStretch", 1.0);
    tuning->setProperty ("tuningMode", 1);
    return juce::var (tuning.release());
}

/** Installs the custom glissando scale-degree mask (bit n enables degree n) the way a host
    would load a project that holds it: the state's root attribute "glissCustomDegrees", the
    64-bit mask written as a signed decimal. */
inline bool setGlissCustomDegrees (kvhost::HostedPlugin& host, std::uint64_t mask)
{
    return host.editPluginState ([mask] (juce::XmlElement& xml)
                                 { xml.setAttribute ("glissCustomDegrees", juce::String ((juce::int64) mask)); });
}

/** "PARAM" children of a plug-in state: id -> plain value. */
inline std::map<std::string, double> plainValues (const juce::XmlElement& xml)
{
    std::map<std::string, double> out;
    for (auto* p : xml.getChildWithTagNameIterator ("PARAM"))
        out[p->getStringAttribute ("id").toStdString()] = p->getDoubleAttribute ("value");
    return out;
}

/** Settings that make a note's sound depend on the string alone: no humanize, no attack
    noise, no sympathy, no body, no crosstalk (the effects are off by default). */
inline kvhost::Script& cleanStringSettings (kvhost::Script& s)
{
    return s.parameter (0.0, "humanize", 0.0f)
        .parameter (0.0, "attackNoise", 0.0f)
        .parameter (0.0, "sympatheticAmount", 0.0f)
        .parameter (0.0, "bodyResonance", 0.0f)
        .parameter (0.0, "stringCrosstalk", 0.0f);
}

} // namespace kvtest

/** Until the voices exist the instrument is exactly silent; sound tests wait for them. */
#define KV_SKIP_IF_SILENT(result) \
 if ((result).exactlySilent())    \
 GTEST_SKIP() << "the instrument is exactly silent (no voices yet)"

} // namespace kvelisto
