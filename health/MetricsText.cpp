/*
 * Builds the whole metrics page as one string on each call, reading the live counters and changing
 * none of them. A metric goes out as a family: its HELP and TYPE lines first, then its samples,
 * one for the relay or one per port. The run state comes first, then the per-port figures, then
 * the scanner's.
 */
#include "health/MetricsText.h"

#include "health/HealthCheck.h"
#include "health/RelayStats.h"

#include <atomic>
#include <cstdio>
#include <string>

namespace {

void Family(std::string& out, const char* name, const char* type, const char* help)
{
    out += "# HELP ";
    out += name;
    out += ' ';
    out += help;
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += type;
    out += '\n';
}

// labels comes ready with its braces, or empty: an open port 5001 gives
// relayvane_port_open{port="5001"} 1, while a running relay gives relayvane_running 1.
void Sample(std::string& out, const char* name, const std::string& labels, const std::string& value)
{
    out += name;
    out += labels;
    out += ' ';
    out += value;
    out += '\n';
}

// One family with a sample per port, read by `field`.
void PerPort(std::string& out, const RelayStats& stats, const char* name, const char* type, const char* help,
             std::uint64_t (*field)(const PortStats&))
{
    // The format wants a family's samples together under one header, so the ports are walked once
    // per metric, not once for all metrics. With no ports the header stands alone.
    Family(out, name, type, help);
    stats.server.ForEachPort([&](int nPort, const PortStats& port) {
        Sample(out, name, "{port=\"" + std::to_string(nPort) + "\"}", std::to_string(field(port)));
    });
}

// Serving is about ports and the run; stalls are the watchdog's, not this gauge's.
constexpr auto kNoStallLimit = std::chrono::nanoseconds::max();

// Relaxed is enough because each counter is read for itself; figures on one page may thus differ
// by what was counted while it was built.
std::uint64_t Load(const std::atomic<std::uint64_t>& counter) { return counter.load(std::memory_order_relaxed); }

} // namespace

std::string MetricsText(const RelayStats& stats, std::int64_t nNow)
{
    std::string out;
    Family(out, "relayvane_running", "gauge", "1 while the relay runs, 0 while it is stopped.");
    Sample(out, "relayvane_running", "", stats.bRunning ? "1" : "0");
    Family(out, "relayvane_serving", "gauge",
           "1 while the relay runs with at least one of its routes' ports open (or routes none), else 0.");
    Sample(out, "relayvane_serving", "", CheckHealth(stats, nNow, kNoStallLimit).bHealthy ? "1" : "0");
    Family(out, "relayvane_ports_not_open", "gauge", "Ports that the routes of this run name but that are not open.");
    std::uint64_t nNotOpen = 0;
    // Both flags count: with 5001 routed and open, 5002 routed and closed, and 5003 closed but not
    // routed, the sum is 1.
    stats.server.ForEachPort([&](int, const PortStats& port) { nNotOpen += port.bRouted && !port.bOpen ? 1 : 0; });
    Sample(out, "relayvane_ports_not_open", "", std::to_string(nNotOpen));
    // The return type is spelled out because the conditional gives int, and a lambda converts only
    // to a function pointer with its exact return type.
    PerPort(out, stats, "relayvane_port_open", "gauge", "1 while the port's listener is open.",
            [](const PortStats& p) -> std::uint64_t { return p.bOpen ? 1 : 0; });
    PerPort(out, stats, "relayvane_clients_connected", "gauge", "Clients connected to the port now.",
            [](const PortStats& p) { return Load(p.nClients); });
    PerPort(out, stats, "relayvane_lines_sent_total", "counter",
            "Lines handed to the port's clients, once for each client.",
            [](const PortStats& p) { return Load(p.nLines); });
    PerPort(out, stats, "relayvane_bytes_sent_total", "counter", "Bytes written to the port's clients.",
            [](const PortStats& p) { return Load(p.nBytes); });
    PerPort(out, stats, "relayvane_clients_dropped_total", "counter",
            "Clients of the port dropped for falling too far behind.",
            [](const PortStats& p) { return Load(p.nDropped); });
    PerPort(out, stats, "relayvane_clients_refused_total", "counter",
            "Connections to the port refused by the allow list or for want of a client certificate.",
            [](const PortStats& p) { return Load(p.nRefused); });

    // The three families below share this one snapshot instead of taking one each.
    const CScanStats::Snapshot scan = stats.scan.Take();
    Family(out, "relayvane_rows_read_total", "counter", "Database rows read and handed on as lines.");
    Sample(out, "relayvane_rows_read_total", "", std::to_string(scan.nRows));
    Family(out, "relayvane_scan_errors_total", "counter", "Database errors met by the scanner.");
    Sample(out, "relayvane_scan_errors_total", "", std::to_string(scan.nErrors));
    Family(out, "relayvane_seconds_since_last_scan", "gauge",
           "Seconds since the scanner's last successful cycle; NaN before the first.");
    std::string age = "NaN";
    if (scan.lastSuccess) {
        char text[32];
        // Nanoseconds become seconds with three decimals: a difference of 2500000000 gives 2.500.
        // Even the largest 64-bit difference needs no more than 15 characters, so the buffer holds
        // it.
        std::snprintf(text, sizeof text, "%.3f", static_cast<double>(nNow - *scan.lastSuccess) / 1e9);
        age = text;
    }
    Sample(out, "relayvane_seconds_since_last_scan", "", age);
    return out;
}
