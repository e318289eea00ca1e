// The objects a surrogate holds for its host, by handle. Each entry holds one
// reference of the object (and of its IDispatch and IEnumVARIANT, when it
// answers for them); a handle is given out once per crossing, and the host's
// kReleaseID for it ends it.
#pragma once

#include <windows.h>
#include <oaidl.h>

#include <cstdint>
#include <map>

namespace wl {
namespace remote {

class ObjectTable {
public:
    ObjectTable() = default;
    ObjectTable(const ObjectTable&) = delete;
    ObjectTable& operator=(const ObjectTable&) = delete;
    ~ObjectTable() { Clear(); }

    // A new handle for `object` (not null); `flags` says what it answers for.
    uint32_t Add(IUnknown* object, uint32_t& flags);
    // The entry's interfaces (no reference added), or null.
    IUnknown* Find(uint32_t handle) const;
    IDispatch* Dispatch(uint32_t handle) const;
    IEnumVARIANT* Enum(uint32_t handle) const;
    // Releases the entry; an unknown handle is ignored.
    void Remove(uint32_t handle);
    void Clear();
    size_t Size() const { return entries.size(); }

private:
    struct Entry {
        IUnknown* unknown;
        IDispatch* dispatch;
        IEnumVARIANT* enumerator;
    };
    static void Free(Entry& entry);

    std::map<uint32_t, Entry> entries;
    uint32_t nextHandle = 1;
};

}  // namespace remote
}  // namespace wl
