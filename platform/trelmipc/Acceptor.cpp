#include "Acceptor.h"

#include <mutex>
#include <utility>

#include "LinkOwner.h"

namespace trelm {
namespace {

const DWORD kPipeBuffer = 512;

}  // namespace

Acceptor::Acceptor(IoService& io, std::string pipeName, std::weak_ptr<LinkOwner> owner)
    : io_(io), pipeName_(std::move(pipeName)), owner_(std::move(owner)) {}

Acceptor::~Acceptor() = default;

bool Acceptor::Start() { return Listen(true); }

bool Acceptor::Listen(bool first) {
    std::lock_guard<SrwLock> guard(lock_);
    if (closed_) return false;
    // Only the owner of the name creates the first instance; a name taken
    // by a stray pipe fails the channel instead of sharing it.
    wl::ScopedHandle pipe(CreateNamedPipeA(
        pipeName_.c_str(),
        PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0),
        PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
        PIPE_UNLIMITED_INSTANCES, kPipeBuffer, kPipeBuffer, 0, nullptr));
    if (!pipe) {
        idle_ = true;
        io_.RequestTicks();
        return false;
    }
    if (!io_.Associate(pipe.Get())) {
        idle_ = true;
        io_.RequestTicks();
        return false;
    }
    pipe_ = std::move(pipe);
    idle_ = false;
    self_ = shared_from_this();
    BOOL ok = ConnectNamedPipe(pipe_.Get(), Overlapped());
    io_.Issued(this, ok, ok ? 0 : GetLastError());
    return true;
}

void Acceptor::Close() {
    std::lock_guard<SrwLock> guard(lock_);
    closed_ = true;
    if (!pipe_) return;
    CancelIoEx(pipe_.Get(), nullptr);
    pipe_.Close();
}

bool Acceptor::Tick() {
    bool retry = false;
    {
        std::lock_guard<SrwLock> guard(lock_);
        retry = idle_ && !closed_;
    }
    return retry && !Listen(false);
}

void Acceptor::OnIoComplete(DWORD error, DWORD bytes) {
    std::shared_ptr<Acceptor> keep = std::move(self_);
    wl::ScopedHandle connected;
    {
        std::lock_guard<SrwLock> guard(lock_);
        connected = std::move(pipe_);
        if (closed_) {
            connected.Close();
            return;
        }
    }
    std::shared_ptr<LinkOwner> owner = owner_.lock();
    if (connected && error == 0 && owner != nullptr) owner->OnPipeConnected(connected.Take());
    connected.Close();  // a failed connect's instance
    // A failing connect (a client that left at once) is retried at once,
    // but a pipe that keeps failing waits for the next tick.
    failures_ = error == 0 ? 0 : failures_ + 1;
    if (failures_ >= 3) {
        std::lock_guard<SrwLock> guard(lock_);
        idle_ = true;
        failures_ = 0;
        io_.RequestTicks();
        return;
    }
    Listen(false);
}

}  // namespace trelm
