// demo_host: a window with two panels, each rendered by its own worker
// process through workerlink; or, with --headless, the same run drawn into
// memory and saved as a PNG.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <stdio.h>
#include <stdlib.h>

#include <string>

#include "HostApp.h"

namespace {

// Turns the command line into a HostOptions, checks that the worker executable is present, and
// runs a HostApp inside a COM apartment. Control passes once through main: ParseOptions fills the
// options with the help of the range-checking parsers, WorkerIsThere looks in the host's own
// folder, and the exit code comes from HostApp::Run or from whichever step stopped earlier. The
// limits enforced in ParseOptions and the numbers returned from main have to stay in step with
// this text.
const char kUsage[] =
    "usage: demo_host [options]\n"
    "  --kill-every SECONDS     kill the orange worker this often\n"
    "  --kill-after-frames K    kill the orange worker once it has shown K frames\n"
    "  --kills N                ...and each relaunched one after K frames, N kills in all (1)\n"
    "  --headless               no window: draw into memory, write a PNG, print statistics\n"
    "  --frames N               headless: frames per panel before the snapshot (120)\n"
    "  --snapshot FILE.png      headless: where to write the picture (demo.png)\n"
    "  --timeout SECONDS        headless: give up after this long (60)\n"
    "  --quit-after SECONDS     windowed: close by itself\n"
    "  --size WIDTHxHEIGHT      client area or snapshot size (1000x580)\n"
    "  --interval MS            the workers' frame interval (16)\n"
    "  --worker0 PATH           panel 0's worker, relative to this folder (demo_worker.exe)\n"
    "  --worker1 PATH           panel 1's worker, likewise; e.g. ..\\..\\build\\bin\\demo_worker.exe\n"
    "  --listener               host and workers take the session messages on their channels'\n"
    "                           listener threads (SetChannelDelivery)\n"
    "                           for a worker of the other width\n"
    "Keys: K kills the orange worker, Esc quits.\n"
    "Exit codes: 0 done, 1 bad arguments, 2 timed out, 3 snapshot not written,\n"
    "4 could not start.\n";

// Accepts a decimal number only if it fills the whole argument, so "12x" and an empty string both
// fail. A number too big for long comes back from wcstol as LONG_MAX or LONG_MIN, which the range
// test refuses as long as the bounds are narrower than long. The output is left alone on failure,
// so a default survives.
bool ParseInt(const wchar_t* text, int low, int high, int* out) {
    wchar_t* end = nullptr;
    long value = wcstol(text, &end, 10);
    if (end == text || *end != 0 || value < low || value > high) return false;
    *out = static_cast<int>(value);
    return true;
}

bool ParseSeconds(const wchar_t* text, double* out) {
    wchar_t* end = nullptr;
    double value = wcstod(text, &end);
    // Written as !(value > 0) because wcstod also reads "nan", for which value <= 0 would be
    // false. The upper bound, one day in seconds, also turns away infinity.
    if (end == text || *end != 0 || !(value > 0) || value > 86400) return false;
    *out = value;
    return true;
}

// Splits at the first x: "1000x580" gives 1000 and 580. A missing side reaches ParseInt as an
// empty string and fails, as does a second x, which stays in the height's text. The width may
// already be stored when the height is refused.
bool ParseSize(const wchar_t* text, int* width, int* height) {
    std::wstring s(text);
    size_t x = s.find_first_of(L"xX");
    if (x == std::wstring::npos) return false;
    return ParseInt(s.substr(0, x).c_str(), 320, 4096, width) &&
           ParseInt(s.substr(x + 1).c_str(), 200, 4096, height);
}

enum class Parsed { kRun, kHelp, kBad };

Parsed ParseOptions(int argc, wchar_t** argv, demo::HostOptions* o) {
    for (int i = 1; i < argc; ++i) {
        std::wstring a = argv[i];
        // Null when the option is the last argument. Options that take no value must be tested
        // before the null check below, or they would fail at the end of the line.
        const wchar_t* value = i + 1 < argc ? argv[i + 1] : nullptr;
        bool ok = true;
        if (a == L"--listener") {
            o->listener = true;
            continue;
        } else if (a == L"--headless") {
            o->headless = true;
            continue;
        } else if (a == L"--help" || a == L"-h" || a == L"/?") {
            return Parsed::kHelp;
        } else if (!value) {
            ok = false;
        } else if (a == L"--frames") {
            ok = ParseInt(value, 1, 1000000, &o->frames);
        } else if (a == L"--snapshot") {
            o->snapshot = value;
        } else if (a == L"--kill-after-frames") {
            ok = ParseInt(value, 0, 1000000, &o->killAfterFrames);
        } else if (a == L"--kills") {
            ok = ParseInt(value, 1, 1000, &o->kills);
        } else if (a == L"--kill-every") {
            ok = ParseSeconds(value, &o->killEverySeconds);
        } else if (a == L"--timeout") {
            ok = ParseSeconds(value, &o->timeoutSeconds);
        } else if (a == L"--quit-after") {
            ok = ParseSeconds(value, &o->quitAfterSeconds);
        } else if (a == L"--size") {
            ok = ParseSize(value, &o->width, &o->height);
        } else if (a == L"--interval") {
            ok = ParseInt(value, 5, 1000, &o->frameIntervalMs);
        } else if (a == L"--worker0" || a == L"--worker1") {
            o->workerExe[a == L"--worker1" ? 1 : 0] = value;
        } else {
            ok = false;
        }
        if (!ok) {
            fprintf(stderr, "demo_host: bad option %ls%s%ls\n", a.c_str(), value ? " " : "",
                    value ? value : L"");
            return Parsed::kBad;
        }
        // Steps over the value just used. The flags skip this through continue: in "--frames 200
        // --headless", i goes from 1 to 3, not to 2.
        ++i;
    }
    if (o->headless && o->snapshot.empty()) o->snapshot = L"demo.png";
    return Parsed::kRun;
}

bool WorkerIsThere(const wchar_t* exe) {
    wchar_t path[MAX_PATH];
    DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    // A length of MAX_PATH means the path was cut short.
    if (length == 0 || length >= MAX_PATH) return false;
    wchar_t* slash = wcsrchr(path, L'\\');
    if (!slash) return false;
    // The range ends one past the last backslash, so the folder keeps its separator and the name
    // can be appended directly. Using the module's path makes the result independent of the
    // current directory.
    std::wstring worker(path, slash + 1);
    worker += exe;
    return GetFileAttributesW(worker.c_str()) != INVALID_FILE_ATTRIBUTES;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    demo::HostOptions options;
    Parsed parsed = argv ? ParseOptions(argc, argv, &options) : Parsed::kBad;
    if (argv) LocalFree(argv);
    if (parsed != Parsed::kRun) {
        fputs(kUsage, parsed == Parsed::kHelp ? stdout : stderr);
        return parsed == Parsed::kHelp ? 0 : demo::kExitUsage;
    }
    if (!WorkerIsThere(L"demo_worker.exe")) {
        fprintf(stderr, "demo_host: demo_worker.exe must be next to demo_host.exe\n");
        return demo::kExitStart;
    }

    printf("workerlink demo: %s, two workers%s\n", options.headless ? "headless" : "windowed",
           options.killEverySeconds > 0 ? ", killing the orange one now and then" : "");
    // Redirected output is buffered, so without the flush this line might not appear until much
    // later in the run.
    fflush(stdout);
    // FAILED lets S_FALSE through, which means COM was already initialised on this thread and
    // still needs its matching CoUninitialize.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return demo::kExitStart;
    int code;
    {
        // The inner block destroys app before CoUninitialize, so anything its destructor releases
        // still has COM available.
        demo::HostApp app(options);
        code = app.Run();
    }
    CoUninitialize();
    return code;
}
