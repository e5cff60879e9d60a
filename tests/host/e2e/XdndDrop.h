#pragma once

// A file dragged from another program and let go over a window, as the X drag-and-drop protocol
// (XDND, version 5) carries it between programs: the drag's source is an unmapped window on an X
// connection of its own, which offers the file's address as text/uri-list, moves over the target
// and drops there if the target says it takes the drop (or leaves it when it does not), and hands
// over the address when the target asks for it. Kept free of JUCE so that Xlib's macros stay here.

#include <memory>
#include <string>

namespace kvelisto::kvtest::xdnd
{

/** The innermost window under a point of the screen that takes drops (that says it is XdndAware),
    0 when there is none. */
unsigned long innermostDropTargetAt (int rootX, int rootY);

class FileDrop
{
public:
    /** Starts dragging `uri` (a file:// address) over `target`, to the point (rootX, rootY). */
    FileDrop (unsigned long target, int rootX, int rootY, const std::string& uri);
    ~FileDrop();

    FileDrop (const FileDrop&) = delete;
    FileDrop& operator= (const FileDrop&) = delete;

    /** Handles what the target has sent; true once the drag is over: dropped and finished, or
        left because the target refused it. */
    bool advance();

    bool started() const;   // the source could talk to the display at all
    bool accepted() const;  // the target's last answer: it would take the drop
    bool dropped() const;   // the file was let go over the target
    bool dataTaken() const; // the target asked for the file's address
    bool finished() const;  // the target said it is done with the drop

private:
    struct State;
    std::unique_ptr<State> state;
};

} // namespace kvelisto::kvtest::xdnd
