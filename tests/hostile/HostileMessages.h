// Application messages of the tests, built with the public serialize family.
#pragma once

#include <stdint.h>

#include <utility>
#include <vector>

#include <workerlink.h>

namespace hostile {

// An id and 32-bit fields.
class U32Message : public IPCMessage {
public:
    U32Message(uint32_t id, std::vector<uint32_t> fields) : id_(id), fields_(std::move(fields)) {}
    bool Write(void* handle) override {
        bool ok = WriteSerialize(handle, static_cast<unsigned int>(id_));
        for (uint32_t field : fields_) ok = WriteSerialize(handle, static_cast<unsigned int>(field));
        return ok;
    }

private:
    uint32_t id_;
    std::vector<uint32_t> fields_;
};

// An id and `size` bytes of payload (as a std::string field).
class BlobMessage : public IPCMessage {
public:
    BlobMessage(uint32_t id, size_t size) : id_(id), payload_(size, 'b') {}
    bool Write(void* handle) override {
        WriteSerialize(handle, static_cast<unsigned int>(id_));
        return WriteSerialize(handle, payload_);
    }

private:
    uint32_t id_;
    std::string payload_;
};

}  // namespace hostile
