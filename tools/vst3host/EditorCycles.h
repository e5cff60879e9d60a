#pragma once

// The editor opened, focused and closed over and over, as a user of a DAW does, while the
// plug-in plays: the `editor-cycles` command. Nothing here traps X errors: with Xlib's default
// handler, which this host keeps, a failed X request of the plug-in ends the process.

#include "HostLib.h"

#include <ostream>

namespace kvhost
{

/** Runs `cycles` openings of the editor in a titled window, in turn closed at once, closed
    after the page took the keyboard focus (the window hidden first, as some hosts do), and
    closed after the focus went to another window. Each cycle waits until the window is on the
    screen and the web view's helper runs, and after the close until that helper has ended.
    Returns 0 when every cycle went through, else 1 (the reason on `out`). */
int runEditorCycles (HostedPlugin& plugin, int cycles, std::ostream& out);

} // namespace kvhost
