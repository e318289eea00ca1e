// Calls that must not compile (one per WL_CASE_ macro, see CompileChecks.cmake)
// beside the correct ones (WL_CASE_ok), which must.
#include "workerlink.h"

class Note : public IPCMessage {
public:
    bool Write(void* handle) override { return WriteSerialize(handle, 1); }
};

void Calls(void* stream, ClientStubFuncs* view, ServerStubFuncs* worker) {
    Note note;
    (void)stream;
    (void)view;
    (void)worker;
#if defined(WL_CASE_ok)
    const long long big = -1;
    long long bigBack = 0;
    const signed char small = -1;
    signed char smallBack = 0;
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
#elif defined(WL_CASE_string_literal)
    WriteSerialize(stream, "hello");  // would be the bool overload: one byte
#elif defined(WL_CASE_wide_literal)
    WriteSerialize(stream, L"hello");  // not a BSTR: also a bool
#elif defined(WL_CASE_other_pointer)
    int* value = nullptr;
    WriteSerialize(stream, value);
#elif defined(WL_CASE_char16)
    WriteSerialize(stream, u'x');  // would be promoted to a 4-byte int
#elif defined(WL_CASE_send_pointer)
    workerlink::Send(view, &note);
#elif defined(WL_CASE_send_void)
    workerlink::Send(worker, WlMessageArg(&note));
#elif defined(WL_CASE_send_sync_pointer)
    workerlink::SendSync(view, &note, 100, stream);
#endif
}
