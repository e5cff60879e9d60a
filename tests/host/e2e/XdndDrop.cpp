/*
 * Plays the sending side of an XDND file drop and finds where to drop. innermostDropTargetAt walks
 * from the root window down through the child under a point, keeping the deepest window that
 * carries XdndAware. FileDrop's constructor opens its own display connection, creates an unmapped
 * source window that owns XdndSelection, and sends XdndEnter then XdndPosition. The caller then
 * calls advance repeatedly; it answers the target's selection requests, drops on an accepting
 * XdndStatus or leaves on a refusal, and ends the drag on XdndFinished. The destructor sends
 * XdndLeave for a drag that never reached the over phase.
 */
#include "XdndDrop.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace kvelisto::kvtest::xdnd
{

namespace
{
constexpr long protocolVersion = 5;

// Reads at most one long of the property, since only its presence matters (a type other than
// None); any returned data is freed either way.
bool isDropTarget (Display* d, Window w, Atom aware)
{
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    const bool has = XGetWindowProperty (d, w, aware, 0, 1, False, AnyPropertyType, &type, &format, &count, &after, &data) == Success
        && type != None;
    if (data != nullptr)
        XFree (data);
    return has;
}
} // namespace

unsigned long innermostDropTargetAt (int rootX, int rootY)
{
    Display* d = XOpenDisplay (nullptr);
    if (d == nullptr)
        return 0;
    const Atom aware = XInternAtom (d, "XdndAware", False);
    const Window root = DefaultRootWindow (d);
    Window found = 0;
    // The walk stops when XTranslateCoordinates finds no child under the point (child 0), so found
    // is the last aware window on the path; the root itself is never returned.
    for (Window w = root; w != 0;)
    {
        if (w != root && isDropTarget (d, w, aware))
            found = w;
        int x = 0, y = 0;
        Window child = 0;
        if (! XTranslateCoordinates (d, root, w, rootX, rootY, &x, &y, &child))
            break;
        w = child;
    }
    XCloseDisplay (d);
    return found;
}

struct FileDrop::State
{
    Display* display = nullptr;
    Window source = 0, target = 0;
    Atom enter = 0, position = 0, status = 0, leave = 0, drop = 0, finishedMessage = 0, selection = 0, typeList = 0,
         actionCopy = 0, uriList = 0, targets = 0;
    std::string data;

    enum class Phase
    {
        waitingForAnswer,
        waitingForFinish,
        over
    };
    Phase phase = Phase::over;
    bool accepted = false, dropped = false, dataTaken = false, finished = false;

    // Every Xdnd client message carries the source window in l[0]; format 32 makes the five data
    // slots longs.
    void send (Atom type, long l1, long l2, long l3, long l4)
    {
        XEvent e {};
        e.xclient.type = ClientMessage;
        e.xclient.display = display;
        e.xclient.window = target;
        e.xclient.message_type = type;
        e.xclient.format = 32;
        e.xclient.data.l[0] = (long) source;
        e.xclient.data.l[1] = l1;
        e.xclient.data.l[2] = l2;
        e.xclient.data.l[3] = l3;
        e.xclient.data.l[4] = l4;
        XSendEvent (display, target, False, NoEventMask, &e);
        XFlush (display);
    }

    // The target asks for the dragged data in one of the types offered.
    void answer (const XSelectionRequestEvent& request)
    {
        XEvent reply {};
        reply.xselection.type = SelectionNotify;
        reply.xselection.display = display;
        reply.xselection.requestor = request.requestor;
        reply.xselection.selection = request.selection;
        reply.xselection.target = request.target;
        reply.xselection.time = request.time;
        reply.xselection.property = None;
        // A requestor that passes None as the property gets the data under the target atom's name
        // instead.
        const Atom property = request.property != None ? request.property : request.target;
        // Only text/uri-list hands over the address and sets dataTaken; TARGETS lists the two
        // offered types; any other target gets a reply with property None, which refuses it.
        if (request.target == uriList)
        {
            XChangeProperty (display, request.requestor, property, uriList, 8, PropModeReplace,
                             reinterpret_cast<const unsigned char*> (data.data()), (int) data.size());
            reply.xselection.property = property;
            dataTaken = true;
        }
        else if (request.target == targets)
        {
            const Atom offered[] = { targets, uriList };
            XChangeProperty (display, request.requestor, property, XA_ATOM, 32, PropModeReplace,
                             reinterpret_cast<const unsigned char*> (offered), 2);
            reply.xselection.property = property;
        }
        XSendEvent (display, request.requestor, False, NoEventMask, &reply);
        XFlush (display);
    }
};

FileDrop::FileDrop (unsigned long target, int rootX, int rootY, const std::string& uri) : state (std::make_unique<State>())
{
    auto& s = *state;
    s.display = XOpenDisplay (nullptr);
    if (s.display == nullptr || target == 0)
        return;
    auto* d = s.display;
    const auto atom = [d] (const char* name)
    { return XInternAtom (d, name, False); };
    s.enter = atom ("XdndEnter");
    s.position = atom ("XdndPosition");
    s.status = atom ("XdndStatus");
    s.leave = atom ("XdndLeave");
    s.drop = atom ("XdndDrop");
    s.finishedMessage = atom ("XdndFinished");
    s.selection = atom ("XdndSelection");
    s.typeList = atom ("XdndTypeList");
    s.actionCopy = atom ("XdndActionCopy");
    s.uriList = atom ("text/uri-list");
    s.targets = atom ("TARGETS");
    // Entries of a text/uri-list end with CRLF.
    s.data = uri + "\r\n";
    s.target = (Window) target;

    // A 1x1 window placed off-screen and never mapped, so it only serves as the drag's identity
    // and selection owner.
    s.source = XCreateSimpleWindow (d, DefaultRootWindow (d), -10, -10, 1, 1, 0, 0, 0);
    XChangeProperty (d, s.source, s.typeList, XA_ATOM, 32, PropModeReplace, reinterpret_cast<const unsigned char*> (&s.uriList), 1);
    // Owning XdndSelection routes the target's SelectionRequest events to this connection, where
    // advance passes them to answer.
    XSetSelectionOwner (d, s.selection, s.source, CurrentTime);

    // The protocol version goes in the top byte of l1; bit 0 stays clear because the single
    // offered type travels in l2.
    s.send (s.enter, protocolVersion << 24, (long) s.uriList, 0, 0);
    // x goes in the high 16 bits and y in the low: (300, 200) packs to 300 << 16 | 200 = 19661000;
    // masking y keeps a negative value from spilling into x.
    s.send (s.position, 0, ((long) rootX << 16) | (rootY & 0xffff), CurrentTime, (long) s.actionCopy);
    s.phase = State::Phase::waitingForAnswer;
}

FileDrop::~FileDrop()
{
    if (state->display == nullptr)
        return;
    if (state->phase != State::Phase::over)
        state->send (state->leave, 0, 0, 0, 0);
    if (state->source != 0)
        XDestroyWindow (state->display, state->source);
    XCloseDisplay (state->display);
}

// Without a display it reports the drag as over at once, so a polling loop still ends.
bool FileDrop::advance()
{
    auto& s = *state;
    if (s.display == nullptr)
        return true;
    while (XPending (s.display) > 0)
    {
        XEvent e {};
        XNextEvent (s.display, &e);
        if (e.type == SelectionRequest && e.xselectionrequest.selection == s.selection)
        {
            s.answer (e.xselectionrequest);
        }
        else if (e.type == ClientMessage && e.xclient.message_type == s.status && s.phase == State::Phase::waitingForAnswer)
        {
            // Bit 0 of l1 is the target's accept flag.
            s.accepted = (e.xclient.data.l[1] & 1) != 0;
            if (s.accepted)
            {
                s.send (s.drop, 0, CurrentTime, 0, 0);
                s.dropped = true;
                s.phase = State::Phase::waitingForFinish;
            }
            else
            {
                s.send (s.leave, 0, 0, 0, 0);
                s.phase = State::Phase::over;
            }
        }
        else if (e.type == ClientMessage && e.xclient.message_type == s.finishedMessage)
        {
            s.finished = true;
            s.phase = State::Phase::over;
        }
    }
    return s.phase == State::Phase::over;
}

// clang-format off
bool FileDrop::started() const   { return state->display != nullptr && state->source != 0; }
bool FileDrop::accepted() const  { return state->accepted; }
bool FileDrop::dropped() const   { return state->dropped; }
bool FileDrop::dataTaken() const { return state->dataTaken; }
bool FileDrop::finished() const  { return state->finished; }
// clang-format on

} // namespace kvelisto::kvtest::xdnd
