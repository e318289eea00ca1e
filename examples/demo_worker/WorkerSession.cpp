#include "WorkerSession.h"

#include <algorithm>

#include "DemoProtocol.h"

namespace demo {
namespace {

uint64_t Now() {
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<uint64_t>(t.QuadPart);
}

}  // namespace

WorkerSession::WorkerSession(ServerStubFuncs* funcs, SessionOwner* owner)
    : wlapp::ServerSessionAdapter(funcs), owner_(owner) {
    messages_.On<workerlink::HostValues>([this](const workerlink::HostValues& values) {
        OnMainThread([this, values] { OnHostValues(values); });
    });
    messages_.On<FrameQuery>([this](const FrameQuery&) {
        return workerlink::Respond(Funcs(), FrameReply{scene_.Frame()});
    });
    // Queued by the library until the handshake completes, then the first
    // thing the host hears from this session: it lets the host's kill key
    // find this process.
    workerlink::Send(funcs, WorkerHello{GetCurrentProcessId(), sizeof(void*) * 8});
}

WorkerSession::~WorkerSession() { DeleteBitmap(bitmap_); }

void WorkerSession::Close() { Funcs()->Close(Funcs()->context); }

void WorkerSession::OnRelease() { owner_->OnSessionReleased(this); }

bool WorkerSession::OnSessionMessage(uint32_t messageID, void* stream) {
    return messages_.Dispatch(messageID, stream);
}

void WorkerSession::OnMainThread(std::function<void()> work) {
    if (GetCurrentThreadId() == mainThread_) {
        work();
        return;
    }
    std::lock_guard<std::mutex> guard(inboxLock_);
    inbox_.push_back(std::move(work));
}

void WorkerSession::OnHostValues(const workerlink::HostValues& values) {
    const int32_t panel = values.a, scheme = values.b, interval = values.c;
    if (scheme >= 0 && scheme < kSchemeCount) scene_.SetScheme(scheme);
    scene_.SetSeed(panel);
    if (interval >= 5 && interval <= 1000) owner_->OnFrameIntervalChanged(interval);
}

bool WorkerSession::OnResize(int32_t width, int32_t height) {
    if (width < 1 || height < 1) return false;
    width = std::min(width, kMaxPictureSide);
    height = std::min(height, kMaxPictureSide);

    DeleteBitmap(bitmap_);
    bitmap_ = CreateMemBitmap(width, height);
    if (!bitmap_) return false;
    scene_.Reset(width, height);
    shared_ = Funcs()->CreateBitmap(Funcs()->context, width, height);
    return true;
}

void WorkerSession::Tick() {
    std::vector<std::function<void()>> taken;
    {
        std::lock_guard<std::mutex> guard(inboxLock_);
        taken.swap(inbox_);
    }
    for (const std::function<void()>& work : taken) work();
    if (!bitmap_ || !Funcs()) return;
    // A shared bitmap that could not be made yet is tried again every frame.
    if (!shared_) shared_ = Funcs()->CreateBitmap(Funcs()->context, scene_.Width(), scene_.Height());
    if (!shared_) return;

    PixelRect area = scene_.Step();
    if (area.IsEmpty()) return;
    RECT dirty = {area.left, area.top, area.right, area.bottom};
    VaskelBitmapLock lock = {};
    if (LockBitmapBits(bitmap_, &lock, &dirty)) {
        scene_.Render(static_cast<uint8_t*>(lock.bits), lock.stride, area);
        UnlockBitmapBits(bitmap_, 0);
    }
    Funcs()->UpdateBitmap(Funcs()->context, bitmap_, dirty);

    // The timestamp goes first so the host knows it when the picture lands.
    workerlink::Send(Funcs(), FrameInfo{scene_.Frame(), Now()});
    workerlink::BitmapUpdateMessage update(scene_.Width(), scene_.Height());
    workerlink::Send(Funcs(), update);
}

}  // namespace demo
