#pragma once
// Run and Stop: the only place where the server and the scanner are created, wired together,
// started, stopped and released. Used by the headless entry and by the main window.

#include "app/LineFanOut.h"
#include "app/RelaySettings.h"
#include "health/RelayStats.h"
#include "server/RouteTable.h"
#include "server/TlsContext.h"

#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

class ILogChannel;
class CTCPServer;
class CDBBase;
class CMqttPublisher;
struct MqttSettings;

class CRunController {
public:
    explicit CRunController(ILogChannel* pLogWnd);
    ~CRunController();  // stops when still running, without telling the observer
    CRunController(const CRunController&) = delete;
    CRunController& operator=(const CRunController&) = delete;

    // Ignored while running. A stop of `abandon` while the scanner's Start waits for the database
    // (a login that is not answered) ends that wait: the Start fails, and Run with it.
    void Run(std::stop_token abandon = {});
    void Stop();  // ignored while stopped
    // The headless reload: while running, applies what changed in the settings file since the
    // last Run or reload in place, and logs what it changed; the server keeps its clients, and
    // the scanner its position unless the database changed (then it starts afresh, abandonable
    // as in Run). While stopped: Run.
    void Reload(std::stop_token abandon = {});
    bool IsRunning() const noexcept { return m_bRunning; }

    // From the next Run on: a port that fails to open is tried again until it opens.
    void RetryFailedPorts() { m_bRetryPorts = true; }

    // Told of every change of the run state (the main window enables its buttons from it).
    void SetStateObserver(std::function<void(bool running)> observer);

    // What the runs counted, across runs; read from any thread.
    RelayStats& Stats() noexcept { return m_stats; }

private:
    void SetRunning(bool running);
    // True when the publisher started.
    bool StartPublisher(MqttSettings settings);
    // Starts the scanner that the settings name, sending into the fan-out; false when it did not
    // start.
    bool StartScanner(std::stop_token abandon);
    // A reload's part: the publisher for the new settings, swapped in between two lines; what it
    // did, for the reload's line.
    std::string ReloadPublisher(const MqttSettings& mqtt);
    std::vector<ILineSink*> Sinks() const;
    void TellPortHolders(const RouteTable& routes);

    ILogChannel* m_pLogWnd;
    bool m_bRunning = false;
    bool m_bRetryPorts = false;
    std::function<void(bool)> m_stateObserver;
    RelaySettings m_settings;  // what the running parts were given
    RelayStats m_stats;  // before the server and the scanner, which count into it
    // Declared before the scanner, so the scanner goes first on destruction: it sends its lines
    // to the server and the publisher through the fan-out, which is made for each run once they
    // have started, before the scanner, and released after it.
    std::shared_ptr<CTCPServer> m_pServer;
    std::shared_ptr<CMqttPublisher> m_pPublisher;
    std::optional<CLineFanOut> m_lines;
    std::shared_ptr<CDBBase> m_pScanner;
};
