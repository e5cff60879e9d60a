#include "EditorCycles.h"

#include "EditorHost.h"
#include "X11Desktop.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace kvhost
{

namespace
{
// Waits for events, not for time: these only end a run that hangs (a busy machine takes long
// to start a web view, never this long).
constexpr int eventTimeoutMs = 180000;

enum class Close
{
    atOnce,             // as soon as the window is on the screen
    hiddenWhileFocused, // the page has the keyboard: the window goes off the screen, then closes
    afterFocusLeft      // the page had the keyboard, another window took it, then the editor closes
};

const char* describe (Close how)
{
    switch (how)
    {
        case Close::atOnce:
            return "closed at once";
        case Close::hiddenWhileFocused:
            return "hidden and closed while focused";
        case Close::afterFocusLeft:
            return "closed after another window took the focus";
    }
    return "";
}

// Another top-level window of the host's, to take the keyboard focus from the editor.
struct OtherWindow final : juce::DocumentWindow
{
    OtherWindow() : juce::DocumentWindow ("kv-other-window", juce::Colours::darkgrey, 0, true)
    {
        setUsingNativeTitleBar (true);
        setContentOwned (new juce::Component(), false);
        getContentComponent()->setSize (240, 160);
        setTopLeftPosition (900, 80);
        setVisible (true);
    }

    unsigned long nativeWindow() const
    {
        auto* peer = getPeer();
        return peer != nullptr ? (unsigned long) (juce::pointer_sized_uint) peer->getNativeHandle() : 0;
    }

    void clickInside()
    {
        int x = getScreenX(), y = getScreenY();
        x11::windowOrigin (nativeWindow(), x, y); // where X has it, frame or not
        x11::movePointer (x + 120, y + 100);
        pumpMessages (30);
        x11::pressButton();
        pumpMessages (60);
        x11::releaseButton();
    }
};
} // namespace

int runEditorCycles (HostedPlugin& plugin, int cycles, std::ostream& out)
{
    if (! desktopTestsPossible())
    {
        out << "error: needs an X display with XTEST\n";
        return 1;
    }

    AudioRunner audio (plugin);
    audio.start();

    const Close order[] = { Close::atOnce, Close::hiddenWhileFocused, Close::afterFocusLeft };
    for (int cycle = 0; cycle < cycles; ++cycle)
    {
        const auto how = order[cycle % 3];
        const auto fail = [&] (const char* what)
        {
            out << "cycle " << cycle + 1 << " (" << describe (how) << "): " << what << std::endl;
            return 1;
        };

        EditorWindow window (plugin, { 60, 60 }, EditorWindow::Frame::titled);
        if (! window.isOpen())
            return fail ("the plug-in made no editor");

        std::vector<int> helpers;
        const auto shown = pumpUntil ([&]
                                      {
            helpers = runningWebViewHelpers();
            return ! helpers.empty() && x11::windowWithTitleShown ("K-Velisto"); },
                                      eventTimeoutMs);
        if (! shown)
            return fail ("the editor's window or its web view never showed");

        std::unique_ptr<OtherWindow> other;
        if (how != Close::atOnce)
        {
            // A click into the page gives it the keyboard, as a user's does.
            const auto area = window.screenBounds();
            window.click ({ area.getWidth() / 2, area.getHeight() / 2 });
            if (! pumpUntil ([&]
                             { return x11::focusIsWithin (window.nativeWindow()); },
                             eventTimeoutMs))
                return fail ("a click into the editor did not give it the keyboard focus");
        }

        if (how == Close::afterFocusLeft)
        {
            other = std::make_unique<OtherWindow>();
            if (! pumpUntil ([&]
                             { return x11::windowWithTitleShown ("kv-other-window"); },
                             eventTimeoutMs))
                return fail ("the other window never showed");
            // A window manager may still be placing the new window when it first shows: where a
            // click missed it, the next one goes where it is then.
            const auto focusTaken = pumpUntil ([&]
                                               {
                other->clickInside();
                return pumpUntil ([&]
                                  { return x11::focusIsWithin (other->nativeWindow()); },
                                  2000); },
                                               eventTimeoutMs);
            if (! focusTaken)
                return fail ("a click into another window did not take the focus from the editor");
        }

        if (how == Close::hiddenWhileFocused)
        {
            window.hide();
            if (! pumpUntil ([]
                             { return ! x11::windowWithTitleShown ("K-Velisto"); },
                             eventTimeoutMs))
                return fail ("the hidden window stayed on the screen");
        }

        window.close();
        other.reset();

        const auto helpersEnded = pumpUntil ([&]
                                             {
            const auto running = runningWebViewHelpers();
            return std::none_of (helpers.begin(), helpers.end(), [&] (int pid)
                                 { return std::find (running.begin(), running.end(), pid) != running.end(); }); },
                                             eventTimeoutMs);
        if (! helpersEnded)
            return fail ("the web view's helper outlived its editor");

        out << "cycle " << cycle + 1 << ": " << describe (how) << std::endl;
    }

    audio.stop();
    if (! audio.outputAllFinite())
    {
        out << "the output was not finite" << std::endl;
        return 1;
    }
    out << "editor cycles: " << cycles << " done" << std::endl;
    return 0;
}

} // namespace kvhost
