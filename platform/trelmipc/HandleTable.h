// Maps the opaque 32-bit handles handed to callers to the objects behind
// them. Every call holds the lock for a few instructions only. Values are never reused within a process (a stale handle finds
// nothing), and lookups hand out shared ownership so that an object outlives
// a concurrent Remove while a caller still uses it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "SpinLock.h"

namespace trelm {

template <typename T>
class HandleTable {
public:
    // Stores `object` and returns its new handle; 0 if the handle space is used up.
    uint32_t Add(std::shared_ptr<T> object) {
        std::lock_guard<SpinLock> guard(lock_);
        if (next_ == 0) return 0;
        uint32_t handle = next_++;
        objects_[handle] = std::move(object);
        return handle;
    }

    std::shared_ptr<T> Find(uint32_t handle) const {
        std::shared_lock<SpinLock> guard(lock_);
        auto it = objects_.find(handle);
        return it == objects_.end() ? nullptr : it->second;
    }

    // Forgets the handle and returns its object (null if there was none).
    std::shared_ptr<T> Remove(uint32_t handle) {
        std::lock_guard<SpinLock> guard(lock_);
        auto it = objects_.find(handle);
        if (it == objects_.end()) return nullptr;
        std::shared_ptr<T> object = std::move(it->second);
        objects_.erase(it);
        return object;
    }

    // Calls `f` for each object, without the lock held: `f` may block.
    template <typename F>
    void ForEach(F f) const {
        std::vector<std::shared_ptr<T>> objects;
        {
            std::lock_guard<SpinLock> guard(lock_);
            objects.reserve(objects_.size());
            for (const auto& entry : objects_) objects.push_back(entry.second);
        }
        for (const auto& object : objects) f(object);
    }

private:
    mutable SpinLock lock_;
    std::map<uint32_t, std::shared_ptr<T>> objects_;
    uint32_t next_ = 1;
};

}  // namespace trelm
