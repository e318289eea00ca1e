/*
 * Tests a bitmap and canvas library through its public calls, comparing the resulting pixels with
 * values each test works out for itself. The usual path starts with a locked bitmap that receives
 * a known pattern. DrawBitmap then copies or scales it onto a canvas, and GdiTransCanvas moves the
 * canvas to a GDI surface whose memory can be read directly. Surfaces start out in a sentinel
 * colour, so pixels that a call left alone can be told from pixels it wrote. Calls report success
 * as nonzero and refusal as zero, and no wrapper owns the handles, so the tests delete them by
 * hand.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "Vaskel32.h"

namespace {

// A recognisable opaque pixel for (x, y), x and y below 64.
uint32_t Pattern(int x, int y) {
    // Red depends on x alone and green on y alone, so no two positions share a colour and a
    // shifted or swapped pixel shows up. At the limit of 63 the channels reach 253, 254 and 255,
    // so none carries into the next. Pattern(2, 1) gives red 9, green 6, blue 9, which is
    // 0xFF090609.
    return 0xFF000000u | uint32_t(x * 4 + 1) << 16 | uint32_t(y * 4 + 2) << 8 |
           uint32_t((x + y) * 2 + 3);
}

// Masks off the top byte before colours are compared, since GDI gives it no defined value.
const uint32_t kRgb = 0x00FFFFFFu;
// Marks a pixel as not drawn. It cannot be mistaken for a pattern pixel: its red is 0x12, or 18,
// while Pattern's red is always one more than a multiple of 4. Its top byte is zero, so it
// compares directly with masked values.
const uint32_t kSentinel = 0x00123456u;

// Fills the whole bitmap through a lock.
void FillBitmap(VaskelBitmap bitmap, const std::function<uint32_t(int, int)>& pixel) {
    VaskelBitmapLock lock = {};
    // A failed ASSERT returns from this helper only; the calling test carries on with the failure
    // recorded.
    ASSERT_NE(0, LockBitmapBits(bitmap, &lock, nullptr));
    for (int y = 0; y < lock.height; ++y) {
        // The stride counts bytes, not pixels, so the row address is computed on a char pointer
        // before the cast.
        uint32_t* row = reinterpret_cast<uint32_t*>(static_cast<char*>(lock.bits) + y * lock.stride);
        for (int x = 0; x < lock.width; ++x) row[x] = pixel(x, y);
    }
    ASSERT_NE(0, UnlockBitmapBits(bitmap, 0));
}

// The caller owns the returned bitmap and must delete it. Both sides must stay at or below 64 for
// the pattern to be valid. The check is an EXPECT because an ASSERT does not compile in a function
// that returns a value.
VaskelBitmap PatternBitmap(int width, int height) {
    VaskelBitmap bitmap = CreateMemBitmap(width, height);
    EXPECT_NE(0u, bitmap);
    FillBitmap(bitmap, Pattern);
    return bitmap;
}

// A top-down 32-bit DIB section selected into a memory DC: a real GDI target
// whose pixels can be read back.
class DibTarget {
public:
    DibTarget(int width, int height) : width_(width) {
        BITMAPINFO info = {};
        info.bmiHeader.biSize = sizeof(info.bmiHeader);
        info.bmiHeader.biWidth = width;
        // A negative height makes the section top-down, so row 0 in memory is the top row and Rgb
        // can index without flipping y.
        info.bmiHeader.biHeight = -height;
        info.bmiHeader.biPlanes = 1;
        info.bmiHeader.biBitCount = 32;
        info.bmiHeader.biCompression = BI_RGB;
        dc_ = CreateCompatibleDC(nullptr);
        dib_ = CreateDIBSection(dc_, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&bits_),
                                nullptr, 0);
        old_ = SelectObject(dc_, dib_);
        for (int i = 0; i < width * height; ++i) bits_[i] = kSentinel;
    }
    ~DibTarget() {
        // The original object goes back first, because GDI does not delete a bitmap that is still
        // selected into a device context.
        SelectObject(dc_, old_);
        DeleteObject(dib_);
        DeleteDC(dc_);
    }
    // The destructor frees the GDI handles, so a copy would free them a second time.
    DibTarget(const DibTarget&) = delete;
    DibTarget& operator=(const DibTarget&) = delete;

    bool IsValid() const { return dc_ != nullptr && dib_ != nullptr && bits_ != nullptr; }
    HDC Dc() const { return dc_; }
    uint32_t Rgb(int x, int y) const {
        // GDI may batch drawing calls; flushing makes sure they have reached the section's memory
        // before it is read directly.
        GdiFlush();
        // Rows of 32-bit pixels need no padding, so the width alone is the row step.
        return bits_[y * width_ + x] & kRgb;
    }

private:
    int width_;
    HDC dc_ = nullptr;
    HBITMAP dib_ = nullptr;
    HGDIOBJ old_ = nullptr;
    uint32_t* bits_ = nullptr;
};

// The canvas's colours, read back through GdiTransCanvas (the alpha byte does
// not survive GDI).
std::vector<uint32_t> CanvasRgb(VaskelCanvas canvas, int width, int height) {
    // Returns the pixels row by row, so callers find (x, y) at y * width + x. Source and
    // destination are the same rectangle, which keeps scaling out of the result.
    DibTarget target(width, height);
    EXPECT_TRUE(target.IsValid());
    RECT all = {0, 0, width, height};
    EXPECT_NE(0, GdiTransCanvas(target.Dc(), &all, canvas, &all, VASKEL_ALPHA_OPAQUE));
    std::vector<uint32_t> pixels;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) pixels.push_back(target.Rgb(x, y));
    return pixels;
}

}  // namespace

TEST(Vaskel32Sizes, RefusesEmptyOverflowingAndOversizedAreas) {
    // The limit applies to width x height x 4 bytes. 8192 x 8192 x 4 is exactly 256 MiB and
    // passes; one more row adds 32768 bytes and is refused. 32768 x 32769 x 4 exceeds 32 bits by
    // 131072, so a product kept in 32 bits would look like an acceptable size.
    struct Case {
        int width, height;
        bool accepted;
    } cases[] = {
        {1, 1, true},          {640, 480, true},
        {0, 1, false},         {1, 0, false},        {-1, 5, false},     {5, -1, false},
        {INT_MIN, INT_MIN, false},
        {65536, 65536, false},    // width x height x 4 wraps to 0 in 32 bits
        {32768, 32769, false},    // wraps to a small positive size
        {16384, 16385, false},    // wraps to 64 KiB
        {8192, 8193, false},      // one row past 256 MiB
        {1, 67108865, false},     // one pixel past 256 MiB
        {8192, 8192, true},       // exactly 256 MiB
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        VaskelBitmap bitmap = CreateMemBitmap(c.width, c.height);
        EXPECT_EQ(c.accepted, bitmap != 0);
        if (bitmap != 0) {
            SIZE size = {};
            EXPECT_NE(0, GetBitmapSize(bitmap, &size));
            EXPECT_EQ(c.width, size.cx);
            EXPECT_EQ(c.height, size.cy);
        }
        // Runs for refused sizes too, because deleting bitmap 0 counts as success. DeleteCanvas
        // refuses 0, hence the condition around it below.
        EXPECT_NE(0, DeleteBitmap(bitmap));
        VaskelCanvas canvas = CreateCanvas(c.width, c.height, 0);
        EXPECT_EQ(c.accepted, canvas != 0);
        if (canvas != 0) {
            EXPECT_NE(0, DeleteCanvas(canvas));
        }
    }
    EXPECT_EQ(0u, CreateCanvas(4, 4, 1)) << "canvas flags must be 0";
}

TEST(Vaskel32Lock, GivesStrideAndTheRectanglesTopLeftPixel) {
    VaskelBitmap bitmap = CreateMemBitmap(5, 4);
    ASSERT_NE(0u, bitmap);

    VaskelBitmapLock lock = {};
    ASSERT_NE(0, LockBitmapBits(bitmap, &lock, nullptr));
    EXPECT_EQ(5, lock.width);
    EXPECT_EQ(4, lock.height);
    EXPECT_EQ(32, lock.format);
    // Five pixels of 4 bytes make 20, so the rows are contiguous and the loop below can walk all
    // 20 pixels as one array.
    EXPECT_EQ(20, lock.stride);
    const uint32_t* all = static_cast<const uint32_t*>(lock.bits);
    for (int i = 0; i < 20; ++i) ASSERT_EQ(0u, all[i]) << "a new bitmap is zero";
    EXPECT_EQ(0, LockBitmapBits(bitmap, &lock, nullptr)) << "already locked";
    ASSERT_NE(0, UnlockBitmapBits(bitmap, 0));
    EXPECT_EQ(0, UnlockBitmapBits(bitmap, 0)) << "not locked";

    FillBitmap(bitmap, Pattern);
    // Each rectangle is followed by the part expected after clipping to 5 x 4. For {-2, -1, 2, 9}
    // that is columns 0 to 1 and rows 0 to 3. In the last case right minus left does not fit in an
    // int, so clipping has to come before any width is computed.
    struct Case {
        RECT rect;
        int left, top, width, height;
    } cases[] = {
        {{1, 2, 4, 4}, 1, 2, 3, 2},
        {{-2, -1, 2, 9}, 0, 0, 2, 4},               // clipped to the bitmap
        {{4, 3, INT_MAX, INT_MAX}, 4, 3, 1, 1},
        {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, 0, 0, 5, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.left << "," << c.top << " " << c.width << "x"
                                        << c.height);
        VaskelBitmapLock part = {};
        ASSERT_NE(0, LockBitmapBits(bitmap, &part, &c.rect));
        EXPECT_EQ(c.width, part.width);
        EXPECT_EQ(c.height, part.height);
        // A partial lock points into the full bitmap, so its stride is still that of a whole row,
        // not part.width x 4.
        EXPECT_EQ(20, part.stride);
        for (int y = 0; y < part.height; ++y)
            for (int x = 0; x < part.width; ++x) {
                const char* row = static_cast<const char*>(part.bits) + y * part.stride;
                EXPECT_EQ(Pattern(c.left + x, c.top + y), reinterpret_cast<const uint32_t*>(row)[x]);
            }
        EXPECT_NE(0, UnlockBitmapBits(bitmap, 0));
    }

    // In order: zero width, left beyond right, starting just past the right edge, and ending at
    // row 0. Right and bottom are exclusive, so the last two touch the bitmap without covering a
    // pixel.
    const RECT refused[] = {{2, 2, 2, 3}, {3, 1, 1, 3}, {5, 0, 9, 4}, {0, -5, 5, 0}};
    for (const RECT& r : refused) {
        SCOPED_TRACE(testing::Message() << r.left << "," << r.top << "," << r.right << ","
                                        << r.bottom);
        EXPECT_EQ(0, LockBitmapBits(bitmap, &lock, &r));
    }
    EXPECT_NE(0, LockBitmapBits(bitmap, &lock, nullptr)) << "a refused lock leaves it unlocked";
    EXPECT_NE(0, UnlockBitmapBits(bitmap, 0));
    // The bitmap is unlocked at this point, so the null lock structure is what causes the refusal.
    EXPECT_EQ(0, LockBitmapBits(bitmap, nullptr, nullptr));
    EXPECT_NE(0, DeleteBitmap(bitmap));
}

TEST(Vaskel32Handles, EveryCallTakesABadHandle) {
    // These handles are deleted before the live objects are created, so the test also requires
    // that an old handle does not become valid again when new objects appear.
    VaskelBitmap deletedBitmap = CreateMemBitmap(2, 2);
    ASSERT_NE(0, DeleteBitmap(deletedBitmap));
    VaskelCanvas deletedCanvas = CreateCanvas(2, 2, 0);
    ASSERT_NE(0, DeleteCanvas(deletedCanvas));
    VaskelBitmap liveBitmap = CreateMemBitmap(2, 2);
    VaskelCanvas liveCanvas = CreateCanvas(2, 2, 0);
    ASSERT_NE(0u, liveBitmap);
    ASSERT_NE(0u, liveCanvas);
    DibTarget target(2, 2);
    ASSERT_TRUE(target.IsValid());

    // Each handle is bad both as a bitmap and as a canvas, except that the
    // live ones are bad only in the other role.
    struct Case {
        const char* what;
        uint32_t bitmap, canvas;
    } cases[] = {
        {"zero", 0, 0},
        {"made up", 0xDEADBEEFu, 0xDEADBEEFu},
        {"small", 1, 1},
        {"deleted", deletedBitmap, deletedCanvas},
        {"other kind", liveCanvas, liveBitmap},
    };
    RECT rect = {0, 0, 2, 2};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Seeded with 7 so that the check below can tell whether a failed call wrote to the
        // output.
        SIZE size = {7, 7};
        VaskelBitmapLock lock = {};
        EXPECT_EQ(0, GetBitmapSize(c.bitmap, &size));
        EXPECT_EQ(7, size.cx);
        EXPECT_EQ(0, LockBitmapBits(c.bitmap, &lock, &rect));
        EXPECT_EQ(0, UnlockBitmapBits(c.bitmap, 0));
        EXPECT_EQ(0, SetBitmapFilter(c.bitmap, VASKEL_FILTER_SMOOTH));
        EXPECT_EQ(0, FillSolidRectEx(c.canvas, 0, &rect, 0));
        EXPECT_EQ(0, SetCanvasFilter(c.canvas, VASKEL_FILTER_SMOOTH));
        // This call and the next pair one bad handle with one live handle, so each refusal can be
        // traced to a single argument.
        EXPECT_EQ(0, DrawBitmap(c.canvas, &rect, liveBitmap, VASKEL_DRAW_COPY));
        EXPECT_EQ(0, DrawBitmap(liveCanvas, &rect, c.bitmap, VASKEL_DRAW_COPY));
        EXPECT_EQ(0, GdiTransCanvas(target.Dc(), &rect, c.canvas, &rect, VASKEL_ALPHA_OPAQUE));
        // Zero is left out because DeleteBitmap accepts it, as checked after the loop.
        if (c.bitmap != 0) {
            EXPECT_EQ(0, DeleteBitmap(c.bitmap));
        }
        EXPECT_EQ(0, DeleteCanvas(c.canvas));
    }
    EXPECT_NE(0, DeleteBitmap(0)) << "0 is accepted";
    EXPECT_EQ(0xFFFFFFu & kSentinel, target.Rgb(0, 0)) << "nothing reached the target";

    // The live objects survived being named in the wrong role.
    SIZE size = {};
    EXPECT_NE(0, GetBitmapSize(liveBitmap, &size));
    EXPECT_NE(0, FillSolidRectEx(liveCanvas, 0, nullptr, 0));
    EXPECT_NE(0, DeleteBitmap(liveBitmap));
    EXPECT_NE(0, DeleteCanvas(liveCanvas));
}

TEST(Vaskel32Handles, ConcurrentUseOfTheTableIsSafe) {
    // Worker threads only set this flag; the main thread checks it once after all joins. Every
    // thread captures the locals by reference, so the joins must also come before the function
    // returns.
    std::atomic<bool> failed(false);
    std::atomic<uint32_t> lastHandle(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                VaskelBitmap bitmap = CreateMemBitmap(8, 8);
                VaskelBitmapLock lock = {};
                if (bitmap == 0 || !LockBitmapBits(bitmap, &lock, nullptr) ||
                    !UnlockBitmapBits(bitmap, 0))
                    failed = true;
                // Published before the deletion, so the other thread can pick the handle up while
                // it is live, during its deletion or afterwards.
                lastHandle = bitmap;
                if (!DeleteBitmap(bitmap)) failed = true;
            }
        });
    }
    // Meanwhile another thread uses handles that are being deleted.
    threads.emplace_back([&] {
        VaskelCanvas canvas = CreateCanvas(8, 8, 0);
        for (int i = 0; i < 8000; ++i) {
            uint32_t handle = lastHandle.load();
            // The results are ignored because the handle may be zero, live or already deleted, and
            // either answer is legitimate. What matters is that these calls neither crash nor make
            // a creator's own lock, unlock or delete fail.
            SIZE size = {};
            GetBitmapSize(handle, &size);
            DrawBitmap(canvas, nullptr, handle, VASKEL_DRAW_COPY);
        }
        DeleteCanvas(canvas);
    });
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(failed);
}

TEST(Vaskel32Canvas, FillIsClippedAndTakesFlagsZeroOnly) {
    VaskelCanvas canvas = CreateCanvas(6, 4, 0);
    ASSERT_NE(0u, canvas);
    EXPECT_NE(0, FillSolidRectEx(canvas, 0xFF102030u, nullptr, 0));
    // Clipped to the 6 x 4 canvas, this covers columns 0 to 2 and rows 1 to 3, which is the
    // condition used in the pixel check below.
    RECT part = {-2, 1, 3, 9};
    EXPECT_NE(0, FillSolidRectEx(canvas, 0xFFA0B0C0u, &part, 0));
    // A fill that misses the canvas succeeds, whereas LockBitmapBits refuses a rectangle that
    // misses the bitmap.
    RECT outside = {7, 0, 9, 4};
    EXPECT_NE(0, FillSolidRectEx(canvas, 0xFFFFFFFFu, &outside, 0)) << "nothing left: no-op";
    // White differs from both earlier colours, so the comparison below would also reveal a refused
    // fill that painted anyway.
    EXPECT_EQ(0, FillSolidRectEx(canvas, 0xFFFFFFFFu, nullptr, 1));

    std::vector<uint32_t> rgb = CanvasRgb(canvas, 6, 4);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 6; ++x) {
            SCOPED_TRACE(testing::Message() << x << "," << y);
            EXPECT_EQ((x < 3 && y >= 1) ? 0xA0B0C0u : 0x102030u, rgb[y * 6 + x]);
        }
    EXPECT_NE(0, DeleteCanvas(canvas));
}

TEST(Vaskel32Draw, EqualSizeCopiesExactlyAndClipsToTheCanvas) {
    VaskelBitmap bitmap = PatternBitmap(5, 3);
    VaskelCanvas canvas = CreateCanvas(8, 6, 0);
    ASSERT_NE(0u, canvas);
    // Smooth filters must not touch an unscaled copy.
    EXPECT_NE(0, SetCanvasFilter(canvas, VASKEL_FILTER_SMOOTH));
    EXPECT_NE(0, SetBitmapFilter(bitmap, VASKEL_FILTER_SMOOTH));

    // All four are 5 x 3, the bitmap's own size. With {-3, -2, 2, 1} only two pixels stay visible,
    // and canvas pixel (0, 0) must show bitmap pixel (3, 2): clipping must move the source start
    // as well.
    const RECT dests[] = {{2, 1, 7, 4}, {-3, -2, 2, 1}, {5, 4, 10, 7}, {0, 0, 5, 3}};
    for (const RECT& d : dests) {
        SCOPED_TRACE(testing::Message() << d.left << "," << d.top);
        // Repainting for each case keeps pixels of the previous draw from passing as new ones.
        EXPECT_NE(0, FillSolidRectEx(canvas, kSentinel, nullptr, 0));
        EXPECT_NE(0, DrawBitmap(canvas, &d, bitmap, VASKEL_DRAW_COPY));
        std::vector<uint32_t> rgb = CanvasRgb(canvas, 8, 6);
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 8; ++x) {
                const bool inside = x >= d.left && x < d.right && y >= d.top && y < d.bottom;
                ASSERT_EQ(inside ? Pattern(x - d.left, y - d.top) & kRgb : kSentinel, rgb[y * 8 + x])
                    << x << "," << y;
            }
    }
    EXPECT_EQ(0, DrawBitmap(canvas, nullptr, bitmap, 0)) << "only the copy mode";
    // A rectangle with its corners reversed is accepted as nothing to draw; it is neither an error
    // nor a mirrored copy.
    RECT inverted = {4, 4, 1, 1};
    EXPECT_NE(0, DrawBitmap(canvas, &inverted, bitmap, VASKEL_DRAW_COPY));
    EXPECT_NE(0, DeleteBitmap(bitmap));
    EXPECT_NE(0, DeleteCanvas(canvas));
}

TEST(Vaskel32Draw, NearestScalingPicksTheCoveringPixel) {
    VaskelCanvas canvas = CreateCanvas(6, 6, 0);
    ASSERT_NE(0u, canvas);
    struct Case {
        int srcWidth, srcHeight;
        RECT dest;
    } cases[] = {
        {2, 2, {0, 0, 4, 4}},  // up 2x
        {4, 4, {1, 1, 3, 3}},  // down 2x
        {3, 2, {0, 0, 5, 6}},  // uneven
        {2, 3, {-2, 1, 6, 4}}, // partly outside the canvas
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.srcWidth << "x" << c.srcHeight << " to "
                                        << c.dest.right - c.dest.left << "x"
                                        << c.dest.bottom - c.dest.top);
        VaskelBitmap bitmap = PatternBitmap(c.srcWidth, c.srcHeight);
        EXPECT_NE(0, FillSolidRectEx(canvas, kSentinel, nullptr, 0));
        EXPECT_NE(0, DrawBitmap(canvas, &c.dest, bitmap, VASKEL_DRAW_COPY));
        std::vector<uint32_t> rgb = CanvasRgb(canvas, 6, 6);
        // The scale comes from the full destination, not its visible part. In the last case dw is
        // 8, so canvas column 1 maps to 3.5 x 2 / 8 = 0.875, source column 0, and column 2 maps to
        // 1.125, source column 1.
        const int dw = c.dest.right - c.dest.left, dh = c.dest.bottom - c.dest.top;
        for (int y = 0; y < 6; ++y)
            for (int x = 0; x < 6; ++x) {
                uint32_t expected = kSentinel;
                if (x >= c.dest.left && x < c.dest.right && y >= c.dest.top && y < c.dest.bottom) {
                    // The source pixel under the destination pixel's centre.
                    const int sx = int((x - c.dest.left + 0.5) * c.srcWidth / dw);
                    // Sampling at centres matters when the sizes do not divide evenly: 3 columns
                    // stretched to 5 give 0.3, 0.9, 1.5, 2.1 and 2.7, hence source columns 0, 0,
                    // 1, 2, 2. Shrinking 4 to 2 picks columns 1 and 3, not 0 and 2.
                    const int sy = int((y - c.dest.top + 0.5) * c.srcHeight / dh);
                    expected = Pattern(sx, sy) & kRgb;
                }
                ASSERT_EQ(expected, rgb[y * 6 + x]) << x << "," << y;
            }
        EXPECT_NE(0, DeleteBitmap(bitmap));
    }
    EXPECT_NE(0, DeleteCanvas(canvas));
}

TEST(Vaskel32Draw, SmoothOnlyWhenBitmapAndCanvasAskForIt) {
    // Black and white, stretched from 2 to 4 pixels.
    VaskelBitmap bitmap = CreateMemBitmap(2, 1);
    FillBitmap(bitmap, [](int x, int) { return x == 0 ? 0xFF000000u : 0xFFFFFFFFu; });
    VaskelCanvas canvas = CreateCanvas(4, 1, 0);
    ASSERT_NE(0u, canvas);
    RECT dest = {0, 0, 4, 1};

    // The smooth values are linear blends between source pixel centres. The four target centres
    // fall at -0.25, 0.25, 0.75 and 1.25 in source pixels; the outer two clamp to pure black and
    // white, and the inner two give 63.75 and 191.25. If either side asks for nearest, each source
    // pixel is simply doubled.
    struct Case {
        uint32_t bitmapFilter, canvasFilter;
        int grey[4];  // the blue channel of each pixel
    } cases[] = {
        {VASKEL_FILTER_SMOOTH, VASKEL_FILTER_SMOOTH, {0, 64, 191, 255}},
        {VASKEL_FILTER_NEAREST, VASKEL_FILTER_SMOOTH, {0, 0, 255, 255}},
        {VASKEL_FILTER_SMOOTH, VASKEL_FILTER_NEAREST, {0, 0, 255, 255}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.bitmapFilter << " " << c.canvasFilter);
        // Filters are stored on the objects and outlast a draw, so each case sets both.
        EXPECT_NE(0, SetBitmapFilter(bitmap, c.bitmapFilter));
        EXPECT_NE(0, SetCanvasFilter(canvas, c.canvasFilter));
        EXPECT_NE(0, DrawBitmap(canvas, &dest, bitmap, VASKEL_DRAW_COPY));
        std::vector<uint32_t> rgb = CanvasRgb(canvas, 4, 1);
        for (int x = 0; x < 4; ++x) {
            // The tolerance of 1 allows for different rounding of the fractional blends.
            EXPECT_NEAR(c.grey[x], int(rgb[x] & 0xFF), 1) << x;
            EXPECT_EQ(rgb[x] & 0xFF, (rgb[x] >> 16) & 0xFF) << "channels mixed alike";
        }
    }
    EXPECT_EQ(0, SetBitmapFilter(bitmap, 2)) << "unknown filter";
    EXPECT_EQ(0, SetCanvasFilter(canvas, 0x2000000u)) << "unknown filter";
    EXPECT_NE(0, DeleteBitmap(bitmap));
    EXPECT_NE(0, DeleteCanvas(canvas));
}

TEST(Vaskel32Gdi, PutsTheSourceRectangleOntoADeviceContext) {
    VaskelCanvas canvas = CreateCanvas(6, 4, 0);
    ASSERT_NE(0u, canvas);
    VaskelBitmap bitmap = PatternBitmap(6, 4);
    ASSERT_NE(0, DrawBitmap(canvas, nullptr, bitmap, VASKEL_DRAW_COPY));

    // The drawn rectangle is listed apart from dest because a source reaching outside the canvas
    // fills only part of it. With source columns -2 to 1, target columns 0 and 1 have no canvas
    // pixel and keep the sentinel, while column 2 shows canvas column 0. The bottom rows case
    // would expose a vertical flip or an offset counted from the wrong edge.
    struct Case {
        const char* what;
        RECT source, dest;
        int scale;   // target pixels per canvas pixel
        RECT drawn;  // the target area that changes
    } cases[] = {
        {"whole", {0, 0, 6, 4}, {0, 0, 6, 4}, 1, {0, 0, 6, 4}},
        {"part moved", {2, 1, 5, 3}, {1, 4, 4, 6}, 1, {1, 4, 4, 6}},
        {"bottom rows", {0, 2, 6, 4}, {2, 0, 8, 2}, 1, {2, 0, 8, 2}},
        {"source past the canvas", {-2, 0, 2, 2}, {0, 0, 4, 2}, 1, {2, 0, 4, 2}},
        {"scaled 2x", {1, 1, 3, 3}, {0, 0, 4, 4}, 2, {0, 0, 4, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DibTarget target(8, 8);
        ASSERT_TRUE(target.IsValid());
        EXPECT_NE(0, GdiTransCanvas(target.Dc(), &c.dest, canvas, &c.source, VASKEL_ALPHA_OPAQUE));
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 8; ++x) {
                const bool inside = x >= c.drawn.left && x < c.drawn.right && y >= c.drawn.top &&
                                    y < c.drawn.bottom;
                // Undoes the move and the scale by integer division: in the 2x case target column
                // 3 gives 1 + 3 / 2 = 2. Outside the drawn area the result may be meaningless, but
                // it is then not used.
                const int px = c.source.left + (x - c.dest.left) / c.scale;
                const int py = c.source.top + (y - c.dest.top) / c.scale;
                ASSERT_EQ(inside ? Pattern(px, py) & kRgb : kSentinel, target.Rgb(x, y))
                    << x << "," << y;
            }
    }

    DibTarget target(8, 8);
    RECT all = {0, 0, 6, 4};
    EXPECT_EQ(0, GdiTransCanvas(target.Dc(), &all, canvas, &all, 128)) << "only opaque";
    EXPECT_EQ(0, GdiTransCanvas(nullptr, &all, canvas, &all, VASKEL_ALPHA_OPAQUE));
    // The destination is required here, although DrawBitmap and FillSolidRectEx take null to mean
    // the whole canvas.
    EXPECT_EQ(0, GdiTransCanvas(target.Dc(), nullptr, canvas, &all, VASKEL_ALPHA_OPAQUE));
    EXPECT_EQ(0, GdiTransCanvas(reinterpret_cast<HDC>(0x1234), &all, canvas, &all,
                                VASKEL_ALPHA_OPAQUE))
        << "GDI refuses a bad device context";
    // The refused calls that named this target and a rectangle all started at (0, 0), so this
    // pixel would have changed if one had drawn.
    EXPECT_EQ(kSentinel, target.Rgb(0, 0));
    EXPECT_NE(0, DeleteBitmap(bitmap));
    EXPECT_NE(0, DeleteCanvas(canvas));
}
