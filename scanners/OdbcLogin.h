#pragma once
// A login that whoever waits for it can walk away from: a server that accepts the connection
// and never answers holds the driver for the whole login timeout, and Stop must not wait that
// long. The login runs on a thread of its own; a login left behind ends by itself, and its thread
// then disconnects and frees the connection.

#include "scanners/OdbcConnection.h"

#include <memory>
#include <stop_token>
#include <string>

// Opens connection (not null) with the connection string. True when open; false when stop was
// requested first: connection is then null, given up to the login left behind. A failed login
// throws COdbcError and leaves connection as it was, closed.
bool OpenUnlessStopped(std::unique_ptr<COdbcConnection>& connection, const std::string& connectionString,
                       int nLoginTimeout, const std::stop_token& stop);

// Any thread: whether a login left behind may still be inside its driver.
bool LoginsLeftBehind() noexcept;
