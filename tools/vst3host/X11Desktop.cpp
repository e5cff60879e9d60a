#include "X11Desktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

#include <array>
#include <atomic>
#include <mutex>
#include <string>

// Xlib's per-connection converter of wire errors (in Xlibint.h, which does not mix with C++'s
// headers). The wire structure is not looked into here.
extern "C"
{
    using WireToErrorProc = Bool (*) (Display*, XErrorEvent*, void*);
    WireToErrorProc XESetWireToError (Display*, int, WireToErrorProc);
}

namespace kvhost::x11
{
namespace
{
/*  Xlib reports a failed request to one handler for the whole process; its default one, which
    this host keeps as many DAWs do, ends the process, so an X error the plug-in causes ends the
    test that caused it. The host's own requests, though, name windows of other processes (the
    web view's helper, dialogs, a window manager's frames) that may go between any two of them.
    Each such request runs inside a trap: while one is open, the errors of this file's own
    connection are counted and dropped by a converter that Xlib runs for that connection only,
    before the process's handler. Errors on any other connection (the plug-in's above all) never
    meet a trap. The process's handler itself is never swapped. Message thread only.
*/
std::atomic<int> openTraps { 0 }, trapped { 0 };
std::array<WireToErrorProc, 256> previousConverters {};

Bool dropWhileTrapped (Display* d, XErrorEvent* error, void* wire)
{
    if (openTraps.load() > 0)
    {
        ++trapped;
        return False;
    }
    const auto previous = previousConverters[(size_t) error->error_code];
    return previous != nullptr ? previous (d, error, wire) : True;
}

// One connection of our own for the whole program, apart from JUCE's.
Display* display()
{
    static std::once_flag once;
    static Display* d = nullptr;
    std::call_once (once, []
                    {
            d = XOpenDisplay (nullptr);
            int event = 0, error = 0, major = 0, minor = 0;
            if (d != nullptr && ! XTestQueryExtension (d, &event, &error, &major, &minor))
            {
                XCloseDisplay (d);
                d = nullptr;
            }
            if (d != nullptr)
                for (int code = 1; code < (int) previousConverters.size(); ++code)
                    previousConverters[(size_t) code] = XESetWireToError (d, code, &dropWhileTrapped); });
    return d;
}

class ErrorTrap
{
public:
    explicit ErrorTrap (Display* d) : display (d)
    {
        XSync (d, False); // errors of earlier requests are not this trap's
        ++openTraps;
    }

    ~ErrorTrap()
    {
        XSync (display, False); // errors of this trap's requests arrive now
        --openTraps;
    }

    ErrorTrap (const ErrorTrap&) = delete;
    ErrorTrap& operator= (const ErrorTrap&) = delete;

private:
    Display* display;
};
} // namespace

bool available()
{
    return display() != nullptr;
}

int trappedErrors()
{
    return trapped.load();
}

namespace
{
std::string titleOf (Display* d, Window w)
{
    // Toolkits name their windows in UTF-8 (_NET_WM_NAME, or WM_NAME typed UTF8_STRING, which
    // XFetchName refuses); titles here are ASCII, so the property's bytes are the text.
    std::string out;
    const Atom netName = XInternAtom (d, "_NET_WM_NAME", False);
    for (const Atom property : { netName, (Atom) XA_WM_NAME })
    {
        XTextProperty text {};
        if (XGetTextProperty (d, w, &text, property) && text.value != nullptr)
        {
            out.assign (reinterpret_cast<const char*> (text.value), text.nitems);
            XFree (text.value);
        }
        if (! out.empty())
            break;
    }
    return out;
}

bool hasTitleBelow (Display* d, Window w, const std::string& title, int depth, const WindowVisitor& beforeEachWindow)
{
    if (beforeEachWindow != nullptr)
        beforeEachWindow (w);

    XWindowAttributes attributes {};
    if (XGetWindowAttributes (d, w, &attributes) && attributes.map_state == IsViewable)
    {
        if (titleOf (d, w) == title)
            return true;
    }

    if (depth >= 4)
        return false;

    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (! XQueryTree (d, w, &root, &parent, &children, &count))
        return false;
    bool found = false;
    for (unsigned int i = 0; i < count && ! found; ++i)
        found = hasTitleBelow (d, children[i], title, depth + 1, beforeEachWindow);
    if (children != nullptr)
        XFree (children);
    return found;
}
} // namespace

bool windowWithTitleShown (const char* title, const WindowVisitor& beforeEachWindow)
{
    auto* d = display();
    if (d == nullptr)
        return false;
    // A window that goes while it is looked at is not shown: its requests fail, and the walk
    // goes on with the next one.
    const ErrorTrap trap (d);
    return hasTitleBelow (d, DefaultRootWindow (d), title, 0, beforeEachWindow);
}

bool windowOrigin (unsigned long window, int& x, int& y)
{
    auto* d = display();
    if (d == nullptr || window == 0)
        return false;
    ::Window child = 0;
    const ErrorTrap trap (d);
    const bool ok = XTranslateCoordinates (d, (::Window) window, DefaultRootWindow (d), 0, 0, &x, &y, &child) != 0;
    return ok;
}

bool focusIsWithin (unsigned long ancestor)
{
    auto* d = display();
    if (d == nullptr || ancestor == 0)
        return false;
    const ErrorTrap trap (d);
    Window focus = 0;
    int revert = 0;
    XGetInputFocus (d, &focus, &revert);
    // Up from the focused window (a window that goes during the walk ends it: not within).
    for (int depth = 0; focus != None && focus != PointerRoot && depth < 64; ++depth)
    {
        if (focus == (Window) ancestor)
            return true;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned int count = 0;
        if (! XQueryTree (d, focus, &root, &parent, &children, &count))
            return false;
        if (children != nullptr)
            XFree (children);
        if (parent == root)
            return false;
        focus = parent;
    }
    return false;
}

void movePointer (int x, int y)
{
    if (auto* d = display())
    {
        const ErrorTrap trap (d);
        XTestFakeMotionEvent (d, DefaultScreen (d), x, y, CurrentTime);
    }
}

void pressButton (int button)
{
    if (auto* d = display())
    {
        const ErrorTrap trap (d);
        XTestFakeButtonEvent (d, (unsigned) button, True, CurrentTime);
    }
}

void releaseButton (int button)
{
    if (auto* d = display())
    {
        const ErrorTrap trap (d);
        XTestFakeButtonEvent (d, (unsigned) button, False, CurrentTime);
    }
}

std::vector<std::uint32_t> grab (int x, int y, int width, int height)
{
    std::vector<std::uint32_t> pixels;
    auto* d = display();
    if (d == nullptr || width <= 0 || height <= 0)
        return pixels;

    // Without a compositor the root window's pixels are what is on screen, child windows of
    // other processes (the web view's helper) included. An area reaching off the screen fails.
    XImage* image = nullptr;
    {
        const ErrorTrap trap (d);
        image = XGetImage (d, DefaultRootWindow (d), x, y, (unsigned) width, (unsigned) height, AllPlanes, ZPixmap);
    }
    if (image == nullptr)
        return pixels;

    pixels.resize ((size_t) width * (size_t) height);
    for (int row = 0; row < height; ++row)
        for (int col = 0; col < width; ++col)
        {
            const unsigned long p = XGetPixel (image, col, row);
            const auto r = (std::uint32_t) ((p & image->red_mask) >> __builtin_ctzl (image->red_mask));
            const auto g = (std::uint32_t) ((p & image->green_mask) >> __builtin_ctzl (image->green_mask));
            const auto b = (std::uint32_t) ((p & image->blue_mask) >> __builtin_ctzl (image->blue_mask));
            pixels[(size_t) row * (size_t) width + (size_t) col] = 0xff000000u | (r << 16) | (g << 8) | b;
        }
    XDestroyImage (image);
    return pixels;
}

} // namespace kvhost::x11
