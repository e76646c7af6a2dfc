// The dbname setting: OLE DB strings of existing installations become FreeTDS ODBC strings;
// anything else goes to ODBC as written; passwords can be hidden from quoted driver texts.

#include "scanners/ConnectionString.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct TranslationCase {
    const char* dbname;
    const char* odbc;
};

TEST(ConnectionString, TranslatesSqlServerProvidersAndLeavesTheRestAsWritten)
{
    const TranslationCase cases[] = {
        // An existing installation's string.
        {"Provider=SQLOLEDB.1;Password=pw;Persist Security Info=True;User ID=sa;Initial Catalog=AccessDB;"
         "Data Source=192.168.1.5",
         "Driver={FreeTDS};TDS_Version=7.4;Server=192.168.1.5;Port=1433;Database=AccessDB;UID=sa;PWD=pw"},
        // Ports, instances, protocol prefixes and this machine.
        {"Provider=SQLNCLI11;Data Source=db.example,1500;Initial Catalog=A;User ID=u;Password=p",
         "Driver={FreeTDS};TDS_Version=7.4;Server=db.example;Port=1500;Database=A;UID=u;PWD=p"},
        {"Provider=SQLOLEDB;Data Source=HOST\\SQLEXPRESS;Initial Catalog=A",
         "Driver={FreeTDS};TDS_Version=7.4;Server=HOST\\SQLEXPRESS;Database=A"},
        {"Provider=MSOLEDBSQL19;Server=tcp:HOST\\INST, 1444;Database=A",
         "Driver={FreeTDS};TDS_Version=7.4;Server=HOST;Port=1444;Database=A"},
        {"provider=sqloledb;data source=(local);initial catalog=A", "Driver={FreeTDS};TDS_Version=7.4;Server=localhost;Port=1433;Database=A"},
        {"Provider=SQLOLEDB;Data Source=.\\SQLEXPRESS", "Driver={FreeTDS};TDS_Version=7.4;Server=localhost\\SQLEXPRESS"},
        // Integrated security stands in place of a user.
        {"Provider=SQLOLEDB.1;Integrated Security=SSPI;Persist Security Info=False;Initial Catalog=A;Data Source=H",
         "Driver={FreeTDS};TDS_Version=7.4;Server=H;Port=1433;Database=A;Trusted_Connection=Yes"},
        {"Provider=SQLNCLI;Trusted_Connection=yes;User ID=ignored;Data Source=H",
         "Driver={FreeTDS};TDS_Version=7.4;Server=H;Port=1433;Trusted_Connection=Yes"},
        // Quoted values may hold ";", "=" and their own quote doubled; braces are kept safe.
        {"Provider=SQLOLEDB;Data Source=H;User ID=\"sa\";Password=\"a;b=c\"\"d\"",
         "Driver={FreeTDS};TDS_Version=7.4;Server=H;Port=1433;UID=sa;PWD={a;b=c\"d}"},
        {"Provider=SQLOLEDB;Data Source=H;Password='it''s;x'", "Driver={FreeTDS};TDS_Version=7.4;Server=H;Port=1433;PWD={it's;x}"},
        {"Provider=SQLOLEDB;Data Source=H;Password={x;}}y}", "Driver={FreeTDS};TDS_Version=7.4;Server=H;Port=1433;PWD={x;}}y}"},
        {"Provider=SQLOLEDB;Data Source=H;Password=' padded '", "Driver={FreeTDS};TDS_Version=7.4;Server=H;Port=1433;PWD={ padded }"},
        // Spaces around keys and values, empty parts, later values winning, keys ODBC has no use for.
        {" Provider = SQLOLEDB.1 ;; Data Source = H ; Initial Catalog = One ; Initial Catalog=Two;"
         "Connect Timeout=5;Auto Translate=True;Packet Size=4096;Application Name=Gate;Workstation ID=PC1",
         "Driver={FreeTDS};TDS_Version=7.4;Server=H;Port=1433;Database=Two;APP=Gate;WSID=PC1"},
        {"Provider=SQLOLEDB;Data Source=H;Use Encryption for Data=True", "Driver={FreeTDS};TDS_Version=7.4;Server=H;Port=1433;Encryption=require"},
        // Strings without a SQL Server provider go to ODBC as written.
        {"Driver={ODBC Driver 18 for SQL Server};Server=H;UID=sa;PWD=x", "Driver={ODBC Driver 18 for SQL Server};Server=H;UID=sa;PWD=x"},
        {"DSN=access;UID=sa;PWD=x", "DSN=access;UID=sa;PWD=x"},
        {"Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a.mdb", "Provider=Microsoft.Jet.OLEDB.4.0;Data Source=a.mdb"},
        {"", ""},
        {"garbage without pairs", "garbage without pairs"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(TranslateConnectionString(c.dbname), c.odbc) << c.dbname;
    }
}

TEST(ConnectionString, HidesEveryPasswordTheStringHolds)
{
    EXPECT_EQ(HideSecrets("login failed for s3cret and s3cret", "Provider=SQLOLEDB;Password='s3cret';User ID=sa"),
              "login failed for *** and ***");
    EXPECT_EQ(HideSecrets("bad {pw}", "Driver=X;PWD={pw}"), "bad {***}");
    EXPECT_EQ(HideSecrets("nothing to hide", "Driver=X;PWD="), "nothing to hide");
    EXPECT_EQ(HideSecrets("a*b", "Driver=X;PWD=*"), "a***b");
}

TEST(ConnectionString, HidesOverlappingAndRepeatedPasswordsWhole)
{
    const struct {
        const char* text;
        const char* dbname;
        const char* hidden;
    } cases[] = {
        {"xaaax", "Driver=X;PWD=aa", "x***x"},               // overlapping occurrences of one password
        {"xabcx", "Driver=X;PWD=ab;PWD=bc", "x***x"},        // two passwords sharing a character
        {"pwpw and pw", "Driver=X;PWD=pw", "*** and ***"},   // occurrences back to back
        {"a star * here", "Driver=X;PWD=*;PWD=*;Password=a", "*** st***r *** here"},  // masks are not searched
        {"s3cret", "Driver=X;PWD=s3cret;PWD=cre", "***"},    // one password inside another
    };
    for (const auto& c : cases) {
        EXPECT_EQ(HideSecrets(c.text, c.dbname), c.hidden) << c.dbname;
    }
}

// Settings files with many password keys, some of them made of mask characters: each mask used
// to be searched again by the next password, multiplying the text with every key.
TEST(ConnectionString, ManyPasswordsAreHiddenInOnePass)
{
    struct ManyCase {
        std::string dbname;
        std::vector<std::string> passwords;
    };
    std::string twentyTwo = "Provider=SQLOLEDB.1;Password=a;";
    for (int i = 0; i < 21; ++i) {
        twentyTwo += "Password=*;";
    }
    twentyTwo += "Persist Security Info=True;User ID=relay;Initial Catalog=AccessDB;Data Source=127.0.0.1,1";
    const ManyCase cases[] = {
        {"Driver=X;PWD=a;PWD=*;PWD=*;PWD=*", {"a", "*"}},
        // Found by the fuzzer: 18 keys.
        {"Provider=SQLOLEDB.1;Persist Security Info=True;User ID=sa;Initial Catalog=AccessDB;"
         "Data Source=192.168.1.5,1433;PWD=a;PWD=*;PWD='* ';PWD=*;PWD=a;PWD=*;PWD='* ';PWD=*;PWD=pw;PWD=*;"
         "PWD=*;PWD='* ';PWD=*;PWD=*;PWD=*;PWD=*;PWD=a;PWD=*;Application Name=Gate;Workstation ID=FD01;"
         "Connect Timeout=15",
         {"a", "pw", "*", "* "}},
        {twentyTwo, {"a", "*"}},
    };
    for (const ManyCase& c : cases) {
        const std::string text = "[unixODBC][FreeTDS][SQL Server]Unable to connect to data source; " +
                                 TranslateConnectionString(c.dbname) + "; " + c.dbname;
        const std::string hidden = HideSecrets(text, c.dbname);
        // A mask stands for at least one character.
        ASSERT_LE(hidden.size(), 3 * text.size()) << c.dbname;
        for (const std::string& password : c.passwords) {
            // A password made of mask characters cannot be told from the masks.
            if (password.find('*') == std::string::npos) {
                EXPECT_EQ(hidden.find(password), std::string::npos) << password << " in " << hidden;
            }
        }
    }
}

} // namespace
