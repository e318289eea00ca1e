#include "capi/BodyMessage.h"

#include "serialize/ValueCodec.h"

namespace wl {

BodyMessage::BodyMessage(uint32_t messageID) : body_(SerializeStream::kDefaultReserve) {
    WriteFixed(body_, messageID);
    made_ = body_.GetSize() == static_cast<int32_t>(sizeof(messageID));
}

bool BodyMessage::Write(void* handle) {
    if (handle == nullptr) return false;
    SerializeStream::FromHandle(handle)->WriteBytes(body_.GetData(), body_.GetSize());
    return true;
}

}  // namespace wl
