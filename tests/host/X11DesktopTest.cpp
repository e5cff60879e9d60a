// The test host's own X calls under windows that other programs destroy while they are looked
// at (a dialog closing, the web view's helper ending): the calls pass over what has gone, and
// none of their X errors reaches Xlib's default handler, which the host keeps and which would
// end the whole test run; the errors of every other connection still do.

#include "X11Desktop.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace kvelisto
{

namespace
{

/** Windows of another client: a top-level window with a row of children, the last one titled. */
class OtherClientWindows
{
public:
    static constexpr int numChildren = 12;

    explicit OtherClientWindows (const std::string& titleIn) : title (titleIn)
    {
        display = XOpenDisplay (nullptr);
        if (display == nullptr)
            return;
        const auto root = DefaultRootWindow (display);
        top = XCreateSimpleWindow (display, root, 10, 10, 400, 60, 0, 0, 0);
        for (int i = 0; i < numChildren; ++i)
        {
            children.push_back (XCreateSimpleWindow (display, top, i * 30, 10, 20, 20, 0, 0, 0));
            XMapWindow (display, children.back());
        }
        XStoreName (display, children.back(), title.c_str());
        XMapWindow (display, top);
        XSync (display, False);
    }

    ~OtherClientWindows()
    {
        if (display == nullptr)
            return;
        if (std::find (destroyed.begin(), destroyed.end(), top) == destroyed.end())
            XDestroyWindow (display, top); // with what is left of its children
        XSync (display, False);
        XCloseDisplay (display);
    }

    bool isOpen() const { return display != nullptr; }

    /** Waits until the titled child is on the screen (a window manager maps the top-level
        window when it has framed it). */
    bool waitUntilShown (std::chrono::milliseconds timeout) const
    {
        const auto end = std::chrono::steady_clock::now() + timeout;
        for (;;)
        {
            XWindowAttributes attributes {};
            if (XGetWindowAttributes (display, children.back(), &attributes) && attributes.map_state == IsViewable)
                return true;
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for (std::chrono::milliseconds (5));
        }
    }

    /** Destroys a window at once: the server has done it when this returns. */
    void destroy (unsigned long window)
    {
        XDestroyWindow (display, (Window) window);
        XSync (display, False);
        destroyed.push_back (window);
    }

    Display* display = nullptr;
    Window top = 0;
    std::vector<Window> children;
    std::vector<unsigned long> destroyed;
    std::string title;
};

TEST (HostX11Desktop, WindowsDestroyedDuringTheWalkArePassedOver)
{
    if (! kvhost::x11::available())
        GTEST_SKIP() << "needs an X display with XTEST (run under xvfb-run)";

    struct Case
    {
        const char* what;
        // Given the window about to be looked into, destroys what the case destroys.
        void (*onVisit) (OtherClientWindows&, unsigned long);
        bool stillShown;
    };
    const Case cases[] = {
        { "every other untitled child as the walk reaches it",
          [] (OtherClientWindows& w, unsigned long visited)
          {
              for (size_t i = 0; i + 1 < w.children.size(); i += 2)
                  if (w.children[i] == visited)
                      w.destroy (visited);
          },
          true },
        { "the titled child as the walk reaches it",
          [] (OtherClientWindows& w, unsigned long visited)
          {
              if (visited == w.children.back())
                  w.destroy (visited);
          },
          false },
        { "the whole window while the walk is among its children",
          [] (OtherClientWindows& w, unsigned long visited)
          {
              if (visited == w.children.front())
                  w.destroy (w.top);
          },
          false },
    };

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const std::string title = "kv-walk-" + std::to_string (&c - cases);
        OtherClientWindows windows (title);
        ASSERT_TRUE (windows.isOpen());
        ASSERT_TRUE (windows.waitUntilShown (std::chrono::seconds (30))) << "the test's window never showed";
        ASSERT_TRUE (kvhost::x11::windowWithTitleShown (title.c_str())) << "the walk does not find the window at all";

        const auto errorsBefore = kvhost::x11::trappedErrors();
        const bool shown = kvhost::x11::windowWithTitleShown (title.c_str(), [&] (unsigned long w)
                                                              { c.onVisit (windows, w); });
        ASSERT_FALSE (windows.destroyed.empty()) << "the walk never reached the windows to destroy";
        EXPECT_EQ (shown, c.stillShown);
        // The walk really asked about windows that had gone (and lives on).
        EXPECT_GE (kvhost::x11::trappedErrors() - errorsBefore, 1);
        // The calls that come after are unharmed.
        EXPECT_FALSE (kvhost::x11::windowWithTitleShown ("kv-walk-no-such-window"));
        int x = -1, y = -1;
        EXPECT_FALSE (kvhost::x11::windowOrigin (windows.destroyed.back(), x, y)) << "the origin of a window that has gone";
    }
}

// The host keeps Xlib's default handler, as many DAWs do: a failed request on any connection but
// the host's own (the plug-in's, above all) ends the process, even while the host's own calls
// are trapping theirs.
TEST (HostX11Desktop, AFailedRequestOnAnotherConnectionEndsTheProcessEvenDuringATrap)
{
    if (! kvhost::x11::available())
        GTEST_SKIP() << "needs an X display with XTEST (run under xvfb-run)";
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    EXPECT_EXIT (
        {
            Display* d = XOpenDisplay (nullptr);
            const Window gone = XCreateSimpleWindow (d, DefaultRootWindow (d), 0, 0, 10, 10, 0, 0, 0);
            XDestroyWindow (d, gone);
            // The visitor runs inside the walk's trap.
            kvhost::x11::windowWithTitleShown ("kv-no-such-window", [&] (unsigned long)
                                               {
                XSetInputFocus (d, gone, RevertToParent, CurrentTime);
                XSync (d, False); });
            std::exit (0);
        },
        ::testing::ExitedWithCode (1), "X Error of failed request: +BadWindow");
}

// Reading the screen beyond its edge is a failed request too: an empty answer, not an exit.
TEST (HostX11Desktop, GrabbingBeyondTheScreenGivesNothing)
{
    if (! kvhost::x11::available())
        GTEST_SKIP() << "needs an X display with XTEST (run under xvfb-run)";
    EXPECT_TRUE (kvhost::x11::grab (-50, -50, 100, 100).empty());
    EXPECT_EQ (kvhost::x11::grab (0, 0, 4, 4).size(), 16u);
}

} // namespace

} // namespace kvelisto
