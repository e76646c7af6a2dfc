#pragma once
// The dbname setting as a connection string. Settings files of existing installations hold the
// OLE DB form ("Provider=SQLOLEDB.1;Data Source=host,port;Initial Catalog=db;User ID=...");
// those are turned into the ODBC form of the platform's SQL Server driver (SqlServerDriver.h),
// everything else goes to ODBC as written.

#include <string>
#include <string_view>

// The ODBC connection string to connect with. A string that names no SQL Server provider is
// returned as written.
std::string TranslateConnectionString(std::string_view dbname);

// text with every password that dbname holds replaced by "***" (occurrences that overlap or
// touch share one mask), for log lines that quote a driver's message.
std::string HideSecrets(std::string_view text, std::string_view dbname);
