#include "app/RunController.h"

#include "app/PortHolder.h"

#include "base/LogChannel.h"
#include "base/LogTexts.h"
#include "scanners/DBScanner.h"
#include "scanners/SqliteScanner.h"
#include "server/TCPServer.h"
#include "base/DecimalText.h"
#include "server/mqtt/MqttPublisher.h"
#include "server/mqtt/MqttSettings.h"
#include "base/TextKit.h"
#include "settings/Profile.h"

#include <algorithm>
#include <vector>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

RouteTable ReadRouteTable(int count)
{
    RouteTable routes;
    for (int i = 0; i < count; ++i) {
        const std::string index = std::to_string(i);
        std::string key = profile::GetString("network", "CONTROLID" + index, "-1");
        key += '_';
        key += profile::GetString("network", "DOORID" + index, "-1");
        const int port = DecimalToInt(profile::GetString("network", "LISTEN_PORT" + index, "-1"));
        routes.emplace(std::move(key), port);
    }
    return routes;
}

namespace {

// Read whole: a list cut short could turn its last block into a wider one.
NetworkAccess ReadNetworkAccess()
{
    return {profile::GetString("network", "bind", "", SIZE_MAX), profile::GetString("network", "allow", "", SIZE_MAX)};
}

} // namespace

TlsSettings ReadTlsSettings()
{
    TlsSettings tls;
    const std::string ports = profile::GetString("tls", "ports", "");
    for (std::size_t begin = 0; begin <= ports.size();) {
        const std::size_t end = std::min(ports.find(',', begin), ports.size());
        const std::string_view item = Trim(std::string_view(ports).substr(begin, end - begin), " \t");
        if (!item.empty()) {
            tls.ports.emplace(DecimalToInt(item), item);
        }
        begin = end + 1;
    }
    const std::filesystem::path folder = std::filesystem::path(profile::kSettingsPath).parent_path();
    const auto file = [&folder](const char* key) -> std::filesystem::path {
        const std::string value = profile::GetString("tls", key, "");
        return value.empty() ? std::filesystem::path() : folder / value;
    };
    tls.cert = file("cert");
    tls.key = file("key");
    tls.ca = file("ca");
    tls.crl = file("crl");
    return tls;
}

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
        m_stats.bRunning = false;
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
    const int count = profile::GetInt("network", "count", 0);
    const int dbType = profile::GetInt("database", "dbtype", 0);
    const RouteTable routes = ReadRouteTable(count);
    const NetworkAccess access = ReadNetworkAccess();
    MqttSettings mqtt = ReadMqttSettings();
    const TlsSettings tls = ReadTlsSettings();

    SetRunning(true);
    m_pServer = std::make_shared<CTCPServer>(m_pLogWnd, &m_stats.server);
    if (m_bRetryPorts) {
        m_pServer->RetryFailedPorts();
    }
    const bool served = m_pServer->Start(routes, access, tls) == 1;
    TellPortHolders(routes);
    if (!served) {
        Stop();
        return;
    }
    std::vector<ILineSink*> sinks{m_pServer.get()};
    if (!mqtt.strUrl.empty() && StartPublisher(std::move(mqtt))) {
        sinks.push_back(m_pPublisher.get());
    }
    m_lines.emplace(std::move(sinks));
    if (dbType == 0) {
        m_pScanner = std::make_shared<CDBScanner>(m_pLogWnd, &*m_lines);
    } else {
        m_pScanner = std::make_shared<CSqliteScanner>(m_pLogWnd, &*m_lines);
    }
    m_pScanner->SetStats(&m_stats.scan);
    m_pScanner->SetAbandon(std::move(abandon));
    m_resume.Prepare(*m_pScanner, dbType);
    if (m_pScanner->Start() != 1) {
        Stop();
        return;
    }
    m_resume.Follow(*m_pScanner, m_pPublisher.get());
    m_stats.bRunning = true;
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
bool CRunController::StartPublisher(MqttSettings settings)
{
    m_pPublisher = std::make_shared<CMqttPublisher>(m_pLogWnd, std::move(settings));
    if (m_pPublisher->Start() != 1) {
        m_pPublisher.reset();
    }
    return m_pPublisher != nullptr;
}
