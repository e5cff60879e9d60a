#include "processor/PluginProcessor.h"

// Parameters only, until the preset system brings the full state with the tuning.
void KVelistoAudioProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    if (auto xml = getParameterState().copyState().createXml())
        copyXmlToBinary (*xml, destData);
}

void KVelistoAudioProcessor::setStateInformation (const void* data, int sizeInBytes)
{
    if (auto xml = getXmlFromBinary (data, sizeInBytes))
        if (xml->hasTagName (getParameterState().state.getType()))
            getParameterState().replaceState (juce::ValueTree::fromXml (*xml));
}
