/*
 * Drives the X session for the editor tests over one lazily opened Xlib connection. Keystrokes are
 * faked through XTEST and flushed one at a time, the root window's RESOURCE_MANAGER property is
 * read and replaced, and screen areas are copied from the root window. typeText maps each
 * character to a key symbol name and goes through tapKey. grabClipped clips its area to
 * screenSize. When the display can't be opened, each function does nothing or returns false, empty
 * or zero.
 */
#include "X11Session.h"

#include <X11/Xlib.h>
#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#include <X11/extensions/XTest.h>

#include <algorithm>
#include <mutex>

namespace kvhost::x11
{
namespace
{
// One connection of this file's own, apart from JUCE's and the pointer's.
Display* display()
{
    // call_once opens the display once even if several threads ask first; a failed open leaves
    // nullptr for every later call.
    static std::once_flag once;
    static Display* d = nullptr;
    std::call_once (once, []
                    { d = XOpenDisplay (nullptr); });
    return d;
}

void key (Display* d, KeyCode code, bool down)
{
    XTestFakeKeyEvent (d, code, down ? True : False, CurrentTime);
    // Syncing after each event makes the presses and releases reach the server in order before the
    // caller goes on.
    XSync (d, False);
}

const char* symbolNameOf (char c)
{
    // Only these characters have key symbol names unlike themselves; digits and letters name their
    // own keys.
    switch (c)
    {
        case '.':
            return "period";
        case '-':
            return "minus";
        case ' ':
            return "space";
        default:
            return nullptr;
    }
}
} // namespace

bool tapKey (const char* keySymbolName, bool withControl)
{
    auto* d = display();
    if (d == nullptr || keySymbolName == nullptr)
        return false;

    const auto symbol = XStringToKeysym (keySymbolName);
    // NoSymbol means the name is unknown, and keycode 0 means no key on this keyboard gives that
    // symbol.
    const auto code = symbol != NoSymbol ? XKeysymToKeycode (d, symbol) : 0;
    const auto control = XKeysymToKeycode (d, XK_Control_L);
    if (code == 0 || (withControl && control == 0))
        return false;

    // Control goes down first and up last, so the key is seen with Control held.
    if (withControl)
        key (d, control, true);
    key (d, code, true);
    key (d, code, false);
    if (withControl)
        key (d, control, false);
    return true;
}

bool typeText (const std::string& text)
{
    for (const char c : text)
    {
        const char single[2] = { c, 0 };
        const auto* name = symbolNameOf (c);
        // Typing stops at the first character without a key, and the keys already tapped stay
        // typed.
        if (! tapKey (name != nullptr ? name : single))
            return false;
    }
    return true;
}

std::string resources()
{
    auto* d = display();
    if (d == nullptr)
        return {};

    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    std::string text;
    if (XGetWindowProperty (d, DefaultRootWindow (d), XA_RESOURCE_MANAGER, 0, 1 << 20, False, XA_STRING, &type, &format,
                            &items, &after, &data)
            == Success
        && data != nullptr)
        text.assign (reinterpret_cast<const char*> (data), items);
    if (data != nullptr)
        XFree (data);
    return text;
}

void setResources (const std::string& text)
{
    auto* d = display();
    if (d == nullptr)
        return;

    // Empty text removes the property rather than leaving an empty one.
    if (text.empty())
        XDeleteProperty (d, DefaultRootWindow (d), XA_RESOURCE_MANAGER);
    else
        XChangeProperty (d, DefaultRootWindow (d), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                         reinterpret_cast<const unsigned char*> (text.data()), (int) text.size());
    // Syncing puts the change on the server before returning, so programs that connect afterwards
    // read it.
    XSync (d, False);
}

void screenSize (int& width, int& height)
{
    width = height = 0;
    if (auto* d = display())
    {
        width = DisplayWidth (d, DefaultScreen (d));
        height = DisplayHeight (d, DefaultScreen (d));
    }
}

std::vector<std::uint32_t> grabClipped (int x, int y, int width, int height)
{
    std::vector<std::uint32_t> pixels;
    auto* d = display();
    if (d == nullptr || width <= 0 || height <= 0)
        return pixels;

    int screenWidth = 0, screenHeight = 0;
    screenSize (screenWidth, screenHeight);
    // Example: with x = -10, width = 50 and a 1920-wide screen, left is 0 and right is 40.
    const int left = std::max (x, 0), top = std::max (y, 0);
    const int right = std::min (x + width, screenWidth), bottom = std::min (y + height, screenHeight);

    // Starting all black makes any part off the screen, or an area wholly off it, come back black.
    pixels.assign ((size_t) width * (size_t) height, 0xff000000u);
    if (right <= left || bottom <= top)
        return pixels;

    XSync (d, False);
    // Without a compositor the root window's pixels are what is on screen, the windows of other
    // processes (the web view's helper) included.
    XImage* image = XGetImage (d, DefaultRootWindow (d), left, top, (unsigned) (right - left), (unsigned) (bottom - top),
                               AllPlanes, ZPixmap);
    // A failed read gives an empty result, not a black one.
    if (image == nullptr)
        return {};

    for (int row = top; row < bottom; ++row)
        for (int col = left; col < right; ++col)
        {
            const unsigned long p = XGetPixel (image, col - left, row - top);
            // Each channel is shifted down by its mask's trailing zero bits, e.g. a red_mask of
            // 0xff0000 shifts by 16.
            const auto r = (std::uint32_t) ((p & image->red_mask) >> __builtin_ctzl (image->red_mask));
            const auto g = (std::uint32_t) ((p & image->green_mask) >> __builtin_ctzl (image->green_mask));
            const auto b = (std::uint32_t) ((p & image->blue_mask) >> __builtin_ctzl (image->blue_mask));
            // Indices are relative to the asked origin, so with x = -10 the pixel at screen column
            // 0 lands in column 10.
            pixels[(size_t) (row - y) * (size_t) width + (size_t) (col - x)] = 0xff000000u | (r << 16) | (g << 8) | b;
        }
    XDestroyImage (image);
    return pixels;
}

} // namespace kvhost::x11
