#pragma once
// Every text the program logs, each written once; the parts fill in the values printf-style.
//
// The wording, misspellings and odd spacing included ("successed", "Stoping", "Poer", "Sacn",
// "database:%s"), is what existing consumers of the log and the operators who read it know and
// match on. It is the program's interface: keep every byte, and do not "correct" it.

namespace logtext {

// Start-up.
inline constexpr char kStartUpComplete[] = "Start up complete";

// The scanners.
inline constexpr char kDatabaseNotConfigured[] = "Configuration of database cannot be empty";
inline constexpr char kConnectFailed[] = "Failed to connect database:%s";
inline constexpr char kNoOdbcSupport[] = "this build has no ODBC support";
inline constexpr char kAdoCreateInstanceFailed[] = "ADO CreateInstance Failed";
inline constexpr char kScanThreadNotStarted[] = "Failed to start the scan thread";
inline constexpr char kDatabaseConnected[] = "connect to database successed";
inline constexpr char kDatabaseReplaced[] = "Database file replaced, reopening %s";
inline constexpr char kEventScanError[] = "Sacn Thread execute sql error:%s";
inline constexpr char kEventQueryResult[] = "query result : ID = %d, ControlID = %d, DoorID = %d";
inline constexpr char kPunchScanError[] = "Scan Thread execute sql error:%s";
inline constexpr char kPunchBeginQuery[] = "Begin query, curid = %d, maxid = %d";
inline constexpr char kPunchQueryResult[] = "query result : ID = %.*s, MachineID = %.*s, DoorID = %.*s";

// The headless console log, after a stalled output made it drop lines (follows their count).
inline constexpr char kLogLinesDropped[] = " log lines dropped";

// The server.
inline constexpr char kNetConfigEmpty[] = "Net configuration is empty";
inline constexpr char kServerStopping[] = "Stoping TCP server";
inline constexpr char kServerStopped[] = "TCP server stop succeed";
inline constexpr char kPortListening[] = "Port %d listen successed";
inline constexpr char kPortListenFailed[] = "Port %d Listen failed, please check the port";
// After a port that failed: the service that holds it (the relay installed as a service, running).
inline constexpr char kPortHeldByService[] = "Port %d is held by the service \"%s\": stop that service to serve the port from here";
inline constexpr char kAcceptFailed[] = "Poer %d accept client's connection failed, error message = %s";
inline constexpr char kClientConnected[] = "new client, ip = %s, port = %d";
inline constexpr char kClientGone[] = "client ip = %s, port = %d disconnected";
inline constexpr char kClientWriteFailed[] = "client ip = %s, port = %d failed to send data, disconnected";
inline constexpr char kPortRetry[] = "Port %d will be tried again in %lld s";

// TLS routes.
inline constexpr char kTlsNotStarted[] = "TLS cannot start, no port opened: %s";
inline constexpr char kTlsHandshakeFailed[] = "client ip = %s, port = %d TLS handshake failed (%s), disconnected";
inline constexpr char kTlsHandshakeTimedOut[] = "client ip = %s, port = %d TLS handshake timed out, disconnected";
inline constexpr char kTlsClientRefused[] = "client ip = %s, port = %d refused (%s)";
inline constexpr char kTlsTooManyHandshakes[] = "too many TLS handshakes in progress";
inline constexpr char kTlsCertificateExpired[] = "client ip = %s, port = %d certificate expired, disconnected";

// Where the server listens and whom it serves ([network] bind and allow).
inline constexpr char kPortAddressFailed[] = "Port %d cannot listen on %s: %s";
inline constexpr char kNotAnAddress[] = "not an IP address";
inline constexpr char kAllowEntryMalformed[] =
    "allow entry %s is neither an address nor a CIDR block; it admits no client";
inline constexpr char kAllowEntryHostBits[] = "allow entry %s has host bits set; it admits the whole block %s";
inline constexpr char kClientRefused[] = "client ip = %s, port = %d refused";
inline constexpr char kRefusalsNotLogged[] = "%llu further refused connections not logged";

// Publishing into an MQTT broker (never with a password).
inline constexpr char kMqttNotStarted[] = "MQTT publishing not started: %s";
inline constexpr char kMqttConnected[] = "MQTT connected to %s";
inline constexpr char kMqttConnectionLost[] = "MQTT connection lost: %s";
inline constexpr char kMqttCannotPublish[] = "MQTT cannot publish a line of %d_%d: %s";
inline constexpr char kMqttQueueFull[] = "MQTT queue full: %llu oldest lines dropped";
inline constexpr char kMqttPriorityNotLowered[] = "MQTT publisher runs at normal priority, it cannot be lowered: %s";
inline constexpr char kMqttStoppedWithLines[] = "MQTT stopped with %zu lines not published to %s";

// The headless relay, when a Run failed.
inline constexpr char kRunRetry[] = "Not serving: Run will be tried again in %lld s";
// A reload applied in place (what changed; and what the server did about its ports).
inline constexpr char kReloadApplied[] = "Reload applied: %s";
inline constexpr char kReloadNetworkKept[] = "Reload keeps the ports as they were, TLS cannot start: %s";

// The status endpoint ([status] listen).
inline constexpr char kStatusListening[] = "Status endpoint listening on %s";
inline constexpr char kStatusListenFailed[] = "Status endpoint cannot listen on %s: %s";
inline constexpr char kStatusAllowMalformed[] =
    "Status endpoint allow entry %s is neither an address nor a CIDR block; it admits no client";
inline constexpr char kStatusAllowHostBits[] =
    "Status endpoint allow entry %s has host bits set; it admits the whole block %s";

} // namespace logtext
