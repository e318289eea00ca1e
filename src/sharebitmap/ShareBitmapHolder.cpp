#include "sharebitmap/ShareBitmapHolder.h"

namespace wl {

ShareBitmapHolder::~ShareBitmapHolder() = default;

bool ShareBitmapHolder::Create(const std::string& base, int32_t width, int32_t height) {
    // Destroying an open bitmap that was made by Create waits without limit for its mutex, so this
    // line can block while the other process holds it.
    bitmap.reset();
    bitmap.reset(new ShareBitmap());
    return bitmap->Create(base, width, height);
}

bool ShareBitmapHolder::Open(const std::string& base, int32_t width, int32_t height) {
    bitmap.reset();
    bitmap.reset(new ShareBitmap());
    return bitmap->Open(base, width, height);
}

bool ShareBitmapHolder::Close() {
    if (bitmap) bitmap->Close();
    bitmap.reset();
    return true;
}

SIZE ShareBitmapHolder::GetSize() const { return bitmap ? bitmap->GetSize() : SIZE{0, 0}; }

bool ShareBitmapHolder::ReadToBitmap(VaskelBitmap* target) {
    return bitmap && bitmap->ReadToBitmap(target);
}

bool ShareBitmapHolder::ReadToBitmap(VaskelBitmap* target, size_t budgetBytes, bool* more) {
    *more = false;
    return bitmap && bitmap->ReadToBitmap(target, budgetBytes, more);
}

bool ShareBitmapHolder::WriteFromBitmap(VaskelBitmap source, RECT rect) {
    return bitmap && bitmap->WriteFromBitmap(source, rect);
}

// A read that finds the mutex busy leaves the earlier rectangle in place, so a true result here
// does not mean that new pixels arrived.
bool ShareBitmapHolder::GetDirtyRect(RECT* rect) const {
    if (!bitmap || rect == nullptr) return false;
    *rect = bitmap->GetDirtyRect();
    return true;
}

}  // namespace wl
