// The one "destroy soon" rule of channels and stubs. An object counts its
// own frames that may run application code (DestroySoon::Scope); asked to go
// while one of them is on the stack, it is not deleted: it is marked, keeps
// quiet (nothing more is handed to it or from it), and the outermost frame
// deletes it as it leaves. Asked with none on the stack, it goes at once.
//
// Thread: the owner's window thread enters and leaves; the count and the mark
// may be read from any thread (a destroy asked from another thread).
#pragma once

#include <atomic>

namespace wl {

class DestroySoon {
public:
    // One frame of the owner's. The caller deletes the owner when Leave()
    // says so, after the scope's last use of it.
    class Scope {
    public:
        explicit Scope(DestroySoon& rule) : rule_(rule) { ++rule_.depth_; }
        ~Scope() {
            if (!left_) --rule_.depth_;
        }
        // Leaves early; true when this was the outermost frame and the owner
        // was asked to go meanwhile: delete it now.
        bool Leave() {
            left_ = true;
            return --rule_.depth_ == 0 && rule_.pending_;
        }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        DestroySoon& rule_;
        bool left_ = false;
    };

    // True: delete the owner now (none of its frames is on the stack).
    // False: it is marked and its outermost frame deletes it.
    bool Request() {
        if (depth_ == 0) return true;
        pending_ = true;
        return false;
    }
    // Whether a destroy is waiting for the frames to leave.
    bool IsPending() const { return pending_; }
    // Whether one of the owner's frames is on the stack.
    bool InUse() const { return depth_ > 0; }
    // Marks the owner without asking whether it can go now (the owner's own
    // scheme decides, e.g. a channel's window procedure).
    void Mark() { pending_ = true; }
    // Forgets a mark (an end asked before the owner was ready for it).
    void Unmark() { pending_ = false; }

private:
    std::atomic<int> depth_{0};
    std::atomic<bool> pending_{false};
};

}  // namespace wl
