// The two stubs in one process, with the library compiled in: what they do
// with sizes and rectangles that come from the other process, and ending a
// session from inside the stub's own callbacks.
#include <gtest/gtest.h>

#include <windows.h>

#include <climits>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "TrelmIPC.h"
#include "Vaskel32.h"
#include "common/ScopedHandle.h"
#include "group/GroupChannel.h"
#include "manager/ChannelManager.h"
#include "serialize/MessageIds.h"
#include "serialize/SerializeStream.h"
#include "session/ClientStub.h"
#include "session/ServerStub.h"
#include "sharebitmap/ShareBitmapHolder.h"
#include "support/Wait.h"
#include "workerlink/channel.h"
#include "workerlink/stubs.h"

namespace {

using wl::ClientStub;
using wl::SerializeStream;
using wl::ServerStub;

// SetUp creates a channel under this number. The stubs built with 63 have no channel made for them
// here.
constexpr unsigned kHostChannel = 5;
constexpr uint32_t kGroup = 3;
// A message number that the stubs pass on to the OnSessionMessage callback instead of handling it
// themselves.
constexpr uint32_t kAppMessage = 7000;

// Column, row and seed take one byte each below an opaque top byte: PixelAt(2, 1, 9) is
// 0xFF020109. Coordinates repeat after 256, and the value is never zero, so it differs from an
// untouched pixel.
uint32_t PixelAt(int x, int y, uint32_t seed) {
    return 0xFF000000u | (static_cast<uint32_t>(x & 0xFF) << 16) |
           (static_cast<uint32_t>(y & 0xFF) << 8) | (seed & 0xFF);
}

// A bitmap whose every pixel is PixelAt(x, y, seed).
VaskelBitmap PaintedBitmap(int width, int height, uint32_t seed) {
    // The caller owns the result and must delete it. It can be zero if creation fails, and the
    // pixels stay unpainted if the lock fails.
    VaskelBitmap bitmap = CreateMemBitmap(width, height);
    VaskelBitmapLock lock = {};
    RECT all = {0, 0, width, height};
    if (bitmap != 0 && LockBitmapBits(bitmap, &lock, &all)) {
        for (int y = 0; y < height; ++y) {
            uint32_t* row = reinterpret_cast<uint32_t*>(static_cast<char*>(lock.bits) + y * lock.stride);
            for (int x = 0; x < width; ++x) row[x] = PixelAt(x, y, seed);
        }
        UnlockBitmapBits(bitmap, 0);
    }
    return bitmap;
}

// A size travels as the 8 bytes of a SIZE, width first. The truncation tests send just the first
// 4.
void WriteSize(SerializeStream& stream, int32_t width, int32_t height) {
    SIZE size = {width, height};
    stream.WriteBytes(&size, sizeof(size));
}

bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

std::string RectText(const RECT& r) {
    return "{" + std::to_string(r.left) + "," + std::to_string(r.top) + "," +
           std::to_string(r.right) + "," + std::to_string(r.bottom) + "}";
}

// --- Host side ----------------------------------------------------------

enum class HostCallback {
    // Stands for no destruction: Record is not called with this value, so the default destroyIn
    // matches nothing.
    None,
    OnReconnected,
    OnDisconnected,
    OnInvalidate,
    OnSessionMessage,
    OnBitmapSize,
    GetCanvasSize,
    GetBitmapFilter,
};

const char* Name(HostCallback c) {
    switch (c) {
    case HostCallback::None: return "None";
    case HostCallback::OnReconnected: return "OnReconnected";
    case HostCallback::OnDisconnected: return "OnDisconnected";
    case HostCallback::OnInvalidate: return "OnInvalidate";
    case HostCallback::OnSessionMessage: return "OnSessionMessage";
    case HostCallback::OnBitmapSize: return "OnBitmapSize";
    case HostCallback::GetCanvasSize: return "GetCanvasSize";
    case HostCallback::GetBitmapFilter: return "GetBitmapFilter";
    }
    return "?";
}

// Records the host callbacks; can destroy its stub from inside one of them.
struct HostRecorder {
    ClientStubFuncs* funcs = nullptr;
    std::vector<HostCallback> calls;
    std::vector<SIZE> sizes;
    std::vector<RECT> invalidated;
    SIZE canvasSize = {0, 0};

    HostCallback destroyIn = HostCallback::None;
    bool destroyed = false;
    // Starts as a non-null value, so finding nullptr later proves that the destroy call cleared
    // the context.
    void* contextAfterDestroy = reinterpret_cast<void*>(1);
    bool pixelsAliveAfterDestroy = false;
    VaskelBitmap pixelsAtDestroy = 0;

    void Record(HostCallback c) {
        calls.push_back(c);
        // The call is noted before this check, so the fatal callback is the last entry unless
        // something is called afterwards. The flag is set before destroying, so a callback
        // arriving from within the destruction could not start a second one.
        if (c != destroyIn || destroyed) return;
        destroyed = true;
        // Fetched first, because DestroyClientStub clears the context. Using the pointer
        // afterwards relies on the stub being freed only after this callback has returned.
        ClientStub* stub = static_cast<ClientStub*>(funcs->context);
        DestroyClientStub(funcs);
        DestroyClientStub(funcs);  // a second call finds no context
        contextAfterDestroy = funcs->context;
        pixelsAtDestroy = stub->GetMemBitmap();
        SIZE size;
        // GetBitmapSize serves as a test of life: it succeeds while the handle names an existing
        // bitmap. The handle is kept so that the test can ask again after the callback.
        pixelsAliveAfterDestroy = pixelsAtDestroy != 0 && GetBitmapSize(pixelsAtDestroy, &size);
    }

    static HostRecorder* Of(void* context) { return static_cast<HostRecorder*>(context); }

    ClientStubCallbacks Table() {
        ClientStubCallbacks table = {};
        table.OnReconnected = [](void* c) { Of(c)->Record(HostCallback::OnReconnected); };
        table.OnDisconnected = [](void* c) { Of(c)->Record(HostCallback::OnDisconnected); };
        table.OnInvalidate = [](void* c, const RECT* r) {
            // The rectangle is copied before Record runs, since Record may end the session that
            // supplied it. OnBitmapSize and GetCanvasSize handle their sizes in the same order.
            Of(c)->invalidated.push_back(*r);
            Of(c)->Record(HostCallback::OnInvalidate);
        };
        table.OnSessionMessage = [](void* c, uint32_t, void*) -> bool {
            Of(c)->Record(HostCallback::OnSessionMessage);
            return true;
        };
        table.OnBitmapSize = [](void* c, const SIZE* s) {
            Of(c)->sizes.push_back(*s);
            Of(c)->Record(HostCallback::OnBitmapSize);
        };
        table.GetCanvasSize = [](void* c, SIZE* s) {
            *s = Of(c)->canvasSize;
            Of(c)->Record(HostCallback::GetCanvasSize);
        };
        table.GetBitmapFilter = [](void* c) -> bool {
            Of(c)->Record(HostCallback::GetBitmapFilter);
            return false;
        };
        // Lambdas without captures become plain function pointers, so the recorder travels as the
        // context. It must stay at this address while the stub lives; tests reset it by
        // assignment, which keeps the address.
        table.context = this;
        return table;
    }
};

// A host stub on a real host channel, with the worker's side of its shared
// bitmap played by this process.
class ClientStubTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The channel comes first, because the stub registers its session handler on it.
        ASSERT_TRUE(CreateClientChannel("stubh", kHostChannel));
        table = recorder.Table();
        // The worker executable does not exist: the launch fails quietly.
        funcs = CreateClientStub(kHostChannel, &table, kGroup, nullptr, L"no-such-worker.exe",
                                 nullptr);
        ASSERT_NE(nullptr, funcs);
        recorder.funcs = funcs;
        stub = static_cast<ClientStub*>(funcs->context);
        // Copied out of the stub because a test may destroy it: StillRegistered searches by this
        // number, and Publish uses the name as the base for its shared objects.
        stubID = stub->GetID();
        name = stub->BuildBitmapName();
    }

    void TearDown() override {
        // A stub destroyed inside a callback is already gone. Otherwise it is ended here, before
        // the channel it is registered on.
        if (!recorder.destroyed) DestroyClientStub(funcs);
        worker.Close();
        for (VaskelBitmap b : sources) DeleteBitmap(b);
        DestroyClientChannel(kHostChannel);
    }

    // Publishes a picture of that size as the worker stub does.
    void Publish(int width, int height, uint32_t seed, RECT dirty) {
        // A failed ASSERT leaves only this helper, and the test goes on. Creating another size
        // through the holder replaces its earlier block.
        ASSERT_TRUE(worker.Create(name, width, height));
        VaskelBitmap source = PaintedBitmap(width, height, seed);
        sources.push_back(source);
        ASSERT_TRUE(worker.WriteFromBitmap(source, dirty));
    }

    bool Announce(int32_t width, int32_t height) {
        // Hands the message straight to the stub without sending it through the channel, so the
        // callbacks have run by the time this returns.
        SerializeStream stream;
        WriteSize(stream, width, height);
        return stub->OnMessage(static_cast<uint32_t>(wl::kBitmapUpdateID), stream);
    }

    bool StillRegistered() {
        wl::GroupChannel* channel = wl::ChannelManager::Instance().GetChannel(kHostChannel);
        if (channel == nullptr) return false;
        channel->GetLock().lock();
        bool found = channel->FindSessionHandler(kGroup, stubID) != nullptr;
        channel->GetLock().unlock();
        return found;
    }

    HostRecorder recorder;
    ClientStubCallbacks table = {};
    ClientStubFuncs* funcs = nullptr;
    ClientStub* stub = nullptr;
    uint32_t stubID = 0;
    std::string name;
    wl::ShareBitmapHolder worker;
    std::vector<VaskelBitmap> sources;
};

TEST_F(ClientStubTest, AnnouncedPictureArrivesInTheMemoryBitmap) {
    // The picture must be in the block before it is announced: the message carries just the size,
    // and the stub takes the dirty rectangle from the block.
    Publish(8, 4, 9, RECT{2, 1, 6, 3});
    ASSERT_TRUE(Announce(8, 4));
    ASSERT_EQ(1u, recorder.sizes.size());
    EXPECT_EQ(8, recorder.sizes[0].cx);
    EXPECT_EQ(4, recorder.sizes[0].cy);
    ASSERT_EQ(1u, recorder.invalidated.size());
    EXPECT_TRUE(SameRect(RECT{2, 1, 6, 3}, recorder.invalidated[0]))
        << RectText(recorder.invalidated[0]);

    uint32_t bitmap = 0;
    // The handle belongs to the stub, so the test reads from the bitmap without deleting it.
    ASSERT_TRUE(funcs->GetBitmap(funcs->context, &bitmap));
    ASSERT_NE(0u, bitmap);
    VaskelBitmapLock lock = {};
    RECT all = {0, 0, 8, 4};
    ASSERT_TRUE(LockBitmapBits(bitmap, &lock, &all));
    for (int y = 0; y < 4; ++y) {
        const uint32_t* row =
            reinterpret_cast<const uint32_t*>(static_cast<char*>(lock.bits) + y * lock.stride);
        for (int x = 0; x < 8; ++x) {
            // Pixels outside the rectangle were not written to the block or copied, so the memory
            // bitmap shows zero there.
            bool dirty = x >= 2 && x < 6 && y >= 1 && y < 3;
            EXPECT_EQ(dirty ? PixelAt(x, y, 9) : 0u, row[x]) << x << "," << y;
        }
    }
    UnlockBitmapBits(bitmap, 0);

    // Nothing new: the size is reported again, no rectangle.
    ASSERT_TRUE(Announce(8, 4));
    EXPECT_EQ(2u, recorder.sizes.size());
    EXPECT_EQ(1u, recorder.invalidated.size());
}

// A block that does not open holds back every other size as well for a
// while: alternating sizes get no more tries than one.
TEST_F(ClientStubTest, AFailedOpenHoldsBackEverySize) {
    EXPECT_FALSE(Announce(7, 7));  // no such block
    Publish(8, 8, 3, RECT{0, 0, 8, 8});
    EXPECT_FALSE(Announce(8, 8));
    EXPECT_TRUE(recorder.sizes.empty()) << "another size was tried at once";
    ASSERT_TRUE(WL_PUMP_UNTIL(Announce(8, 8), 5000));
    ASSERT_EQ(1u, recorder.sizes.size());
    EXPECT_EQ(8, recorder.sizes[0].cx);
}

// New sizes come with a new memory bitmap each: a few at once, then one per
// interval, and the last size announced meanwhile is the one taken.
TEST_F(ClientStubTest, NewSizesInQuickSuccessionAreTakenAtAMeasuredPace) {
    std::vector<std::unique_ptr<wl::ShareBitmap>> blocks;
    const int kSizes = 8;
    for (int i = 0; i < kSizes; ++i) {
        blocks.emplace_back(new wl::ShareBitmap());
        ASSERT_TRUE(blocks.back()->Create(name, 4 + i, 4));
    }
    for (int i = 0; i < kSizes; ++i) Announce(4 + i, 4);
    ASSERT_LT(recorder.sizes.size(), static_cast<size_t>(kSizes)) << "every size taken at once";
    const size_t early = recorder.sizes.size();
    EXPECT_GE(early, 1u);
    ASSERT_TRUE(WL_PUMP_UNTIL(!recorder.sizes.empty() && recorder.sizes.back().cx == 4 + kSizes - 1,
                              5000));
    EXPECT_EQ(early + 1, recorder.sizes.size()) << "a size between was taken too";
    SIZE size = {0, 0};
    uint32_t bitmap = 0;
    funcs->GetBitmap(funcs->context, &bitmap);
    ASSERT_TRUE(GetBitmapSize(bitmap, &size));
    EXPECT_EQ(4 + kSizes - 1, size.cx);
}

// A picture larger than one turn's copy arrives in parts, top first, each
// reported as it lands, all of it in the end.
TEST_F(ClientStubTest, ALargePictureIsCopiedAPartPerTurn) {
    const int w = 2048, h = 1100;  // 9 MiB: more than a turn copies
    Publish(w, h, 4, RECT{0, 0, w, h});
    ASSERT_TRUE(Announce(w, h));
    ASSERT_EQ(1u, recorder.invalidated.size());
    const RECT first = recorder.invalidated[0];
    EXPECT_EQ(0, first.top);
    EXPECT_LT(first.bottom, h) << "the whole picture in one turn";
    ASSERT_TRUE(WL_PUMP_UNTIL(recorder.invalidated.back().bottom == h, 5000));
    uint32_t bitmap = 0;
    funcs->GetBitmap(funcs->context, &bitmap);
    VaskelBitmapLock lock = {};
    RECT last = {w - 1, h - 1, w, h};
    ASSERT_TRUE(LockBitmapBits(bitmap, &lock, &last));
    EXPECT_EQ(PixelAt(w - 1, h - 1, 4), *static_cast<uint32_t*>(lock.bits));
    UnlockBitmapBits(bitmap, 0);
    // Announcements while the copy goes on copy nothing more; each still
    // reports the size.
    recorder.invalidated.clear();
    ASSERT_TRUE(worker.WriteFromBitmap(sources.back(), RECT{0, 0, w, h}));
    ASSERT_TRUE(Announce(w, h));
    const size_t sizes = recorder.sizes.size();
    const size_t parts = recorder.invalidated.size();
    ASSERT_TRUE(Announce(w, h));
    EXPECT_EQ(sizes + 1, recorder.sizes.size());
    EXPECT_EQ(parts, recorder.invalidated.size());
    ASSERT_TRUE(WL_PUMP_UNTIL(recorder.invalidated.back().bottom == h, 5000));
}

TEST_F(ClientStubTest, DirtyRectangleWrittenByTheWorkerIsClippedToTheImage) {
    const int w = 16, h = 8;
    struct Case {
        RECT header;
        bool reported;
        RECT expected;
    } cases[] = {
        {{-100, -50, 3, 2}, true, {0, 0, 3, 2}},
        {{5, 3, 10000, 10000}, true, {5, 3, w, h}},
        {{INT_MIN, INT_MIN, INT_MAX, INT_MAX}, true, {0, 0, w, h}},
        {{w + 1, 0, w + 9, h}, false, {}},
        {{6, 6, 2, 2}, false, {}},  // inverted
    };
    // An empty rectangle creates the block without marking anything dirty, so the first case sees
    // only the rectangle planted below.
    Publish(w, h, 1, RECT{0, 0, 0, 0});
    std::string memoryName = name + "_SB_SHAREMEMORY_" + std::to_string(w) + "_" + std::to_string(h);
    TrelmMemory memory = ShareMemoryOpen(memoryName.c_str());
    ASSERT_NE(0u, memory);
    for (const Case& c : cases) {
        SCOPED_TRACE(RectText(c.header));
        recorder.invalidated.clear();
        // The dirty rectangle sits at the start of the block. With a 16 x 8 image,
        // {5,3,10000,10000} is reported as {5,3,16,8}, while {17,0,25,8} starts right of the image
        // and is not reported.
        std::memcpy(ShareMemoryGetData(memory), &c.header, sizeof(RECT));
        Announce(w, h);
        if (c.reported) {
            ASSERT_EQ(1u, recorder.invalidated.size());
            EXPECT_TRUE(SameRect(c.expected, recorder.invalidated[0]))
                << RectText(recorder.invalidated[0]);
        } else {
            EXPECT_EQ(0u, recorder.invalidated.size());
        }
    }
    ShareMemoryDisconnect(memory);
}

// Sizes from the other process whose block (16 + w x h x 4) cannot exist:
// refused on both sides before any shared memory is touched.
TEST_F(ClientStubTest, SizesThatNoSharedBlockCanHoldAreRefused) {
    struct Case {
        int32_t width, height;
    } cases[] = {
        {0, 5}, {5, 0}, {-1, -1}, {INT_MIN, 4},
        {65536, 65536},     // 16 + 2^34: wraps to 16 in 32 bits
        {32768, 32769},     // wraps to a small block in 32 bits
        {8192, 8192},       // 256 MiB of pixels plus the header
        {INT_MAX, 2},
    };
    // Needs no delete: EndSession at the end of the test frees the stub. With no factory it has no
    // callbacks.
    ServerStub* server = new ServerStub(63, nullptr, kGroup);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        // 32768 x 32769 x 4 is 2^32 + 131072, so 32-bit arithmetic would ask for 131088 bytes with
        // the header and pass for a modest picture. The refusal comes before OnBitmapSize, so no
        // size is recorded.
        EXPECT_FALSE(Announce(c.width, c.height));
        EXPECT_FALSE(stub->HasSharedBitmap());
        EXPECT_FALSE(server->GetFuncs()->CreateBitmap(server, c.width, c.height));
    }
    EXPECT_TRUE(recorder.sizes.empty());
    server->EndSession();
}

TEST_F(ClientStubTest, TruncatedBitmapAnnouncementIsDropped) {
    // A matching block is ready, so the refusal can only come from the short message and not from
    // a block that could not be opened.
    Publish(4, 4, 2, RECT{0, 0, 4, 4});
    SerializeStream stream;
    int32_t widthOnly = 4;
    stream.WriteBytes(&widthOnly, 4);
    EXPECT_FALSE(stub->OnMessage(static_cast<uint32_t>(wl::kBitmapUpdateID), stream));
    EXPECT_TRUE(recorder.sizes.empty());
    EXPECT_FALSE(stub->HasSharedBitmap());
}

// Draw with nothing to draw (no canvas size, no pixels, odd rectangles)
// returns without touching the target.
TEST_F(ClientStubTest, DrawWithNothingToDrawLeavesTheTargetAlone) {
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = 8;
    info.bmiHeader.biHeight = -8;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    wl::ScopedGdiObject dib(CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0));
    ASSERT_TRUE(dib.IsValid());
    wl::ScopedMemoryDc dc(CreateCompatibleDC(nullptr));
    // The previous object is kept and selected back at the end, because GDI cannot delete a bitmap
    // while it is selected into a device context.
    HGDIOBJ old = SelectObject(dc.Get(), dib.Get());
    // At 32 bits per pixel the rows have no padding, so 8 * 8 * 4 = 256 bytes cover the whole
    // bitmap and a single changed byte shows.
    std::memset(bits, 0x5A, 8 * 8 * 4);

    struct Case {
        SIZE canvas;
        RECT dest;
    } cases[] = {
        {{0, 0}, {0, 0, 8, 8}},
        {{-5, -5}, {0, 0, 8, 8}},
        {{0, 0}, {INT_MIN, INT_MIN, INT_MAX, INT_MAX}},
        {{INT_MAX, INT_MAX}, {8, 8, 0, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(RectText(c.dest));
        recorder.canvasSize = c.canvas;
        // Having nothing to draw counts as success, while a missing rectangle or a stub without
        // callbacks makes Draw return false. The last case has a huge canvas but an inverted
        // destination.
        EXPECT_TRUE(funcs->Draw(funcs->context, dc.Get(), &c.dest));
    }
    EXPECT_FALSE(funcs->Draw(funcs->context, dc.Get(), nullptr));
    const unsigned char* p = static_cast<const unsigned char*>(bits);
    for (int i = 0; i < 8 * 8 * 4; ++i) ASSERT_EQ(0x5A, p[i]) << i;
    SelectObject(dc.Get(), old);

    // A stub without callbacks draws nothing.
    ClientStubFuncs* silent = CreateClientStub(kHostChannel, nullptr, kGroup, nullptr, nullptr, nullptr);
    RECT dest = {0, 0, 8, 8};
    EXPECT_FALSE(silent->Draw(silent->context, dc.Get(), &dest));
    DestroyClientStub(silent);
}

// DestroyClientStub from inside each of the stub's callbacks: the session ends
// at once, nothing more is called back, and the stub (with its pixels) is
// freed only once the callback has returned.
TEST_F(ClientStubTest, DestroyFromInsideItsOwnCallbackIsDeferred) {
    const HostCallback rows[] = {
        HostCallback::OnSessionMessage, HostCallback::OnBitmapSize, HostCallback::GetBitmapFilter,
        HostCallback::OnInvalidate,     HostCallback::OnDisconnected, HostCallback::OnReconnected,
        HostCallback::GetCanvasSize,
    };
    for (HostCallback row : rows) {
        SCOPED_TRACE(Name(row));
        // Each row gets a new channel and stub. The first pass undoes the framework's own SetUp,
        // and the last pass is left for its TearDown. The recorder is reset between the two calls,
        // because TearDown still needs the old destroyed flag and SetUp builds the table from the
        // new recorder.
        TearDown();
        recorder = HostRecorder();
        SetUp();
        // A first picture, so that the stub holds pixels.
        Publish(4, 4, 5, RECT{0, 0, 4, 4});
        ASSERT_TRUE(Announce(4, 4));
        worker.Close();
        recorder.calls.clear();
        // Armed after the first picture, because announcing that one already causes some of the
        // same callbacks. The calls are cleared for the same reason.
        recorder.destroyIn = row;

        switch (row) {
        case HostCallback::OnSessionMessage: {
            SerializeStream stream;
            stub->OnMessage(kAppMessage, stream);
            break;
        }
        case HostCallback::OnBitmapSize:
        case HostCallback::GetBitmapFilter:
        case HostCallback::OnInvalidate:
            // A new size: opens a new block and makes a new memory bitmap.
            Publish(6, 2, 7, RECT{0, 0, 6, 2});
            Announce(6, 2);
            break;
        case HostCallback::OnDisconnected:
            // With automatic reconnecting off, losing the peer leads to OnDisconnected. The next
            // row leaves it at its default and gets OnReconnected from the same call.
            funcs->SetAutoReconnect(funcs->context, 0);
            stub->HandlePeerDisconnect();
            break;
        case HostCallback::OnReconnected:
            stub->HandlePeerDisconnect();
            break;
        case HostCallback::GetCanvasSize: {
            RECT dest = {0, 0, 4, 4};
            recorder.canvasSize = SIZE{4, 4};
            // Draw asks for the canvas size and the stub is destroyed in that callback, so this
            // row can pass a null device context.
            funcs->Draw(funcs->context, nullptr, &dest);
            break;
        }
        default:
            break;
        }

        ASSERT_TRUE(recorder.destroyed);
        EXPECT_EQ(nullptr, recorder.contextAfterDestroy);
        EXPECT_TRUE(recorder.pixelsAliveAfterDestroy);
        ASSERT_FALSE(recorder.calls.empty());
        EXPECT_EQ(row, recorder.calls.back()) << "called back after being destroyed";
        SIZE size;
        // The triggering call has returned, so the handle that was alive inside the callback must
        // now be dead: that shows the stub was freed, and not merely detached.
        EXPECT_FALSE(GetBitmapSize(recorder.pixelsAtDestroy, &size)) << "stub not freed";
        EXPECT_FALSE(StillRegistered());
    }
}

// --- Worker side --------------------------------------------------------

enum class WorkerCallback { None, Factory, OnSessionMessage, OnResize, Release };

struct WorkerRecorder {
    ServerStubFuncs* funcs = nullptr;
    bool decline = false;
    WorkerCallback closeIn = WorkerCallback::None;
    WorkerCallback inside = WorkerCallback::None;
    // Counted rather than flagged, so a second Release for the same session would be noticed.
    int releases = 0;
    bool releasedInsideCallback = false;
    int messages = 0;
    std::vector<SIZE> resizes;
    bool closeResult = false;
    void* contextAfterClose = reinterpret_cast<void*>(1);
    ServerSessionCallbacks table = {};

    // Closes the session when the running callback is the chosen one. funcs is read again after
    // Close, so the table has to outlast the callback that asked for the end.
    void MaybeClose(WorkerCallback where) {
        if (where != closeIn) return;
        closeResult = funcs->Close(funcs->context);
        contextAfterClose = funcs->context;
    }

    static WorkerRecorder* Of(void* context) { return static_cast<WorkerRecorder*>(context); }
};

// The factory receives nothing but the stub's table, so the recorder reaches it through this
// pointer. The fixture sets it before a stub is made and clears it at the end.
WorkerRecorder* currentWorker = nullptr;

ServerSessionCallbacks* WL_CALL TestFactory(ServerStubFuncs* funcs) {
    WorkerRecorder* w = currentWorker;
    w->funcs = funcs;
    w->table.Release = [](void* c) {
        WorkerRecorder* r = WorkerRecorder::Of(c);
        ++r->releases;
        // Worked out before inside is overwritten: if Release ran while another callback was still
        // on the stack, inside would name that callback.
        r->releasedInsideCallback = r->inside != WorkerCallback::None;
        r->inside = WorkerCallback::Release;
        r->MaybeClose(WorkerCallback::Release);
        r->inside = WorkerCallback::None;
    };
    w->table.OnSessionMessage = [](void* c, uint32_t, void*) -> bool {
        WorkerRecorder* r = WorkerRecorder::Of(c);
        ++r->messages;
        r->inside = WorkerCallback::OnSessionMessage;
        r->MaybeClose(WorkerCallback::OnSessionMessage);
        r->inside = WorkerCallback::None;
        return true;
    };
    w->table.OnResize = [](void* c, int32_t width, int32_t height) -> bool {
        WorkerRecorder* r = WorkerRecorder::Of(c);
        r->resizes.push_back(SIZE{width, height});
        r->inside = WorkerCallback::OnResize;
        r->MaybeClose(WorkerCallback::OnResize);
        r->inside = WorkerCallback::None;
        return true;
    };
    w->table.context = w;
    w->inside = WorkerCallback::Factory;
    // Runs while the stub's constructor is still in the factory. After a close here the table is
    // still returned, and the stub is expected to call Release once.
    w->MaybeClose(WorkerCallback::Factory);
    w->inside = WorkerCallback::None;
    // Null declines the session. The stub then has no callbacks, so Release is not called either.
    return w->decline ? nullptr : &w->table;
}

// A worker stub with no channel: EndSession only deletes it.
class ServerStubTest : public ::testing::Test {
protected:
    void SetUp() override { currentWorker = &worker; }
    void TearDown() override {
        // With no Release counted the stub is taken to be alive and is ended here. A declined stub
        // gets no Release, so a test that ends one itself must set the pointer to null.
        if (stub != nullptr && worker.releases == 0) stub->EndSession();
        currentWorker = nullptr;
    }

    ServerStub* Make() {
        // The constructor calls the factory, so closeIn and decline have to be set before Make.
        // The stub deletes itself when its session ends.
        stub = new ServerStub(63, TestFactory, kGroup);
        return stub;
    }

    bool Deliver(uint32_t messageID, const void* fields = nullptr, int32_t size = 0) {
        SerializeStream stream;
        stream.WriteBytes(fields, size);
        return stub->OnMessage(messageID, stream);
    }

    WorkerRecorder worker;
    ServerStub* stub = nullptr;
};

TEST_F(ServerStubTest, CloseFromInsideACallbackReleasesAfterItReturns) {
    const SIZE size = {40, 30};
    struct Case {
        WorkerCallback closeIn;
        uint32_t messageID;
    } cases[] = {
        {WorkerCallback::OnSessionMessage, kAppMessage},
        {WorkerCallback::OnResize, static_cast<uint32_t>(wl::kResizeID)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.messageID);
        // Assigned in place, so currentWorker still points at it. The previous stub ended itself
        // in its own round and needs no cleanup.
        worker = WorkerRecorder();
        worker.closeIn = c.closeIn;
        Make();
        // The same 8 bytes serve both messages: the resize needs them, and the application
        // message's callback ignores its data.
        EXPECT_TRUE(Deliver(c.messageID, &size, sizeof(size)));
        EXPECT_TRUE(worker.closeResult);
        EXPECT_EQ(nullptr, worker.contextAfterClose);
        EXPECT_EQ(1, worker.releases);
        EXPECT_FALSE(worker.releasedInsideCallback);
    }
}

TEST_F(ServerStubTest, HostEndingTheSessionReleasesOnceEvenWhenReleaseCloses) {
    // Release itself calls Close, which must not lead to a second Release.
    worker.closeIn = WorkerCallback::Release;
    Make();
    EXPECT_TRUE(Deliver(static_cast<uint32_t>(wl::kDestroySessionID)));
    EXPECT_EQ(1, worker.releases);
}

TEST_F(ServerStubTest, CloseFromTheFactoryDeclinesTheSession) {
    worker.closeIn = WorkerCallback::Factory;
    Make();
    EXPECT_TRUE(worker.closeResult);
    EXPECT_EQ(nullptr, worker.contextAfterClose);
    EXPECT_EQ(1, worker.releases);
    // After a close in the factory the stub stays in place and drops messages. It still accepts
    // the host's end message, which must not bring a second Release.
    EXPECT_FALSE(Deliver(kAppMessage));
    EXPECT_EQ(0, worker.messages);
    EXPECT_TRUE(Deliver(static_cast<uint32_t>(wl::kDestroySessionID)));
    EXPECT_EQ(1, worker.releases);
}

TEST_F(ServerStubTest, ResizeNeedsBothValues) {
    Make();
    const int32_t widthOnly = 40;
    // Four of the eight bytes are refused before the callback, so no half-read size is recorded.
    EXPECT_FALSE(Deliver(static_cast<uint32_t>(wl::kResizeID), &widthOnly, 4));
    EXPECT_TRUE(worker.resizes.empty());
    const SIZE size = {40, 30};
    EXPECT_TRUE(Deliver(static_cast<uint32_t>(wl::kResizeID), &size, sizeof(size)));
    ASSERT_EQ(1u, worker.resizes.size());
    EXPECT_EQ(40, worker.resizes[0].cx);
    EXPECT_EQ(30, worker.resizes[0].cy);
}

TEST_F(ServerStubTest, DeclinedSessionDropsMessages) {
    worker.decline = true;
    Make();
    const SIZE size = {4, 4};
    EXPECT_FALSE(Deliver(kAppMessage));
    EXPECT_FALSE(Deliver(static_cast<uint32_t>(wl::kResizeID), &size, sizeof(size)));
    EXPECT_EQ(0, worker.messages);
    EXPECT_TRUE(worker.resizes.empty());
    // A declined stub stays until its session is ended. The pointer is cleared afterwards because,
    // with no Release counted, TearDown would end the freed stub again.
    stub->EndSession();
    stub = nullptr;
    EXPECT_EQ(0, worker.releases);
}

TEST(StubTables, EveryFunctionRefusesANullContext) {
    ClientStubFuncs* host = CreateClientStub(63, nullptr, 1, nullptr, nullptr, nullptr);
    ASSERT_NE(nullptr, host);
    uint32_t bitmap = 0;
    RECT rect = {0, 0, 1, 1};
    EXPECT_FALSE(host->Send(nullptr, nullptr));
    EXPECT_FALSE(host->SendSync(nullptr, nullptr, 0, nullptr));
    EXPECT_FALSE(host->Respond(nullptr, nullptr));
    EXPECT_FALSE(host->GetBitmap(nullptr, &bitmap));
    EXPECT_FALSE(host->Draw(nullptr, nullptr, &rect));
    EXPECT_FALSE(host->SendHostValues(nullptr, 1, 2, 3));
    EXPECT_FALSE(host->SetAutoReconnect(nullptr, 1));
    EXPECT_FALSE(host->Resize(nullptr, 1, 1));
    DestroyClientStub(host);
    DestroyClientStub(nullptr);

    ServerStub* stub = new ServerStub(63, nullptr, 1);
    ServerStubFuncs* worker = stub->GetFuncs();
    EXPECT_FALSE(worker->Close(nullptr));
    EXPECT_FALSE(worker->Send(nullptr, nullptr));
    EXPECT_FALSE(worker->SendSync(nullptr, nullptr, 0, nullptr));
    EXPECT_FALSE(worker->Respond(nullptr, nullptr));
    EXPECT_FALSE(worker->CreateBitmap(nullptr, 4, 4));
    EXPECT_FALSE(worker->UpdateBitmap(nullptr, 0, rect));
    // The real context comes last: Close ends the session, and nothing touches the stub or its
    // table afterwards.
    EXPECT_TRUE(worker->Close(worker->context));
}

}  // namespace
