#pragma once

#include "support/ParameterHost.h"

#include <gtest/gtest.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include "presets/PresetManager.h"
#include "processor/PluginProcessor.h"
#include "tuning/TuningEngine.h"
#include "tuning/TuningState.h"

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

namespace kvelisto
{

namespace kvpresets
{
// Points HOME at a fresh empty folder for as long as it lives, so that no test reads or writes
// the real user's presets.
class ScopedTemporaryHome
{
public:
    ScopedTemporaryHome()
        : folder (juce::File::getSpecialLocation (juce::File::tempDirectory)
                      .getNonexistentChildFile ("kv-presets-home", "", false))
    {
        folder.createDirectory();

        if (const char* old = std::getenv ("HOME"))
            previous = old;

        ::setenv ("HOME", folder.getFullPathName().toRawUTF8(), 1);
    }

    ~ScopedTemporaryHome()
    {
        if (previous)
            ::setenv ("HOME", previous->c_str(), 1);
        else
            ::unsetenv ("HOME");

        folder.deleteRecursively();
    }

    const juce::File& get() const noexcept { return folder; }

private:
    juce::File folder;
    std::optional<std::string> previous;
};

// A processor with the instrument's parameter layout, a tuning engine and a preset manager.
using PresetTestProcessor = kvtest::PresetHost;

// Collects the lines written to juce::Logger while it lives.
class ScopedLogCapture final : public juce::Logger
{
public:
    ScopedLogCapture() : previous (juce::Logger::getCurrentLogger()) { juce::Logger::setCurrentLogger (this); }
    ~ScopedLogCapture() override { juce::Logger::setCurrentLogger (previous); }

    void logMessage (const juce::String& message) override
    {
        const std::lock_guard<std::mutex> guard (lock);
        lines.add (message);
    }

    juce::StringArray getLines() const
    {
        const std::lock_guard<std::mutex> guard (lock);
        return lines;
    }

private:
    juce::Logger* previous;
    mutable std::mutex lock;
    juce::StringArray lines;
};

inline juce::String readBytesAsString (const juce::File& file)
{
    juce::MemoryBlock block;
    file.loadFileAsData (block);
    return block.toString();
}

// Every parameter's normalised value, in parameter order.
inline std::vector<float> normalisedValues (juce::AudioProcessor& processor)
{
    std::vector<float> values;

    for (auto* p : processor.getParameters())
        values.push_back (p->getValue());

    return values;
}

// Random values for every parameter; switches get 0 or 1 (JUCE keeps whatever normalised value a
// switch is given, while the saved state holds only on or off).
inline void randomiseParameters (juce::AudioProcessor& processor, juce::Random& random)
{
    for (auto* p : processor.getParameters())
    {
        if (dynamic_cast<juce::AudioParameterBool*> (p) != nullptr)
            p->setValueNotifyingHost (random.nextBool() ? 1.0f : 0.0f);
        else
            p->setValueNotifyingHost (random.nextFloat());
    }
}

inline std::vector<double> frequencyTable (const TuningEngine& tuning)
{
    std::vector<double> table;

    for (int note = 0; note < TuningEngine::numNotes; ++note)
        table.push_back (tuning.getTableFrequency (note));

    return table;
}
} // namespace kvpresets

} // namespace kvelisto
