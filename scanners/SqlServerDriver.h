#pragma once
// The ODBC driver that reaches SQL Server on this platform, and the few places where its
// connection string differs from another's. One file per platform: FreeTDS on Linux; on Windows
// Microsoft's driver that is installed (found through the driver manager).

#include <string>

struct SqlServerDriver {
    std::string strLead;         // the string's start: the driver and what it always needs
    bool bSeparatePort = false;  // the port as its own attribute (Port=) rather than "Server=host,port"
    std::string strEncrypt;      // the attribute that asks for an encrypted connection
    std::string strNoEncrypt;    // the attribute that keeps a connection unencrypted, as ADO's was; empty: the default
};

SqlServerDriver InstalledSqlServerDriver();
