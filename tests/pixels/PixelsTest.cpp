// End to end through the exported functions only: this executable is the
// host, and the library launches it again as the worker ("--child=pixworker"
// on the worker command line, through SetServerAppConfig).
#include <gtest/gtest.h>

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "Vaskel32.h"
#include "support/ChildProcess.h"
#include "support/PeerBuild.h"
#include "support/Wait.h"
#include "workerlink.h"

namespace {

using wltest::PumpFor;

// Application messages of this test.
constexpr int32_t kPaintRect = 5001;     // RECT, uint32 colour: fill and publish
constexpr int32_t kQuery = 5002;         // int32 (sync): answered with 2x, the pid and
                                         // the worker's pointer bits
constexpr int32_t kCloseMe = 5003;       // the worker closes this session
constexpr int32_t kEcho = 5004;          // int32, sent back on the same session
constexpr int32_t kReleased = 5100;      // worker to every other session: bool
                                         // released inside a callback
constexpr int32_t kBitmapUpdate = 4138;  // SIZE

// The worker is this same executable, so the name must follow that of the built file.
const wchar_t kExeName[] = L"pixels_tests.exe";

class IntMessage : public IPCMessage {
public:
    IntMessage(int32_t id, int32_t value) : id(id), value(value) {}
    // The id goes first, then the body. The receiving callback gets the id as an argument and its
    // stream starts at the value, so readers read only the int32. The result is that of the last
    // write.
    bool Write(void* handle) override {
        WriteSerialize(handle, id);
        return WriteSerialize(handle, value);
    }
    int32_t id;
    int32_t value;
};

class SizeMessage : public IPCMessage {
public:
    SizeMessage(int32_t id, int32_t width, int32_t height) : id(id), size{width, height} {}
    bool Write(void* handle) override {
        WriteSerialize(handle, id);
        return WriteSerialize(handle, size);
    }
    int32_t id;
    SIZE size;
};

class PaintRectMessage : public IPCMessage {
public:
    PaintRectMessage(RECT rect, uint32_t color) : rect(rect), color(color) {}
    // OnMessage reads the rectangle and then the colour, so the order here has to match it.
    bool Write(void* handle) override {
        WriteSerialize(handle, kPaintRect);
        WriteSerialize(handle, rect);
        return WriteSerialize(handle, static_cast<unsigned int>(color));
    }
    RECT rect;
    uint32_t color;
};

// Mixes the process id and the size into one byte, so that a picture shows which worker drew it
// and for which size. For pid 100 and 64x48 the sum is 3100 + 448 + 48 = 3596, whose low byte is
// 12. Different inputs can still give the same byte.
uint32_t Seed(uint32_t pid, int width, int height) {
    return (pid * 31u + static_cast<uint32_t>(width) * 7u + static_cast<uint32_t>(height)) & 0xFFu;
}

// An opaque 32-bit pixel with x, y and the seed in its three colour bytes: (10, 5) with seed 12
// gives 0xFF0A050C. A shifted or swapped picture therefore shows up as wrong pixels. Coordinates
// repeat after 256, which is more than the sizes used here.
uint32_t PixelAt(int x, int y, uint32_t seed) {
    return 0xFF000000u | (static_cast<uint32_t>(x & 0xFF) << 16) |
           (static_cast<uint32_t>(y & 0xFF) << 8) | (seed & 0xFF);
}

// The stride is in bytes, so the offset is added to a char pointer before the cast. Row 0 is the
// top of the locked rectangle, which need not be the top of the bitmap.
uint32_t* Row(const VaskelBitmapLock& lock, int y) {
    return reinterpret_cast<uint32_t*>(static_cast<char*>(lock.bits) + y * lock.stride);
}

// Returns the text from behind the first `key` up to the next space or the end of the line:
// "wlchan=" in "--child=pixworker wlchan=3" gives "3". A missing key gives an empty string.
std::wstring CommandLineValue(const std::wstring& line, const std::wstring& key) {
    size_t at = line.find(key);
    if (at == std::wstring::npos) return std::wstring();
    at += key.size();
    size_t end = line.find(L' ', at);
    return line.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
}

// --- The worker ---------------------------------------------------------

struct WorkerSession;
// The sessions of this worker process: WorkerFactory adds them and Release removes them. Release
// uses the list to tell the remaining ones that a session has ended.
std::vector<WorkerSession*> liveSessions;

// The worker's side of one session. WorkerFactory allocates it and hands the library a pointer to
// the `callbacks` member, with the object itself as context, so it has to stay at its address
// until Release deletes it.
struct WorkerSession {
    ServerStubFuncs* funcs = nullptr;
    ServerSessionCallbacks callbacks = {};
    VaskelBitmap bitmap = 0;
    SIZE size = {0, 0};
    bool inCallback = false;

    // The pixels are handed over before the size message is sent. The host tests expect one
    // OnBitmapSize and one OnInvalidate for each Publish, so an extra or missing step here upsets
    // their counts.
    void Publish(const RECT& dirty) {
        funcs->UpdateBitmap(funcs->context, bitmap, dirty);
        SizeMessage update(kBitmapUpdate, size.cx, size.cy);
        funcs->Send(funcs->context, WlMessageArg(&update));
    }

    // The shared bitmap is made first: if that fails, the old memory bitmap and size are still in
    // place. After that the old bitmap is replaced, filled with the pattern for the new size and
    // published whole.
    bool OnResize(int32_t width, int32_t height) {
        if (!funcs->CreateBitmap(funcs->context, width, height)) return false;
        DeleteBitmap(bitmap);
        bitmap = CreateMemBitmap(width, height);
        size = SIZE{width, height};
        const uint32_t seed = Seed(GetCurrentProcessId(), width, height);
        VaskelBitmapLock lock = {};
        RECT all = {0, 0, width, height};
        if (LockBitmapBits(bitmap, &lock, &all)) {
            for (int y = 0; y < height; ++y)
                for (int x = 0; x < width; ++x) Row(lock, y)[x] = PixelAt(x, y, seed);
            UnlockBitmapBits(bitmap, 0);
        }
        Publish(all);
        return true;
    }

    bool OnMessage(uint32_t id, void* stream) {
        switch (static_cast<int32_t>(id)) {
        case kPaintRect: {
            RECT rect = {};
            unsigned int color = 0;
            ReadSerialize(stream, rect);
            ReadSerialize(stream, color);
            VaskelBitmapLock lock = {};
            // Only the rectangle is locked, so the loops count from its corner: {10, 5, 30, 20}
            // gives 20 columns and 15 rows, and x = 0 is column 10 of the bitmap.
            if (LockBitmapBits(bitmap, &lock, &rect)) {
                for (int y = 0; y < lock.height; ++y)
                    for (int x = 0; x < lock.width; ++x) Row(lock, y)[x] = color;
                UnlockBitmapBits(bitmap, 0);
            }
            Publish(rect);
            return true;
        }
        case kQuery: {
            int32_t value = 0;
            ReadSerialize(stream, value);
            // The reply holds the doubled value, the pid and the pointer bits, in the order in
            // which HostSession::Query reads them. The body belongs to this function and is
            // destroyed after Respond, whether or not that succeeded.
            void* body = CreateSerialize();
            WriteSerialize(body, static_cast<int32_t>(value * 2));
            WriteSerialize(body, static_cast<unsigned int>(GetCurrentProcessId()));
            WriteSerialize(body, static_cast<int32_t>(sizeof(void*) * 8));
            bool sent = funcs->Respond(funcs->context, body);
            DestroySerialize(body);
            return sent;
        }
        case kEcho: {
            int32_t value = 0;
            ReadSerialize(stream, value);
            IntMessage echo(kEcho, value);
            return funcs->Send(funcs->context, WlMessageArg(&echo));
        }
        case kCloseMe:
            // This ends the session while its own callback is still running. The caller in
            // WorkerFactory touches the session once more afterwards, so Release must not run
            // before that callback has returned.
            return funcs->Close(funcs->context);
        default:
            return false;
        }
    }

    // The session leaves the list before the note is sent, so the note goes only to the others.
    // Deleting the object comes last, and nothing may use it or its callbacks after that.
    void Release() {
        for (size_t i = 0; i < liveSessions.size(); ++i) {
            if (liveSessions[i] == this) {
                liveSessions.erase(liveSessions.begin() + i);
                break;
            }
        }
        // The value is 1 if Release was called while OnMessage was still on the stack, which the
        // host test treats as a failure.
        IntMessage note(kReleased, inCallback ? 1 : 0);
        for (WorkerSession* other : liveSessions)
            other->funcs->Send(other->funcs->context, WlMessageArg(&note));
        DeleteBitmap(bitmap);
        delete this;
    }

    static WorkerSession* Of(void* context) { return static_cast<WorkerSession*>(context); }
};

// The library gets a pointer into the new session, not to a separate structure, and passes the
// session back as the context of the calls. Ownership ends in the Release callback.
ServerSessionCallbacks* WL_CALL WorkerFactory(ServerStubFuncs* funcs) {
    WorkerSession* session = new WorkerSession();
    session->funcs = funcs;
    session->callbacks.Release = [](void* c) { WorkerSession::Of(c)->Release(); };
    session->callbacks.OnSessionMessage = [](void* c, uint32_t id, void* stream) -> bool {
        WorkerSession* s = WorkerSession::Of(c);
        // The flag spans the whole of OnMessage, so a Release that came from within Close would
        // see it set and report 1.
        s->inCallback = true;
        bool handled = s->OnMessage(id, stream);
        // The session may have been closed inside; its Release comes after
        // this callback has returned, so `s` is still ours here.
        s->inCallback = false;
        return handled;
    };
    session->callbacks.OnResize = [](void* c, int32_t width, int32_t height) -> bool {
        return WorkerSession::Of(c)->OnResize(width, height);
    };
    session->callbacks.context = session;
    liveSessions.push_back(session);
    return &session->callbacks;
}

WL_CHILD_MAIN(pixworker) {
    const wchar_t* line = GetCommandLineW();
    // The number is the one that PixelsTest::Open put into the worker's configuration, so both
    // sides use the same channel ID. Without the key, _wtoi turns the empty string into 0.
    const unsigned channel = static_cast<unsigned>(_wtoi(CommandLineValue(line, L"wlchan=").c_str()));
    if (!CreateServerChannel("pixw", channel, WorkerFactory)) return 2;
    if (!InitServerByCommandLine(channel, line)) return 3;
    MSG msg;
    // GetMessageW returns 0 for WM_QUIT and -1 for an error; comparing with > 0 leaves the loop in
    // both cases.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    DestroyServerChannel(channel);
    return 0;
}

// --- The host -----------------------------------------------------------

// What "eventually" means here: a hang, not a speed.
constexpr DWORD kWaitMs = 30000;

// One client session with a record of what its callbacks reported. The tests pump messages until a
// list or counter reaches the awaited state and then check the rest. The library holds the address
// of `callbacks` and of the object as context, so a HostSession must not be copied or moved while
// its stub lives.
struct HostSession {
    ClientStubFuncs* funcs = nullptr;
    ClientStubCallbacks callbacks = {};
    std::vector<SIZE> sizes;
    std::vector<RECT> invalidated;
    std::vector<int32_t> echoes;
    std::vector<int32_t> released;
    int reconnected = 0;
    int disconnected = 0;
    int callbacksAfterDestroy = 0;
    bool destroyOnEcho = false;
    // Set once the stub has been destroyed from inside a callback, so that neither a second echo
    // nor the destructor destroys it again.
    bool destroyed = false;
    SIZE canvasSize = {0, 0};
    // A width of 0 means that no size is requested after a reconnection.
    SIZE resizeOnReconnect = {0, 0};
    int32_t workerBits = 0;

    static HostSession* Of(void* context) { return static_cast<HostSession*>(context); }

    HostSession(unsigned channel, uint32_t group, wltest::WorkerBuild build = wltest::WorkerBuild::Same) {
        callbacks.OnReconnected = [](void* c) {
            HostSession* s = Of(c);
            ++s->reconnected;
            // A replacement worker begins without a bitmap and draws its pattern only in OnResize,
            // so the size is asked for again here.
            if (s->resizeOnReconnect.cx > 0)
                s->funcs->Resize(s->funcs->context, s->resizeOnReconnect.cx, s->resizeOnReconnect.cy);
        };
        callbacks.OnDisconnected = [](void* c) { ++Of(c)->disconnected; };
        callbacks.OnInvalidate = [](void* c, const RECT* r) { Of(c)->invalidated.push_back(*r); };
        callbacks.OnSessionMessage = [](void* c, uint32_t id, void* stream) -> bool {
            HostSession* s = Of(c);
            if (s->destroyed) ++s->callbacksAfterDestroy;
            // The messages that this test's worker sends with kEcho and kReleased carry one int32,
            // so it can be read before the id is looked at.
            int32_t value = 0;
            ReadSerialize(stream, value);
            if (static_cast<int32_t>(id) == kReleased) s->released.push_back(value);
            if (static_cast<int32_t>(id) != kEcho) return true;
            s->echoes.push_back(value);
            if (s->destroyOnEcho && !s->destroyed) {
                // The flag is set before the call, so a message callback that arrives during or
                // after DestroyClientStub is counted in callbacksAfterDestroy.
                s->destroyed = true;
                DestroyClientStub(s->funcs);
            }
            return true;
        };
        callbacks.OnBitmapSize = [](void* c, const SIZE* size) { Of(c)->sizes.push_back(*size); };
        callbacks.GetCanvasSize = [](void* c, SIZE* size) { *size = Of(c)->canvasSize; };
        callbacks.GetBitmapFilter = [](void*) -> bool { return false; };
        callbacks.context = this;
        // The callbacks and their context are filled in before this call, because it hands their
        // address to the library.
        funcs = CreateClientStub(channel, &callbacks, group, nullptr,
                                 wltest::WorkerExe(build, kExeName).c_str(), L"pixels");
    }

    ~HostSession() {
        if (!destroyed) DestroyClientStub(funcs);
    }

    // Sends a query once the session is up: returns 2x `value` and the
    // worker's pid through `pid` (and its pointer bits in workerBits).
    bool Query(int32_t value, uint32_t* pid) {
        IntMessage query(kQuery, value);
        void* reply = CreateSerialize();
        bool ok = funcs->SendSync(funcs->context, WlMessageArg(&query), 10000, reply);
        int32_t doubled = 0;
        unsigned int workerPid = 0;
        ReadSerialize(reply, doubled);
        ReadSerialize(reply, workerPid);
        ReadSerialize(reply, workerBits);
        DestroySerialize(reply);
        // A reply counts only if it belongs to this value: 21 must come back as 42. On failure
        // `pid` is left as it was.
        if (!ok || doubled != value * 2) return false;
        *pid = workerPid;
        return true;
    }

    // Waits until the handshake is done (a synchronous request goes through).
    ::testing::AssertionResult WaitReady(uint32_t* pid) {
        return WL_PUMP_UNTIL(Query(1, pid), kWaitMs);
    }

    // Checks the memory bitmap against `expected(x, y)`.
    ::testing::AssertionResult BitmapIs(int width, int height,
                                        const std::function<uint32_t(int, int)>& expected) {
        uint32_t bitmap = 0;
        funcs->GetBitmap(funcs->context, &bitmap);
        SIZE size = {0, 0};
        if (bitmap == 0 || !GetBitmapSize(bitmap, &size))
            return ::testing::AssertionFailure() << "no memory bitmap";
        // The size is compared before the lock, so the loops below cannot run past the bitmap's
        // edges.
        if (size.cx != width || size.cy != height)
            return ::testing::AssertionFailure() << "size " << size.cx << "x" << size.cy;
        VaskelBitmapLock lock = {};
        RECT all = {0, 0, width, height};
        if (!LockBitmapBits(bitmap, &lock, &all)) return ::testing::AssertionFailure() << "lock";
        for (int y = 0; y < height; ++y) {
            for (int x = 0; x < width; ++x) {
                if (Row(lock, y)[x] != expected(x, y)) {
                    // The pixel is read before the unlock, since the locked memory may not be used
                    // afterwards. The first wrong pixel ends the check, and this path has to
                    // release the lock too.
                    uint32_t got = Row(lock, y)[x];
                    UnlockBitmapBits(bitmap, 0);
                    return ::testing::AssertionFailure()
                           << "pixel " << x << "," << y << " is " << std::hex << got << " not "
                           << expected(x, y);
                }
            }
        }
        UnlockBitmapBits(bitmap, 0);
        return ::testing::AssertionSuccess();
    }
};

bool SameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

// TerminateProcess only starts the ending, so the process is opened with SYNCHRONIZE as well and
// waited for, up to 10 seconds. A failed ASSERT in here leaves this function only, and the calling
// test goes on.
void KillProcess(uint32_t pid) {
    HANDLE process = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, pid);
    ASSERT_NE(nullptr, process);
    TerminateProcess(process, 9);
    WaitForSingleObject(process, 10000);
    CloseHandle(process);
}

class PixelsTest : public ::testing::Test {
protected:
    // The configuration is set before a session can be created, because the worker launched for it
    // reads its channel number from there. The channel ID is stored first, so TearDown knows of it
    // even if one of the asserts fails.
    void Open(unsigned channelID) {
        channel = channelID;
        std::wstring config = L"--child=pixworker wlchan=" + std::to_wstring(channelID);
        ASSERT_TRUE(SetServerAppConfig(config.c_str()));
        ASSERT_TRUE(CreateClientChannel("pixh", channel));
    }
    void TearDown() override {
        // The HostSession objects are locals of the test body, so their stubs are gone before the
        // channel is destroyed here. An ID of 0 means that Open was not called.
        if (channel != 0) DestroyClientChannel(channel);
    }

    unsigned channel = 0;
};

// The pictures and the relaunch, with a worker of this build and with one of
// the other architecture's build (the same executable there).
class PixelsPair : public PixelsTest, public ::testing::WithParamInterface<wltest::WorkerBuild> {
protected:
    void SetUp() override { WL_SKIP_WITHOUT_PEER(GetParam()); }
    int Bits() const { return wltest::WorkerBits(GetParam()); }
};

INSTANTIATE_TEST_SUITE_P(Builds, PixelsPair,
                         ::testing::Values(wltest::WorkerBuild::Same, wltest::WorkerBuild::Peer),
                         [](const ::testing::TestParamInfo<wltest::WorkerBuild>& info) {
                             return std::string(wltest::BuildName(info.param));
                         });

TEST_P(PixelsPair, WorkerPicturesReachTheHostCanvas) {
    Open(1);
    HostSession host(channel, 1, GetParam());
    ASSERT_NE(nullptr, host.funcs);
    uint32_t pid = 0;
    IntMessage early(kQuery, 1);
    EXPECT_FALSE(host.funcs->SendSync(host.funcs->context, WlMessageArg(&early), 1000, nullptr))
        << "a synchronous request before the handshake";

    // Asked before the handshake: queued, then answered with a picture.
    EXPECT_TRUE(host.funcs->Resize(host.funcs->context, 64, 48));
    ASSERT_TRUE(WL_PUMP_UNTIL(!host.invalidated.empty(), kWaitMs));
    // The wait was for the first OnInvalidate, so this also requires that the size was reported no
    // later than the changed area.
    ASSERT_EQ(1u, host.sizes.size());
    EXPECT_EQ(64, host.sizes[0].cx);
    EXPECT_EQ(48, host.sizes[0].cy);
    EXPECT_TRUE(SameRect(RECT{0, 0, 64, 48}, host.invalidated[0]));

    // Synchronous request answered by Respond from the worker's callback.
    ASSERT_TRUE(host.Query(21, &pid));
    ASSERT_NE(0u, pid);
    EXPECT_EQ(Bits(), host.workerBits);
    const uint32_t seed = Seed(pid, 64, 48);
    EXPECT_TRUE(host.BitmapIs(64, 48, [&](int x, int y) { return PixelAt(x, y, seed); }));

    // Draw into a GDI memory bitmap bigger than the canvas: the canvas size
    // bounds what is drawn, the rest stays as it was.
    const int dibWidth = 80, dibHeight = 60;
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = dibWidth;
    // A negative height makes the DIB top-down, so pixel (x, y) is at y * 80 + x, counted from the
    // top row.
    info.bmiHeader.biHeight = -dibHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(nullptr, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    ASSERT_NE(nullptr, dib);
    HDC dc = CreateCompatibleDC(nullptr);
    HGDIOBJ old = SelectObject(dc, dib);
    uint32_t* pixels = static_cast<uint32_t*>(bits);
    const uint32_t sentinel = 0x00A5C3E1;
    for (int i = 0; i < dibWidth * dibHeight; ++i) pixels[i] = sentinel;
    // The canvas is smaller than the 80x60 destination: (63, 47) must be drawn, while (64, 0) and
    // (0, 48) must keep the sentinel.
    host.canvasSize = SIZE{64, 48};
    RECT dest = {0, 0, dibWidth, dibHeight};
    EXPECT_TRUE(host.funcs->Draw(host.funcs->context, dc, &dest));
    // GDI may batch drawing calls, so they are flushed before the DIB's memory is read directly.
    GdiFlush();
    int wrong = 0;
    for (int y = 0; y < dibHeight; ++y) {
        for (int x = 0; x < dibWidth; ++x) {
            uint32_t want = x < 64 && y < 48 ? PixelAt(x, y, seed) & 0xFFFFFF : sentinel;
            // The top byte is left out of the comparison, as only the colour matters in the DIB.
            // All wrong pixels are counted, but just the first five are printed.
            if ((pixels[y * dibWidth + x] & 0xFFFFFF) != want && wrong++ < 5)
                ADD_FAILURE() << "drawn pixel " << x << "," << y << " is " << std::hex
                              << pixels[y * dibWidth + x] << " not " << want;
        }
    }
    EXPECT_EQ(0, wrong);
    // A bitmap cannot be deleted while it is selected into a device context, so the old one is put
    // back first.
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(dib);

    // A changed rectangle: only it is reported and copied.
    const RECT patch = {10, 5, 30, 20};
    const uint32_t color = 0xFF123456;
    PaintRectMessage paint(patch, color);
    host.funcs->Send(host.funcs->context, WlMessageArg(&paint));
    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(2u, host.invalidated.size(), kWaitMs));
    EXPECT_TRUE(SameRect(patch, host.invalidated[1]));
    EXPECT_TRUE(host.BitmapIs(64, 48, [&](int x, int y) {
        // Right and bottom are exclusive: x = 29 is inside the patch and x = 30 is not. Pixels
        // outside must still show the first pattern, which proves that the rest of the picture was
        // kept.
        bool inside = x >= patch.left && x < patch.right && y >= patch.top && y < patch.bottom;
        return inside ? color : PixelAt(x, y, seed);
    }));

    // A new size replaces the shared bitmap and the memory bitmap.
    host.funcs->Resize(host.funcs->context, 32, 16);
    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(3u, host.invalidated.size(), kWaitMs));
    // The paint message published a size as well, so the new one is the third entry, at index 2.
    ASSERT_EQ(3u, host.sizes.size());
    EXPECT_EQ(32, host.sizes[2].cx);
    EXPECT_EQ(16, host.sizes[2].cy);
    EXPECT_TRUE(SameRect(RECT{0, 0, 32, 16}, host.invalidated[2]));
    // The worker is the same, but the size is part of the seed, so the expected pattern has to be
    // worked out again.
    const uint32_t seed2 = Seed(pid, 32, 16);
    EXPECT_TRUE(host.BitmapIs(32, 16, [&](int x, int y) { return PixelAt(x, y, seed2); }));
}

TEST_P(PixelsPair, KilledWorkerIsReplacedOrReported) {
    Open(2);
    HostSession host(channel, 2, GetParam());
    // Set before the worker is killed, since OnReconnected reads it as soon as the new worker is
    // there.
    host.resizeOnReconnect = SIZE{20, 10};
    host.funcs->Resize(host.funcs->context, 20, 10);
    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(1u, host.invalidated.size(), kWaitMs));
    uint32_t first = 0;
    ASSERT_TRUE(host.Query(1, &first));

    // Automatic reconnection (the default): a new worker and a new picture.
    KillProcess(first);
    // Waiting for the counter alone would be too early: the picture follows only after the resize
    // that OnReconnected sends.
    ASSERT_TRUE(WL_PUMP_UNTIL(host.reconnected == 1 && host.invalidated.size() == 2, kWaitMs));
    EXPECT_EQ(0, host.disconnected);
    uint32_t second = 0;
    ASSERT_TRUE(host.Query(2, &second));
    EXPECT_NE(first, second);
    EXPECT_EQ(Bits(), host.workerBits);
    // The seed now comes from the second worker's pid, so a leftover picture of the first one
    // would normally not match.
    const uint32_t seed = Seed(second, 20, 10);
    EXPECT_TRUE(host.BitmapIs(20, 10, [&](int x, int y) { return PixelAt(x, y, seed); }));

    // Without it: reported, and the last picture stays.
    host.funcs->SetAutoReconnect(host.funcs->context, 0);
    KillProcess(second);
    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(1, host.disconnected, kWaitMs));
    // Time for an unwanted reconnection to show itself; without it the next check could pass too
    // soon.
    PumpFor(300);
    EXPECT_EQ(1, host.reconnected);
    EXPECT_TRUE(host.BitmapIs(20, 10, [&](int x, int y) { return PixelAt(x, y, seed); }));
}

// Sessions ended from inside callbacks on either side: the worker's Close in
// its OnSessionMessage, the host's DestroyClientStub in its OnSessionMessage.
// A third session of the same worker sees each Release.
TEST_F(PixelsTest, SessionsEndFromInsideTheirCallbacks) {
    Open(3);
    HostSession observer(channel, 3);
    HostSession closing(channel, 3);
    HostSession destroying(channel, 3);
    uint32_t pid = 0;
    // `pid` is overwritten by each call. One group is used for the three sessions, so the same
    // worker is expected to answer, and the last value is compared again at the end.
    ASSERT_TRUE(observer.WaitReady(&pid));
    ASSERT_TRUE(closing.WaitReady(&pid));
    ASSERT_TRUE(destroying.WaitReady(&pid));

    IntMessage closeMe(kCloseMe, 0);
    closing.funcs->Send(closing.funcs->context, WlMessageArg(&closeMe));
    // The closing session's Release sends its note to the remaining sessions, and the observer
    // records it. One entry therefore means that the session has really ended in the worker.
    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(1u, observer.released.size(), kWaitMs));
    EXPECT_EQ(0, observer.released[0]) << "Release ran inside the worker's callback";

    destroying.destroyOnEcho = true;
    IntMessage echo(kEcho, 77);
    destroying.funcs->Send(destroying.funcs->context, WlMessageArg(&echo));
    // Two echoes are requested, but the first answer destroys the stub, so the second must not
    // reach the callback: one entry in `echoes` and no callback after the destruction.
    destroying.funcs->Send(destroying.funcs->context, WlMessageArg(&echo));
    // The second note shows that destroying the stub on the host's side has led to a Release in
    // the worker.
    ASSERT_TRUE(WL_PUMP_UNTIL_EQ(2u, observer.released.size(), kWaitMs));
    ASSERT_EQ(1u, destroying.echoes.size());
    EXPECT_EQ(77, destroying.echoes[0]);
    EXPECT_EQ(0, destroying.callbacksAfterDestroy);

    // The worker still serves the remaining session.
    uint32_t again = 0;
    EXPECT_TRUE(observer.Query(5, &again));
    // The same pid means that the worker survived both endings and was not replaced by a new one.
    EXPECT_EQ(pid, again);
}

}  // namespace
