// Calls that must not compile (one per WL_CASE_ macro, see CompileChecks.cmake)
// beside the correct ones (WL_CASE_ok), which must.
#include "workerlink.h"

// A message derived from IPCMessage writes its own bytes; here that is a single int, with no
// fields after it.
class Note : public IPCMessage {
public:
    bool Write(void* handle) override { return WriteSerialize(handle, 1); }
};

// The kID lets this struct be sent and dispatched by type, without a Write of its own.
struct Paint {
    static constexpr uint32_t kID = 5001;
    RECT area = {};
    WL_MESSAGE_FIELDS(area)
};
// Having no kID, it serves only as a reply: SendSync fills one, Respond sends one and Read takes
// one out of a stream.
struct Count {
    int32_t value = 0;
    WL_MESSAGE_FIELDS(value)
};

// The #if chain compiles at most one case per build, so a failure belongs to that case alone. The
// casts to void keep parameters that a case leaves out from counting as unused.
void Calls(void* stream, ClientStubFuncs* view, ServerStubFuncs* worker) {
    Note note;
    (void)stream;
    (void)view;
    (void)worker;
#if defined(WL_CASE_ok)
    const long long big = -1;
    // A read takes its target by reference, so the variable's type must match an overload exactly;
    // no promotion can help as it could for a write.
    long long bigBack = 0;
    const signed char small = -1;
    signed char smallBack = 0;
    // A BSTR is a non-const wchar_t*, which a wide literal does not convert to.
    wchar_t* bstr = SysAllocString(L"text");
    WriteSerialize(stream, big);
    ReadSerialize(stream, bigBack);
    WriteSerialize(stream, small);
    ReadSerialize(stream, smallBack);
    WriteSerialize(stream, bstr);
    WriteSerialize(stream, std::string("text"));
    WriteSerialize(stream, true);
    SysFreeString(bstr);
    workerlink::Send(view, note);
    workerlink::Send(worker, note);
    workerlink::SendSync(view, note, 100, stream);
    workerlink::Respond(worker, stream);
    workerlink::BitmapUpdateMessage update(640, 480);
    workerlink::Send(worker, update);
    Count count;
    workerlink::Send(view, Paint{});
    workerlink::SendSync(worker, Paint{}, 100, count);
    workerlink::Respond(view, Count{1});
    workerlink::Read(stream, count);
    workerlink::MessageDispatcher messages;
    messages.On<Paint>([](const Paint&) { return true; });
#elif defined(WL_CASE_string_literal)
    WriteSerialize(stream, "hello");  // would be the bool overload: one byte
#elif defined(WL_CASE_wide_literal)
    WriteSerialize(stream, L"hello");  // not a BSTR: also a bool
#elif defined(WL_CASE_other_pointer)
    int* value = nullptr;
    // Like the literals, a pointer converts implicitly to bool, so without a refusal only whether
    // it is null would be written.
    WriteSerialize(stream, value);
#elif defined(WL_CASE_char16)
    WriteSerialize(stream, u'x');  // would be promoted to a 4-byte int
#elif defined(WL_CASE_send_pointer)
    workerlink::Send(view, &note);
#elif defined(WL_CASE_send_void)
    // WlMessageArg prepares a message for the raw function table's Send; the helper wants the
    // message object itself.
    workerlink::Send(worker, WlMessageArg(&note));
#elif defined(WL_CASE_send_sync_pointer)
    workerlink::SendSync(view, &note, 100, stream);
#elif defined(WL_CASE_typed_pointer_field)
    struct Label {
        static constexpr uint32_t kID = 5002;
        const char* text = "a pointer, not a string";
        WL_MESSAGE_FIELDS(text)
    };
    workerlink::Send(view, Label{});
#elif defined(WL_CASE_typed_undeclared_fields)
    struct Bare {
        static constexpr uint32_t kID = 5003;
        int32_t value = 0;  // no WL_MESSAGE_FIELDS: it would travel as nothing
    };
    workerlink::WriteBody(stream, Bare{});
#elif defined(WL_CASE_typed_dispatch_reply)
    workerlink::MessageDispatcher messages;
    // Same call as the ok case makes with Paint, so the missing kID is what differs.
    messages.On<Count>([](const Count&) { return true; });  // a reply has no id
#endif
}
