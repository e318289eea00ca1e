// Owns a handle from CreateSerialize.
#pragma once

#include "workerlink/serialize.h"

namespace wltest {

class Handle {
public:
    Handle() : h_(CreateSerialize()) {}
    ~Handle() { DestroySerialize(h_); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    void* Get() const { return h_; }

private:
    void* h_;
};

}  // namespace wltest
