/*
 * Owns the benchmark's channel, creates sessions in groups on it and waits until their workers
 * have answered. Open comes first, then AddSession, then WaitReady, which runs the message loop
 * because the answers arrive through it. sessions_ and groups_ run in parallel, index for index,
 * while counters_ holds one set of counts per group for its sessions to share. Failures come back
 * as false or null, with the reason in *error.
 */
#include "HostChannel.h"

#include <workerlink.h>

#include "MessagePump.h"
#include "PathProtocol.h"

namespace pathbench {
namespace {

const DWORD kReadyTimeoutMs = 60000;

}  // namespace

const wchar_t HostChannel::kWorkerExe[] = L"bench_path_worker.exe";

HostChannel::~HostChannel() {
    // HostSession's destructor destroys its stub, so the sessions have to go while the channel
    // still exists.
    sessions_.clear();
    if (open_) DestroyClientChannel(kChannelID);
}

bool HostChannel::Open(bool listener, std::string* error) {
    open_ = CreateClientChannel("pathhost", kChannelID);
    if (!open_) {
        *error = "CreateClientChannel refused";
        return false;
    }
    // The workers read the same choice from their command lines.
    SetServerAppConfig(listener ? kListenerArgument : L"");
    if (listener && !SetChannelDelivery(kChannelID, WL_DELIVER_LISTENER_THREAD)) {
        *error = "SetChannelDelivery refused";
        return false;
    }
    return true;
}

GroupCounters* HostChannel::Counters(uint32_t groupID) {
    // Made on first use and held by pointer, so the address a session keeps stays good while the
    // map grows.
    std::unique_ptr<GroupCounters>& c = counters_[groupID];
    if (!c) c.reset(new GroupCounters());
    return c.get();
}

HostSession* HostChannel::AddSession(uint32_t groupID, std::string* error,
                                     const std::wstring& workerExe) {
    std::unique_ptr<HostSession> session(
        new HostSession(kChannelID, groupID, Counters(groupID), workerExe));
    if (!session->Start()) {
        *error = "CreateClientStub returned NULL";
        return nullptr;
    }
    sessions_.push_back(std::move(session));
    groups_.push_back(groupID);
    return sessions_.back().get();
}

std::vector<HostSession*> HostChannel::Group(uint32_t groupID) const {
    std::vector<HostSession*> group;
    for (size_t i = 0; i < sessions_.size(); ++i)
        if (groups_[i] == groupID) group.push_back(sessions_[i].get());
    return group;
}

bool HostChannel::WaitReady(const std::vector<HostSession*>& sessions, std::string* error) {
    for (HostSession* s : sessions) {
        if (!s) {
            *error = "a session could not be created";
            return false;
        }
    }
    bool lost = false;
    PumpUntil(
        [&] {
            for (HostSession* s : sessions) {
                if (s->Lost()) lost = true;
                if (!s->Ready()) return lost;
            }
            return true;
        },
        kReadyTimeoutMs);
    if (lost) {
        *error = "a worker was lost while the sessions started";
        return false;
    }
    // PumpUntil's result is not looked at, so a time-out shows up here as a session that is still
    // not ready.
    for (HostSession* s : sessions) {
        if (!s->Ready()) {
            *error = "no answer from a worker";
            return false;
        }
    }
    return true;
}

}  // namespace pathbench
