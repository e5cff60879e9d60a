// JUCE's own X connection (the same JUCE source as the plug-in's copy; here the test host's
// copy, whose connection a test can reach) in a process that keeps Xlib's default X error
// handler, which ends the process at any error that reaches it. Requests about windows that
// JUCE does not own, and about windows of its own that the server has destroyed, fail through
// no fault of JUCE's: those errors never reach the handler, from any thread. Any other failed
// request on a window of JUCE's own still does: it is a real fault. Each case runs in a child
// process (a death test), which ends as the handler makes it.

// gtest first: Xlib's macros (None, Bool) clash with its names.
#include <gtest/gtest.h>

#define JUCE_GUI_BASICS_INCLUDE_XHEADERS 1
#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace kvelisto
{

namespace
{

::Display* juceDisplay()
{
    return juce::XWindowSystem::getInstance()->getDisplay();
}

juce::X11Symbols& x()
{
    return *juce::X11Symbols::getInstance();
}

/** A top-level window of another X client, mapped. */
class OtherClientWindow
{
public:
    OtherClientWindow()
    {
        display = XOpenDisplay (nullptr);
        if (display == nullptr)
            return;
        window = XCreateSimpleWindow (display, DefaultRootWindow (display), 10, 10, 200, 100, 0, 0, 0);
        XMapWindow (display, window);
        XSync (display, False);
    }

    ~OtherClientWindow()
    {
        if (display == nullptr)
            return;
        if (window != 0)
            XDestroyWindow (display, window);
        XCloseDisplay (display);
    }

    /** Gone from the server when this returns. */
    ::Window destroy()
    {
        const auto gone = window;
        XDestroyWindow (display, window);
        XSync (display, False);
        window = 0;
        return gone;
    }

    ::Display* display = nullptr;
    ::Window window = 0;
};

bool displayAvailable()
{
    if (auto* d = XOpenDisplay (nullptr))
    {
        XCloseDisplay (d);
        return juceDisplay() != nullptr;
    }
    return false;
}

/** Runs `request` on JUCE's connection, waits for the server's answer, and exits with 0. */
void requestThenExit (const std::function<void (::Display*)>& request)
{
    request (juceDisplay());
    x().xSync (juceDisplay(), False);
    std::exit (0);
}

TEST (HostJuceXConnection, RequestsAboutAnotherClientsWindowThatWentEndNothing)
{
    if (! displayAvailable())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    struct Case
    {
        const char* what; // as the host's window, a window manager's frame or a web view helper's
        void (*request) (::Display*, ::Window);
    };
    const Case cases[] = {
        { "walking up the tree from it (X_QueryTree), as focus handling does",
          [] (::Display* d, ::Window gone)
          {
              const auto root = x().xRootWindow (d, x().xDefaultScreen (d));
              if (juce::XWindowSystem::getInstance()->isParentWindowOf (root, gone))
                  std::exit (2);
          } },
        { "sending it an event (X_SendEvent), as XEmbed does",
          [] (::Display* d, ::Window gone)
          {
              XEvent event {};
              event.xclient.type = ClientMessage;
              event.xclient.window = gone;
              event.xclient.format = 32;
              x().xSendEvent (d, gone, False, NoEventMask, &event);
          } },
        { "giving it the focus (X_SetInputFocus)", [] (::Display* d, ::Window gone)
          { x().xSetInputFocus (d, gone, RevertToParent, CurrentTime); } },
        { "selecting its events (X_ChangeWindowAttributes)", [] (::Display* d, ::Window gone)
          { x().xSelectInput (d, gone, 0); } },
        { "reparenting it (X_ReparentWindow)", [] (::Display* d, ::Window gone)
          { x().xReparentWindow (d, gone, x().xRootWindow (d, x().xDefaultScreen (d)), 0, 0); } },
        { "unmapping it (X_UnmapWindow)", [] (::Display* d, ::Window gone)
          { x().xUnmapWindow (d, gone); } },
        { "reading its geometry (BadDrawable)", [] (::Display* d, ::Window gone)
          {
              ::Window root = 0;
              int px = 0, py = 0;
              unsigned int w = 0, h = 0, border = 0, depth = 0;
              x().xGetGeometry (d, gone, &root, &px, &py, &w, &h, &border, &depth);
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EXIT (
            {
                OtherClientWindow other;
                const auto gone = other.destroy();
                requestThenExit ([&] (::Display* d)
                                 { c.request (d, gone); });
            },
            ::testing::ExitedWithCode (0), "");
    }
}

// A plug-in's editor is a window of JUCE's inside a window of the host's. A host that destroys
// its window before it closes the editor destroys JUCE's with it; closing the editor then asks
// the server about windows that have gone.
TEST (HostJuceXConnection, RequestsAboutItsOwnWindowsThatTheirParentTookAlongEndNothing)
{
    if (! displayAvailable())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    EXPECT_EXIT (
        {
            OtherClientWindow host;
            juce::Component editor;
            editor.setOpaque (true);
            editor.setSize (120, 80);
            editor.addToDesktop (0, reinterpret_cast<void*> (host.window));
            editor.setVisible (true);
            x().xSync (juceDisplay(), False);

            host.destroy();
            requestThenExit ([&] (::Display*)
                             {
                editor.setBounds (0, 0, 150, 90);
                editor.setVisible (false);
                editor.removeFromDesktop(); });
        },
        ::testing::ExitedWithCode (0), "");
}

TEST (HostJuceXConnection, AFailedRequestOnALiveWindowOfItsOwnStillReachesTheHandler)
{
    if (! displayAvailable())
        GTEST_SKIP() << "needs an X display (run under xvfb-run)";
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    struct Case
    {
        const char* what;
        const char* error;
        void (*request) (::Display*, ::Window ownUnmapped);
    };
    const Case cases[] = {
        { "the focus given to a window that is not on the screen", "BadMatch",
          [] (::Display* d, ::Window own)
          { x().xSetInputFocus (d, own, RevertToParent, CurrentTime); } },
        { "a window of its own that was never made", "BadWindow",
          [] (::Display* d, ::Window)
          {
              // The last id of the connection's range: no window has it.
              const auto* priv = reinterpret_cast<_XPrivDisplay> (d);
              x().xMapWindow (d, priv->private3 | priv->private4);
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        EXPECT_EXIT (
            {
                juce::Component hidden;
                hidden.setSize (50, 50);
                hidden.addToDesktop (0);
                const auto own = (::Window) (juce::pointer_sized_uint) hidden.getWindowHandle();
                requestThenExit ([&] (::Display* d)
                                 { c.request (d, own); });
            },
            ::testing::ExitedWithCode (1), std::string ("X Error of failed request: +") + c.error);
    }
}

} // namespace

} // namespace kvelisto
