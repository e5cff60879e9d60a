#pragma once

// What the editor tests do to the X session besides moving the pointer (X11Desktop): type on
// the keyboard through the XTEST extension (the keys go wherever the X keyboard focus is, as a
// user's would), read and replace the X resources a desktop sets for its toolkits (what xrdb
// does: the root window's RESOURCE_MANAGER text, which holds Xft.dpi), and read the screen
// under a window that reaches past the screen's edges. Kept free of JUCE so that Xlib's macros
// stay here.

#include <cstdint>
#include <string>
#include <vector>

namespace kvhost::x11
{

/** Presses and releases one key, named as X names its key symbols ("Return", "Tab", "a", "5",
    "Page_Down"), with Control held when asked. False when the display has no such key. */
bool tapKey (const char* keySymbolName, bool withControl = false);

/** Taps the keys of `text`: digits, letters, '.', '-' and ' '. */
bool typeText (const std::string& text);

/** The X resources as text ("Xft.dpi:\t96\n..."), and replacing them for every program that
    connects from now on. */
std::string resources();
void setResources (const std::string& text);

/** Screen pixels as 0xAARRGGBB, row by row, of an area that may reach past the screen: what
    lies outside the screen is black. Empty when the display cannot be read. */
std::vector<std::uint32_t> grabClipped (int x, int y, int width, int height);

/** The screen's size in pixels. */
void screenSize (int& width, int& height);

} // namespace kvhost::x11
