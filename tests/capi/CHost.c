/* A host written in C against the C surface alone, built as an MSVC
 * toolchain builds it, with the C worker: the handshake (a note queued
 * before it), a one-way and a synchronous request carrying an int32, a
 * double and a wide string, the answer read back, and the worker's picture
 * (message 4138) drawn into a device context. Exits with 0 when every check
 * held, else 1; each failed check prints a line. */
#include <stdio.h>
#include <string.h>
#include <wchar.h>

#include <workerlink.h>

#include "CapiProtocol.h"

/* A wait that does not end is a failure, not the behaviour under test: the
 * bound only keeps a broken run from hanging. */
#define WAIT_MS 60000

int _fltused = 0;

static int failures = 0;

static void Check(bool held, const char* what) {
    if (!held) {
        printf("FAILED: %s (last error %lu)\n", what, (unsigned long)GetLastError());
        ++failures;
    }
}

static struct {
    bool noteSeen;
    bool noteWhole;
    bool noteSame;
    bool invalidated;
} host;

static bool SameValues(void* stream, int32_t n, double x, const wchar_t* text) {
    int32_t readN = 0;
    double readX = 0;
    wchar_t* readText = NULL;
    uint32_t count = 0;
    bool same;
    WlReadI32(stream, &readN);
    WlReadF64(stream, &readX);
    WlReadStringW(stream, &readText, &count);
    same = !IsSerializeFailed(stream) && readN == n && readX == x && readText != NULL &&
           count == wcslen(text) && wcscmp(readText, text) == 0;
    WlFree(readText);
    return same;
}

static bool WL_CALL OnSessionMessage(void* context, uint32_t messageID, void* stream) {
    (void)context;
    if (messageID != CAPI_NOTE_SEEN) return false;
    WlReadBool(stream, &host.noteWhole);
    host.noteSame = SameValues(stream, CAPI_SAMPLE_INT, CAPI_SAMPLE_DOUBLE, CAPI_SAMPLE_TEXT);
    host.noteSeen = true;
    return true;
}

static void WL_CALL OnInvalidate(void* context, const RECT* rect) {
    (void)context;
    (void)rect;
    host.invalidated = true;
}

static void WL_CALL GetCanvasSize(void* context, SIZE* size) {
    (void)context;
    size->cx = CAPI_PICTURE_WIDTH;
    size->cy = CAPI_PICTURE_HEIGHT;
}

/* Runs the message loop until *flag is set; false after WAIT_MS. */
static bool PumpUntil(const bool* flag) {
    const DWORD start = GetTickCount();
    for (;;) {
        MSG msg;
        DWORD waited;
        while (PeekMessageW(&msg, NULL, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        if (*flag) return true;
        waited = GetTickCount() - start;
        if (waited >= WAIT_MS) return false;
        MsgWaitForMultipleObjects(0, NULL, FALSE, WAIT_MS - waited, QS_ALLINPUT);
    }
}

/* Until the desktop is there: a message-only window needs it, and Wine
 * starts it with the first window of its server. */
static bool WaitForMessageWindows(void) {
    const DWORD start = GetTickCount();
    for (;;) {
        HWND window =
            CreateWindowExW(0, L"Message", NULL, 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, NULL, NULL);
        if (window != NULL) {
            DestroyWindow(window);
            return true;
        }
        if (GetTickCount() - start >= WAIT_MS) return false;
        Sleep(10);
    }
}

static void* ValuesMessage(uint32_t id) {
    void* message = WlCreateMessage(id);
    void* stream = WlMessageStream(message);
    WlWriteI32(stream, CAPI_SAMPLE_INT);
    WlWriteF64(stream, CAPI_SAMPLE_DOUBLE);
    WlWriteStringW(stream, CAPI_SAMPLE_TEXT, (uint32_t)wcslen(CAPI_SAMPLE_TEXT));
    return message;
}

/* Draws the stub's pixels 1:1 into a DIB section and compares them with
 * the worker's picture (GDI leaves the alpha byte out of the check). */
static void CheckPicture(ClientStubFuncs* view) {
    BITMAPINFO info;
    void* bits = NULL;
    HDC dc = CreateCompatibleDC(NULL);
    HBITMAP dib;
    RECT dest = {0, 0, CAPI_PICTURE_WIDTH, CAPI_PICTURE_HEIGHT};
    int x, y, wrong = 0;
    memset(&info, 0, sizeof(info));
    info.bmiHeader.biSize = sizeof(info.bmiHeader);
    info.bmiHeader.biWidth = CAPI_PICTURE_WIDTH;
    info.bmiHeader.biHeight = -CAPI_PICTURE_HEIGHT;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    dib = CreateDIBSection(dc, &info, DIB_RGB_COLORS, &bits, NULL, 0);
    Check(dib != NULL && bits != NULL, "a DIB section to draw into");
    if (dib == NULL || bits == NULL) {
        DeleteDC(dc);
        return;
    }
    SelectObject(dc, dib);
    Check(view->Draw(view->context, dc, &dest), "Draw");
    GdiFlush();
    for (y = 0; y < CAPI_PICTURE_HEIGHT; ++y)
        for (x = 0; x < CAPI_PICTURE_WIDTH; ++x) {
            const uint32_t got = ((const uint32_t*)bits)[y * CAPI_PICTURE_WIDTH + x];
            if ((got & 0xFFFFFFu) != (CapiPixel(x, y) & 0xFFFFFFu) && wrong++ == 0)
                printf("pixel (%d, %d) is %08x, not %08x\n", x, y, (unsigned)got,
                       (unsigned)CapiPixel(x, y));
        }
    Check(wrong == 0, "the drawn picture is the worker's");
    DeleteDC(dc);
    DeleteObject(dib);
}

static void Run(void) {
    static ClientStubCallbacks callbacks;
    ClientStubFuncs* view;
    void* message;
    void* reply;
    bool sent;

    Check(WaitForMessageWindows(), "a message-only window");
    Check(CreateClientChannel("capih", CAPI_CHANNEL), "CreateClientChannel");
    callbacks.OnSessionMessage = OnSessionMessage;
    callbacks.OnInvalidate = OnInvalidate;
    callbacks.GetCanvasSize = GetCanvasSize;
    view = CreateClientStub(CAPI_CHANNEL, &callbacks, CAPI_GROUP, NULL, CAPI_WORKER_EXE,
                            CAPI_APP_NAME);
    Check(view != NULL, "CreateClientStub");
    if (view == NULL) return;

    /* Before the handshake (nothing has been dispatched yet) the note is
     * queued as a copy: the message may go at once. */
    message = ValuesMessage(CAPI_NOTE);
    SetLastError(0xdeadbeef);
    sent = view->Send(view->context, WlMessageArgOf(message));
    Check(!sent && GetLastError() == ERROR_IO_PENDING, "Send before the handshake is queued");
    WlDestroyMessage(message);
    Check(PumpUntil(&host.noteSeen), "the worker's answer to the note (handshake, one-way)");
    Check(host.noteWhole, "the worker read the whole note");
    Check(host.noteSame, "the worker read the note's values");

    message = ValuesMessage(CAPI_QUERY);
    reply = CreateSerialize();
    Check(view->SendSync(view->context, WlMessageArgOf(message), WAIT_MS, reply), "SendSync");
    Check(SameValues(reply, CAPI_SAMPLE_INT + 1, CAPI_SAMPLE_DOUBLE * 2, CAPI_SAMPLE_TEXT_REVERSED),
          "the synchronous answer");
    DestroySerialize(reply);
    WlDestroyMessage(message);

    Check(view->Resize(view->context, CAPI_PICTURE_WIDTH, CAPI_PICTURE_HEIGHT), "Resize");
    Check(PumpUntil(&host.invalidated), "the worker's picture (4138)");
    if (host.invalidated) CheckPicture(view);

    DestroyClientStub(view);
    Check(DestroyClientChannelAndWait(CAPI_CHANNEL, WAIT_MS), "the worker quits by itself");
}

void Start(void) {
    Run();
    printf("%s: %d failed check(s)\n", failures == 0 ? "PASSED" : "FAILED", failures);
    fflush(stdout);
    ExitProcess(failures == 0 ? 0 : 1);
}
