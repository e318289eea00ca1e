#include "ObjectTable.h"

#include "remote/RemoteWire.h"

namespace wl {
namespace remote {

uint32_t ObjectTable::Add(IUnknown* object, uint32_t& flags) {
    Entry entry = {object, nullptr, nullptr};
    object->AddRef();
    flags = 0;
    if (SUCCEEDED(object->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&entry.dispatch))) &&
        entry.dispatch != nullptr)
        flags |= kHasDispatch;
    if (SUCCEEDED(object->QueryInterface(IID_IEnumVARIANT,
                                         reinterpret_cast<void**>(&entry.enumerator))) &&
        entry.enumerator != nullptr)
        flags |= kHasEnum;
    uint32_t handle = nextHandle++;
    while (handle == 0 || entries.count(handle) != 0) handle = nextHandle++;
    entries[handle] = entry;
    return handle;
}

IUnknown* ObjectTable::Find(uint32_t handle) const {
    const auto it = entries.find(handle);
    return it == entries.end() ? nullptr : it->second.unknown;
}

IDispatch* ObjectTable::Dispatch(uint32_t handle) const {
    const auto it = entries.find(handle);
    return it == entries.end() ? nullptr : it->second.dispatch;
}

IEnumVARIANT* ObjectTable::Enum(uint32_t handle) const {
    const auto it = entries.find(handle);
    return it == entries.end() ? nullptr : it->second.enumerator;
}

void ObjectTable::Free(Entry& entry) {
    if (entry.enumerator != nullptr) entry.enumerator->Release();
    if (entry.dispatch != nullptr) entry.dispatch->Release();
    entry.unknown->Release();
}

void ObjectTable::Remove(uint32_t handle) {
    const auto it = entries.find(handle);
    if (it == entries.end()) return;
    Entry entry = it->second;
    entries.erase(it);
    Free(entry);  // after the erase: the object's release may call back in
}

void ObjectTable::Clear() {
    while (!entries.empty()) Remove(entries.begin()->first);
}

}  // namespace remote
}  // namespace wl
