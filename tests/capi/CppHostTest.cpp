// A C++ host built by MinGW, with C++ messages and the C++ serialize
// family, against the C worker built in MSVC mode (capi_c_worker): the same
// session as the C host's, from the other side of the surface. The worker
// comes from this build and from the other architecture's.
#include <gtest/gtest.h>

#include <windows.h>

#include <string>

#include "CapiProtocol.h"
#include "Vaskel32.h"
#include "support/PeerBuild.h"
#include "support/Wait.h"
#include "workerlink.h"

namespace {

constexpr DWORD kWaitMs = 60000;

// The id goes out first, ahead of the payload. The worker gets that id as the messageID argument
// of OnSessionMessage, so its stream starts at the int32. The three values must keep the order and
// types of ReadValues in CWorker.c, or the worker misreads them.
class ValuesMessage : public IPCMessage {
public:
    explicit ValuesMessage(uint32_t id) : id_(id) {}
    bool Write(void* handle) override {
        WriteSerialize(handle, static_cast<unsigned int>(id_));
        WriteSerialize(handle, static_cast<int>(CAPI_SAMPLE_INT));
        WriteSerialize(handle, static_cast<double>(CAPI_SAMPLE_DOUBLE));
        return WriteSerialize(handle, std::wstring(CAPI_SAMPLE_TEXT));
    }

private:
    uint32_t id_;
};

struct Values {
    int n = 0;
    double x = 0;
    std::wstring text;
};

// Does not report a failed read itself. Callers must ask IsSerializeFailed about the stream before
// they rely on the values.
Values ReadValues(void* stream) {
    Values v;
    ReadSerialize(stream, v.n);
    ReadSerialize(stream, v.x);
    ReadSerialize(stream, v.text);
    return v;
}

struct Host {
    ClientStubCallbacks callbacks = {};
    ClientStubFuncs* funcs = nullptr;
    bool noteSeen = false;
    bool noteWhole = false;
    Values note;
    bool invalidated = false;

    static Host* Of(void* context) { return static_cast<Host*>(context); }

    // The callbacks are captureless lambdas, as plain function pointers require, and find their
    // state through context. That holds this object's address, so a Host must stay where it was
    // built.
    explicit Host(wltest::WorkerBuild build) {
        callbacks.OnSessionMessage = [](void* c, uint32_t id, void* stream) -> bool {
            if (id != CAPI_NOTE_SEEN) return false;
            ReadSerialize(stream, Of(c)->noteWhole);
            Of(c)->note = ReadValues(stream);
            // Set last, and only after an intact read, because the test pumps on this flag and
            // then reads noteWhole and note. A damaged answer leaves it false and the wait runs
            // out.
            Of(c)->noteSeen = !IsSerializeFailed(stream);
            return true;
        };
        callbacks.OnInvalidate = [](void* c, const RECT*) { Of(c)->invalidated = true; };
        callbacks.context = this;
        funcs = CreateClientStub(CAPI_CHANNEL, &callbacks, CAPI_GROUP, nullptr,
                                 wltest::WorkerExe(build, CAPI_WORKER_EXE).c_str(), CAPI_APP_NAME);
    }
    ~Host() { DestroyClientStub(funcs); }
};

class CWorkerPair : public ::testing::TestWithParam<wltest::WorkerBuild> {
protected:
    void SetUp() override {
        WL_SKIP_WITHOUT_PEER(GetParam());
        ASSERT_TRUE(CreateClientChannel("capicpp", CAPI_CHANNEL));
        open_ = true;
    }
    void TearDown() override {
        // TearDown also runs after a skipped or failed SetUp. The flag keeps it from destroying a
        // channel that was not opened.
        if (open_) DestroyClientChannel(CAPI_CHANNEL);
    }

private:
    bool open_ = false;
};

INSTANTIATE_TEST_SUITE_P(Builds, CWorkerPair,
                         ::testing::Values(wltest::WorkerBuild::Same, wltest::WorkerBuild::Peer),
                         [](const ::testing::TestParamInfo<wltest::WorkerBuild>& info) {
                             return std::string(wltest::BuildName(info.param));
                         });

TEST_P(CWorkerPair, CppMessagesReachTheCWorkerAndItsAnswersReadBack) {
    Host host(GetParam());
    ASSERT_NE(nullptr, host.funcs);

    ValuesMessage note(CAPI_NOTE);
    // A marker value, so that the ERROR_IO_PENDING read below must have been set by Send.
    SetLastError(0xdeadbeef);
    EXPECT_FALSE(workerlink::Send(host.funcs, note));
    EXPECT_EQ(static_cast<DWORD>(ERROR_IO_PENDING), GetLastError()) << "queued for the handshake";
    ASSERT_TRUE(WL_PUMP_UNTIL(host.noteSeen, kWaitMs));
    EXPECT_TRUE(host.noteWhole);
    EXPECT_EQ(CAPI_SAMPLE_INT, host.note.n);
    EXPECT_EQ(CAPI_SAMPLE_DOUBLE, host.note.x);
    EXPECT_EQ(std::wstring(CAPI_SAMPLE_TEXT), host.note.text);

    ValuesMessage query(CAPI_QUERY);
    void* reply = CreateSerialize();
    ASSERT_TRUE(workerlink::SendSync(host.funcs, query, kWaitMs, reply));
    const Values answer = ReadValues(reply);
    EXPECT_FALSE(IsSerializeFailed(reply));
    DestroySerialize(reply);
    EXPECT_EQ(CAPI_SAMPLE_INT + 1, answer.n);
    // Exact comparison is sound here: doubling a double changes only its exponent, so -2/3 becomes
    // -4/3 without rounding.
    EXPECT_EQ(CAPI_SAMPLE_DOUBLE * 2, answer.x);
    EXPECT_EQ(std::wstring(CAPI_SAMPLE_TEXT_REVERSED), answer.text);

    ASSERT_TRUE(host.funcs->Resize(host.funcs->context, CAPI_PICTURE_WIDTH, CAPI_PICTURE_HEIGHT));
    // The worker fills and publishes its bitmap before it announces it, so the pixels are read
    // only after the invalidation.
    ASSERT_TRUE(WL_PUMP_UNTIL(host.invalidated, kWaitMs));
    uint32_t bitmap = 0;
    host.funcs->GetBitmap(host.funcs->context, &bitmap);
    VaskelBitmapLock lock = {};
    ASSERT_TRUE(LockBitmapBits(bitmap, &lock, nullptr));
    ASSERT_EQ(CAPI_PICTURE_WIDTH, lock.width);
    ASSERT_EQ(CAPI_PICTURE_HEIGHT, lock.height);
    int wrong = 0;
    for (int y = 0; y < lock.height; ++y) {
        // The stride counts bytes, so the row address is computed on a char pointer before the
        // cast to pixels.
        const uint32_t* row =
            reinterpret_cast<const uint32_t*>(static_cast<char*>(lock.bits) + y * lock.stride);
        // Counts every mismatch but reports only the first. For example, pixel (10, 3) must be
        // 0xFF280F09: red 10 * 4 = 0x28, green 3 * 5 = 0x0F, blue 10 ^ 3 = 9.
        for (int x = 0; x < lock.width; ++x)
            if (row[x] != CapiPixel(x, y) && wrong++ == 0)
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << row[x];
    }
    UnlockBitmapBits(bitmap, 0);
    EXPECT_EQ(0, wrong);
}

}  // namespace
