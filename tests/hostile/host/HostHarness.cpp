#include "host/HostHarness.h"

#include <oleauto.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>

#include "HostileMessages.h"

namespace hostile {

const wchar_t kWorkerExe[] = L"hostile_worker.exe";

namespace {

Host* instance = nullptr;

// With WL_HOSTILE_DELIVERY=listener the host channel delivers on its
// listener thread: the stubs' OnSessionMessage then runs there, under this
// lock, which the conditions that the tests wait for are read under too.
std::recursive_mutex callbackLock;

bool ListenerDeliveryAsked() {
    char value[16] = {};
    const DWORD n = GetEnvironmentVariableA("WL_HOSTILE_DELIVERY", value, sizeof value);
    return n > 0 && n < sizeof value && std::strcmp(value, "listener") == 0;
}

// The library's recent log lines, for a failure message: a test that stalls
// says what the library last did, not only what the test last saw.
constexpr size_t kLogLines = 4000;
// Guards logTail, which the log callback fills while CountLog and RecentLog read it.
std::mutex logLock;
std::deque<std::string>* logTail = nullptr;

void WL_CALL KeepLogLine(void*, const char* line) {
    std::lock_guard<std::mutex> guard(logLock);
    if (logTail == nullptr) logTail = new std::deque<std::string>();
    // The tick count, so that a failure shows when each line came.
    logTail->emplace_back(std::to_string(GetTickCount()) + " " + (line != nullptr ? line : ""));
    if (logTail->size() > kLogLines) logTail->pop_front();
}
GoodGroup* goodInstance = nullptr;

// Widens each char by itself with no code page, which suits ASCII text such as the config string.
std::wstring Widen(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// Types whose whole value lies inside the VARIANT. Whatever bits they hold are data, so
// InspectVariant must not take them for a leftover pointer; VT_DECIMAL even overlaps the bytes
// beside the type field.
bool SelfContained(VARTYPE vt) {
    switch (vt) {
    case VT_EMPTY: case VT_NULL: case VT_I2: case VT_I4: case VT_R4: case VT_R8: case VT_CY:
    case VT_DATE: case VT_ERROR: case VT_BOOL: case VT_DECIMAL: case VT_I1: case VT_UI1:
    case VT_UI2: case VT_UI4: case VT_I8: case VT_UI8: case VT_INT: case VT_UINT:
        return true;
    default:
        return false;
    }
}

// What a careful application may rely on in a VARIANT that ReadSerialize
// produced: pointers are either the library's own allocations or zero.
void InspectVariant(const VARIANT& value, int depth, std::string* problem) {
    // The first problem found wins: once it is set, the remaining recursive calls return at once.
    if (!problem->empty()) return;
    const VARTYPE vt = V_VT(&value);
    // Bounds the recursion: the outermost value has depth 0, so an element at depth 65 is refused.
    if (depth > 64) {
        *problem = "arrays nested deeper than 64 levels";
        return;
    }
    if (vt == VT_BSTR) {
        // The length is dropped because the read is the check: it touches the prefix in front of
        // the characters, which a pointer that is no BSTR need not have.
        if (V_BSTR(&value) != nullptr) SysStringLen(V_BSTR(&value));
        return;
    }
    if (vt == (VT_ARRAY | VT_VARIANT)) {
        SAFEARRAY* array = V_ARRAY(&value);
        if (array == nullptr) return;
        LONG lower = -1;
        LONG upper = -2;
        // The element size has to match before the data is cast to VARIANT below. An empty array
        // passes with lower 0 and upper -1, and the loop then runs zero times.
        if (SafeArrayGetDim(array) != 1 || array->cbElements != sizeof(VARIANT) ||
            FAILED(SafeArrayGetLBound(array, 1, &lower)) ||
            FAILED(SafeArrayGetUBound(array, 1, &upper)) || lower != 0) {
            *problem = "array that is not one-dimensional VARIANTs from 0";
            return;
        }
        // A successful access locks the array, so the path past this check must reach
        // SafeArrayUnaccessData; VariantClear cannot destroy an array that is still locked.
        void* data = nullptr;
        if (FAILED(SafeArrayAccessData(array, &data))) {
            *problem = "array whose data cannot be accessed";
            return;
        }
        const VARIANT* elements = static_cast<const VARIANT*>(data);
        for (LONG i = 0; i <= upper; ++i) InspectVariant(elements[i], depth + 1, problem);
        SafeArrayUnaccessData(array);
        return;
    }
    if (SelfContained(vt)) return;
    uint64_t bits = 0;
    // The value union starts at offset 8 in both widths. A type outside the list, such as
    // VT_DISPATCH or VT_BYREF | VT_I4 (0x4003), must have all eight bytes zero here.
    std::memcpy(&bits, reinterpret_cast<const char*>(&value) + 8, 8);
    if (bits != 0) {
        char text[80];
        std::snprintf(text, sizeof text, "vt 0x%04x kept pointer bits 0x%016llx", vt,
                      static_cast<unsigned long long>(bits));
        *problem = text;
    }
}

}  // namespace

// Text beyond 511 characters is cut. The flush gets the line out even if the process dies later.
void Figure(const char* format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    std::printf("[figures] %s\n", text);
    std::fflush(stdout);
}

Host& Host::Get() {
    if (instance == nullptr) instance = new Host();
    return *instance;
}

// The log callback goes last, so lines logged while the channel is torn down are still kept. The
// Host object stays, and a later Get returns it without its channel.
void Host::Shutdown() {
    if (instance != nullptr) DestroyClientChannel(kChannelID);
    SetDebugLogCallback(nullptr, nullptr);
}

// Counts lines, not occurrences, and only those still in the tail, so a count can fall as old
// lines drop out.
int Host::CountLog(const std::string& needle) {
    std::lock_guard<std::mutex> guard(logLock);
    if (logTail == nullptr) return 0;
    return static_cast<int>(std::count_if(logTail->begin(), logTail->end(), [&](const std::string& line) {
        return line.find(needle) != std::string::npos;
    }));
}

std::string Host::RecentLog(uint32_t groupID, size_t lines) {
    const std::string needle = "groupID is " + std::to_string(groupID);
    // The character after the number must not be a digit, or a search for group 1 would also match
    // "groupID is 10". Only the first match in a line is looked at.
    const auto names = [&needle](const std::string& line) {
        const size_t at = line.find(needle);
        return at != std::string::npos &&
               (at + needle.size() == line.size() || !isdigit(static_cast<unsigned char>(line[at + needle.size()])));
    };
    // Holds pointers into logTail, good only under the lock, so the text is built before the guard
    // goes.
    std::vector<const std::string*> found;
    std::lock_guard<std::mutex> guard(logLock);
    if (logTail == nullptr) return std::string();
    // Walks from the newest line back to find the last few; the second loop reverses them into the
    // order they were logged.
    for (auto it = logTail->rbegin(); it != logTail->rend() && found.size() < lines; ++it)
        if (names(*it)) found.push_back(&*it);
    std::string text;
    for (auto it = found.rbegin(); it != found.rend(); ++it) text += "    " + **it + "\n";
    return text;
}

Host::Host() {
    controlName_ = "WlHostileCtl_" + std::to_string(GetCurrentProcessId());
    mapping_ = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                  sizeof(ControlBlock), controlName_.c_str());
    if (mapping_ != nullptr)
        control_ = static_cast<ControlBlock*>(
            MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(ControlBlock)));
    if (control_ == nullptr) {
        static ControlBlock fallback;
        control_ = &fallback;
    }
    SetDebugLogCallback(&KeepLogLine, nullptr);
    CreateClientChannel("hostilehost", kChannelID);
    if (ListenerDeliveryAsked()) SetChannelDelivery(kChannelID, WL_DELIVER_LISTENER_THREAD);
}

bool Host::PumpUntil(const std::function<bool()>& done, DWORD timeoutMs) {
    return static_cast<bool>(wltest::PumpUntil(
        "the condition",
        [&] {
            std::lock_guard<std::recursive_mutex> guard(callbackLock);
            return done();
        },
        timeoutMs));
}

void Host::PumpFor(DWORD ms) { wltest::PumpFor(ms); }

void Host::SetMode(const std::string& mode, uint16_t channelID, const std::string& extra) {
    // For example, mode "crawl" on channel 9 with "secs=8" in a host of pid 1234 gives
    // "ctl=WlHostileCtl_1234 chan=9 mode=crawl secs=8".
    std::string config = "ctl=" + controlName_ + " chan=" + std::to_string(channelID) +
                         " mode=" + mode;
    if (!extra.empty()) config += " " + extra;
    SetServerAppConfig(Widen(config).c_str());
}

namespace {

uint64_t StartTime(HANDLE process) {
    FILETIME created = {}, exited = {}, kernel = {}, user = {};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (uint64_t(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

uint64_t RecordedStart(const ControlBlock& control, LONG index) {
    return (uint64_t(static_cast<ULONG>(control.pidStartHigh[index])) << 32) |
           static_cast<ULONG>(control.pidStartLow[index]);
}

// Whether `process`, found under `pid`, is a worker of this run: a pid that
// no worker registered is taken as it is; one that workers did is ours only
// if the process was created when one of them was (the id may have been
// handed to a later process of another test, or to another of ours).
bool IsWorkerProcess(DWORD pid, HANDLE process) {
    const ControlBlock& control = Host::Get().Control();
    const LONG count = control.pidCount < kMaxPids ? control.pidCount : kMaxPids;
    const uint64_t start = StartTime(process);
    bool registered = false;
    for (LONG i = 0; i < count; ++i) {
        if (static_cast<DWORD>(control.pids[i]) != pid) continue;
        registered = true;
        if (start != 0 && RecordedStart(control, i) == start) return true;
    }
    return !registered || start == 0;
}

// The live process that holds `pid` if it is a worker of this run.
HANDLE OpenWorker(DWORD pid, DWORD access) {
    if (pid == 0) return nullptr;
    HANDLE process =
        OpenProcess(access | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (process == nullptr) return nullptr;
    if (IsWorkerProcess(pid, process)) return process;
    CloseHandle(process);
    return nullptr;
}

}  // namespace

bool WaitProcessGone(DWORD pid, DWORD timeoutMs) {
    HANDLE process = OpenWorker(pid, 0);
    if (process == nullptr) return true;
    const bool gone = WaitForSingleObject(process, timeoutMs) == WAIT_OBJECT_0;
    CloseHandle(process);
    return gone;
}

std::vector<DWORD> LiveWorkers(const std::vector<DWORD>& except) {
    std::vector<DWORD> live;
    ControlBlock& control = Host::Get().Control();
    const LONG count = control.pidCount < kMaxPids ? control.pidCount : kMaxPids;
    for (LONG i = 0; i < count; ++i) {
        const DWORD pid = static_cast<DWORD>(control.pids[i]);
        if (std::find(except.begin(), except.end(), pid) != except.end()) continue;
        if (std::find(live.begin(), live.end(), pid) != live.end()) continue;
        if (!WaitProcessGone(pid, 0)) live.push_back(pid);
    }
    return live;
}

int ReusedWorkerPids() {
    ControlBlock& control = Host::Get().Control();
    const LONG count = control.pidCount < kMaxPids ? control.pidCount : kMaxPids;
    int reused = 0;
    for (LONG i = 0; i < count; ++i) {
        const DWORD pid = static_cast<DWORD>(control.pids[i]);
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
        if (process == nullptr) continue;
        if (WaitForSingleObject(process, 0) != WAIT_OBJECT_0 && !IsWorkerProcess(pid, process))
            ++reused;
        CloseHandle(process);
    }
    return reused;
}

std::string DescribeWorkers(const std::vector<DWORD>& pids) {
    ControlBlock& control = Host::Get().Control();
    const LONG count = control.pidCount < kMaxPids ? control.pidCount : kMaxPids;
    std::string text = "now " + std::to_string(GetTickCount()) + "\n";
    for (DWORD pid : pids) {
        LONG group = -1;
        for (LONG i = 0; i < count; ++i)
            if (static_cast<DWORD>(control.pids[i]) == pid) group = control.pidGroups[i];
        text += "worker " + std::to_string(pid) + " of group " + std::to_string(group) + " (" +
                (WaitProcessGone(pid, 0) ? "gone" : "alive") + ")\n";
        if (group >= 0) text += Host::RecentLog(static_cast<uint32_t>(group), 20);
    }
    return text;
}

void KillProcess(DWORD pid) {
    HANDLE process = OpenWorker(pid, PROCESS_TERMINATE);
    if (process == nullptr) return;
    TerminateProcess(process, 0xBAD);
    WaitForSingleObject(process, 5000);
    CloseHandle(process);
}

HostSession::HostSession(uint32_t groupID, const wchar_t* app, bool autoReconnect,
                         uint16_t channelID, const wchar_t* exe) {
    // A failed creation leaves funcs_ null, which the sending methods answer with false and
    // Destroy ignores.
    funcs_ = CreateClientStub(channelID, Callbacks(), groupID, nullptr, exe, app);
    if (funcs_ != nullptr) funcs_->SetAutoReconnect(funcs_->context, autoReconnect ? 1 : 0);
}

HostSession::~HostSession() { Destroy(); }

// May be called again, as the destructor does after an explicit Destroy.
void HostSession::Destroy() {
    if (funcs_ == nullptr) return;
    DestroyClientStub(funcs_);
    funcs_ = nullptr;
}

bool HostSession::Send(uint32_t id, std::vector<uint32_t> fields) {
    if (funcs_ == nullptr) return false;
    U32Message message(id, std::move(fields));
    return funcs_->Send(funcs_->context, WlMessageArg(&message));
}

bool HostSession::SendBlob(uint32_t id, size_t size) {
    if (funcs_ == nullptr) return false;
    BlobMessage message(id, size);
    return funcs_->Send(funcs_->context, WlMessageArg(&message));
}

bool HostSession::Ping(uint32_t waitMs, uint32_t nonce, PingAnswer* answer) {
    ClientStubFuncs* funcs = funcs_;
    if (funcs == nullptr) return false;
    U32Message ping(kPingID, {nonce});
    void* reply = CreateSerialize();
    const bool ok = funcs->SendSync(funcs->context, WlMessageArg(&ping), waitMs, reply);
    if (ok && answer != nullptr) {
        // The fields come in the order nonce, sessions, unexpected. Zeroing value before each read
        // keeps a read that stores nothing from repeating the previous field.
        unsigned int value = 0;
        ReadSerialize(reply, value);
        answer->nonce = value;
        value = 0;
        ReadSerialize(reply, value);
        answer->sessions = value;
        value = 0;
        ReadSerialize(reply, value);
        answer->unexpected = value;
    }
    DestroySerialize(reply);
    return ok;
}

bool HostSession::FinishAndDestroy(DWORD timeoutMs) {
    // Taken before the send, so that only a disconnect after the finish request counts.
    const int before = disconnects;
    Send(kFinishID);
    const bool lost = static_cast<bool>(
        WL_PUMP_UNTIL(disconnects > before || reconnects > 0, timeoutMs));
    Destroy();
    // Has its own timeout, so the whole call can take about twice timeoutMs.
    const bool gone = WaitProcessGone(hello.pid, timeoutMs);
    return lost && gone;
}

void HostSession::OnReconnected() {
    ++reconnects;
    if (onReconnected) onReconnected();
}

void HostSession::OnInvalidate(const RECT* rect) {
    ++invalidates;
    // Right and bottom are exclusive: in a 100 x 50 bitmap {0, 0, 100, 50} passes, while {0, 0,
    // 101, 50} or an empty rectangle is a violation.
    const bool inside = rect != nullptr && rect->left >= 0 && rect->top >= 0 &&
                        rect->left < rect->right && rect->top < rect->bottom &&
                        rect->right <= lastSize.cx && rect->bottom <= lastSize.cy;
    if (!inside) {
        ++badInvalidates;
        char text[120] = "null rectangle";
        if (rect != nullptr)
            std::snprintf(text, sizeof text, "invalidated {%ld, %ld, %ld, %ld} of %ld x %ld",
                          rect->left, rect->top, rect->right, rect->bottom, lastSize.cx,
                          lastSize.cy);
        Violation(text);
    }
}

void HostSession::OnBitmapSize(const SIZE* size) {
    ++bitmapSizes;
    // The 64-bit product cannot wrap. 8192 x 8192 is refused, since its pixels alone fill the 256
    // MiB and the 16 bytes go over; 8192 x 8191 passes.
    const bool sane = size != nullptr && size->cx >= 1 && size->cy >= 1 &&
                      16 + uint64_t(size->cx) * uint64_t(size->cy) * 4 <= (256u << 20);
    if (!sane) {
        ++badBitmapSizes;
        char text[80] = "null size";
        if (size != nullptr)
            std::snprintf(text, sizeof text, "opened a shared bitmap of %ld x %ld", size->cx, size->cy);
        Violation(text);
    }
    // Stored even when refused, so later rectangles are judged against the size last reported.
    if (size != nullptr) lastSize = *size;
}

bool HostSession::OnSessionMessage(uint32_t id, void* stream) {
    std::lock_guard<std::recursive_mutex> guard(callbackLock);
    ++messages[id];
    switch (id) {
    case kHelloID: {
        unsigned int value = 0;
        int32_t stubID = 0;
        ReadSerialize(stream, value);
        hello.pid = value;
        ReadSerialize(stream, stubID);
        hello.hostStubID = stubID;
        ReadSerialize(stream, value);
        hello.launch = value;
        ReadSerialize(stream, value);
        hello.plannedKill = static_cast<char>(value);
        hello.name.clear();
        ReadSerialize(stream, hello.name);
        ++hellos;
        break;
    }
    case kDoneID: {
        unsigned int count = 0;
        ReadSerialize(stream, count);
        doneCount = count;
        done = true;
        break;
    }
    case kValueID:
        ReadValue(stream);
        break;
    case kEchoReplyID: {
        unsigned int seq = 0;
        ReadSerialize(stream, seq);
        echoed.push_back(seq);
        break;
    }
    default:
        break;
    }
    if (onMessage) onMessage(id);
    return true;
}

void HostSession::ReadValue(void* stream) {
    // Matches neither kind, so a read that stores nothing ends in the return below and is not
    // counted as a value.
    unsigned int kind = 0xFFFFFFFFu;
    ReadSerialize(stream, kind);
    std::string problem;
    if (kind == kValueVariant) {
        VARIANT value;
        VariantInit(&value);
        ReadSerialize(stream, value);
        InspectVariant(value, 0, &problem);
        VariantClear(&value);
    } else if (kind == kValueDispParams) {
        DISPPARAMS params = {};
        ReadSerialize(stream, params);
        if (params.cArgs != 0 && params.rgvarg == nullptr) problem = "cArgs without rgvarg";
        if (params.cNamedArgs != 0 && params.rgdispidNamedArgs == nullptr)
            problem = "cNamedArgs without rgdispidNamedArgs";
        for (UINT i = 0; params.rgvarg != nullptr && i < params.cArgs; ++i) {
            // Inspection comes before the clear, which frees what the argument holds.
            InspectVariant(params.rgvarg[i], 0, &problem);
            VariantClear(&params.rgvarg[i]);
        }
        for (UINT i = 0; params.rgdispidNamedArgs != nullptr && i < params.cNamedArgs; ++i)
            (void)params.rgdispidNamedArgs[i];
        // Both arrays belong to the reader. The arguments were cleared one by one because delete[]
        // does not release what a VARIANT points to.
        delete[] params.rgvarg;
        delete[] params.rgdispidNamedArgs;
    } else {
        return;
    }
    ++valuesRead;
    if (!problem.empty()) Violation(problem);
}

void HostSession::Violation(const std::string& what) {
    ++valueViolations;
    if (firstViolation.empty()) firstViolation = what;
}

GoodGroup& GoodGroup::Get() {
    // goodInstance is set only after the constructor returns, and that constructor pumps messages,
    // so nothing it dispatches may call Get.
    if (goodInstance == nullptr) goodInstance = new GoodGroup();
    return *goodInstance;
}

// The watch must end before the delete: destroying a std::thread that is still joinable terminates
// the process, and a timer left running would call Get and build a new group.
void GoodGroup::Shutdown() {
    // A test that stopped at an assertion may have left its watch running.
    if (goodInstance != nullptr) goodInstance->EndWatch();
    delete goodInstance;
    goodInstance = nullptr;
}

// A worker lost during its start (on a loaded machine, say) is replaced by
// a fresh launch while the time lasts, a few times at most.
GoodGroup::GoodGroup() {
    const DWORD start = GetTickCount();
    int launches = 0;
    while (launches < 5) {
        const DWORD spent = GetTickCount() - start;
        if (spent >= 2 * kStartMs) break;
        ++launches;
        // Each launch gets what remains of one shared budget, so a worker lost after 5 s leaves 2
        // * kStartMs - 5000 ms for the next.
        if (StartOnce(2 * kStartMs - spent)) {
            ready_ = true;
            failure_.clear();
            return;
        }
    }
    failure_ += " (" + std::to_string(launches) + " launches in " +
                std::to_string(GetTickCount() - start) + " ms)";
}

bool GoodGroup::StartOnce(DWORD timeoutMs) {
    Host& host = Host::Get();
    // The old stub goes first, so two sessions never hold the good group's id at once.
    session_.reset();
    host.SetMode("good");
    session_.reset(new HostSession(kGoodGroup, L"good"));
    session_->onMessage = [this](uint32_t id) {
        if (id == kEchoReplyID) OnEchoReply();
    };
    const DWORD start = GetTickCount();
    const ::testing::AssertionResult hello = wltest::PumpUntil(
        "the good worker's hello", [this]() -> ::testing::AssertionResult {
            // A disconnect also ends the wait, so a lost worker does not use up the time for
            // another launch; the check after it tells the two cases apart.
            if (session_->hellos > 0 || session_->disconnects > 0)
                return ::testing::AssertionSuccess();
            return ::testing::AssertionFailure()
                   << "no hello, " << session_->reconnects << " reconnects";
        },
        timeoutMs);
    if (!hello || session_->disconnects > 0) {
        failure_ = hello ? "the good worker was lost before its hello" : hello.message();
        return false;
    }
    // The worker's hello is flushed ahead of its handshake answer, so the
    // session may not take a synchronous request yet when it arrives.
    const DWORD left = timeoutMs - std::min(timeoutMs, GetTickCount() - start);
    // Pings are retried, 3 s each, until one is answered or the worker is lost. The min above
    // makes the time left 0, not a huge wrapped number, when the hello took longer than timeoutMs.
    const ::testing::AssertionResult answered = wltest::PumpUntil(
        "a ping answered by the good worker (pid " + std::to_string(session_->hello.pid) + ")",
        [this] { return session_->disconnects > 0 || session_->Ping(3000, 1); }, left);
    if (!answered || session_->disconnects > 0) {
        failure_ = answered ? "the good worker was lost after its hello" : answered.message();
        return false;
    }
    return true;
}

// True for one caller only after a failed start, so the failure is reported once.
bool GoodGroup::TakeFailure() {
    if (ready_ || failureTaken_) return false;
    failureTaken_ = true;
    return true;
}

void GoodGroup::BeginWatch() {
    // All figures are reset before the timer and thread start, as both change them. A second
    // BeginWatch needs an EndWatch first, since assigning over a joinable thread terminates the
    // process.
    stats_ = Stats();
    watchStart_ = GetTickCount();
    lastEcho_ = watchStart_;
    pings_ = 0;
    pingFailures_ = 0;
    maxPingMs_ = 0;
    unexpected_ = 0;
    // With no window, the timer fires through this thread's message loop. Echoes stop when the
    // loop is held, and that shows as a gap.
    timer_ = SetTimer(nullptr, 0, 20, &GoodGroup::EchoTimer);
    // Set before the thread starts, or its loop could end at once.
    pinging_ = true;
    pinger_ = std::thread([this] {
        uint32_t nonce = 1000;
        while (pinging_) {
            const DWORD start = GetTickCount();
            PingAnswer answer;
            const bool ok = session_->Ping(5000, ++nonce, &answer);
            const DWORD spent = GetTickCount() - start;
            // The nonce differs for each ping, so an answer to another one counts as a failure.
            if (ok && answer.nonce == nonce) {
                ++pings_;
                unexpected_ = answer.unexpected;
            } else {
                ++pingFailures_;
            }
            // Failed pings count here too, so a timeout raises the maximum to about 5000 ms.
            if (spent > maxPingMs_) maxPingMs_ = spent;
            Sleep(10);
        }
    });
}

GoodGroup::Stats GoodGroup::EndWatch() {
    // The last gap runs to the end of the watch.
    const DWORD tail = GetTickCount() - lastEcho_;
    // If the last reply came 4 s into a 10 s watch, the gap is at least 6000 ms; with no reply at
    // all it is the whole watch.
    if (tail > stats_.maxEchoGapMs) stats_.maxEchoGapMs = tail;
    pinging_ = false;
    // May block for the ping in flight, up to about 5 s. The ping figures are copied only after
    // it, when the thread no longer changes them.
    if (pinger_.joinable()) pinger_.join();
    if (timer_ != 0) KillTimer(nullptr, timer_);
    timer_ = 0;
    stats_.pings = pings_;
    stats_.pingFailures = pingFailures_;
    stats_.maxPingMs = maxPingMs_;
    stats_.workerUnexpected = unexpected_;
    return stats_;
}

void CALLBACK GoodGroup::EchoTimer(HWND, UINT, UINT_PTR, DWORD) {
    GoodGroup& self = Get();
    // A failed send is not counted; it shows as a longer echo gap. The sequence runs on across
    // watches.
    self.session_->Send(kEchoID, {++self.echoSeq_});
}

void GoodGroup::OnEchoReply() {
    // Replies that arrive outside a watch would distort its figures.
    if (timer_ == 0) return;
    const DWORD now = GetTickCount();
    ++stats_.echoes;
    // Unsigned subtraction stays right when the tick count wraps after 49.7 days.
    if (now - lastEcho_ > stats_.maxEchoGapMs) stats_.maxEchoGapMs = now - lastEcho_;
    lastEcho_ = now;
}

}  // namespace hostile
