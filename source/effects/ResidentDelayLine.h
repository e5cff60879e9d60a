#pragma once

#include <juce_dsp/juce_dsp.h>

namespace kvelisto
{

// juce::dsp::DelayLine takes its memory zeroed from the allocator, and the system maps such
// memory a page at a time when it is first written: on the audio thread, whenever the write
// position reaches a page the line has not used yet. Writing every slot once while preparing
// has all of it mapped before the first block; the line is then emptied as prepare left it.
template <typename SampleType, typename Interpolation>
void writeEveryDelaySlot (juce::dsp::DelayLine<SampleType, Interpolation>& line, int numChannels)
{
    const int slots = line.getMaximumDelayInSamples() + 2;

    for (int channel = 0; channel < numChannels; ++channel)
        for (int i = 0; i < slots; ++i)
            line.pushSample (channel, SampleType {});

    line.reset();
}

} // namespace kvelisto
