#pragma once
// One reading of the settings file: what a Run or a reload gives the server, the publisher and
// the choice of scanner, read once so that every part works from the same file. The difference
// between two readings says what a reload has to change.

#include "server/RouteTable.h"
#include "server/TCPServer.h"
#include "server/TlsContext.h"
#include "server/mqtt/MqttSettings.h"

#include <string>

struct RelaySettings {
    RouteTable routes;
    NetworkAccess access;
    TlsSettings tls;
    MqttSettings mqtt;
    int nDbType = 0;
    std::string strDbName;
    int nScanInterval = 5;
};

// Reads the network, tls, mqtt and database sections now.
RelaySettings ReadRelaySettings();

// Reads route entries 0 to count - 1 of the settings file's network section into a route table.
RouteTable ReadRouteTable(int count);

// Reads the settings file's tls section: the route ports that speak TLS, and the certificate, key,
// CA and CRL files, relative paths taken from the settings file's folder.
TlsSettings ReadTlsSettings();

// What differs between two readings, by the part that has to act on it.
struct SettingsChange {
    bool bRoutes = false;
    bool bBind = false;
    bool bAllow = false;
    bool bTls = false;           // the TLS ports, files or limits
    bool bMqtt = false;
    bool bDatabase = false;      // dbtype or dbname: another database, scanned afresh
    bool bScanInterval = false;

    bool Any() const;
    bool Server() const { return bRoutes || bBind || bAllow || bTls; }
    // The changed parts in words, comma-separated, the server's first; "nothing" when none.
    std::string Text() const;
};

SettingsChange Compare(const RelaySettings& before, const RelaySettings& after);
