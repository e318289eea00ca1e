// One panel of the demo host: a ClientStub in a group of its own, served by
// its own worker process, with the statistics the status line shows.
//
// Everything here runs on the host's main thread, which owns the library's
// channel: the stub's callbacks arrive there, and Draw is called there.
#pragma once

#include <windows.h>

#include <stdint.h>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <workerlink.h>

#include "DemoLayout.h"
#include "StubAdapters.h"

namespace demo {

struct FrameInfo;    // DemoProtocol.h
struct WorkerHello;

// What a panel asks of the window (or of the headless compositor) it lives in.
class PanelSite {
public:
    // `rect` (window coordinates) needs repainting.
    virtual void InvalidatePanel(int index, const RECT& rect) = 0;
    // One line for the console: what happened to the panel.
    virtual void ReportEvent(int index, const char* text) = 0;

protected:
    ~PanelSite() = default;
};

struct PanelTotals {
    int64_t frames = 0;        // pictures received over the whole run
    int64_t latencySamples = 0;
    double latencySumMs = 0;   // render-to-paint
    int reconnects = 0;        // relaunches the library reported (OnReconnected)
    int restarts = 0;          // silent workers this host ended or replaced itself
};

class Panel : private wlapp::ClientStubAdapter {
public:
    // `channelID`: the host channel, created already. `workerExe`: the
    // worker's file name next to the host's executable.
    Panel(int index, unsigned int channelID, PanelSite* site, const std::wstring& workerExe,
          int frameIntervalMs);
    ~Panel();
    Panel(const Panel&) = delete;
    Panel& operator=(const Panel&) = delete;

    // Creates the stub, which launches the worker.
    bool Start();

    // The panel's place in the window; a new picture size is sent to the
    // worker at the next FlushResize.
    void SetBounds(const RECT& image, const RECT& status);
    void FlushResize();

    // Draws the picture (or a placeholder) and the status line. Call only
    // from the paint of the host's main thread.
    void Paint(HDC dc, HFONT font, HFONT bold);

    // Once a second: rolls the statistics over, asks the worker for its
    // frame number (a synchronous request), and restarts a worker that has
    // gone silent.
    void OnSecond();

    // Ends the worker process as a crash would. False if its process is not
    // known yet, or is not this demo's worker.
    bool KillWorker();

    bool IsLive() const { return state_ == State::Live; }
    double ShownFps() const { return shownFps_; }
    double ShownLatencyMs() const { return shownLatencyMs_; }  // -1: none measured
    int64_t FramesSinceStart() const { return framesSinceStart_; }
    const PanelTotals& Totals() const { return totals_; }
    // "fps=.. latency_ms=.. " for the console.
    std::string Summary() const;
    // "32-bit" or "64-bit", as the worker reported itself; "?-bit" before.
    const char* BitsText() const;
    Scheme GetScheme() const { return scheme_; }

private:
    enum class State { Starting, Live, Lost };

    // What the stub calls (the host's main thread, inside the library's
    // dispatch; OnSessionMessage on the channel's listener thread with
    // --listener).
    void OnReconnected() override;
    void OnDisconnected() override;
    void OnInvalidate(const RECT* rect) override;
    bool OnSessionMessage(uint32_t messageID, void* stream) override;
    // Runs `work` now on the main thread, or there later (TakeInbox) from
    // the listener: the panel's state is the main thread's.
    void OnMainThread(std::function<void()> work);
    void TakeInbox();
    void OnFrameInfo(const FrameInfo& info);
    void OnWorkerHello(const WorkerHello& hello);
    void OnBitmapSize(const SIZE* size) override {
        if (size) pictureSize_ = *size;
    }
    void GetCanvasSize(SIZE* size) override;
    bool GetBitmapFilter() override { return true; }
    void SendSetup();
    void Stop();
    void Restart(const char* why);
    void QueryFrame();
    void PaintPlaceholder(HDC dc, HFONT font, const wchar_t* text, bool overPicture);
    void PaintStatus(HDC dc, HFONT font, HFONT bold);
    bool IsOurWorker(HANDLE process) const;

    const int index_;
    const unsigned int channelID_;
    PanelSite* const site_;
    const std::wstring workerExe_;
    const int frameIntervalMs_;
    const Scheme scheme_;

    ClientStubFuncs* funcs_ = nullptr;
    workerlink::MessageDispatcher messages_;  // what the worker sends (DemoProtocol.h)
    const DWORD mainThread_ = GetCurrentThreadId();
    std::mutex inboxLock_;
    std::vector<std::function<void()>> inbox_;  // under inboxLock_
    int lossesThisStub_ = 0;  // the library reports only a stub's first few losses

    RECT image_ = {};
    RECT status_ = {};
    SIZE sentSize_ = {};      // last size sent with Resize
    SIZE pictureSize_ = {};   // size of the worker's last picture
    bool hasPicture_ = false;

    State state_ = State::Starting;
    DWORD workerPid_ = 0;     // as the worker reported it; checked before use
    uint32_t workerBits_ = 0;  // 32 or 64 as the worker reported it; 0 before
    ULONGLONG lastProgressTick_ = 0;
    ULONGLONG firstPictureTick_ = 0;  // 0 until the first picture of the run
    int64_t framesSinceStart_ = 0;

    // The newest frame the worker announced, for the latency at paint time.
    int32_t lastFrame_ = -1;
    uint64_t lastRenderedAt_ = 0;
    bool unpaintedFrame_ = false;
    int32_t askedFrame_ = -1;  // answer to the last synchronous query

    // The current one-second window and what was shown for the last one.
    ULONGLONG windowStartTick_ = 0;
    int windowFrames_ = 0;
    double windowLatencySumMs_ = 0;
    int windowLatencySamples_ = 0;
    double shownFps_ = 0;
    double shownLatencyMs_ = -1;

    PanelTotals totals_;
    LARGE_INTEGER qpcFrequency_ = {};
};

}  // namespace demo
