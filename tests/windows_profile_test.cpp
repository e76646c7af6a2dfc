// The settings file through Windows' profile functions: files as the earlier program left them,
// in the ANSI code page or in UTF-16 with a byte-order mark, read and written in place.
#include "settings/Profile.h"
#include "tests/TestKit.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace {

using testkit::ScopedWorkDir;

// "Relayvane.ini" in UTF-16 little-endian with its byte-order mark.
std::string Utf16File(const std::wstring& text)
{
    std::string bytes = "\xFF\xFE";
    for (const wchar_t c : text) {
        bytes.push_back(static_cast<char>(c & 0xFF));
        bytes.push_back(static_cast<char>((c >> 8) & 0xFF));
    }
    return bytes;
}

TEST(WindowsProfile, AnsiFileReadsInTheAnsiCodePage)
{
    ASSERT_EQ(GetACP(), 1252u) << "the Wine prefix runs with a Western ANSI code page";
    const ScopedWorkDir dir;
    // "Café Süd" in code page 1252, CRLF, as the earlier program wrote it.
    dir.WriteFile("Relayvane.ini", "[display]\r\ntitle=Caf\xE9 S\xFC" "d\r\nabout=1\r\n[network]\r\ncount=2\r\n");
    EXPECT_EQ(profile::GetString("display", "title", "Varnel Dovevar"), "Caf\xC3\xA9 S\xC3\xBC" "d");
    EXPECT_EQ(profile::GetInt("display", "about", 0), 1);
    EXPECT_EQ(profile::GetInt("network", "count", 0), 2);
    EXPECT_EQ(profile::GetString("network", "CONTROLID0", "-1"), "-1");
}

TEST(WindowsProfile, Utf16FileReadsAndStaysUtf16WhenWritten)
{
    const ScopedWorkDir dir;
    dir.WriteFile("Relayvane.ini", Utf16File(L"[display]\r\ntitle=\u95E8\u7981\u4E2D\u7EE7\r\n[database]\r\ndbtype=1\r\n"));
    EXPECT_EQ(profile::GetString("display", "title", ""), "\xE9\x97\xA8\xE7\xA6\x81\xE4\xB8\xAD\xE7\xBB\xA7");
    EXPECT_EQ(profile::GetInt("database", "dbtype", 0), 1);

    ASSERT_TRUE(profile::WriteString("database", "dbname", "C:\\\xE8\x80\x83\xE5\x8B\xA4\\att.db"));
    EXPECT_EQ(profile::GetString("database", "dbname", ""), "C:\\\xE8\x80\x83\xE5\x8B\xA4\\att.db");
    const std::string bytes = dir.ReadFile("Relayvane.ini");
    EXPECT_TRUE(bytes.starts_with("\xFF\xFE")) << "the file keeps its encoding";
    EXPECT_NE(bytes.find(Utf16File(L"dbname=C:\\\u8003\u52E4\\att.db").substr(2)), std::string::npos);
}

TEST(WindowsProfile, MissingFileGivesDefaultsAndFirstWriteCreatesItHere)
{
    const ScopedWorkDir dir;
    EXPECT_EQ(profile::GetInt("network", "count", 0), 0);
    EXPECT_EQ(profile::GetString("display", "title", "Varnel Dovevar"), "Varnel Dovevar");
    ASSERT_TRUE(profile::WriteString("network", "count", "3"));
    // In the current directory, not in the Windows folder where a bare file name would go.
    EXPECT_NE(dir.ReadFile("Relayvane.ini").find("count=3"), std::string::npos);
    EXPECT_EQ(profile::GetInt("network", "count", 0), 3);
}

TEST(WindowsProfile, TextIsCutToTheBufferButLongListsReadWhole)
{
    const ScopedWorkDir dir;
    const std::string name(300, 'x');
    ASSERT_TRUE(profile::WriteString("database", "dbname", name));
    EXPECT_EQ(profile::GetString("database", "dbname", ""), name.substr(0, 259));
    const std::string list(5000, '1');
    ASSERT_TRUE(profile::WriteString("network", "allow", list));
    EXPECT_EQ(profile::GetString("network", "allow", "", SIZE_MAX), list);
}

// A value that the ANSI code page cannot hold (a Chinese folder on a Western system), saved into
// an ANSI file such as the one the setup program installs: the file becomes UTF-16, every value
// it held unchanged, rather than the value being stored with question marks.
TEST(WindowsProfile, ValueBeyondTheAnsiCodePageTurnsTheFileUtf16)
{
    ASSERT_EQ(GetACP(), 1252u) << "the Wine prefix runs with a Western ANSI code page";
    const ScopedWorkDir dir;
    dir.WriteFile("Relayvane.ini", "; Relayvane\r\n[display]\r\ntitle=Caf\xE9\r\n[database]\r\ndbname=att.db\r\n");
    const std::string chinese = "C:\\\xE8\x80\x83\xE5\x8B\xA4\\att.db";  // C:\考勤\att.db
    ASSERT_TRUE(profile::WriteString("database", "dbname", chinese));
    EXPECT_EQ(profile::GetString("database", "dbname", ""), chinese);
    EXPECT_EQ(profile::GetString("display", "title", ""), "Caf\xC3\xA9");
    const std::string bytes = dir.ReadFile("Relayvane.ini");
    EXPECT_TRUE(bytes.starts_with(Utf16File(L"; Relayvane\r\n[display]\r\ntitle=Caf\u00E9\r\n")));
    // A value the code page holds leaves an ANSI file as it is.
    const ScopedWorkDir other;
    other.WriteFile("Relayvane.ini", "[display]\r\ntitle=Caf\xE9\r\n");
    ASSERT_TRUE(profile::WriteString("database", "dbname", "D:\\S\xC3\xBC" "d\\att.db"));
    EXPECT_EQ(other.ReadFile("Relayvane.ini").substr(0, 10), "[display]\r");
    EXPECT_EQ(profile::GetString("database", "dbname", ""), "D:\\S\xC3\xBC" "d\\att.db");
}

// A settings file that another program holds so that it cannot be read is not turned into one
// without its settings: the save fails, and the file keeps what it held.
TEST(WindowsProfile, FileHeldUnreadableIsNotReplacedWhenItWouldTurnUtf16)
{
    const ScopedWorkDir dir;
    const std::string held = "[database]\r\ndbname=att.db\r\n";
    dir.WriteFile("Relayvane.ini", held);
    const HANDLE holder = CreateFileW((dir.path() / "Relayvane.ini").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    EXPECT_FALSE(profile::WriteString("database", "dbname", "C:\\\xE8\x80\x83\xE5\x8B\xA4\\att.db"));
    CloseHandle(holder);
    EXPECT_EQ(dir.ReadFile("Relayvane.ini"), held);
}

} // namespace
