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
    : funcs_(funcs), owner_(owner) {
    callbacks_.Release = &ReleaseThunk;
    callbacks_.OnSessionMessage = &OnSessionMessageThunk;
    callbacks_.OnResize = &OnResizeThunk;
    callbacks_.context = this;

    // Queued by the library until the handshake completes, then the first
    // thing the host hears from this session: it lets the host's kill key
    // find this process.
    WorkerHelloMessage hello(GetCurrentProcessId());
    funcs_->Send(funcs_->context, WL_MESSAGE_ARG(&hello));
}

WorkerSession::~WorkerSession() { DeleteBitmap(bitmap_); }

void WorkerSession::Close() { funcs_->Close(funcs_->context); }

void WL_CALL WorkerSession::ReleaseThunk(void* context) {
    WorkerSession* self = static_cast<WorkerSession*>(context);
    self->funcs_ = nullptr;  // gone with the stub
    self->owner_->OnSessionReleased(self);
}

bool WL_CALL WorkerSession::OnSessionMessageThunk(void* context, uint32_t messageID, void* stream) {
    return static_cast<WorkerSession*>(context)->OnSessionMessage(messageID, stream);
}

bool WL_CALL WorkerSession::OnResizeThunk(void* context, int32_t width, int32_t height) {
    return static_cast<WorkerSession*>(context)->OnResize(width, height);
}

bool WorkerSession::OnSessionMessage(uint32_t messageID, void* stream) {
    switch (messageID) {
    case kHostValuesID:
        return OnHostValues(stream);
    case kFrameQueryID:
        return OnFrameQuery();
    default:
        return false;
    }
}

bool WorkerSession::OnHostValues(void* stream) {
    int32_t panel = -1, scheme = -1, interval = -1;
    ReadSerialize(stream, panel);
    ReadSerialize(stream, scheme);
    ReadSerialize(stream, interval);
    if (scheme >= 0 && scheme < kSchemeCount) scene_.SetScheme(scheme);
    scene_.SetSeed(panel);
    if (interval >= 5 && interval <= 1000) owner_->OnFrameIntervalChanged(interval);
    return true;
}

bool WorkerSession::OnFrameQuery() {
    void* body = CreateSerialize();
    if (!body) return false;
    const int32_t frame = scene_.Frame();
    WriteSerialize(body, frame);
    bool sent = funcs_->Respond(funcs_->context, body);
    DestroySerialize(body);
    return sent;
}

bool WorkerSession::OnResize(int32_t width, int32_t height) {
    if (width < 1 || height < 1) return false;
    width = std::min(width, kMaxPictureSide);
    height = std::min(height, kMaxPictureSide);

    DeleteBitmap(bitmap_);
    bitmap_ = CreateMemBitmap(width, height);
    if (!bitmap_) return false;
    scene_.Reset(width, height);
    shared_ = funcs_->CreateBitmap(funcs_->context, width, height);
    return true;
}

void WorkerSession::Tick() {
    if (!bitmap_ || !funcs_) return;
    // A shared bitmap that could not be made yet is tried again every frame.
    if (!shared_) shared_ = funcs_->CreateBitmap(funcs_->context, scene_.Width(), scene_.Height());
    if (!shared_) return;

    PixelRect area = scene_.Step();
    if (area.IsEmpty()) return;
    RECT dirty = {area.left, area.top, area.right, area.bottom};
    VaskelBitmapLock lock = {};
    if (LockBitmapBits(bitmap_, &lock, &dirty)) {
        scene_.Render(static_cast<uint8_t*>(lock.bits), lock.stride, area);
        UnlockBitmapBits(bitmap_, 0);
    }
    funcs_->UpdateBitmap(funcs_->context, bitmap_, dirty);

    // The timestamp goes first so the host knows it when the picture lands.
    FrameInfoMessage info(scene_.Frame(), Now());
    funcs_->Send(funcs_->context, WL_MESSAGE_ARG(&info));
    BitmapUpdateMessage update(scene_.Width(), scene_.Height());
    funcs_->Send(funcs_->context, WL_MESSAGE_ARG(&update));
}

}  // namespace demo
