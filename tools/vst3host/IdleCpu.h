#pragma once

// What an open editor costs while nobody touches it: the CPU time of this host process (its
// message loop sleeping until something happens, as a DAW's does, with the editor on it) and of
// the web view's processes (the editor's helper and the browser engine's own processes under
// it), as a share of one core, measured for each tab of the page in turn, after the host alone
// without the editor. The plug-in's audio may run too, at real-time pace (it is not the
// editor's, and the benchmark measures it). Tabs are switched with real pointer clicks, so the
// shipped bundle is measured as it is.

#include "HostLib.h"

#include <functional>
#include <ostream>
#include <vector>

namespace kvhost
{

struct IdleCpuOptions
{
    double seconds = 20.0;      // measured per tab
    double settleSeconds = 5.0; // after the page has drawn and after each tab switch
    bool withAudio = false;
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
    IdleCpuFigure withoutEditor; // the host before the editor opens
    bool withAudio = false;
    std::vector<IdleCpuFigure> tabs;
    double seconds = 0.0;
    juce::Rectangle<int> editorOnScreen;
    juce::String error;

    bool ok() const { return error.isEmpty(); }
    // What the editor adds: the host above the host without it, and the web view's processes.
    double editorShare (const IdleCpuFigure& tab) const;
    double worstPercent() const;
    double worstEditorShare() const;
    void print (std::ostream& out) const;
};

/** Opens the plug-in's editor in a window (needs an X display with XTEST and a window manager)
    with the plug-in processing in real time, waits until the page has drawn, and measures each
    tab. `progress` hears one line per step. */
IdleCpuReport measureIdleCpu (HostedPlugin& plugin, const IdleCpuOptions& options,
                              const std::function<void (const juce::String&)>& progress = {});

} // namespace kvhost
