// ADO connection strings turned into the form of Windows' own SQL Server drivers. No Microsoft
// driver is installed under Wine, so the one every Windows has ("SQL Server") is chosen.
#include "scanners/ConnectionString.h"

#include <gtest/gtest.h>

namespace {

TEST(WindowsConnectionString, AdoStringsBecomeTheInstalledMicrosoftDriversForm)
{
    struct Case {
        const char* ado;
        const char* odbc;
    };
    const Case cases[] = {
        {"Provider=SQLOLEDB.1;Data Source=192.168.1.5;Initial Catalog=AccessDB;User ID=sa;Password=pw",
         "Driver={SQL Server};Server=192.168.1.5,1433;Database=AccessDB;UID=sa;PWD=pw;Encrypt=no"},
        {"Provider=SQLOLEDB;Data Source=tcp:db.example,1500;Initial Catalog=A;Use Encryption for Data=True;"
         "Integrated Security=SSPI",
         "Driver={SQL Server};Server=db.example,1500;Database=A;Trusted_Connection=Yes;Encrypt=yes"},
        {"Provider=SQLOLEDB;Data Source=.\\SQLEXPRESS", "Driver={SQL Server};Server=localhost\\SQLEXPRESS;Encrypt=no"},
        {"Driver={ODBC Driver 18 for SQL Server};Server=h", "Driver={ODBC Driver 18 for SQL Server};Server=h"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(TranslateConnectionString(c.ado), c.odbc) << c.ado;
    }
}

} // namespace
