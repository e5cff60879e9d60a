#pragma once

// What an open editor costs while nobody touches it: the CPU time of this host process (the
// plug-in's audio running at real-time pace, as in a DAW whose transport is stopped, and the
// message thread with the editor) and of the web view's processes (the editor's helper and the
// browser engine's own processes under it), as a share of one core, measured for each tab of
// the page in turn. Tabs are switched with real pointer clicks, so the shipped bundle is
// measured as it is.

#include "HostLib.h"

#include <functional>
#include <ostream>
#include <vector>

namespace kvhost
{

struct IdleCpuOptions
{
    double seconds = 20.0;      // measured per tab
    double settleSeconds = 3.0; // after the page has drawn and after each tab switch
};

struct IdleCpuFigure
{
    juce::String tab;
    double hostPercent = 0.0; // this process: audio thread, message thread, everything
    double webPercent = 0.0;  // the web view's processes
    int webProcesses = 0;

    double totalPercent() const { return hostPercent + webPercent; }
};

struct IdleCpuReport
{
    IdleCpuFigure withoutEditor; // the audio alone, before the editor opens
    std::vector<IdleCpuFigure> tabs;
    double seconds = 0.0;
    juce::Rectangle<int> editorOnScreen;
    juce::String error;

    bool ok() const { return error.isEmpty(); }
    double worstPercent() const;
    void print (std::ostream& out) const;
};

/** Opens the plug-in's editor in a window (needs an X display with XTEST and a window manager)
    with the plug-in processing in real time, waits until the page has drawn, and measures each
    tab. `progress` hears one line per step. */
IdleCpuReport measureIdleCpu (HostedPlugin& plugin, const IdleCpuOptions& options,
                              const std::function<void (const juce::String&)>& progress = {});

} // namespace kvhost
