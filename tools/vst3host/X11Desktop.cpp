#include "X11Desktop.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/Xatom.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>

namespace kvhost::x11
{
namespace
{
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
            } });
    return d;
}

/*  Xlib reports a failed request to one handler for the whole process, and its default one
    ends the process. Windows of other processes (the web view's helper, dialogs, the window
    manager's frames) may be destroyed between any two of our requests, so every request that
    names a window runs inside one of these: errors on our connection are counted and otherwise
    ignored (the call then reports failure), errors on any other connection go to the handler
    that was there before. Message thread only, like everything here.
*/
class ErrorTrap
{
public:
    explicit ErrorTrap (Display* d) : display (d)
    {
        XSync (d, False); // errors of earlier requests are not this trap's
        trapped = d;
        previous = XSetErrorHandler (&ErrorTrap::handle);
    }

    ~ErrorTrap()
    {
        XSync (display, False); // errors of this trap's requests arrive now
        XSetErrorHandler (previous);
        trapped = nullptr;
    }

    ErrorTrap (const ErrorTrap&) = delete;
    ErrorTrap& operator= (const ErrorTrap&) = delete;

    static inline std::atomic<int> errors { 0 };

private:
    static int handle (Display* d, XErrorEvent* event)
    {
        if (d == trapped)
        {
            ++errors;
            return 0;
        }
        return previous != nullptr ? previous (d, event) : 0;
    }

    Display* display;
    static inline Display* trapped = nullptr;
    static inline XErrorHandler previous = nullptr;
};
} // namespace

namespace
{
int reportAndCarryOn (Display* d, XErrorEvent* event)
{
    char text[128] = {};
    XGetErrorText (d, event->error_code, text, sizeof (text));
    std::fprintf (stderr, "X error passed over: %s (request %d, resource 0x%lx)\n", text, (int) event->request_code,
                  (unsigned long) event->resourceid);
    return 0;
}
} // namespace

void keepXErrorsFromEndingTheProcess()
{
    // Xlib has one error handler for the whole process, and its default one exits. This
    // process holds two JUCE copies (the host's and the plug-in's), each of which installs its
    // handler when its first window opens and puts back the one it found when it shuts down.
    // If the plug-in's copy came first, its shutdown put Xlib's default back under the host's
    // copy, and the next request on a window that had just gone (a web view's helper that
    // died, a dialog closing) ended the whole test run. With this handler in place before
    // either copy starts, every handler put back is one that carries on.
    XSetErrorHandler (&reportAndCarryOn);
}

bool available()
{
    return display() != nullptr;
}

int trappedErrors()
{
    return ErrorTrap::errors.load();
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
