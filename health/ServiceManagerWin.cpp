#include "health/ServiceManager.h"
#include "health/ServiceStatusWin.h"

#include "base/EventLogWin.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace servicemanager {

namespace {

using namespace std::chrono_literals;

// How often a pending state moves its checkpoint on, and the hint that tells the manager so.
constexpr auto kCheckpointPeriod = 1s;
constexpr DWORD kWaitHintMs = 5000;
// A manager cannot stop a service that is still starting: a relay that does not come up (a
// database not reachable yet) is reported running after this long, and keeps trying.
constexpr auto kStartLimit = 20s;

class CServiceStatus {
public:
    void Attach(SERVICE_STATUS_HANDLE handle)
    {
        std::lock_guard lock(m_mutex);
        m_handle = handle;
        m_startDeadline = std::chrono::steady_clock::now() + kStartLimit;
        SetLocked(SERVICE_START_PENDING, NO_ERROR);
        m_ticker = std::jthread([this](std::stop_token token) { Tick(token); });
    }

    bool Attached()
    {
        std::lock_guard lock(m_mutex);
        return m_handle != nullptr;
    }

    void Notify(std::string_view state)
    {
        std::unique_lock lock(m_mutex);
        if (m_handle == nullptr) {
            return;
        }
        std::string_view status;
        bool bReady = false;
        bool bStopping = false;
        while (!state.empty()) {
            const std::size_t end = state.find('\n');
            const std::string_view line = state.substr(0, end);
            bReady = bReady || line == "READY=1";
            bStopping = bStopping || line == "STOPPING=1";
            m_bReloading = m_bReloading || line == "RELOADING=1";
            if (line.starts_with("STATUS=")) {
                status = line.substr(7);
            }
            state = end == std::string_view::npos ? std::string_view() : state.substr(end + 1);
        }
        if (!status.empty()) {
            m_status = status;
        }
        if (bReady) {
            SetLocked(SERVICE_RUNNING, NO_ERROR);
            const bool bServes = Serves(m_status);
            // A start that served late (its Run tried again) is still the start; a reload says so.
            const std::string text = StartText(m_bReloading ? "reloaded its settings" : "started", bServes);
            m_bReloading = false;
            lock.unlock();
            eventlog::Report(bServes ? eventlog::Kind::Information : eventlog::Kind::Warning, text);
        } else if (bStopping) {
            SetLocked(SERVICE_STOP_PENDING, NO_ERROR);
        }
    }

    void Stopped(DWORD win32Error, std::string_view reason)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_handle == nullptr) {
                return;
            }
        }
        // The ticker must not report a pending state after the last one.
        m_ticker.request_stop();
        m_wake.notify_all();
        if (m_ticker.joinable()) {
            m_ticker.join();
        }
        if (win32Error == NO_ERROR) {
            eventlog::Report(eventlog::Kind::Information, "Relayvane service stopped");
        } else {
            eventlog::Report(eventlog::Kind::Error, "Relayvane service cannot run: " + std::string(reason));
        }
        std::lock_guard lock(m_mutex);
        SetLocked(SERVICE_STOPPED, win32Error);
        // The handle is not to be used after the last status.
        m_handle = nullptr;
    }

private:
    // Whether the status line tells of a relay that serves: running, with no port left closed.
    static bool Serves(std::string_view status)
    {
        return status.starts_with("running") && status.find("no port open") == std::string_view::npos &&
               status.find("not open") == std::string_view::npos;
    }

    // "Relayvane service started: <status>", or, when the relay does not serve, where to read why.
    std::string StartText(std::string_view what, bool bServes) const
    {
        return "Relayvane service " + std::string(what) + (bServes ? ": " : " but does not serve: ") + m_status +
               (bServes ? "" : " (see Relayvane.log in the settings folder)");
    }

    void SetLocked(DWORD state, DWORD win32Error)
    {
        if (state != m_state) {
            m_nCheckpoint = 0;
        }
        m_state = state;
        const bool bPending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
        SERVICE_STATUS status{};
        status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        status.dwCurrentState = state;
        status.dwControlsAccepted =
            state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN | SERVICE_ACCEPT_PARAMCHANGE : 0;
        status.dwWin32ExitCode = win32Error;
        status.dwCheckPoint = bPending ? ++m_nCheckpoint : 0;
        status.dwWaitHint = bPending ? kWaitHintMs : 0;
        SetServiceStatus(m_handle, &status);
    }

    // While a state is pending, the checkpoint moves on: the relay is busy, not hung.
    void Tick(std::stop_token token)
    {
        std::unique_lock lock(m_mutex);
        while (!token.stop_requested()) {
            m_wake.wait_for(lock, token, kCheckpointPeriod, [] { return false; });
            if (token.stop_requested()) {
                break;
            }
            if (m_state == SERVICE_START_PENDING && std::chrono::steady_clock::now() >= m_startDeadline) {
                SetLocked(SERVICE_RUNNING, NO_ERROR);
                const std::string text = StartText("started", false);
                lock.unlock();
                eventlog::Report(eventlog::Kind::Warning, text);
                lock.lock();
            } else if (m_state == SERVICE_START_PENDING || m_state == SERVICE_STOP_PENDING) {
                SetLocked(m_state, NO_ERROR);
            }
        }
    }

    std::mutex m_mutex;
    std::condition_variable_any m_wake;
    SERVICE_STATUS_HANDLE m_handle = nullptr;
    DWORD m_state = SERVICE_STOPPED;
    DWORD m_nCheckpoint = 0;
    bool m_bReloading = false;  // a reload was reported and its ready is still to come
    std::chrono::steady_clock::time_point m_startDeadline;
    std::string m_status = "not started";
    std::jthread m_ticker;
};

CServiceStatus g_status;

} // namespace

void AttachService(SERVICE_STATUS_HANDLE handle) { g_status.Attach(handle); }

void ReportStopped(DWORD win32Error, std::string_view reason) { g_status.Stopped(win32Error, reason); }

bool Present() { return g_status.Attached(); }

std::optional<std::chrono::microseconds> WatchdogInterval() { return std::nullopt; }

void Notify(const std::string& state) { g_status.Notify(state); }

} // namespace servicemanager
