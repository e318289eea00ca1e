// Which process tree a peer belongs to, as a receiving channel counts its
// limits (links, set-ups, memory): a process that descends from one of this
// process's children counts as that child, whatever processes lie between,
// so a peer cannot multiply what it may take by starting processes. Any
// other process counts as itself: processes outside our own descendants are
// the user's, trusted as Windows trusts them.
//
// Parents are read from a Toolhelp snapshot. A process whose parent has
// ended is still placed when that parent was seen before in a tree of ours
// (the descendants of every snapshot are remembered, a few thousand at
// most); one whose whole line up to our child ended unseen counts as itself.
#pragma once

#include <windows.h>

namespace trelm {

class ProcessTree {
public:
    // The tree of process `pid`: our child it descends from, or `pid` itself;
    // *descendant (if given) says which. Thread-safe; takes a snapshot of the
    // system's processes (about a millisecond) unless it placed `pid`
    // lately: for a link's set-up, not for every packet.
    static DWORD Of(DWORD pid, bool* descendant = nullptr);

private:
    static DWORD Find(DWORD pid, bool* descendant);
};

}  // namespace trelm
