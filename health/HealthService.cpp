#include "health/HealthService.h"

#include "base/LogChannel.h"
#include "base/LogTail.h"
#include "base/LogTexts.h"
#include "base/SteadyClock.h"
#include "health/HealthCheck.h"
#include "health/MetricsText.h"
#include "health/RelayStats.h"
#include "health/ServiceManager.h"
#include "health/StatusJson.h"
#include "health/StatusPage.h"
#include "settings/Profile.h"

#include <cstdint>
#include <string>

namespace {

// How long a status request waits for the network thread's census of the clients. A thread busy
// longer (a delivery round to thousands of clients takes tens of milliseconds) is not waited
// for: the answer then holds the census it took last, with its age.
constexpr auto kCensusDeadline = std::chrono::milliseconds(3);

CAllowList ReadStatusAllow(ILogChannel* pLogWnd)
{
    AllowListNotes notes;
    CAllowList allow = CAllowList::Parse(profile::GetString("status", "allow", "", SIZE_MAX), notes);
    for (const std::string& entry : notes.malformed) {
        PostLog(pLogWnd, logtext::kStatusAllowMalformed, entry.c_str());
    }
    for (const auto& [entry, block] : notes.hostBits) {
        PostLog(pLogWnd, logtext::kStatusAllowHostBits, entry.c_str(), block.c_str());
    }
    return allow;
}

// A steady clock time in nanoseconds as the endpoint's timer takes it.
std::chrono::steady_clock::time_point SteadyTime(std::int64_t nNanos)
{
    return std::chrono::steady_clock::time_point(
        std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::nanoseconds(nNanos)));
}

} // namespace

CHealthService::CHealthService(ILogChannel* pLogWnd, RelayStats& stats, const CLogTail* pTail)
    : m_stats(stats), m_pTail(pTail), m_bNotify(servicemanager::Present()),
      m_rowRate(SteadyNanos(), stats.scan.Take().nRows)
{
    if (m_bNotify) {
        const auto watchdog = servicemanager::WatchdogInterval();
        stats.server.bHeartbeat = watchdog.has_value();
        m_reporter.emplace(stats, watchdog);
    }
    const std::string listen = profile::GetString("status", "listen", "");
    if (!listen.empty()) {
        HttpPages pages;
        pages["/metrics"] = {"text/plain; version=0.0.4; charset=utf-8",
                             [&stats] { return MetricsText(stats, SteadyNanos()); },
                             {}};
        pages["/status.json"] = {"application/json", [this] { return StatusDocument(); }, {}};
        const StatusPage& page = TheStatusPage();
        pages["/"] = {"text/html; charset=utf-8",
                      [&page] { return page.html; },
                      {{"Content-Security-Policy", page.policy}, {"Referrer-Policy", "no-referrer"}}};
        // A browser asks for an icon; an empty answer spares its console a failed request.
        pages["/favicon.ico"] = {"image/x-icon", [] { return std::string(); }, {}};
        m_metrics.emplace(pLogWnd, std::move(pages), ReadStatusAllow(pLogWnd), [this] {
            m_rowRate.Tick(SteadyNanos(), m_stats.scan.Take().nRows);
            return SteadyTime(m_rowRate.MinuteEnd());
        });
        if (!m_metrics->Start(listen)) {
            m_metrics.reset();
        }
    }
}

void CHealthService::Ready() const
{
    if (m_bNotify) {
        // The status of the run just begun goes with it, not a second later; nothing has had
        // time to stall yet, but a port may not be open.
        const Health health = CheckHealth(m_stats, SteadyNanos(), std::chrono::nanoseconds::max());
        servicemanager::Notify("READY=1\nSTATUS=" + StatusLine(m_stats, health));
    }
}

void CHealthService::Reloading() const
{
    if (m_bNotify) {
        servicemanager::Notify("RELOADING=1");
    }
}

void CHealthService::Stopping() const
{
    if (m_bNotify) {
        servicemanager::Notify("STOPPING=1");
    }
}

std::string CHealthService::StatusDocument()
{
    StatusExtras extras;
    extras.clients = m_stats.server.TakeClientCensus(kCensusDeadline);
    extras.nNow = SteadyNanos();
    extras.nWallNow = RelayStats::WallSeconds();
    const std::uint64_t nRows = m_stats.scan.Take().nRows;
    m_rowRate.Tick(extras.nNow, nRows);
    const auto minutes = m_rowRate.Minutes(nRows);
    extras.rowsPerMinute.assign(minutes.begin(), minutes.end());
    if (m_pTail) {
        extras.log = m_pTail->Lines();
    }
    return StatusJson(m_stats, extras);
}
