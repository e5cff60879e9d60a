#pragma once

// Real X input and screen capture for the editor tests: pointer events through the XTEST
// extension (the same path as a user's mouse, so the web view sees genuine pointer events),
// and the screen's pixels under a window. Kept free of JUCE so that Xlib's macros stay here.

#include <cstdint>
#include <functional>
#include <vector>

namespace kvhost::x11
{

/** True when a display with the XTEST extension can be opened. */
bool available();

/** The top-left corner of an X window in root (screen) coordinates. */
bool windowOrigin (unsigned long window, int& x, int& y);

void movePointer (int x, int y);
void pressButton (int button = 1);
void releaseButton (int button = 1);

using WindowVisitor = std::function<void (unsigned long window)>;

/** True when a mapped window on the screen has exactly this title (at any depth under the
    root, so window-manager frames don't hide it). Windows destroyed during the walk are
    passed over. `beforeEachWindow` (for tests) sees each window before it is looked into. */
bool windowWithTitleShown (const char* title, const WindowVisitor& beforeEachWindow = {});

/** True when the X keyboard focus is on `ancestor` or on a window inside it. */
bool focusIsWithin (unsigned long ancestor);

/** How many failed X requests (a window gone under them, above all) the calls here have met
    and passed over, since the program started. Only this file's own connection is trapped:
    a failed request on any other connection reaches the process's X error handler. */
int trappedErrors();

/** Screen pixels as 0xAARRGGBB, row by row; empty when the area can't be read. */
std::vector<std::uint32_t> grab (int x, int y, int width, int height);

} // namespace kvhost::x11
