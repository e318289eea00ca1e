/* Typed messages (C++17, header-only): a message declared once, as a struct
 * with its id and its fields, instead of a hand-written IPCMessage class and
 * a reader that must repeat its fields in the same order.
 *
 *   struct Paint {
 *       static constexpr uint32_t kID = 5001;   // not 4129..4138
 *       RECT area = {};
 *       uint32_t color = 0;
 *       WL_MESSAGE_FIELDS(area, color)
 *   };
 *
 *   workerlink::Send(view, Paint{area, 0xFF2060A0});        // either side's table
 *
 *   workerlink::MessageDispatcher dispatch;                 // the receiver
 *   dispatch.On<Paint>([&](const Paint& paint) { ... return true; });
 *   // in OnSessionMessage(context, id, stream):
 *   return dispatch.Dispatch(id, stream);
 *
 * The bytes are exactly what the serialize family writes for the same values
 * in the same order (the id as a uint32, then each field), so a typed sender
 * talks to a hand-written reader and back: nothing changes on the wire.
 * A field is any type with a WriteSerialize/ReadSerialize overload, an enum
 * (as its underlying type) or a struct that declares WL_MESSAGE_FIELDS
 * itself. A reply to a synchronous request is a struct with fields and no
 * id (a response carries no message id). A struct with no fields may leave
 * WL_MESSAGE_FIELDS out.
 *
 * Read is the one decoder of a message: it fails on a body too short for
 * the fields and on a body with bytes left over, so both sides must agree on
 * the whole message. A BSTR (wchar_t*), VARIANT or DISPPARAMS field that
 * Read fills belongs to the caller afterwards, as with ReadSerialize; on a
 * failed Read nothing is left to free and the output is not changed.
 * Everything read came from the other process: check the values before use.
 */
#ifndef WORKERLINK_TYPED_H
#define WORKERLINK_TYPED_H

#ifdef __cplusplus

#include <stdint.h>

#include <functional>
#include <map>
#include <tuple>
#include <type_traits>
#include <utility>

#include "workerlink/calls.h"
#include "workerlink/serialize.h"
#include "workerlink/stubs.h"

/* Inside a message or reply struct: its fields, in the order they travel. */
#define WL_MESSAGE_FIELDS(...)                                     \
    auto WlFields() { return std::tie(__VA_ARGS__); }              \
    auto WlFields() const { return std::tie(__VA_ARGS__); }

namespace workerlink {

namespace detail {

template <class T, class = void>
struct HasFields : std::false_type {};
template <class T>
struct HasFields<T, std::void_t<decltype(std::declval<T&>().WlFields())>> : std::true_type {};

template <class T, class = void>
struct HasID : std::false_type {};
template <class T>
struct HasID<T, std::void_t<decltype(static_cast<uint32_t>(T::kID))>> : std::true_type {};

/* A struct that can travel as a body: declared fields, or none at all. */
template <class T>
constexpr bool kIsBody = std::is_class_v<T> && !std::is_base_of_v<IPCMessage, T> &&
                         (HasFields<T>::value || std::is_empty_v<T>);
template <class T>
constexpr bool kIsMessage = kIsBody<T> && HasID<T>::value;

template <class T>
bool WriteField(void* stream, const T& value);
template <class T>
void ReadField(void* stream, T& value);

template <class T>
bool WriteBody(void* stream, const T& body) {
    static_assert(kIsBody<T>, "declare the struct's fields with WL_MESSAGE_FIELDS");
    if constexpr (HasFields<T>::value) {
        return std::apply(
            [stream](const auto&... field) {
                bool ok = true;
                ((ok = WriteField(stream, field) && ok), ...);
                return ok;
            },
            body.WlFields());
    } else {
        return stream != 0;
    }
}

template <class T>
void ReadBody(void* stream, T& body) {
    if constexpr (HasFields<T>::value)
        std::apply([stream](auto&... field) { (ReadField(stream, field), ...); }, body.WlFields());
}

template <class T>
bool WriteField(void* stream, const T& value) {
    if constexpr (std::is_enum_v<T>) {
        const std::underlying_type_t<T> raw = static_cast<std::underlying_type_t<T>>(value);
        return WriteSerialize(stream, raw);
    } else if constexpr (HasFields<T>::value) {
        return WriteBody(stream, value);
    } else {
        return WriteSerialize(stream, value);
    }
}

template <class T>
void ReadField(void* stream, T& value) {
    if constexpr (std::is_enum_v<T>) {
        std::underlying_type_t<T> raw = static_cast<std::underlying_type_t<T>>(value);
        ReadSerialize(stream, raw);
        value = static_cast<T>(raw);
    } else if constexpr (HasFields<T>::value) {
        ReadBody(stream, value);
    } else {
        ReadSerialize(stream, value);
    }
}

/* What a failed read may have allocated before it failed. */
inline void ReleaseField(wchar_t*& value) {
    SysFreeString(value);
    value = 0;
}
inline void ReleaseField(VARIANT& value) { VariantClear(&value); }
inline void ReleaseField(DISPPARAMS& value) {
    for (UINT i = 0; value.rgvarg != 0 && i < value.cArgs; ++i) VariantClear(&value.rgvarg[i]);
    delete[] value.rgvarg;
    delete[] value.rgdispidNamedArgs;
    value.rgvarg = 0;
    value.rgdispidNamedArgs = 0;
}
template <class T>
void ReleaseField(T& value) {
    if constexpr (HasFields<T>::value)
        std::apply([](auto&... field) { (ReleaseField(field), ...); }, value.WlFields());
}

/* The IPCMessage a session table needs, writing a typed message. It lives
 * for the one call: the library writes the message during the send. */
template <class M>
class TypedMessage : public IPCMessage {
public:
    explicit TypedMessage(const M& message) : message_(message) {}
    bool Write(void* handle) override {
        const unsigned int id = static_cast<uint32_t>(M::kID);
        const bool wrote = WriteSerialize(handle, id);
        return WriteBody(handle, message_) && wrote;
    }

private:
    const M& message_;
};

/* Keeps the last error of the call across the clean-up after it. */
inline void DestroyKeepingError(void* stream) {
    const DWORD error = GetLastError();
    DestroySerialize(stream);
    SetLastError(error);
}

}  // namespace detail

/* Appends the message's id and fields to `stream` (Write) or only the
 * fields (WriteBody, for a reply). False only for a NULL stream. */
template <class M, std::enable_if_t<detail::kIsMessage<M>, int> = 0>
bool Write(void* stream, const M& message) {
    detail::TypedMessage<M> typed(message);
    return typed.Write(stream);
}
template <class T, std::enable_if_t<detail::kIsBody<T>, int> = 0>
bool WriteBody(void* stream, const T& body) {
    return detail::WriteBody(stream, body);
}

/* Reads the fields of `out` from `stream`, which is positioned after the
 * message id (as OnSessionMessage gets it) or at the start of a reply. True
 * only when the fields took exactly the rest of the stream; `out` is changed
 * only then. The stream is spent afterwards: the message was all of it. */
template <class T, std::enable_if_t<detail::kIsBody<T>, int> = 0>
bool Read(void* stream, T& out) {
    if (stream == 0 || IsSerializeFailed(stream)) return false;
    T body{};
    detail::ReadBody(stream, body);
    bool whole = !IsSerializeFailed(stream);
    if (whole) {
        // One more byte must not be there: a longer body is another message.
        char extra = 0;
        ReadSerialize(stream, extra);
        whole = IsSerializeFailed(stream);
    }
    if (!whole) {
        detail::ReleaseField(body);
        return false;
    }
    out = std::move(body);
    return true;
}

/* One-way request of a typed message through either side's table; as
 * Send(table, IPCMessage&) in workerlink/calls.h (false with
 * ERROR_IO_PENDING: queued until the handshake). */
template <class M, std::enable_if_t<detail::kIsMessage<M>, int> = 0>
bool Send(ClientStubFuncs* funcs, const M& message) {
    detail::TypedMessage<M> typed(message);
    return detail::Send(funcs, typed);
}
template <class M, std::enable_if_t<detail::kIsMessage<M>, int> = 0>
bool Send(ServerStubFuncs* funcs, const M& message) {
    detail::TypedMessage<M> typed(message);
    return detail::Send(funcs, typed);
}

namespace detail {
template <class Funcs, class M, class Reply>
bool TypedSendSync(Funcs* funcs, const M& request, uint32_t wait, Reply& reply) {
    if (funcs == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    void* stream = CreateSerialize();
    if (stream == 0) return false;
    TypedMessage<M> typed(request);
    bool ok = funcs->SendSync(funcs->context, WlMessageArg(&typed), wait, stream);
    if (ok && !workerlink::Read(stream, reply)) {
        SetLastError(ERROR_INVALID_DATA);
        ok = false;
    }
    DestroyKeepingError(stream);
    return ok;
}
template <class Funcs, class Reply>
bool TypedRespond(Funcs* funcs, const Reply& reply) {
    if (funcs == 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return false;
    }
    void* stream = CreateSerialize();
    if (stream == 0) return false;
    WriteBody(stream, reply);
    const bool ok = funcs->Respond(funcs->context, stream);
    DestroyKeepingError(stream);
    return ok;
}
}  // namespace detail

/* Synchronous request: sends `request`, waits at most `wait` ms for the
 * answer and reads it into `reply` (changed only on true). As the table's
 * SendSync, and false with ERROR_INVALID_DATA when the answer is not a
 * whole Reply. */
template <class M, class Reply,
          std::enable_if_t<detail::kIsMessage<M> && detail::kIsBody<Reply>, int> = 0>
bool SendSync(ClientStubFuncs* funcs, const M& request, uint32_t wait, Reply& reply) {
    return detail::TypedSendSync(funcs, request, wait, reply);
}
template <class M, class Reply,
          std::enable_if_t<detail::kIsMessage<M> && detail::kIsBody<Reply>, int> = 0>
bool SendSync(ServerStubFuncs* funcs, const M& request, uint32_t wait, Reply& reply) {
    return detail::TypedSendSync(funcs, request, wait, reply);
}

/* Answers the synchronous request being (or last) handled with the reply's
 * fields; as the table's Respond. */
template <class Reply, std::enable_if_t<detail::kIsBody<Reply>, int> = 0>
bool Respond(ClientStubFuncs* funcs, const Reply& reply) {
    return detail::TypedRespond(funcs, reply);
}
template <class Reply, std::enable_if_t<detail::kIsBody<Reply>, int> = 0>
bool Respond(ServerStubFuncs* funcs, const Reply& reply) {
    return detail::TypedRespond(funcs, reply);
}

/* Message 4132 as the worker receives it: SendHostValues(a, b, c). */
struct HostValues {
    static constexpr uint32_t kID = 4132;
    int32_t a = 0;
    int32_t b = 0;
    int32_t c = 0;
    WL_MESSAGE_FIELDS(a, b, c)
};

/* Calls the handler registered for a message's id with the message read
 * whole; for OnSessionMessage of either side. Register everything before
 * the first message arrives; Dispatch runs on the channel's thread (where
 * the callbacks come) and the dispatcher must outlive the session. */
class MessageDispatcher {
public:
    /* `handler(const M&)` returns bool (its result is Dispatch's) or
     * nothing (true). False, and nothing changes, when M's id is taken. */
    template <class M, class Handler>
    bool On(Handler handler) {
        static_assert(detail::kIsMessage<M>,
                      "a message struct has a static kID and WL_MESSAGE_FIELDS");
        const uint32_t id = static_cast<uint32_t>(M::kID);
        if (handlers_.count(id) != 0) return false;
        handlers_[id] = [handler](void* stream, const MessageDispatcher& self) mutable {
            M message{};
            if (!workerlink::Read(stream, message)) {
                if (self.onMalformed_) self.onMalformed_(static_cast<uint32_t>(M::kID));
                return false;
            }
            if constexpr (std::is_same_v<decltype(handler(message)), void>) {
                handler(message);
                return true;
            } else {
                return static_cast<bool>(handler(message));
            }
        };
        return true;
    }
    /* Told the id of a message no handler is registered for. */
    void OnUnknown(std::function<void(uint32_t messageID)> handler) {
        onUnknown_ = std::move(handler);
    }
    /* Told the id of a message whose body was short or too long (its
     * handler is not called). */
    void OnMalformed(std::function<void(uint32_t messageID)> handler) {
        onMalformed_ = std::move(handler);
    }
    /* The handler's result; false for an unknown id and a malformed body,
     * each reported to its handler above first. */
    bool Dispatch(uint32_t messageID, void* stream) const {
        const auto found = handlers_.find(messageID);
        if (found == handlers_.end()) {
            if (onUnknown_) onUnknown_(messageID);
            return false;
        }
        return found->second(stream, *this);
    }
    bool Handles(uint32_t messageID) const { return handlers_.count(messageID) != 0; }

private:
    std::map<uint32_t, std::function<bool(void*, const MessageDispatcher&)>> handlers_;
    std::function<void(uint32_t)> onUnknown_;
    std::function<void(uint32_t)> onMalformed_;
};

}  // namespace workerlink

#endif /* __cplusplus */

#endif
