#include "app/RunController.h"

#include "app/PortHolder.h"

#include "base/LogChannel.h"
#include "base/LogTexts.h"
#include "scanners/ConnectionString.h"
#include "scanners/DBScanner.h"
#include "scanners/SqliteScanner.h"
#include "server/SocketOps.h"
#include "server/TCPServer.h"
#include "server/mqtt/MqttPublisher.h"
#include "server/mqtt/MqttSettings.h"

#include <algorithm>
#include <string>
#include <vector>

CRunController::CRunController(ILogChannel* pLogWnd) : m_pLogWnd(pLogWnd), m_resume(pLogWnd) {}

CRunController::~CRunController()
{
    // Whoever observes the state may be going away too: the final stop is not reported.
    m_stateObserver = nullptr;
    Stop();
}

void CRunController::SetStateObserver(std::function<void(bool running)> observer)
{
    m_stateObserver = std::move(observer);
}

void CRunController::SetRunning(bool running)
{
    m_bRunning = running;
    // Reports count a relay as running once its Run has started everything, not while it waits
    // for the database.
    if (!running) {
        m_stats.SetRunning(false);
    }
    if (m_stateObserver) {
        m_stateObserver(running);
    }
}

void CRunController::Run(std::stop_token abandon)
{
    if (m_bRunning) {
        return;
    }
    m_settings = ReadRelaySettings();

    SetRunning(true);
    m_pServer = std::make_shared<CTCPServer>(m_pLogWnd, &m_stats.server);
    if (m_bRetryPorts) {
        m_pServer->RetryFailedPorts();
    }
    const bool served = m_pServer->Start(m_settings.routes, m_settings.access, m_settings.tls) == 1;
    TellPortHolders(m_settings.routes);
    if (!served) {
        Stop();
        return;
    }
    if (!m_settings.mqtt.strUrl.empty()) {
        StartPublisher(m_settings.mqtt);
    }
    m_lines.emplace(Sinks());
    if (!StartScanner(std::move(abandon))) {
        Stop();
        return;
    }
    m_stats.SetRunning(true);
}

std::vector<ILineSink*> CRunController::Sinks() const
{
    std::vector<ILineSink*> sinks{m_pServer.get()};
    if (m_pPublisher) {
        sinks.push_back(m_pPublisher.get());
    }
    return sinks;
}

bool CRunController::StartScanner(std::stop_token abandon)
{
    // Named as the log names it: the same mask over its passwords.
    m_stats.SetDatabase({m_settings.nDbType == 0 ? "SQL Server" : "SQLite",
                         HideSecrets(m_settings.strDbName, m_settings.strDbName)});
    if (m_settings.nDbType == 0) {
        m_pScanner = std::make_shared<CDBScanner>(m_pLogWnd, &*m_lines);
    } else {
        m_pScanner = std::make_shared<CSqliteScanner>(m_pLogWnd, &*m_lines);
    }
    m_pScanner->SetStats(&m_stats.scan);
    m_pScanner->SetAbandon(std::move(abandon));
    m_resume.Prepare(*m_pScanner, m_settings.nDbType, m_settings.strDbName);
    if (m_pScanner->Start() != 1) {
        return false;
    }
    m_resume.Follow(*m_pScanner, m_pPublisher.get());
    return true;
}

void CRunController::Reload(std::stop_token abandon)
{
    if (!m_bRunning) {
        Run(std::move(abandon));
        return;
    }
    RelaySettings settings = ReadRelaySettings();
    SettingsChange change = Compare(m_settings, settings);
    // A publisher that could not start (a TLS file not there yet) is tried again, though the
    // section reads as before: what it lacked may be there now.
    change.bMqtt = change.bMqtt || (!m_pPublisher && !settings.mqtt.strUrl.empty());
    std::string done;
    const auto note = [&done](const std::string& text) {
        if (!text.empty()) {
            done += "; " + text;
        }
    };
    // With TLS routes the certificate files are loaded again even when their names stay: a
    // renewed certificate is the usual reason for a reload.
    if (change.Server() || !settings.tls.ports.empty()) {
        if (const std::optional<std::string> ports =
                m_pServer->Apply(settings.routes, settings.access, settings.tls)) {
            note(*ports);
            m_settings.routes = settings.routes;
            m_settings.access = settings.access;
            m_settings.tls = settings.tls;
            if (change.Server()) {
                TellPortHolders(m_settings.routes);
            }
        } else {
            note("network settings kept");
        }
    }
    if (change.bMqtt) {
        note(ReloadPublisher(settings.mqtt));
    }
    const bool bNewScanner = change.bDatabase;
    m_settings.nScanInterval = settings.nScanInterval;
    if (!bNewScanner && change.bScanInterval) {
        m_pScanner->SetScanInterval(settings.nScanInterval);
    }
    if (bNewScanner) {
        note("database scanned afresh");
    }
    PostLog(m_pLogWnd, logtext::kReloadApplied, (change.Text() + done).c_str());
    if (!bNewScanner) {
        return;
    }
    // Another database: its ids say nothing of the old one's, so the new scanner probes afresh.
    m_settings.nDbType = settings.nDbType;
    m_settings.strDbName = settings.strDbName;
    m_pScanner->Stop();
    m_resume.Finish();
    m_pScanner.reset();
    if (!StartScanner(std::move(abandon))) {
        Stop();
    }
}

// The new publisher is in place before the old one leaves, so that no line finds neither, but it
// connects only once the old one has published what it holds and disconnected: both may use the
// same client id, and the broker would take the old one's session, with its lines, away. One that
// cannot start leaves the old one publishing.
std::string CRunController::ReloadPublisher(const MqttSettings& mqtt)
{
    std::shared_ptr<CMqttPublisher> pOld = std::move(m_pPublisher);
    if (!mqtt.strUrl.empty() && !StartPublisher(mqtt, pOld != nullptr)) {
        m_pPublisher = std::move(pOld);
        return "mqtt settings kept";
    }
    m_settings.mqtt = mqtt;
    m_resume.BeginSwitch();
    m_lines->SetSinks(Sinks());
    if (pOld) {
        pOld->Stop();
    }
    m_resume.SwitchPublisher(m_pPublisher.get());
    if (m_pPublisher) {
        m_pPublisher->Release();
    }
    return {};
}

// A port that did not open may be held by a service: the relay installed as one, running on the
// same settings. Said plainly, since "check the port" leaves the user to find that out.
void CRunController::TellPortHolders(const RouteTable& routes)
{
    std::vector<int> told;
    for (const auto& [key, nPort] : routes) {
        if (m_stats.server.Port(nPort).bOpen || std::find(told.begin(), told.end(), nPort) != told.end()) {
            continue;
        }
        told.push_back(nPort);
        if (const std::string service = ServiceOfProcess(ListenerProcess(nPort)); !service.empty()) {
            PostLog(m_pLogWnd, logtext::kPortHeldByService, nPort, service.c_str());
        }
    }
}

void CRunController::Stop()
{
    if (!m_bRunning) {
        return;
    }
    SetRunning(false);
    // The scanner calls the server from its own thread, so it must end first; a run whose server
    // did not start made none.
    if (m_pScanner) {
        m_pScanner->Stop();
    }
    if (m_pPublisher) {
        m_pPublisher->Stop();
    }
    // Once both have stopped: the last position, and what the broker acknowledged of it.
    m_resume.Finish();
    m_pScanner.reset();
    m_lines.reset();
    m_pPublisher.reset();
    m_pServer->Stop();
    m_pServer.reset();
}

// A publisher that cannot start has logged why; the TCP routes run on without it.
bool CRunController::StartPublisher(MqttSettings settings, bool bHeld)
{
    // The client library writes to the broker's socket with calls that raise SIGPIPE on POSIX
    // once the broker has gone (over TLS always): the desktop program would end of it.
    IgnoreBrokenPipeSignal();
    auto pPublisher = std::make_shared<CMqttPublisher>(m_pLogWnd, std::move(settings));
    pPublisher->SetStats(&m_stats.mqtt);
    if (pPublisher->Start(bHeld) == 1) {
        m_pPublisher = std::move(pPublisher);
    }
    return m_pPublisher != nullptr;
}
