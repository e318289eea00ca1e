#include "Vaskel32.h"

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <new>
#include <vector>

namespace {

// --- Surfaces and the handle table -----------------------------------------

enum class Kind { Bitmap, Canvas };

// A bitmap or canvas: width x height pixels, rows of width * 4 bytes without
// padding, top row first.
struct Surface {
    Kind kind = Kind::Bitmap;
    int32_t width = 0;
    int32_t height = 0;
    uint32_t filter = VASKEL_FILTER_NEAREST;
    bool locked = false;  // bitmaps only
    uint32_t* pixels = nullptr;

    ~Surface() { std::free(pixels); }
    size_t Stride() const { return size_t(width) * 4; }
    uint32_t* Row(int32_t y) const { return pixels + size_t(y) * size_t(width); }
};

using SurfacePtr = std::shared_ptr<Surface>;

// Handles are looked up, never cast: a stale or made-up value finds nothing.
// Values are not reused, and bitmaps and canvases draw from one counter, so a
// handle of one kind never names an object of the other. Lookups hand out
// shared ownership so that a concurrent delete cannot free a surface that a
// call is still using.
class HandleTable {
public:
    uint32_t Add(SurfacePtr surface) {
        AcquireSRWLockExclusive(&lock_);
        uint32_t handle = next_;
        if (handle != 0) {
            try {
                objects_[handle] = std::move(surface);
                ++next_;
            } catch (const std::bad_alloc&) {
                handle = 0;
            }
        }
        ReleaseSRWLockExclusive(&lock_);
        return handle;
    }

    SurfacePtr Find(uint32_t handle, Kind kind) {
        SurfacePtr found;
        if (handle == 0) return found;
        AcquireSRWLockShared(&lock_);
        auto it = objects_.find(handle);
        if (it != objects_.end() && it->second->kind == kind) found = it->second;
        ReleaseSRWLockShared(&lock_);
        return found;
    }

    SurfacePtr Remove(uint32_t handle, Kind kind) {
        SurfacePtr removed;
        if (handle == 0) return removed;
        AcquireSRWLockExclusive(&lock_);
        auto it = objects_.find(handle);
        if (it != objects_.end() && it->second->kind == kind) {
            removed = std::move(it->second);
            objects_.erase(it);
        }
        ReleaseSRWLockExclusive(&lock_);
        return removed;
    }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
    std::map<uint32_t, SurfacePtr> objects_;
    // Away from small numbers, so that a count or an index passed by mistake
    // is not taken for a handle.
    uint32_t next_ = 0x56410001u;
};

HandleTable& Table() {
    static HandleTable table;
    return table;
}

uint32_t CreateSurface(Kind kind, int width, int height) {
    if (width < 1 || height < 1) return 0;
    const uint64_t bytes = uint64_t(width) * uint64_t(height) * 4;
    if (bytes > VASKEL_MAX_PIXEL_BYTES) return 0;
    SurfacePtr surface(new (std::nothrow) Surface());
    if (!surface) return 0;
    surface->kind = kind;
    surface->width = width;
    surface->height = height;
    // calloc: large blocks come zeroed from the system without being touched.
    surface->pixels = static_cast<uint32_t*>(std::calloc(size_t(bytes), 1));
    if (surface->pixels == nullptr) return 0;
    return Table().Add(std::move(surface));
}

// --- Rectangles ----------------------------------------------------------------

// A rectangle in 64-bit coordinates, so that widths of any RECT are exact.
struct Box {
    int64_t left, top, right, bottom;
    int64_t Width() const { return right - left; }
    int64_t Height() const { return bottom - top; }
    bool IsEmpty() const { return right <= left || bottom <= top; }
};

Box ToBox(const RECT& r) { return Box{r.left, r.top, r.right, r.bottom}; }
Box WholeBox(const Surface& s) { return Box{0, 0, s.width, s.height}; }

Box Intersect(const Box& a, const Box& b) {
    Box r{a.left > b.left ? a.left : b.left, a.top > b.top ? a.top : b.top,
          a.right < b.right ? a.right : b.right, a.bottom < b.bottom ? a.bottom : b.bottom};
    if (r.IsEmpty()) r = Box{0, 0, 0, 0};
    return r;
}

// The given rectangle, or the whole surface for NULL.
Box RectOrWhole(const RECT* rect, const Surface& s) {
    return rect != nullptr ? ToBox(*rect) : WholeBox(s);
}

bool IsFilter(uint32_t filter) {
    return filter == VASKEL_FILTER_NEAREST || filter == VASKEL_FILTER_SMOOTH;
}

// --- Scaling ---------------------------------------------------------------------

// Nearest neighbour, sampling each destination pixel's centre.
void ScaleNearest(const Surface& src, Surface& dst, const Box& dest, const Box& clip) {
    const int64_t dw = dest.Width(), dh = dest.Height();
    std::vector<int32_t> columns(size_t(clip.Width()));
    for (int64_t x = clip.left; x < clip.right; ++x)
        columns[size_t(x - clip.left)] =
            int32_t((2 * (x - dest.left) + 1) * src.width / (2 * dw));
    for (int64_t y = clip.top; y < clip.bottom; ++y) {
        const int32_t sy = int32_t((2 * (y - dest.top) + 1) * src.height / (2 * dh));
        const uint32_t* in = src.Row(sy);
        uint32_t* out = dst.Row(int32_t(y)) + clip.left;
        for (size_t i = 0; i < columns.size(); ++i) out[i] = in[columns[i]];
    }
}

// Where one destination coordinate samples its source: two neighbours and
// the weight (0..256) of the second.
struct Tap {
    int32_t first, second;
    uint32_t weight;
};

Tap MakeTap(int64_t d, int64_t destSize, int32_t srcSize) {
    // Pixel centres aligned: source position (d + 0.5) * src / dest - 0.5.
    double pos = (double(d) + 0.5) * double(srcSize) / double(destSize) - 0.5;
    if (pos < 0) pos = 0;
    const double last = double(srcSize - 1);
    if (pos > last) pos = last;
    Tap tap;
    tap.first = int32_t(pos);
    tap.second = tap.first + 1 < srcSize ? tap.first + 1 : tap.first;
    tap.weight = uint32_t((pos - tap.first) * 256.0 + 0.5);
    return tap;
}

inline uint32_t Mix(uint32_t a, uint32_t b, uint32_t w) {
    // Per channel a + (b - a) * w / 256, the two pairs of channels at once.
    const uint32_t iw = 256 - w;
    const uint32_t rb = (((a & 0x00FF00FFu) * iw + (b & 0x00FF00FFu) * w + 0x00800080u) >> 8) &
                        0x00FF00FFu;
    const uint32_t ag =
        ((((a >> 8) & 0x00FF00FFu) * iw + ((b >> 8) & 0x00FF00FFu) * w + 0x00800080u) >> 8) &
        0x00FF00FFu;
    return rb | (ag << 8);
}

// Bilinear: each channel (alpha too) interpolated between the four nearest
// source pixels.
void ScaleSmooth(const Surface& src, Surface& dst, const Box& dest, const Box& clip) {
    std::vector<Tap> columns(size_t(clip.Width()));
    for (int64_t x = clip.left; x < clip.right; ++x)
        columns[size_t(x - clip.left)] = MakeTap(x - dest.left, dest.Width(), src.width);
    for (int64_t y = clip.top; y < clip.bottom; ++y) {
        const Tap row = MakeTap(y - dest.top, dest.Height(), src.height);
        const uint32_t* in0 = src.Row(row.first);
        const uint32_t* in1 = src.Row(row.second);
        uint32_t* out = dst.Row(int32_t(y)) + clip.left;
        for (size_t i = 0; i < columns.size(); ++i) {
            const Tap& c = columns[i];
            const uint32_t upper = Mix(in0[c.first], in0[c.second], c.weight);
            const uint32_t lower = Mix(in1[c.first], in1[c.second], c.weight);
            out[i] = Mix(upper, lower, row.weight);
        }
    }
}

}  // namespace

// --- Bitmaps -----------------------------------------------------------------------

VaskelBitmap VASKEL32_CALL CreateMemBitmap(int width, int height) {
    return CreateSurface(Kind::Bitmap, width, height);
}

int VASKEL32_CALL GetBitmapSize(VaskelBitmap bitmap, SIZE* size) {
    SurfacePtr s = Table().Find(bitmap, Kind::Bitmap);
    if (!s || size == nullptr) return 0;
    size->cx = s->width;
    size->cy = s->height;
    return 1;
}

int VASKEL32_CALL LockBitmapBits(VaskelBitmap bitmap, VaskelBitmapLock* lock, const RECT* rect) {
    SurfacePtr s = Table().Find(bitmap, Kind::Bitmap);
    if (!s || lock == nullptr || s->locked) return 0;
    const Box box = Intersect(RectOrWhole(rect, *s), WholeBox(*s));
    if (box.IsEmpty()) return 0;
    s->locked = true;
    lock->width = int32_t(box.Width());
    lock->height = int32_t(box.Height());
    lock->format = 32;
    lock->stride = int32_t(s->Stride());
    lock->reserved = 0;
    lock->bits = s->Row(int32_t(box.top)) + box.left;
    return 1;
}

int VASKEL32_CALL UnlockBitmapBits(VaskelBitmap bitmap, int flags) {
    SurfacePtr s = Table().Find(bitmap, Kind::Bitmap);
    if (!s || !s->locked) return 0;
    s->locked = false;
    return 1;
}

int VASKEL32_CALL SetBitmapFilter(VaskelBitmap bitmap, uint32_t filter) {
    SurfacePtr s = Table().Find(bitmap, Kind::Bitmap);
    if (!s || !IsFilter(filter)) return 0;
    s->filter = filter;
    return 1;
}

int VASKEL32_CALL DeleteBitmap(VaskelBitmap bitmap) {
    if (bitmap == 0) return 1;
    return Table().Remove(bitmap, Kind::Bitmap) ? 1 : 0;
}

// --- Canvases ----------------------------------------------------------------------

VaskelCanvas VASKEL32_CALL CreateCanvas(int width, int height, uint32_t flags) {
    if (flags != 0) return 0;
    return CreateSurface(Kind::Canvas, width, height);
}

int VASKEL32_CALL DeleteCanvas(VaskelCanvas canvas) {
    return Table().Remove(canvas, Kind::Canvas) ? 1 : 0;
}

int VASKEL32_CALL FillSolidRectEx(VaskelCanvas canvas, uint32_t color, const RECT* rect,
                                  uint32_t flags) {
    SurfacePtr s = Table().Find(canvas, Kind::Canvas);
    if (!s || flags != 0) return 0;
    const Box box = Intersect(RectOrWhole(rect, *s), WholeBox(*s));
    if (box.IsEmpty()) return 1;
    const size_t width = size_t(box.Width());
    uint32_t* first = s->Row(int32_t(box.top)) + box.left;
    for (size_t i = 0; i < width; ++i) first[i] = color;
    for (int64_t y = box.top + 1; y < box.bottom; ++y)
        std::memcpy(s->Row(int32_t(y)) + box.left, first, width * 4);
    return 1;
}

int VASKEL32_CALL SetCanvasFilter(VaskelCanvas canvas, uint32_t filter) {
    SurfacePtr s = Table().Find(canvas, Kind::Canvas);
    if (!s || !IsFilter(filter)) return 0;
    s->filter = filter;
    return 1;
}

int VASKEL32_CALL DrawBitmap(VaskelCanvas canvas, const RECT* dest, VaskelBitmap bitmap,
                             int mode) {
    SurfacePtr dst = Table().Find(canvas, Kind::Canvas);
    SurfacePtr src = Table().Find(bitmap, Kind::Bitmap);
    if (!dst || !src || mode != VASKEL_DRAW_COPY) return 0;
    const Box target = RectOrWhole(dest, *dst);
    const Box clip = Intersect(target, WholeBox(*dst));
    if (target.IsEmpty() || clip.IsEmpty()) return 1;

    if (target.Width() == src->width && target.Height() == src->height) {
        const size_t bytes = size_t(clip.Width()) * 4;
        for (int64_t y = clip.top; y < clip.bottom; ++y)
            std::memcpy(dst->Row(int32_t(y)) + clip.left,
                        src->Row(int32_t(y - target.top)) + (clip.left - target.left), bytes);
    } else if (dst->filter == VASKEL_FILTER_SMOOTH && src->filter == VASKEL_FILTER_SMOOTH) {
        ScaleSmooth(*src, *dst, target, clip);
    } else {
        ScaleNearest(*src, *dst, target, clip);
    }
    return 1;
}

int VASKEL32_CALL GdiTransCanvas(HDC target, const RECT* dest, VaskelCanvas canvas,
                                 const RECT* source, int alpha) {
    SurfacePtr s = Table().Find(canvas, Kind::Canvas);
    if (!s || target == nullptr || dest == nullptr || alpha != VASKEL_ALPHA_OPAQUE) return 0;
    const Box from = RectOrWhole(source, *s);
    const Box to = ToBox(*dest);
    if (from.IsEmpty() || to.IsEmpty()) return 1;
    if (to.Width() > INT32_MAX || to.Height() > INT32_MAX) return 0;

    // Clipping the source to the canvas moves the destination edges with it,
    // in proportion, so that what remains lands where it would have.
    const Box part = Intersect(from, WholeBox(*s));
    if (part.IsEmpty()) return 1;
    const Box out{to.left + (part.left - from.left) * to.Width() / from.Width(),
                  to.top + (part.top - from.top) * to.Height() / from.Height(),
                  to.left + (part.right - from.left) * to.Width() / from.Width(),
                  to.top + (part.bottom - from.top) * to.Height() / from.Height()};
    if (out.IsEmpty()) return 1;

    // A top-down DIB that starts at the source's first row and is exactly as
    // tall as the source: the source's vertical origin is then 0 whichever way
    // GDI counts rows.
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = s->width;
    info.bmiHeader.biHeight = -int32_t(part.Height());
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    const void* bits = s->Row(int32_t(part.top));

    const bool smooth = s->filter == VASKEL_FILTER_SMOOTH &&
                        (out.Width() != part.Width() || out.Height() != part.Height());
    const int oldMode = SetStretchBltMode(target, smooth ? HALFTONE : COLORONCOLOR);
    POINT oldOrigin = {0, 0};
    if (smooth) SetBrushOrgEx(target, 0, 0, &oldOrigin);
    const int lines = StretchDIBits(target, int(out.left), int(out.top), int(out.Width()),
                                    int(out.Height()), int(part.left), 0, int(part.Width()),
                                    int(part.Height()), bits, &info, DIB_RGB_COLORS, SRCCOPY);
    if (smooth) SetBrushOrgEx(target, oldOrigin.x, oldOrigin.y, nullptr);
    if (oldMode != 0) SetStretchBltMode(target, oldMode);
    return lines != 0 && lines != int(GDI_ERROR) ? 1 : 0;
}
