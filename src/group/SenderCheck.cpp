#include "group/SenderCheck.h"

#include "serialize/MessageIds.h"
#include "serialize/Messages.h"
#include "serialize/PacketFrame.h"
#include "serialize/SerializeStream.h"

namespace wl {

bool IsCurrentWorker(const ProcessGroup& group, const std::string& name, DWORD pid) {
    if (group.PeerName().empty() || group.PeerName() != name) return false;
    return !group.Process().IsLive() || group.Process().Pid() == pid;
}

bool HostAcceptsPacket(const GroupMap& groups, uint32_t groupID, uint32_t destID, const void* data,
                       uint32_t size, const std::string& sender, DWORD senderPid) {
    if (sender.empty()) return false;
    const GroupMap::const_iterator it = groups.find(groupID);
    if (destID == static_cast<uint32_t>(kChannelDestID)) {
        SerializeStream stream = SerializeStream::Borrow(data, static_cast<int32_t>(size));
        int32_t dest = 0;
        int32_t group = 0;
        int32_t messageID = 0;
        if (ReadPacketHeader(stream, &dest, &group) && PeekMessageID(stream, &messageID) &&
            messageID == kInitProcessCompleteID) {
            // While the launch has not reported its process yet there is no
            // handle to check against: the report is then taken on its name.
            ReadInt32(stream);
            InitProcessCompleteMessage report;
            if (!report.Read(stream) || report.ipcName != sender) return false;
            if (it != groups.end() && it->second.Process().IsLive())
                return it->second.Process().Pid() == senderPid;
            for (const auto& entry : groups)
                if (entry.first != groupID && IsCurrentWorker(entry.second, sender, senderPid))
                    return false;
            return true;
        }
    }
    return it != groups.end() && IsCurrentWorker(it->second, sender, senderPid);
}

}  // namespace wl
