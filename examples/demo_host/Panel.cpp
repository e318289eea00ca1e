#include "Panel.h"

#include <stdio.h>

#include <algorithm>

#include "DemoProtocol.h"

namespace demo {
namespace {

// The library reports the first five losses of a stub's worker (and
// relaunches it each time); a stub that has used them up is replaced.
constexpr int kLossesReportedPerStub = 5;
// A worker that shows no frame for this long is restarted.
constexpr ULONGLONG kSilenceLimitMs = 8000;
// How long the host waits for the answer to its once-a-second question.
constexpr uint32_t kQueryWaitMs = 300;
// Render-to-paint times outside this range are not believed.
constexpr double kMaxLatencyMs = 10000;

const wchar_t* const kSchemeNames[kSchemeCount] = {L"blue", L"orange"};
const COLORREF kSchemeSwatch[kSchemeCount] = {RGB(70, 140, 255), RGB(255, 150, 40)};

const COLORREF kPanelEmpty = RGB(34, 37, 46);
const COLORREF kBanner = RGB(20, 22, 28);
const COLORREF kTextBright = RGB(236, 239, 244);
const COLORREF kTextDim = RGB(150, 158, 172);

}  // namespace

Panel::Panel(int index, unsigned int channelID, PanelSite* site, const std::wstring& workerExe,
             int frameIntervalMs)
    : index_(index),
      channelID_(channelID),
      site_(site),
      workerExe_(workerExe),
      frameIntervalMs_(frameIntervalMs),
      scheme_(SchemeOfPanel(index)) {
    QueryPerformanceFrequency(&qpcFrequency_);
    messages_.On<FrameInfo>(
        [this](const FrameInfo& info) { OnMainThread([this, info] { OnFrameInfo(info); }); });
    messages_.On<WorkerHello>(
        [this](const WorkerHello& hello) { OnMainThread([this, hello] { OnWorkerHello(hello); }); });
    windowStartTick_ = GetTickCount64();
}

Panel::~Panel() { Stop(); }

bool Panel::Start() {
    // Group = panel index: one worker process per panel.
    funcs_ = CreateClientStub(channelID_, Callbacks(), static_cast<uint32_t>(index_), nullptr,
                              workerExe_.c_str(), L"workerlink-demo");
    if (!funcs_) return false;
    lossesThisStub_ = 0;
    state_ = State::Starting;
    hasPicture_ = false;  // the new stub has no picture of its own yet
    lastProgressTick_ = GetTickCount64();
    framesSinceStart_ = 0;
    SendSetup();
    return true;
}

void Panel::Stop() {
    if (!funcs_) return;
    DestroyClientStub(funcs_);
    funcs_ = nullptr;
}

// Tells a (new) worker who it is and how big to render. Both are queued by
// the library until the handshake is done.
void Panel::SendSetup() {
    if (!funcs_) return;
    funcs_->SendHostValues(funcs_->context, index_, scheme_, frameIntervalMs_);
    sentSize_ = {};
    FlushResize();
}

void Panel::SetBounds(const RECT& image, const RECT& status) {
    image_ = image;
    status_ = status;
}

void Panel::FlushResize() {
    if (!funcs_) return;
    LONG width = image_.right - image_.left;
    LONG height = image_.bottom - image_.top;
    if (width < 1 || height < 1) return;  // minimised: keep the last picture
    if (width == sentSize_.cx && height == sentSize_.cy) return;
    sentSize_ = {width, height};
    funcs_->Resize(funcs_->context, width, height);
}

// --- Callbacks (the host's main thread, inside the library's dispatch) ------

void Panel::OnDisconnected() {
    // Automatic reconnection is on, so this is not expected; the once-a-second
    // check restarts a panel that stays without frames.
    ++lossesThisStub_;
    state_ = State::Lost;
    workerPid_ = 0;
}

void Panel::GetCanvasSize(SIZE* size) {
    size->cx = image_.right - image_.left;
    size->cy = image_.bottom - image_.top;
}

void Panel::OnReconnected() {
    // The library has noticed the lost worker and is launching a new one; the
    // new worker needs its set-up again.
    ++lossesThisStub_;
    ++totals_.reconnects;
    state_ = State::Lost;
    workerPid_ = 0;
    lastProgressTick_ = GetTickCount64();
    framesSinceStart_ = 0;
    char text[96];
    snprintf(text, sizeof text, "worker lost; relaunching (reconnect %d)", totals_.reconnects);
    site_->ReportEvent(index_, text);
    SendSetup();
    site_->InvalidatePanel(index_, image_);
    site_->InvalidatePanel(index_, status_);
}

void Panel::OnInvalidate(const RECT* changed) {
    TakeInbox();
    if (!changed) return;
    const RECT& rect = *changed;
    if (state_ != State::Live) {
        site_->ReportEvent(index_, state_ == State::Starting ? "first picture" : "pictures again");
        site_->InvalidatePanel(index_, status_);
    }
    state_ = State::Live;
    hasPicture_ = true;
    lastProgressTick_ = GetTickCount64();
    if (!firstPictureTick_) firstPictureTick_ = lastProgressTick_;
    ++framesSinceStart_;
    ++totals_.frames;
    ++windowFrames_;
    unpaintedFrame_ = true;

    // The stub's rectangle is in picture coordinates; while a resize is on its
    // way the picture is scaled, so repaint the whole panel.
    RECT r = image_;
    LONG width = image_.right - image_.left, height = image_.bottom - image_.top;
    if (pictureSize_.cx == width && pictureSize_.cy == height) {
        RECT local = {std::max<LONG>(0, rect.left), std::max<LONG>(0, rect.top),
                      std::min<LONG>(width, rect.right), std::min<LONG>(height, rect.bottom)};
        if (local.right <= local.left || local.bottom <= local.top) return;
        OffsetRect(&local, image_.left, image_.top);
        r = local;
    }
    site_->InvalidatePanel(index_, r);
}

bool Panel::OnSessionMessage(uint32_t messageID, void* stream) {
    return messages_.Dispatch(messageID, stream);
}

void Panel::OnMainThread(std::function<void()> work) {
    if (GetCurrentThreadId() == mainThread_) {
        work();
        return;
    }
    std::lock_guard<std::mutex> guard(inboxLock_);
    inbox_.push_back(std::move(work));
}

void Panel::TakeInbox() {
    std::vector<std::function<void()>> taken;
    {
        std::lock_guard<std::mutex> guard(inboxLock_);
        taken.swap(inbox_);
    }
    for (const std::function<void()>& work : taken) work();
}

void Panel::OnFrameInfo(const FrameInfo& info) {
    lastFrame_ = info.frame;
    lastRenderedAt_ = info.renderedAt;
}

void Panel::OnWorkerHello(const WorkerHello& hello) {
    workerPid_ = hello.processID;
    workerBits_ = hello.pointerBits == 32 || hello.pointerBits == 64 ? hello.pointerBits : 0;
    char text[80];
    snprintf(text, sizeof text, "worker process %lu connected (%s)",
             static_cast<unsigned long>(hello.processID), BitsText());
    site_->ReportEvent(index_, text);
    site_->InvalidatePanel(index_, status_);
}

// --- Once a second -------------------------------------------------------------

void Panel::OnSecond() {
    TakeInbox();
    ULONGLONG now = GetTickCount64();
    double seconds = (now - windowStartTick_) / 1000.0;
    if (seconds > 0) shownFps_ = windowFrames_ / seconds;
    shownLatencyMs_ = windowLatencySamples_ ? windowLatencySumMs_ / windowLatencySamples_ : -1;
    // A worker that showed nothing this second may be hung: do not block the
    // window on a question it will not answer.
    const bool answering = windowFrames_ > 0;
    windowStartTick_ = now;
    windowFrames_ = 0;
    windowLatencySumMs_ = 0;
    windowLatencySamples_ = 0;

    if (state_ == State::Live && answering) QueryFrame();

    if (now - lastProgressTick_ > kSilenceLimitMs) Restart("no pictures for 8 s; restarting");
    site_->InvalidatePanel(index_, status_);
}

void Panel::QueryFrame() {
    if (!funcs_) return;
    FrameReply reply;
    if (workerlink::SendSync(funcs_, FrameQuery{}, kQueryWaitMs, reply)) askedFrame_ = reply.frame;
}

// A worker that hangs, or that never came up, is ended or replaced; either
// way the library launches a fresh one.
void Panel::Restart(const char* why) {
    site_->ReportEvent(index_, why);
    ++totals_.restarts;
    lastProgressTick_ = GetTickCount64();
    if (KillWorker()) return;
    Stop();
    Start();
}

bool Panel::IsOurWorker(HANDLE process) const {
    // The pid came from the worker: make sure it names this panel's worker
    // executable and not some other process before ending it. The worker
    // may live in another folder (one of the other width, beside the host's):
    // both paths are compared in full form.
    wchar_t path[MAX_PATH];
    DWORD length = MAX_PATH;
    if (!QueryFullProcessImageNameW(process, 0, path, &length)) return false;
    wchar_t self[MAX_PATH];
    DWORD selfLength = GetModuleFileNameW(nullptr, self, MAX_PATH);
    if (selfLength == 0 || selfLength >= MAX_PATH) return false;
    wchar_t* slash = wcsrchr(self, L'\\');
    if (!slash) return false;
    const std::wstring expected = std::wstring(self, slash + 1) + workerExe_;
    wchar_t fullExpected[MAX_PATH];
    wchar_t fullPath[MAX_PATH];
    const DWORD e = GetFullPathNameW(expected.c_str(), MAX_PATH, fullExpected, nullptr);
    const DWORD p = GetFullPathNameW(path, MAX_PATH, fullPath, nullptr);
    if (e == 0 || e >= MAX_PATH || p == 0 || p >= MAX_PATH) return false;
    return _wcsicmp(fullPath, fullExpected) == 0;
}

bool Panel::KillWorker() {
    if (!funcs_ || workerPid_ == 0 || workerPid_ == GetCurrentProcessId()) return false;
    HANDLE process = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                                 workerPid_);
    if (!process) return false;
    bool killed = false;
    if (IsOurWorker(process)) {
        // This loss would go unreported on a stub that has used up its
        // reports: give the panel a fresh stub on the same worker first.
        if (lossesThisStub_ >= kLossesReportedPerStub) {
            site_->ReportEvent(index_, "a fresh stub takes over before this kill");
            Stop();
            Start();
        }
        killed = TerminateProcess(process, 9) != FALSE;
    }
    CloseHandle(process);
    if (killed) {
        char text[64];
        snprintf(text, sizeof text, "killed worker process %lu", static_cast<unsigned long>(workerPid_));
        site_->ReportEvent(index_, text);
        workerPid_ = 0;
    }
    return killed;
}

// --- Painting --------------------------------------------------------------------

void Panel::Paint(HDC dc, HFONT font, HFONT bold) {
    if (hasPicture_ && funcs_) {
        funcs_->Draw(funcs_->context, dc, &image_);
        if (unpaintedFrame_ && lastRenderedAt_ != 0 && qpcFrequency_.QuadPart > 0) {
            LARGE_INTEGER now;
            QueryPerformanceCounter(&now);
            double ms = (static_cast<double>(now.QuadPart) - static_cast<double>(lastRenderedAt_)) *
                        1000.0 / static_cast<double>(qpcFrequency_.QuadPart);
            if (ms >= 0 && ms < kMaxLatencyMs) {
                windowLatencySumMs_ += ms;
                ++windowLatencySamples_;
                totals_.latencySumMs += ms;
                ++totals_.latencySamples;
            }
        }
        unpaintedFrame_ = false;
    }
    if (!hasPicture_) {
        PaintPlaceholder(dc, bold, L"starting worker\x2026", false);
    } else if (state_ != State::Live) {
        PaintPlaceholder(dc, bold, L"worker lost \x2014 relaunching\x2026", true);
    }
    PaintStatus(dc, font, bold);
}

void Panel::PaintPlaceholder(HDC dc, HFONT font, const wchar_t* text, bool overPicture) {
    RECT area = image_;
    if (overPicture) {
        // A band across the last picture, which stays visible around it.
        LONG middle = (image_.top + image_.bottom) / 2;
        area.top = std::max(image_.top, middle - 22);
        area.bottom = std::min(image_.bottom, middle + 22);
    }
    HBRUSH brush = CreateSolidBrush(overPicture ? kBanner : kPanelEmpty);
    FillRect(dc, &area, brush);
    DeleteObject(brush);
    HGDIOBJ old = SelectObject(dc, font);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, kTextBright);
    DrawTextW(dc, text, -1, &area, DT_CENTER | DT_VCENTER | DT_SINGLELINE | DT_NOPREFIX);
    SelectObject(dc, old);
}

void Panel::PaintStatus(HDC dc, HFONT font, HFONT bold) {
    RECT r = status_;
    // Only part of the window may have been cleared for this paint.
    HBRUSH background = CreateSolidBrush(kWindowBackground);
    FillRect(dc, &r, background);
    DeleteObject(background);
    SetBkMode(dc, TRANSPARENT);

    // Colour swatch of the scheme.
    RECT swatch = {r.left, r.top + 8, r.left + 10, r.top + 18};
    HBRUSH brush = CreateSolidBrush(kSchemeSwatch[scheme_]);
    FillRect(dc, &swatch, brush);
    DeleteObject(brush);

    wchar_t line[160];
    RECT text = {r.left + 16, r.top + 4, r.right, r.top + 22};
    HGDIOBJ old = SelectObject(dc, bold);
    SetTextColor(dc, kTextBright);
    wchar_t pid[32] = L"\x2014";
    if (workerPid_) _snwprintf(pid, 31, L"%lu", static_cast<unsigned long>(workerPid_));
    _snwprintf(line, 159, L"Worker %d (%ls, %hs)   pid %ls   frame %ld   asked: %ld", index_,
               kSchemeNames[scheme_], BitsText(), pid,
               static_cast<long>(lastFrame_ < 0 ? 0 : lastFrame_),
               static_cast<long>(askedFrame_ < 0 ? 0 : askedFrame_));
    line[159] = 0;
    DrawTextW(dc, line, -1, &text, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);

    SelectObject(dc, font);
    SetTextColor(dc, kTextDim);
    text.top += 18;
    text.bottom += 18;
    wchar_t latency[32] = L"\x2014";
    if (shownLatencyMs_ >= 0) _snwprintf(latency, 31, L"%.1f ms", shownLatencyMs_);
    wchar_t restarts[32] = L"";
    if (totals_.restarts) _snwprintf(restarts, 31, L"   restarts %d", totals_.restarts);
    _snwprintf(line, 159, L"%.1f fps   render\x2192paint %ls   reconnects %d%ls", shownFps_,
               latency, totals_.reconnects, restarts);
    line[159] = 0;
    DrawTextW(dc, line, -1, &text, DT_LEFT | DT_SINGLELINE | DT_NOPREFIX | DT_END_ELLIPSIS);
    SelectObject(dc, old);
}

const char* Panel::BitsText() const {
    return workerBits_ == 64 ? "64-bit" : workerBits_ == 32 ? "32-bit" : "?-bit";
}

std::string Panel::Summary() const {
    char text[160];
    double seconds = firstPictureTick_ ? (GetTickCount64() - firstPictureTick_) / 1000.0 : 0;
    double fps = seconds > 0 ? totals_.frames / seconds : 0;
    double latency = totals_.latencySamples ? totals_.latencySumMs / totals_.latencySamples : 0;
    snprintf(text, sizeof text,
             "frames=%lld fps=%.1f latency_ms=%.2f reconnects=%d restarts=%d bits=%u",
             static_cast<long long>(totals_.frames), fps, latency, totals_.reconnects,
             totals_.restarts, static_cast<unsigned>(workerBits_));
    return text;
}

}  // namespace demo
