/* Ready message classes for the library's own messages that an application
 * sends (C++). Header-only.
 */
#ifndef WORKERLINK_MESSAGES_H
#define WORKERLINK_MESSAGES_H

#ifdef __cplusplus

#include <stdint.h>

#include "workerlink/serialize.h"

namespace workerlink {

/* Message 4138, worker to host: new pixels are in the session's shared
 * bitmap, which has this size (the size given to CreateBitmap). Send it
 * after UpdateBitmap; several UpdateBitmap calls may share one. */
const uint32_t kBitmapUpdateID = 4138;

class BitmapUpdateMessage : public IPCMessage {
public:
    BitmapUpdateMessage(int32_t width, int32_t height) {
        size.cx = width;
        size.cy = height;
    }
    bool Write(void* handle) {
        const unsigned int id = kBitmapUpdateID;
        WriteSerialize(handle, id);
        return WriteSerialize(handle, size);
    }

    SIZE size;
};

}  // namespace workerlink

#endif /* __cplusplus */

#endif
