#include "app/StopSignalsWin.h"

#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace {

// The console control handler runs on a thread of the system's; it only hands the event over.
struct Pending {
    std::mutex mutex;
    std::condition_variable changed;
    int nReloads = 0;
    int nInside = 0;     // handlers running now
    bool bStop = false;
    bool bClosed = false;  // no more waits: the relay is shutting down
    bool bDone = false;  // everything is undone: a closing console may end the process
    bool bService = false;
};

Pending g_pending;

// Closing the console, log-off and shut-down end the process once the handler returns, so the
// handler waits for the relay to stop first (the system allows it a few seconds).
constexpr auto kCloseWait = std::chrono::milliseconds(4500);

void PostLocked(CStopSignals::Request request)
{
    if (request == CStopSignals::Request::Reload) {
        ++g_pending.nReloads;
    } else {
        g_pending.bStop = true;
    }
    g_pending.changed.notify_all();
}

BOOL WINAPI OnConsoleControl(DWORD event)
{
    std::unique_lock lock(g_pending.mutex);
    if (g_pending.bDone || (g_pending.bService && (event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT))) {
        return FALSE;
    }
    ++g_pending.nInside;
    PostLocked(event == CTRL_BREAK_EVENT ? CStopSignals::Request::Reload : CStopSignals::Request::Stop);
    if (event == CTRL_CLOSE_EVENT || event == CTRL_LOGOFF_EVENT || event == CTRL_SHUTDOWN_EVENT) {
        g_pending.changed.wait_for(lock, kCloseWait, [] { return g_pending.bDone; });
    }
    --g_pending.nInside;
    g_pending.changed.notify_all();
    return TRUE;
}

} // namespace

void PostStopRequest(CStopSignals::Request request)
{
    std::lock_guard lock(g_pending.mutex);
    PostLocked(request);
}

void TakeRequestsFromServiceManager()
{
    std::lock_guard lock(g_pending.mutex);
    g_pending.bService = true;
}

struct CStopSignals::Impl {};

CStopSignals::CStopSignals()
{
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    // The log is UTF-8; a console then shows it as such.
    SetConsoleOutputCP(CP_UTF8);
}

CStopSignals::~CStopSignals()
{
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    std::unique_lock lock(g_pending.mutex);
    g_pending.bDone = true;
    g_pending.changed.notify_all();
    // A closing console's handler returns now, and the system ends the process.
    g_pending.changed.wait(lock, [] { return g_pending.nInside == 0; });
}

std::optional<CStopSignals::Request> CStopSignals::Wait()
{
    std::unique_lock lock(g_pending.mutex);
    g_pending.changed.wait(lock, [] { return g_pending.bClosed || g_pending.bStop || g_pending.nReloads > 0; });
    if (g_pending.bClosed) {
        return std::nullopt;
    }
    if (g_pending.bStop) {
        return Request::Stop;
    }
    --g_pending.nReloads;
    return Request::Reload;
}

void CStopSignals::Close()
{
    const std::lock_guard lock(g_pending.mutex);
    g_pending.bClosed = true;
    g_pending.changed.notify_all();
}
