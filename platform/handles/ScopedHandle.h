// Move-only owners for Win32 handles, shared by the library and the two
// platform DLLs. Close() keeps GetLastError() intact so a failing call can be
// cleaned up after before its error is reported.
#pragma once

#include <windows.h>

namespace wl {

template <typename Traits>
class ScopedGeneric {
public:
    using Handle = typename Traits::Handle;

    ScopedGeneric() = default;
    explicit ScopedGeneric(Handle h) : handle_(h) {}
    ~ScopedGeneric() { Close(); }

    ScopedGeneric(const ScopedGeneric&) = delete;
    ScopedGeneric& operator=(const ScopedGeneric&) = delete;
    ScopedGeneric(ScopedGeneric&& other) noexcept : handle_(other.Take()) {}
    ScopedGeneric& operator=(ScopedGeneric&& other) noexcept {
        if (this != &other) Reset(other.Take());
        return *this;
    }

    bool IsValid() const { return Traits::IsValid(handle_); }
    explicit operator bool() const { return IsValid(); }
    Handle Get() const { return handle_; }

    // Gives up ownership without closing.
    Handle Take() {
        Handle h = handle_;
        handle_ = Traits::Null();
        return h;
    }

    void Reset(Handle h = Traits::Null()) {
        if (h == handle_) return;
        Close();
        handle_ = h;
    }

    void Close() {
        if (!Traits::IsValid(handle_)) return;
        DWORD err = GetLastError();
        Traits::Close(handle_);
        handle_ = Traits::Null();
        SetLastError(err);
    }

private:
    Handle handle_ = Traits::Null();
};

// Kernel objects: both NULL and INVALID_HANDLE_VALUE mean "none".
struct KernelHandleTraits {
    using Handle = HANDLE;
    static Handle Null() { return nullptr; }
    static bool IsValid(Handle h) { return h != nullptr && h != INVALID_HANDLE_VALUE; }
    static void Close(Handle h) { ::CloseHandle(h); }
};
using ScopedHandle = ScopedGeneric<KernelHandleTraits>;

// A mapped view of a file mapping.
struct MapViewTraits {
    using Handle = void*;
    static Handle Null() { return nullptr; }
    static bool IsValid(Handle h) { return h != nullptr; }
    static void Close(Handle h) { ::UnmapViewOfFile(h); }
};
using ScopedMapView = ScopedGeneric<MapViewTraits>;

// A window; must be closed on the thread that created it.
struct WindowTraits {
    using Handle = HWND;
    static Handle Null() { return nullptr; }
    static bool IsValid(Handle h) { return h != nullptr; }
    static void Close(Handle h) { ::DestroyWindow(h); }
};
using ScopedWindow = ScopedGeneric<WindowTraits>;

// GDI objects: bitmaps, brushes, pens.
struct GdiObjectTraits {
    using Handle = HGDIOBJ;
    static Handle Null() { return nullptr; }
    static bool IsValid(Handle h) { return h != nullptr; }
    static void Close(Handle h) { ::DeleteObject(h); }
};
using ScopedGdiObject = ScopedGeneric<GdiObjectTraits>;

// A memory device context from CreateCompatibleDC.
struct MemoryDcTraits {
    using Handle = HDC;
    static Handle Null() { return nullptr; }
    static bool IsValid(Handle h) { return h != nullptr; }
    static void Close(Handle h) { ::DeleteDC(h); }
};
using ScopedMemoryDc = ScopedGeneric<MemoryDcTraits>;

}  // namespace wl
