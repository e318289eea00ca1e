// What a stub owns of its session's shared image: at most one ShareBitmap,
// replaced whenever the stub creates or opens one of another size.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Vaskel32.h"
#include "sharebitmap/ShareBitmap.h"

namespace wl {

class ShareBitmapHolder {
public:
    ShareBitmapHolder() = default;
    // Destroys the owned ShareBitmap (closing it).
    virtual ~ShareBitmapHolder();
    ShareBitmapHolder(const ShareBitmapHolder&) = delete;
    ShareBitmapHolder& operator=(const ShareBitmapHolder&) = delete;

    // Replace the owned bitmap by a new one and return its Create / Open. The
    // new one stays owned when that fails (HasBitmap is true, GetSize 0 x 0).
    bool Create(const std::string& base, int32_t width, int32_t height);
    bool Open(const std::string& base, int32_t width, int32_t height);
    // Closes and destroys the owned bitmap; true.
    bool Close();

    bool HasBitmap() const { return bitmap != nullptr; }
    // The owned bitmap's size; 0 x 0 without one.
    SIZE GetSize() const;
    // ShareBitmap::ReadToBitmap / WriteFromBitmap; false without a bitmap.
    bool ReadToBitmap(VaskelBitmap* target);
    // ShareBitmap's read of a part at a time; false, *more false, without a bitmap.
    bool ReadToBitmap(VaskelBitmap* target, size_t budgetBytes, bool* more);
    bool WriteFromBitmap(VaskelBitmap source, RECT rect);
    // The rectangle of the last successful read; false without a bitmap.
    bool GetDirtyRect(RECT* rect) const;

private:
    std::unique_ptr<ShareBitmap> bitmap;
};

}  // namespace wl
