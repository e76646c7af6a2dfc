#include "scanners/SqlServerDriver.h"

SqlServerDriver InstalledSqlServerDriver()
{
    // A fixed protocol version: left to guess, the driver falls back to another protocol when a
    // server stays silent, and that attempt can hang past every timeout. Older servers answer
    // the login with the version they speak.
    return {"Driver={FreeTDS};TDS_Version=7.4", true, "Encryption=require", ""};
}
