#include "app/RelaySettings.h"

#include "base/DecimalText.h"
#include "base/TextKit.h"
#include "settings/Profile.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <utility>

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
        // In the system's own separators, as the log names it.
        return value.empty() ? std::filesystem::path() : (folder / value).make_preferred();
    };
    tls.cert = file("cert");
    tls.key = file("key");
    tls.ca = file("ca");
    tls.crl = file("crl");
    return tls;
}

RelaySettings ReadRelaySettings()
{
    RelaySettings settings;
    const int count = profile::GetInt("network", "count", 0);
    settings.nDbType = profile::GetInt("database", "dbtype", 0);
    settings.routes = ReadRouteTable(count);
    settings.access = ReadNetworkAccess();
    settings.mqtt = ReadMqttSettings();
    settings.tls = ReadTlsSettings();
    // As the scanners read them when they start.
    settings.nScanInterval = profile::GetInt("database", "scan_interval", 5);
    settings.strDbName = profile::GetString("database", "dbname", "");
    return settings;
}

bool SettingsChange::Any() const
{
    return Server() || bMqtt || bDatabase || bScanInterval;
}

std::string SettingsChange::Text() const
{
    const std::pair<bool, const char*> parts[] = {
        {bRoutes, "routes"}, {bBind, "bind"},     {bAllow, "allow"},
        {bTls, "tls"},       {bMqtt, "mqtt"},     {bDatabase, "database"},
        {bScanInterval, "scan_interval"},
    };
    std::string text;
    for (const auto& [bChanged, pName] : parts) {
        if (bChanged) {
            text += (text.empty() ? "" : ", ") + std::string(pName);
        }
    }
    return text.empty() ? "nothing" : text;
}

SettingsChange Compare(const RelaySettings& before, const RelaySettings& after)
{
    SettingsChange change;
    change.bRoutes = before.routes != after.routes;
    change.bBind = before.access.strBind != after.access.strBind;
    change.bAllow = before.access.strAllow != after.access.strAllow;
    change.bTls = before.tls != after.tls;
    change.bMqtt = before.mqtt != after.mqtt;
    // Any kind other than 0 is the SQLite scanner: 1 and 2 name the same database.
    change.bDatabase = (before.nDbType == 0) != (after.nDbType == 0) || before.strDbName != after.strDbName;
    change.bScanInterval = before.nScanInterval != after.nScanInterval;
    return change;
}
