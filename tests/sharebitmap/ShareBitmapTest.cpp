/*
 * Checks a bitmap shared between a writing side and a reading side through a named mutex and a
 * named memory block. In a typical test one ShareBitmap creates and writes, another opens and
 * reads, and a RawBlock looks at the same memory by name, so that results are compared with the
 * shared bytes themselves. Source pixels come from Pattern and read targets start as kSentinel,
 * which tells copied, unwritten and untouched pixels apart. The tests near the end run the reader
 * or a mutex holder in a child process, and killing the holder leaves the mutex abandoned.
 */
#include <gtest/gtest.h>

#include <windows.h>

#include <climits>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "TrelmIPC.h"
#include "Vaskel32.h"
#include "sharebitmap/NamedMutex.h"
#include "sharebitmap/ShareBitmap.h"
#include "sharebitmap/ShareBitmapHolder.h"
#include "support/ChildProcess.h"
#include "support/HandleProbe.h"

// RECT lives in the global namespace: so must its operators, for lookup.
bool operator==(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
// Lets a failed EXPECT_EQ print the four edges of both rectangles, where gtest would otherwise
// dump the bytes of the struct.
std::ostream& operator<<(std::ostream& out, const RECT& r) {
    return out << "{" << r.left << "," << r.top << "," << r.right << "," << r.bottom << "}";
}

using wl::ShareBitmap;
using wl::ShareBitmapHolder;

namespace {

// An untouched target pixel cannot pass for a copied one: the top byte here is A5, Pattern sets it
// to FF, and an unwritten pixel of a new block is 0.
const uint32_t kSentinel = 0xA5A5A5A5u;

// A base name no other test (or test process) uses.
std::string UniqueBase(const char* tag) {
    // The process id keeps test processes running at the same time apart, and the counter keeps
    // calls within one process apart. Both are needed because the names become system objects that
    // other processes can open.
    static int counter = 0;
    return std::string("sbt_") + tag + "_" + std::to_string(GetCurrentProcessId()) + "_" +
           std::to_string(++counter);
}

// Wide and Narrow convert one character at a time, which keeps only ASCII text intact. The object
// names passed through them are ASCII.
std::wstring Wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }
std::string Narrow(const wchar_t* text) { return std::string(text, text + wcslen(text)); }

// Keeps x in bits 12 to 23 and y + 1 in the low 12 bits, so Pattern(3, 1) is 0xFF003002. Two
// positions give different values as long as x stays below 4096 and y below 4095.
uint32_t Pattern(int x, int y) { return 0xFF000000u | uint32_t(x) << 12 | (uint32_t(y) + 1); }

// Right and bottom are exclusive: {1, 0, 3, 2} holds columns 1 and 2 of rows 0 and 1. An inverted
// or zero-width rectangle therefore holds no pixel, which the clipping tests rely on.
bool Inside(const RECT& r, int x, int y) {
    return x >= r.left && x < r.right && y >= r.top && y < r.bottom;
}

// A Vaskel32 bitmap that frees itself.
class Bitmap {
public:
    // A null pixel function fills the bitmap with kSentinel, which is how read targets are made;
    // sources pass Pattern. If the lock fails, the pixels are not filled.
    Bitmap(int width, int height, uint32_t (*pixel)(int, int))
        : handle_(CreateMemBitmap(width, height)), width_(width), height_(height) {
        VaskelBitmapLock lock = {};
        if (!LockBitmapBits(handle_, &lock, nullptr)) return;
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) Row(lock, y)[x] = pixel ? pixel(x, y) : kSentinel;
        UnlockBitmapBits(handle_, 0);
    }
    ~Bitmap() { DeleteBitmap(handle_); }
    // Not copyable, because the destructor of a copy would delete the same handle a second time.
    Bitmap(const Bitmap&) = delete;
    Bitmap& operator=(const Bitmap&) = delete;

    VaskelBitmap Handle() const { return handle_; }
    // ReadToBitmap takes a pointer to the handle, not the handle itself.
    VaskelBitmap* Address() { return &handle_; }
    // Locking a rectangle of one pixel makes lock.bits point at that pixel, so no row offset is
    // computed. A failed lock gives 0xDEADDEAD, which matches neither Pattern, kSentinel nor 0, so
    // the caller's comparison fails instead of passing by chance.
    uint32_t At(int x, int y) const {
        VaskelBitmapLock lock = {};
        RECT one = {x, y, x + 1, y + 1};
        if (!LockBitmapBits(handle_, &lock, &one)) return 0xDEADDEADu;
        uint32_t value = *static_cast<uint32_t*>(lock.bits);
        UnlockBitmapBits(handle_, 0);
        return value;
    }
    int Width() const { return width_; }
    int Height() const { return height_; }

private:
    // Rows lie stride bytes apart, which need not equal width * 4, so the offset is added to a
    // char pointer before the cast to pixels.
    static uint32_t* Row(const VaskelBitmapLock& lock, int y) {
        return reinterpret_cast<uint32_t*>(static_cast<char*>(lock.bits) + y * lock.stride);
    }
    VaskelBitmap handle_;
    int width_, height_;
};

// Direct access to a block by name, as the other process sees it.
class RawBlock {
public:
    // Attaches to a block that must already exist; IsValid is false when there is none by that
    // name. The constructor below creates one of any size, so that a test can plant a block that
    // does not fit its image.
    explicit RawBlock(const std::string& name) : memory_(ShareMemoryOpen(name.c_str())) {}
    RawBlock(const std::string& name, uint32_t size)
        : memory_(ShareMemoryCreate(name.c_str(), size)) {}
    ~RawBlock() {
        if (memory_ != 0) ShareMemoryDisconnect(memory_);
    }
    RawBlock(const RawBlock&) = delete;
    RawBlock& operator=(const RawBlock&) = delete;

    bool IsValid() const { return memory_ != 0; }
    uint32_t Size() const { return ShareMemoryGetSize(memory_); }
    unsigned char* Data() const { return static_cast<unsigned char*>(ShareMemoryGetData(memory_)); }
    // The block starts with the dirty rectangle, 16 bytes as a RECT. It is read and written here
    // without taking the mutex, so call this while no other thread or process is using the block.
    RECT Rect() const {
        RECT r;
        std::memcpy(&r, Data(), sizeof(r));
        return r;
    }
    void SetRect(const RECT& r) { std::memcpy(Data(), &r, sizeof(r)); }
    // Pixels follow the rectangle row by row without padding. In a 4 x 2 image, pixel (3, 1) is at
    // 16 + (1 * 4 + 3) * 4 = 44, the last four bytes of the 48-byte block. Nothing checks x and y
    // against the block.
    uint32_t Pixel(int width, int x, int y) const {
        uint32_t value;
        std::memcpy(&value, Data() + 16 + (y * width + x) * 4, 4);
        return value;
    }

private:
    TrelmMemory memory_;
};

// Four zeros stand for nothing dirty, both in the block and as the last rectangle a reader
// reports.
const RECT kEmpty = {0, 0, 0, 0};

}  // namespace

TEST(ShareBitmapNames, NamesAndBlockSizes) {
    EXPECT_EQ("w_h_7_SB_MUTEX", ShareBitmap::MutexName("w_h_7"));
    EXPECT_EQ("w_h_7_SB_SHAREMEMORY_4_2", ShareBitmap::MemoryName("w_h_7", 4, 2));
    EXPECT_EQ("__-5_SB_SHAREMEMORY_-1_3", ShareBitmap::MemoryName("__-5", -1, 3));

    // A size is 16 + width * height * 4, so 4 x 2 gives 48, and 0 means refused. 8191 x 8192 gives
    // 268402704, just under the 256 MiB limit of 268435456. Two negative sides have a positive
    // product, so the INT_MIN case needs the sides checked one by one and not only their product.
    struct Case {
        int32_t width, height;
        uint32_t size;
    } cases[] = {
        {4, 2, 48},
        {1, 1, 20},
        {8191, 8192, 16 + 8191u * 8192u * 4u},
        {0, 2, 0},
        {4, -1, 0},
        {INT_MIN, INT_MIN, 0},
        {65536, 65536, 0},  // 16 + 2^34: 16 in 32 bits
        {32768, 32768, 0},  // 16 + 2^32
        {8192, 8192, 0},    // the image alone is the whole 256 MiB
        {INT_MAX, INT_MAX, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height);
        EXPECT_EQ(c.size, ShareBitmap::BlockSize(c.width, c.height));
    }
}

TEST(ShareBitmapLayout, CreateMakesTheNamedObjectsAndWritesInPlace) {
    const std::string base = UniqueBase("layout");
    ShareBitmap worker;
    ASSERT_TRUE(worker.Create(base, 4, 2));
    EXPECT_FALSE(worker.Create(base, 4, 2)) << "already open";

    // The names are spelled out here instead of taken from MutexName and MemoryName, so the test
    // also pins what another process has to open.
    HANDLE mutex = OpenMutexA(SYNCHRONIZE, FALSE, (base + "_SB_MUTEX").c_str());
    EXPECT_NE(nullptr, mutex);
    if (mutex != nullptr) CloseHandle(mutex);
    RawBlock raw(base + "_SB_SHAREMEMORY_4_2");
    ASSERT_TRUE(raw.IsValid());
    EXPECT_EQ(48u, raw.Size());
    EXPECT_EQ(kEmpty, raw.Rect());

    Bitmap source(4, 2, Pattern);
    ASSERT_TRUE(worker.WriteFromBitmap(source.Handle(), RECT{1, 0, 3, 2}));
    EXPECT_EQ((RECT{1, 0, 3, 2}), raw.Rect());
    // A source pixel lands at its own coordinates in the image, not at the image's corner. Columns
    // 0 and 3 lie outside the written rectangle and keep the zeros of the new block.
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 4; ++x)
            EXPECT_EQ(x >= 1 && x < 3 ? Pattern(x, y) : 0u, raw.Pixel(4, x, y)) << x << "," << y;
    // Closing reports whether there was something to close, so the second call returns false.
    EXPECT_TRUE(worker.Close());
    EXPECT_FALSE(worker.Close());
    EXPECT_FALSE(worker.WriteFromBitmap(source.Handle(), RECT{0, 0, 1, 1})) << "closed";
}

TEST(ShareBitmapReadWrite, ReadCopiesTheUnionOfWritesAndEmptiesIt) {
    const std::string base = UniqueBase("union");
    ShareBitmap worker, host;
    ASSERT_TRUE(worker.Create(base, 6, 3));
    ASSERT_TRUE(host.Open(base, 6, 3));
    EXPECT_FALSE(host.Open(base, 6, 3)) << "already open";
    Bitmap source(6, 3, Pattern);
    ASSERT_TRUE(worker.WriteFromBitmap(source.Handle(), RECT{0, 0, 2, 2}));
    ASSERT_TRUE(worker.WriteFromBitmap(source.Handle(), RECT{3, 1, 4, 2}));
    RawBlock raw(ShareBitmap::MemoryName(base, 6, 3));
    ASSERT_TRUE(raw.IsValid());
    // The block holds one rectangle, not a list: the smallest left and top with the largest right
    // and bottom. {0, 0, 2, 2} and {3, 1, 4, 2} thus become {0, 0, 4, 2}.
    EXPECT_EQ((RECT{0, 0, 4, 2}), raw.Rect());

    Bitmap target(6, 3, nullptr);
    ASSERT_TRUE(host.ReadToBitmap(target.Address()));
    const RECT dirty = {0, 0, 4, 2};
    EXPECT_EQ(dirty, host.GetDirtyRect());
    EXPECT_EQ(kEmpty, raw.Rect());
    for (int y = 0; y < 3; ++y)
        for (int x = 0; x < 6; ++x) {
            SCOPED_TRACE(testing::Message() << x << "," << y);
            // Pixel (2, 0) shows the difference: it is in the union but in neither write, so the
            // read replaces its kSentinel with 0.
            const bool written = Inside(RECT{0, 0, 2, 2}, x, y) || Inside(RECT{3, 1, 4, 2}, x, y);
            // The whole union is copied, unwritten parts of it (still zero)
            // included; nothing outside it.
            EXPECT_EQ(written ? Pattern(x, y) : Inside(dirty, x, y) ? 0u : kSentinel,
                      target.At(x, y));
        }

    // Nothing dirty now: false, and the last rectangle is empty.
    EXPECT_FALSE(host.ReadToBitmap(target.Address()));
    EXPECT_EQ(kEmpty, host.GetDirtyRect());
    EXPECT_TRUE(host.Close());
    EXPECT_FALSE(host.ReadToBitmap(target.Address())) << "closed";
}

// A read with a budget takes whole rows from the top of the dirty part; what
// is left goes first in the next reads, ahead of what the worker marks
// meanwhile, so that a worker that keeps marking the top cannot starve the
// rows below it.
TEST(ShareBitmapReadWrite, ABudgetedReadTakesRowsInTurnAndStarvesNone) {
    const std::string base = UniqueBase("budget");
    ShareBitmap worker, host;
    ASSERT_TRUE(worker.Create(base, 8, 10));
    ASSERT_TRUE(host.Open(base, 8, 10));
    Bitmap source(8, 10, Pattern);
    Bitmap target(8, 10, nullptr);
    RawBlock raw(ShareBitmap::MemoryName(base, 8, 10));
    ASSERT_TRUE(worker.WriteFromBitmap(source.Handle(), RECT{1, 0, 5, 10}));
    // The budget is in bytes: a dirty row of 4 pixels takes 16, so 64 pays for four rows. The same
    // 64 bytes pay for only two rows when all 8 columns are dirty.
    const size_t fourRows = 4 * 4 * 4;  // of the 4 dirty columns
    bool more = false;

    ASSERT_TRUE(host.ReadToBitmap(target.Address(), fourRows, &more));
    EXPECT_EQ((RECT{1, 0, 5, 4}), host.GetDirtyRect());
    EXPECT_TRUE(more);
    EXPECT_TRUE(host.HasPending());
    // The first read takes over the whole rectangle and empties the shared one, although it copied
    // only rows 0 to 3. Rows 4 to 9 are now remembered by the host alone, and the worker's next
    // mark starts from an empty rectangle.
    EXPECT_EQ(kEmpty, raw.Rect()) << "the rest is the host's now";
    EXPECT_EQ(Pattern(1, 3), target.At(1, 3));
    EXPECT_EQ(kSentinel, target.At(1, 4));

    // The worker marks the top again: the rows left go first.
    ASSERT_TRUE(worker.WriteFromBitmap(source.Handle(), RECT{0, 0, 8, 1}));
    ASSERT_TRUE(host.ReadToBitmap(target.Address(), fourRows, &more));
    EXPECT_EQ((RECT{1, 4, 5, 8}), host.GetDirtyRect());
    EXPECT_TRUE(more);
    // One byte does not pay for a 16-byte row, yet a row is still copied. Otherwise a budget
    // smaller than a row would never get to the end.
    ASSERT_TRUE(host.ReadToBitmap(target.Address(), 1, &more));
    EXPECT_EQ((RECT{1, 8, 5, 9}), host.GetDirtyRect()) << "one row at least";
    ASSERT_TRUE(host.ReadToBitmap(target.Address(), fourRows, &more));
    // The budget had room for more, but the remaining row is not joined with the new mark. Joined,
    // the rectangle would have been {0, 0, 8, 10}, and rows already delivered would be copied
    // again.
    EXPECT_EQ((RECT{1, 9, 5, 10}), host.GetDirtyRect());
    EXPECT_TRUE(more) << "the top row marked meanwhile";
    ASSERT_TRUE(host.ReadToBitmap(target.Address(), fourRows, &more));
    EXPECT_EQ((RECT{0, 0, 8, 1}), host.GetDirtyRect());
    EXPECT_FALSE(more);
    EXPECT_FALSE(host.HasPending());
    // Only columns 1 to 4 are compared, since the others were marked in row 0 alone and are still
    // kSentinel below it.
    for (int y = 0; y < 10; ++y)
        for (int x = 1; x < 5; ++x) EXPECT_EQ(Pattern(x, y), target.At(x, y)) << x << "," << y;
    EXPECT_FALSE(host.ReadToBitmap(target.Address(), fourRows, &more));

    // A read without a budget takes what is left and what was marked since.
    ASSERT_TRUE(worker.WriteFromBitmap(source.Handle(), RECT{0, 2, 8, 10}));
    // Eight dirty columns take 32 bytes a row, so this read copies rows 2 and 3 and leaves {0, 4,
    // 8, 10}. The read without a budget then joins that with the new {0, 0, 1, 1}, which gives {0,
    // 0, 8, 10}.
    ASSERT_TRUE(host.ReadToBitmap(target.Address(), fourRows, &more));
    ASSERT_TRUE(worker.WriteFromBitmap(source.Handle(), RECT{0, 0, 1, 1}));
    ASSERT_TRUE(host.ReadToBitmap(target.Address()));
    EXPECT_EQ((RECT{0, 0, 8, 10}), host.GetDirtyRect());
    EXPECT_FALSE(host.HasPending());
    // Closing forgets what was left.
    ASSERT_TRUE(worker.WriteFromBitmap(source.Handle(), RECT{0, 0, 8, 10}));
    // Leaves rows 2 to 9 pending, so that Close has something to forget.
    ASSERT_TRUE(host.ReadToBitmap(target.Address(), fourRows, &more));
    EXPECT_TRUE(host.Close());
    EXPECT_FALSE(host.HasPending());
}

TEST(ShareBitmapReadWrite, ReadRefusesAnotherSizeOrBadTargetAndKeepsTheRectangle) {
    const std::string base = UniqueBase("other");
    ShareBitmap worker, host;
    ASSERT_TRUE(worker.Create(base, 4, 2));
    ASSERT_TRUE(host.Open(base, 4, 2));
    Bitmap source(4, 2, Pattern);
    ASSERT_TRUE(worker.WriteFromBitmap(source.Handle(), RECT{0, 0, 4, 2}));
    RawBlock raw(ShareBitmap::MemoryName(base, 4, 2));

    Bitmap wide(5, 2, nullptr), tall(4, 3, nullptr);
    VaskelBitmap none = 0, made_up = 0xDEADBEEFu;
    // In order: too wide, too tall, a zero handle, a handle that belongs to no bitmap, and no
    // pointer at all. Each refusal must come before the shared rectangle is emptied, or the read
    // into a fitting bitmap below would find nothing.
    VaskelBitmap* targets[] = {wide.Address(), tall.Address(), &none, &made_up, nullptr};
    for (VaskelBitmap* target : targets) {
        EXPECT_FALSE(host.ReadToBitmap(target));
        EXPECT_EQ((RECT{0, 0, 4, 2}), raw.Rect());
    }
    EXPECT_EQ(kSentinel, wide.At(0, 0));
    Bitmap right(4, 2, nullptr);
    EXPECT_TRUE(host.ReadToBitmap(right.Address()));
    EXPECT_EQ(Pattern(3, 1), right.At(3, 1));
}

// What is written is the overlap of the rectangle, the source and the 4 x 2 image. For "past the
// image", {2, 1, 10, 10} becomes {2, 1, 8, 8} in the source and {2, 1, 4, 2} in the image. An
// inverted rectangle counts as empty; its edges are not swapped. In "extremes" right - left does
// not fit in 32 bits, so clipping has to compare edges.
TEST(ShareBitmapReadWrite, WritesAreClippedToTheSourceAndTheImage) {
    struct Case {
        const char* what;
        int sourceWidth, sourceHeight;
        RECT rect, written;
    } cases[] = {
        {"source smaller", 3, 1, {-5, -5, 100, 100}, {0, 0, 3, 1}},
        {"past the image", 8, 8, {2, 1, 10, 10}, {2, 1, 4, 2}},
        {"wholly outside", 8, 8, {5, 0, 9, 2}, kEmpty},
        {"inverted", 8, 8, {3, 2, 1, 0}, kEmpty},
        {"extremes", 8, 8, {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, {0, 0, 4, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string base = UniqueBase("clip");
        ShareBitmap worker;
        ASSERT_TRUE(worker.Create(base, 4, 2));
        RawBlock raw(ShareBitmap::MemoryName(base, 4, 2));
        ASSERT_TRUE(raw.IsValid());
        Bitmap source(c.sourceWidth, c.sourceHeight, Pattern);
        // A write with nothing left after clipping still succeeds and leaves the dirty rectangle
        // empty. False is for a source that cannot be used, as in the second half of this test.
        EXPECT_TRUE(worker.WriteFromBitmap(source.Handle(), c.rect));
        EXPECT_EQ(c.written, raw.Rect());
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(Inside(c.written, x, y) ? Pattern(x, y) : 0u, raw.Pixel(4, x, y))
                    << x << "," << y;
    }

    const std::string base = UniqueBase("clipbad");
    ShareBitmap worker;
    ASSERT_TRUE(worker.Create(base, 4, 2));
    EXPECT_FALSE(worker.WriteFromBitmap(0, RECT{0, 0, 4, 2}));
    EXPECT_FALSE(worker.WriteFromBitmap(0xDEADBEEFu, RECT{0, 0, 4, 2}));
    RawBlock raw(ShareBitmap::MemoryName(base, 4, 2));
    EXPECT_EQ(kEmpty, raw.Rect());
}

TEST(ShareBitmapOpen, FailsUntilTheWorkerCreatedThatSize) {
    const std::string base = UniqueBase("early");
    ShareBitmap early;
    EXPECT_FALSE(early.Open(base, 4, 2)) << "no mutex yet";
    EXPECT_FALSE(early.IsOpen());

    ShareBitmap worker;
    ASSERT_TRUE(worker.Create(base, 4, 2));
    ShareBitmap otherSize;
    // The size is part of the block's name, so asking for 5 x 2 looks for a block that does not
    // exist, even though the mutex is there.
    EXPECT_FALSE(otherSize.Open(base, 5, 2)) << "no block of that size";
    EXPECT_EQ(0, otherSize.GetSize().cx);
    ShareBitmap refused;
    // Mutex and base name are fine here; a width of 0 has no valid block size, so the open is
    // refused.
    EXPECT_FALSE(refused.Open(base, 0, 2));

    ShareBitmap host;
    ASSERT_TRUE(host.Open(base, 4, 2));
    EXPECT_EQ(4, host.GetSize().cx);
    EXPECT_EQ(2, host.GetSize().cy);
}

// Blocks that a hostile or broken worker could leave under the expected names.
TEST(ShareBitmapHostile, BlockOfTheWrongSizeIsNeverRead) {
    const std::string base = UniqueBase("size");
    // The test makes the mutex itself, so that Open gets past it and the planted block is what
    // decides.
    wl::NamedMutex mutex;
    ASSERT_TRUE(mutex.Create(ShareBitmap::MutexName(base).c_str()));

    // Too small for the image, and smaller than the rectangle itself.
    for (uint32_t size : {40u, 8u, 1000u}) {
        SCOPED_TRACE(size);
        RawBlock raw(ShareBitmap::MemoryName(base, 4, 2), size);
        ASSERT_TRUE(raw.IsValid());
        std::memset(raw.Data(), 0, size);
        // The 8-byte block cannot hold a rectangle, so none is planted there. The other two get
        // one that covers the image, so their refused reads are due to the block's size. 1000
        // bytes would be enough for the image, but only exactly 48 is accepted.
        if (size >= 16) raw.SetRect(RECT{0, 0, 4, 2});

        ShareBitmap host;
        EXPECT_TRUE(host.Open(base, 4, 2)) << "opens as before; reads then fail";
        Bitmap target(4, 2, nullptr);
        EXPECT_FALSE(host.ReadToBitmap(target.Address()));
        EXPECT_EQ(kSentinel, target.At(0, 0));
        ShareBitmap worker;
        EXPECT_FALSE(worker.Create(base, 4, 2)) << "a block of another size exists";
    }

    // A size whose block overflows 32 bits: the block under its name is tiny.
    const std::string huge = ShareBitmap::MemoryName(base, 65536, 65536);
    // In 32 bits, 65536 * 65536 * 4 wraps to 0 and the block size to 16, exactly the size of this
    // block. A wrapped comparison would accept it, and the rectangle planted next would then lead
    // far past its end.
    RawBlock tiny(huge, 16);
    ASSERT_TRUE(tiny.IsValid());
    tiny.SetRect(RECT{0, 0, 65536, 65536});
    ShareBitmap host;
    EXPECT_FALSE(host.Open(base, 65536, 65536));
    ShareBitmap worker;
    EXPECT_FALSE(worker.Create(base, 65536, 65536));
    EXPECT_FALSE(worker.Create(base, 8192, 8192)) << "past 256 MiB";
}

TEST(ShareBitmapHostile, DirtyRectangleIsClippedOrTreatedAsEmpty) {
    const std::string base = UniqueBase("rect");
    ShareBitmap worker, host;
    ASSERT_TRUE(worker.Create(base, 4, 2));
    ASSERT_TRUE(host.Open(base, 4, 2));
    Bitmap source(4, 2, Pattern);
    // Fills the whole image first, so that each pixel a case copies can be recognised. The cases
    // afterwards replace only the rectangle.
    ASSERT_TRUE(worker.WriteFromBitmap(source.Handle(), RECT{0, 0, 4, 2}));
    RawBlock raw(ShareBitmap::MemoryName(base, 4, 2));
    ASSERT_TRUE(raw.IsValid());

    struct Case {
        const char* what;
        RECT planted;
        bool read;
        RECT copied;
    } cases[] = {
        {"inverted", {3, 2, 1, 0}, false, kEmpty},
        {"extremes", {INT_MIN, INT_MIN, INT_MAX, INT_MAX}, true, {0, 0, 4, 2}},
        {"partly outside", {2, 1, 100, 100}, true, {2, 1, 4, 2}},
        {"beyond the image", {10, 10, 20, 20}, false, kEmpty},
        {"before the image", {-10, -10, -1, -1}, false, kEmpty},
        {"degenerate", {1, 0, 1, 2}, false, kEmpty},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        raw.SetRect(c.planted);
        Bitmap target(4, 2, nullptr);
        // A rectangle that is empty after clipping reads as nothing dirty: the result is false,
        // the reported rectangle is empty and the target is untouched.
        EXPECT_EQ(c.read, host.ReadToBitmap(target.Address()));
        EXPECT_EQ(c.copied, host.GetDirtyRect());
        for (int y = 0; y < 2; ++y)
            for (int x = 0; x < 4; ++x)
                EXPECT_EQ(Inside(c.copied, x, y) ? Pattern(x, y) : kSentinel, target.At(x, y))
                    << x << "," << y;
    }

    // The worker does not widen a planted rectangle beyond the image either.
    raw.SetRect(RECT{-100, -100, 100, 100});
    ASSERT_TRUE(worker.WriteFromBitmap(source.Handle(), RECT{0, 0, 1, 1}));
    // Joining the planted rectangle with {0, 0, 1, 1} unclipped would store {-100, -100, 100, 100}
    // again.
    EXPECT_EQ((RECT{0, 0, 4, 2}), raw.Rect());
}

TEST(ShareBitmapHolderTest, OwnsAtMostOneBitmapAndReleasesEverything) {
    ShareBitmapHolder empty;
    RECT rect = {1, 1, 1, 1};
    VaskelBitmap none = 0;
    EXPECT_FALSE(empty.HasBitmap());
    EXPECT_EQ(0, empty.GetSize().cx);
    EXPECT_FALSE(empty.ReadToBitmap(&none));
    EXPECT_FALSE(empty.WriteFromBitmap(0, rect));
    EXPECT_FALSE(empty.GetDirtyRect(&rect));
    // With no bitmap to close the holder still reports success, unlike a ShareBitmap that is
    // closed twice.
    EXPECT_TRUE(empty.Close());

    // The inner block ends before the second count, so the destructors have run by then. The host
    // is still open at that point, which makes its destructor do the releasing.
    const int handlesBefore = wltest::CountLiveHandles();
    {
        const std::string base = UniqueBase("holder");
        ShareBitmapHolder worker, host;
        EXPECT_FALSE(host.Open(base, 4, 2));
        // Because the failed bitmap stays owned, HasBitmap does not tell whether an open worked;
        // the result of Open or a size of 0 does.
        EXPECT_TRUE(host.HasBitmap()) << "a failed open stays owned";
        EXPECT_EQ(0, host.GetSize().cx);
        EXPECT_TRUE(host.Close());
        EXPECT_FALSE(host.HasBitmap());

        ASSERT_TRUE(worker.Create(base, 4, 2));
        ASSERT_TRUE(host.Open(base, 4, 2));
        Bitmap source(4, 2, Pattern), target(4, 2, nullptr);
        ASSERT_TRUE(worker.WriteFromBitmap(source.Handle(), RECT{1, 1, 3, 2}));
        ASSERT_TRUE(host.ReadToBitmap(target.Address()));
        ASSERT_TRUE(host.GetDirtyRect(&rect));
        EXPECT_EQ((RECT{1, 1, 3, 2}), rect);

        // A new size replaces the old bitmap, whose block goes away.
        ASSERT_TRUE(worker.Create(base, 8, 4));
        EXPECT_EQ(8, worker.GetSize().cx);
        // The host's own handle would keep the old block alive under its name, so it has to close
        // before the test can find the block gone.
        EXPECT_TRUE(host.Close());
        RawBlock old(ShareBitmap::MemoryName(base, 4, 2));
        EXPECT_FALSE(old.IsValid());
        ASSERT_TRUE(host.Open(base, 8, 4));
    }
    EXPECT_EQ(handlesBefore, wltest::CountLiveHandles()) << "mutex and block handles released";
}

// --- Across processes ------------------------------------------------------------

// argv[2]: base name. The host side: opens the 64 x 32 image, reads it and
// checks that exactly the rectangle {5, 3, 40, 20} arrived.
WL_CHILD_MAIN(sb_reader) {
    // A separate exit code for each failing step tells the parent, which expects 0, how far the
    // child got.
    if (argc < 3) return 90;
    const std::string base = Narrow(argv[2]);
    ShareBitmap host;
    if (!host.Open(base, 64, 32)) return 91;
    Bitmap target(64, 32, nullptr);
    if (!host.ReadToBitmap(target.Address())) return 92;
    const RECT expected = {5, 3, 40, 20};
    if (!(host.GetDirtyRect() == expected)) return 93;
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x)
            if (target.At(x, y) != (Inside(expected, x, y) ? Pattern(x, y) : kSentinel)) return 94;
    return host.Close() ? 0 : 95;
}

// argv[2]: mutex name, argv[3]: event name. Takes the mutex, says so through
// the event and keeps it until killed.
WL_CHILD_MAIN(sb_holder) {
    if (argc < 4) return 90;
    HANDLE mutex = OpenMutexA(MUTEX_ALL_ACCESS, FALSE, Narrow(argv[2]).c_str());
    HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, Narrow(argv[3]).c_str());
    if (mutex == nullptr || ready == nullptr) return 91;
    if (WaitForSingleObject(mutex, 10000) != WAIT_OBJECT_0) return 92;
    // Signalled only after the mutex is owned, so whoever waits for the event can rely on it being
    // held.
    SetEvent(ready);
    // Ends the child after a minute even if the test never kills it. The mutex is not released on
    // this path either.
    Sleep(60000);
    return 0;
}

TEST(ShareBitmapProcesses, HostInAnotherProcessReadsTheDirtyPart) {
    const std::string base = UniqueBase("xproc");
    ShareBitmap worker;
    ASSERT_TRUE(worker.Create(base, 64, 32));
    Bitmap source(64, 32, Pattern);
    // The child checks against this same rectangle, written out again in sb_reader, so the two
    // must change together.
    ASSERT_TRUE(worker.WriteFromBitmap(source.Handle(), RECT{5, 3, 40, 20}));

    wltest::ChildProcess child;
    ASSERT_TRUE(child.Start("sb_reader", Wide(base)));
    EXPECT_EQ(0, child.Wait(20000));
    RawBlock raw(ShareBitmap::MemoryName(base, 64, 32));
    EXPECT_EQ(kEmpty, raw.Rect()) << "the other process's read emptied the rectangle";
}

namespace {

// Starts a child that holds the session's mutex until it is killed.
bool StartHolder(wltest::ChildProcess& child, const std::string& base) {
    // The event must exist before the child starts, because the child opens it by name and gives
    // up if it is missing. The parent's handle is closed on success and on failure alike.
    const std::string eventName = base + "_ready";
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
    bool started = ready != nullptr &&
                   child.Start("sb_holder",
                               Wide(ShareBitmap::MutexName(base)) + L" " + Wide(eventName)) &&
                   WaitForSingleObject(ready, 20000) == WAIT_OBJECT_0;
    if (ready != nullptr) CloseHandle(ready);
    return started;
}

// Whether another thread can take the mutex at once (it then gives it back).
bool FreeForAnotherThread(const std::string& base) {
    bool free = false;
    // A Win32 mutex can be taken again by the thread that owns it, so a check on the calling
    // thread would succeed even if that thread had kept it. Hence the separate thread.
    std::thread probe([&] {
        HANDLE mutex = OpenMutexA(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE,
                                  ShareBitmap::MutexName(base).c_str());
        if (mutex == nullptr) return;
        DWORD wait = WaitForSingleObject(mutex, 0);
        free = wait == WAIT_OBJECT_0;
        // An abandoned wait counts as not free but does give ownership. It has to be released too,
        // or the end of this thread would abandon the mutex once more.
        if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) ReleaseMutex(mutex);
        CloseHandle(mutex);
    });
    probe.join();
    return free;
}

}  // namespace

TEST(ShareBitmapProcesses, BusyAndAbandonedMutexOnTheHostSide) {
    const std::string base = UniqueBase("held");
    ShareBitmap worker, host, secondHost;
    ASSERT_TRUE(worker.Create(base, 4, 2));
    ASSERT_TRUE(host.Open(base, 4, 2));
    ASSERT_TRUE(secondHost.Open(base, 4, 2));
    Bitmap source(4, 2, Pattern);
    ASSERT_TRUE(worker.WriteFromBitmap(source.Handle(), RECT{0, 0, 2, 1}));

    wltest::ChildProcess holder;
    ASSERT_TRUE(StartHolder(holder, base));
    Bitmap target(4, 2, nullptr);
    EXPECT_FALSE(host.ReadToBitmap(target.Address())) << "busy: no wait";
    // Opening and closing need no mutex: a worker that keeps it cannot make
    // them fail or wait.
    ShareBitmap late;
    EXPECT_TRUE(late.Open(base, 4, 2));
    EXPECT_TRUE(late.Close());
    EXPECT_TRUE(secondHost.Close());
    EXPECT_FALSE(secondHost.IsOpen());

    holder.Kill();
    // This read must come before the check with FreeForAnotherThread. The first wait after the
    // kill is the one told of the abandonment, and here it has to be the host's. The host gives
    // the mutex back without touching the rectangle, so the following read succeeds.
    EXPECT_FALSE(host.ReadToBitmap(target.Address())) << "abandoned: not read";
    EXPECT_EQ(kSentinel, target.At(0, 0));
    EXPECT_TRUE(FreeForAnotherThread(base)) << "and not kept";

    // Nothing was lost: the next read gets the rectangle written before.
    ASSERT_TRUE(host.ReadToBitmap(target.Address()));
    EXPECT_EQ((RECT{0, 0, 2, 1}), host.GetDirtyRect());
    EXPECT_EQ(Pattern(1, 0), target.At(1, 0));
}

TEST(ShareBitmapProcesses, WorkerCarriesOnAfterAnAbandonedMutex) {
    const std::string base = UniqueBase("abandon");
    ShareBitmap worker, host;
    ASSERT_TRUE(worker.Create(base, 4, 2));
    ASSERT_TRUE(host.Open(base, 4, 2));

    wltest::ChildProcess holder;
    ASSERT_TRUE(StartHolder(holder, base));
    holder.Kill();
    Bitmap source(4, 2, Pattern);
    // The worker goes on with an abandoned mutex where the host refuses one read. Its write uses
    // up the abandoned state, so the host's next read works at the first try.
    EXPECT_TRUE(worker.WriteFromBitmap(source.Handle(), RECT{2, 0, 4, 2}));
    EXPECT_TRUE(FreeForAnotherThread(base)) << "released after the write";

    Bitmap target(4, 2, nullptr);
    ASSERT_TRUE(host.ReadToBitmap(target.Address()));
    EXPECT_EQ((RECT{2, 0, 4, 2}), host.GetDirtyRect());
    EXPECT_EQ(Pattern(3, 1), target.At(3, 1));


    wltest::ChildProcess another;
    ASSERT_TRUE(StartHolder(another, base));
    another.Kill();
    // The probe below takes an abandoned mutex for not free, so it can pass only if Close has
    // already taken the mutex and given it back. The host is still open and keeps the mutex
    // reachable by name.
    EXPECT_TRUE(worker.Close());
    EXPECT_TRUE(FreeForAnotherThread(base));
}
