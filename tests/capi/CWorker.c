/* A worker written in C against the C surface alone, built as an MSVC
 * toolchain builds it: reads the hosts' note and query, answers, and draws
 * its picture for a Resize. The C host and the C++ host (MinGW) both run
 * it; it exits when its host quits, or after WORKER_LIFETIME_MS whatever
 * happens. */
#include <stdlib.h>

#include <Vaskel32.h>
#include <workerlink.h>

#include "CapiProtocol.h"

#define WORKER_LIFETIME_MS 90000

/* Floating-point code refers to this symbol, which the MSVC C runtime
 * defines; this program has none. */
int _fltused = 0;

typedef struct Session {
    ServerStubFuncs* funcs;
    ServerSessionCallbacks callbacks;
    VaskelBitmap pixels;
} Session;

typedef struct Values {
    int32_t n;
    double x;
    wchar_t* text; /* WlFree */
    uint32_t count;
} Values;

static bool ReadValues(void* stream, Values* values) {
    values->n = 0;
    values->x = 0;
    WlReadI32(stream, &values->n);
    WlReadF64(stream, &values->x);
    WlReadStringW(stream, &values->text, &values->count);
    return !IsSerializeFailed(stream);
}

static void WriteValues(void* stream, const Values* values) {
    WlWriteI32(stream, values->n);
    WlWriteF64(stream, values->x);
    WlWriteStringW(stream, values->text, values->count);
}

static bool SendAndFree(Session* s, void* message) {
    const bool sent = s->funcs->Send(s->funcs->context, WlMessageArgOf(message));
    WlDestroyMessage(message);
    return sent;
}

static bool OnNote(Session* s, void* stream) {
    Values note = {0, 0, NULL, 0};
    const bool whole = ReadValues(stream, &note);
    void* seen = WlCreateMessage(CAPI_NOTE_SEEN);
    WlWriteBool(WlMessageStream(seen), whole);
    WriteValues(WlMessageStream(seen), &note);
    WlFree(note.text);
    return SendAndFree(s, seen);
}

static bool OnQuery(Session* s, void* stream) {
    Values query = {0, 0, NULL, 0};
    bool answered = false;
    if (ReadValues(stream, &query)) {
        uint32_t i;
        void* body = CreateSerialize();
        for (i = 0; i < query.count / 2; ++i) {
            const wchar_t c = query.text[i];
            query.text[i] = query.text[query.count - 1 - i];
            query.text[query.count - 1 - i] = c;
        }
        query.n += 1;
        query.x *= 2;
        WriteValues(body, &query);
        answered = s->funcs->Respond(s->funcs->context, body);
        DestroySerialize(body);
    }
    WlFree(query.text);
    return answered;
}

static bool WL_CALL OnSessionMessage(void* context, uint32_t messageID, void* stream) {
    Session* s = (Session*)context;
    switch (messageID) {
    case CAPI_NOTE:
        return OnNote(s, stream);
    case CAPI_QUERY:
        return OnQuery(s, stream);
    default:
        return false;
    }
}

/* Draws the picture into the session's own Vaskel32 bitmap, publishes it
 * and announces it with message 4138. */
static bool WL_CALL OnResize(void* context, int32_t width, int32_t height) {
    Session* s = (Session*)context;
    VaskelBitmapLock lock;
    RECT all;
    SIZE size;
    void* update;
    int x, y;
    if (!s->funcs->CreateBitmap(s->funcs->context, width, height)) return false;
    DeleteBitmap(s->pixels);
    s->pixels = CreateMemBitmap(width, height);
    if (s->pixels == 0 || !LockBitmapBits(s->pixels, &lock, NULL)) return false;
    for (y = 0; y < lock.height; ++y) {
        uint32_t* row = (uint32_t*)((char*)lock.bits + (size_t)y * (size_t)lock.stride);
        for (x = 0; x < lock.width; ++x) row[x] = CapiPixel(x, y);
    }
    UnlockBitmapBits(s->pixels, 0);
    all.left = 0;
    all.top = 0;
    all.right = width;
    all.bottom = height;
    if (!s->funcs->UpdateBitmap(s->funcs->context, s->pixels, all)) return false;
    update = WlCreateMessage(4138);
    size.cx = width;
    size.cy = height;
    WlWriteSize(WlMessageStream(update), &size);
    return SendAndFree(s, update);
}

static void WL_CALL Release(void* context) {
    Session* s = (Session*)context;
    DeleteBitmap(s->pixels);
    free(s);
}

static ServerSessionCallbacks* WL_CALL Factory(ServerStubFuncs* funcs) {
    Session* s = (Session*)calloc(1, sizeof(Session));
    if (s == NULL) return NULL;
    s->funcs = funcs;
    s->callbacks.Release = Release;
    s->callbacks.OnSessionMessage = OnSessionMessage;
    s->callbacks.OnResize = OnResize;
    s->callbacks.context = s;
    return &s->callbacks;
}

static DWORD WINAPI Watchdog(void* unused) {
    (void)unused;
    Sleep(WORKER_LIFETIME_MS);
    ExitProcess(3);
}

void Start(void) {
    MSG msg;
    CloseHandle(CreateThread(NULL, 0, Watchdog, NULL, 0, NULL));
    if (!CreateServerChannel("capiw", CAPI_CHANNEL, Factory)) ExitProcess(2);
    InitServerByCommandLine(CAPI_CHANNEL, GetCommandLineW());
    while (GetMessageW(&msg, NULL, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    DestroyServerChannel(CAPI_CHANNEL);
    ExitProcess(0);
}
