/*
 * Checks the settings store behind profile::GetString, GetInt and WriteString by comparing exact
 * file bytes, returned values and errno. A test or table row works in its own ScopedWorkDir: it
 * puts a settings file there, calls the profile functions, which take no path, and then looks at
 * the file and its directory. Writes are expected to take one of two routes, a new file beside the
 * old one followed by a rename, or a rewrite in place where the directory is not writable. Where
 * permissions or process limits decide the outcome, the call runs in a forked child that hands
 * back one bool, while the parent prepares the files beforehand and restores permissions
 * afterwards.
 */
#include "settings/Profile.h"
#include "tests/TestKit.h"

#include <gtest/gtest.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// A relative name, resolved in the current work directory. It must equal the name the profile
// functions use themselves, since no call here passes it to them.
const std::string kFile = "Relayvane.ini";

// Lists hidden names too, so a leftover temporary file shows up. The iterator gives no fixed
// order, so the callers compare only with a list of one name; a longer list would have to be
// sorted first.
std::vector<std::string> DirectoryEntries(const fs::path& directory)
{
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// Runs action in a child process, as an unprivileged user when the tests run as root (so that
// file permissions apply), and returns its result.
bool InUnprivilegedChild(const std::function<bool()>& action)
{
    // The child gets a copy of the process: a changed user id, signal handler, limit or errno
    // stays in it and never reaches the parent. Only the exit status comes back.
    const pid_t pid = ::fork();
    if (pid == 0) {
        // The group goes first, because a process that has given up root may no longer change its
        // group. Status 3 lies outside the two result values, so a failed switch is reported below
        // instead of passing for a false result.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) {
            ::_exit(3);
        }
        ::_exit(action() ? 1 : 0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // Also catches a child killed by a signal. Callers that expect false depend on this check,
    // because a crashed child makes the function return false as well.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) <= 1) << "child status " << status;
    return WIFEXITED(status) && WEXITSTATUS(status) == 1;
}

// ---- Reading ---------------------------------------------------------------------------------

struct ReadCase {
    const char* what;
    // Kept apart from an empty string, which creates a file of zero bytes.
    std::optional<std::string> file;  // nullopt: no file at all
    std::string section;
    std::string key;
    std::string expected;             // "<default>" when the default must come back
};

TEST(ProfileRead, FindsValuesAndFallsBackToTheDefault)
{
    // 1 << 20 is 1,048,576 characters, used below as a line of its own, as a key name and as an
    // unterminated last line, so a reader with a fixed line buffer would lose its place.
    const std::string longLine(1 << 20, 'x');
    // Among the rules fixed here: names match without regard to case or surrounding blanks, the
    // first match wins across repeated sections, and only the first = separates key from value.
    // The garbage case needs the s suffix, since a plain literal would end at its first zero byte
    // and drop the count line that has to be found.
    const ReadCase cases[] = {
        {"no file", std::nullopt, "network", "count", "<default>"},
        {"empty file", "", "network", "count", "<default>"},
        {"section missing", "[database]\ncount=1\n", "network", "count", "<default>"},
        {"key missing", "[network]\nother=1\n", "network", "count", "<default>"},
        {"plain", "[network]\ncount=2\n", "network", "count", "2"},
        {"letter case of names", "[NetWork]\nCOUNT=2\n", "network", "Count", "2"},
        {"blanks around names and value", "  [ network ]  \n\t count \t=  2 3 \t\n", "network", "count", "2 3"},
        {"blanks in the query", "[network]\ncount=2\n", " network ", " count", "2"},
        {"CRLF lines", "[network]\r\ncount=2\r\nx=1\r\n", "network", "count", "2"},
        {"byte-order mark", "\xEF\xBB\xBF[network]\ncount=2\n", "network", "count", "2"},
        {"last line without ending", "[network]\ncount=2", "network", "count", "2"},
        {"key before any section", "count=9\n[network]\ncount=2\n", "network", "count", "2"},
        {"key of another section", "[database]\ncount=9\n[network]\nx=1\n", "network", "count", "<default>"},
        {"repeated key: first wins", "[network]\ncount=1\ncount=2\n", "network", "count", "1"},
        {"repeated section: searched in order", "[network]\nx=1\n[database]\ncount=7\n[network]\ncount=2\n",
         "network", "count", "2"},
        {"repeated section: first key wins", "[network]\ncount=1\n[network]\ncount=2\n", "network", "count", "1"},
        {"comments", "[network]\n;count=9\n#count=8\n  ; count=7\ncount=2\n", "network", "count", "2"},
        {"lines without =, binary garbage",
         "[network]\nno equals here\n\x01\x02\xff\xfe\0\0garbage\n\0\n]\n[\ncount=2\n"s, "network", "count", "2"},
        {"very long lines", longLine + "\n[network]\n" + longLine + "=1\ncount=2\n" + longLine, "network", "count",
         "2"},
        {"empty value is empty text", "[network]\ncount=\n", "network", "count", ""},
        {"= inside the value", "[database]\ndbname=a=b;c\n", "database", "dbname", "a=b;c"},
        {"quotes stay", "[display]\ntitle=\"x\"\n", "display", "title", "\"x\""},
        {"section line without ]", "[network\ncount=2\n", "network", "count", "<default>"},
        {"UTF-8 value", "[display]\ntitle=Düsseldorf 東京\n", "display", "title", "Düsseldorf 東京"},
    };
    for (const ReadCase& c : cases) {
        testkit::ScopedWorkDir dir;
        if (c.file) {
            dir.WriteFile(kFile, *c.file);
        }
        // The marker text tells a missing key from a key stored with no value: the first returns
        // the marker, the second an empty string.
        EXPECT_EQ(profile::GetString(c.section, c.key, "<default>"), c.expected) << c.what;
    }
}

TEST(ProfileRead, IntegersReadAsDecimalText)
{
    struct IntCase {
        const char* stored;  // nullptr: key missing
        int expected;
    };
    // Missing, empty and blank values give the default 42, whereas text without leading digits
    // gives 0. Digits are read up to the first other character, so 1e3 gives 1, and 007 is decimal
    // 7. Numbers beyond the int range stop at INT_MAX or INT_MIN instead of wrapping.
    const IntCase cases[] = {
        {nullptr, 42}, {"", 42},        {"  ", 42},          {"8000", 8000},           {"8000abc", 8000},
        {" -1", -1},   {"+7", 7},       {"abc", 0},          {"99999999999", INT_MAX}, {"-99999999999", INT_MIN},
        {"0", 0},      {"007", 7},      {"1e3", 1},
    };
    for (const IntCase& c : cases) {
        testkit::ScopedWorkDir dir;
        dir.WriteFile(kFile, c.stored ? "[network]\ncount="s + c.stored + "\n" : "[network]\n"s);
        EXPECT_EQ(profile::GetInt("network", "count", 42), c.expected) << (c.stored ? c.stored : "(missing)");
    }
}

TEST(ProfileRead, TextIsCutToTheBufferWithoutSplittingCharacters)
{
    struct CutCase {
        std::optional<std::string> stored;  // nullopt: key missing, the default is cut
        // Counted in characters, not bytes, with one place set aside as for a terminator: size 4
        // keeps three characters of the mixed text, a, é and €, which are six bytes. Sizes 1 and 0
        // both give an empty string.
        std::size_t bufferSize;
        std::string expected;
    };
    const std::string mixed = "aé€😀x";  // characters of 1, 2, 3, 4 and 1 bytes
    // The literal with stray bytes is written in two pieces because a hex escape takes in every
    // hex digit that follows, and a, b and c are hex digits. In the cut-off case size 4 leaves
    // room for three units: a, b and the lone byte E2.
    const CutCase cases[] = {
        {std::string(300, 'a'), 260, std::string(259, 'a')},
        {std::string(259, 'a'), 260, std::string(259, 'a')},
        {mixed, 5, "aé€😀"},
        {mixed, 4, "aé€"},
        {mixed, 3, "aé"},
        {mixed, 2, "a"},
        {mixed, 1, ""},
        {mixed, 0, ""},
        {"\xff\xfe" "abc", 3, "\xff\xfe"},          // stray bytes count one each
        {"ab\xE2\x82", 4, "ab\xE2"},                // a cut-off sequence is not a character
        {std::nullopt, 4, "def"},                   // the default "default" is cut too
    };
    for (const CutCase& c : cases) {
        testkit::ScopedWorkDir dir;
        dir.WriteFile(kFile, c.stored ? "[database]\ndbname=" + *c.stored + "\n" : "[database]\n"s);
        EXPECT_EQ(profile::GetString("database", "dbname", "default", c.bufferSize), c.expected)
            << "buffer " << c.bufferSize << " value " << c.stored.value_or("(missing)");
    }
}

TEST(ProfileRead, FileWrittenByHand)
{
    testkit::ScopedWorkDir dir;
    // Mixes what an editor may leave behind: a leading comment, CRLF endings, a blank line, uneven
    // letter case, blanks around = and a last line without an ending.
    dir.WriteFile(kFile, "; written by hand\r\n"
                         "[display]\r\n"
                         "about=1\r\n"
                         "title=Varnel Dovevar\r\n"
                         "\r\n"
                         "[Network]\r\n"
                         "Count = 2\r\n"
                         "CONTROLID0=1\r\n"
                         "DOORID0=1\r\n"
                         "LISTEN_PORT0=5000\r\n"
                         "controlid1=1\r\n"
                         "DOORID1 = 2\r\n"
                         "LISTEN_PORT1=8080\r\n"
                         "[database]\r\n"
                         "dbtype=2\r\n"
                         "dbname=attendance.db\r\n"
                         "scan_interval=5");
    EXPECT_EQ(profile::GetInt("display", "about", 0), 1);
    EXPECT_EQ(profile::GetString("display", "title", "x"), "Varnel Dovevar");
    EXPECT_EQ(profile::GetInt("network", "count", 0), 2);
    // The file spells this key in lower case, and the section is headed Network, so the lookup has
    // to ignore case in both names.
    EXPECT_EQ(profile::GetString("network", "CONTROLID1", "-1"), "1");
    EXPECT_EQ(profile::GetString("network", "DOORID1", "-1"), "2");
    EXPECT_EQ(profile::GetString("network", "LISTEN_PORT1", "-1"), "8080");
    EXPECT_EQ(profile::GetInt("database", "dbtype", 0), 2);
    EXPECT_EQ(profile::GetString("database", "dbname", ""), "attendance.db");
    EXPECT_EQ(profile::GetInt("database", "scan_interval", 5), 5);
}

// ---- Writing ---------------------------------------------------------------------------------

struct WriteCase {
    const char* what;
    std::optional<std::string> before;  // nullopt: no file
    std::string section;
    std::string key;
    std::string value;
    // The whole file, byte for byte, so any unintended change to a neighbouring line fails the
    // case.
    std::string after;
};

TEST(ProfileWrite, ChangesOneKeyAndKeepsEveryOtherByte)
{
    // The title line has blanks around = and at its end. Reading would trim them, but a write to
    // another key must leave them as they are.
    const std::string handWritten = "; comment kept\r\n"
                                    "[display]\r\n"
                                    "title = My Title \r\n"
                                    "\r\n"
                                    "[network]\r\n"
                                    "count=5\r\n"
                                    " odd line without equals\r\n"
                                    "\x01\x02\xff binary\r\n";
    std::string handWrittenAfter = handWritten;
    // 7 is the length of count=5, so only that text changes and the CRLF after it stays.
    handWrittenAfter.replace(handWrittenAfter.find("count=5"), 7, "count=2");
    // A replaced line loses its indentation and blanks but keeps the spelling of its key, so "
    // COUNT = 5  " becomes COUNT=3. A new key goes after the last non-blank line of its section,
    // ahead of the blank line before the next header. Added lines take the ending the file already
    // uses, and a last line without an ending is given one first, or the new text would run on
    // from it.
    const WriteCase cases[] = {
        {"no file", std::nullopt, "network", "count", "2", "[network]\ncount=2\n"},
        {"empty file", "", "network", "count", "2", "[network]\ncount=2\n"},
        {"replace amid comments and odd lines", handWritten, "network", "count", "2", handWrittenAfter},
        {"replace keeps the name's spelling", "[Network]\n  COUNT = 5  \nx=1\n", "network", "count", "3",
         "[Network]\nCOUNT=3\nx=1\n"},
        {"add at the end of the section", "[network]\ncount=1\n\n[database]\ndbtype=1\n", "network", "CONTROLID0",
         "1", "[network]\ncount=1\nCONTROLID0=1\n\n[database]\ndbtype=1\n"},
        {"add to a section of only its header", "[network]\n[database]\n", "network", "count", "2",
         "[network]\ncount=2\n[database]\n"},
        {"add after a last line without ending", "[network]\ncount=1", "network", "DOORID0", "1",
         "[network]\ncount=1\nDOORID0=1\n"},
        {"new section after a last line without ending", "[display]\ntitle=x", "database", "dbtype", "1",
         "[display]\ntitle=x\n[database]\ndbtype=1\n"},
        {"CRLF kept for new lines", "[display]\r\nabout=1\r\n", "database", "dbtype", "1",
         "[display]\r\nabout=1\r\n[database]\r\ndbtype=1\r\n"},
        {"CRLF kept when adding a key", "[network]\r\ncount=1\r\n", "network", "DOORID0", "1",
         "[network]\r\ncount=1\r\nDOORID0=1\r\n"},
        {"byte-order mark kept", "\xEF\xBB\xBF[network]\ncount=1\n", "network", "count", "2",
         "\xEF\xBB\xBF[network]\ncount=2\n"},
        {"only a byte-order mark", "\xEF\xBB\xBF", "network", "count", "2", "\xEF\xBB\xBF[network]\ncount=2\n"},
        {"repeated key: the first is replaced", "[network]\ncount=1\ncount=9\n", "network", "count", "2",
         "[network]\ncount=2\ncount=9\n"},
        {"key in a repeated section", "[network]\na=1\n[x]\n[network]\ncount=1\n", "network", "count", "2",
         "[network]\na=1\n[x]\n[network]\ncount=2\n"},
        {"empty value", "[network]\ncount=1\n", "network", "count", "", "[network]\ncount=\n"},
        {"binary file without ending", "\0\x01\xff"s, "network", "count", "2", "\0\x01\xff\n[network]\ncount=2\n"s},
    };
    for (const WriteCase& c : cases) {
        testkit::ScopedWorkDir dir;
        if (c.before) {
            dir.WriteFile(kFile, *c.before);
        }
        EXPECT_TRUE(profile::WriteString(c.section, c.key, c.value)) << c.what;
        EXPECT_EQ(dir.ReadFile(kFile), c.after) << c.what;
        // Reading back shows that the writer and the reader agree on the format, whatever the
        // expected bytes say.
        EXPECT_EQ(profile::GetString(c.section, c.key, "<default>"), c.value) << c.what;
        // The settings file must be the only entry: a temporary file used for the write has to be
        // gone by now.
        EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{kFile}) << c.what;
    }
}

TEST(ProfileWrite, RefusesWhatCannotBeReadBack)
{
    struct BadCase {
        std::string section, key, value;
    };
    // Each of these would change its meaning when read again. A line break in the value would
    // start a new line, = would end the key early, ] would close the section name early, and a key
    // beginning with ; or [ would be taken for a comment or a header. The zero byte again needs
    // the s suffix to get into the string.
    const BadCase cases[] = {
        {"database", "dbname", "a\nb"}, {"database", "dbname", "a\rb"}, {"database", "dbname", "a\0b"s},
        {"database", "db=name", "x"},   {"data]base", "dbname", "x"},  {"database", "", "x"},
        {"", "dbname", "x"},            {"database", ";dbname", "x"},  {"database", "[dbname", "x"},
    };
    const std::string before = "[database]\ndbname=old\n";
    for (const BadCase& c : cases) {
        testkit::ScopedWorkDir dir;
        dir.WriteFile(kFile, before);
        // Cleared so that the EINVAL checked below must come from this call and not from an
        // earlier row.
        errno = 0;
        EXPECT_FALSE(profile::WriteString(c.section, c.key, c.value)) << c.section << "/" << c.key;
        EXPECT_EQ(errno, EINVAL) << c.section << "/" << c.key;
        EXPECT_EQ(dir.ReadFile(kFile), before);
    }
}

TEST(ProfileWrite, DialogWritesProduceThePlainForm)
{
    testkit::ScopedWorkDir dir;
    dir.WriteFile(kFile, "[display]\nabout=1\ntitle=Varnel Dovevar\n");
    // The order matters: every new key is added at the end of its section, so the expected file
    // lists the keys in the order they are written.
    const std::vector<std::pair<std::string, std::string>> network = {
        {"count", "2"},  {"CONTROLID0", "1"}, {"DOORID0", "1"}, {"LISTEN_PORT0", "5000"},
        {"CONTROLID1", "1"}, {"DOORID1", "2"},    {"LISTEN_PORT1", "8080"},
    };
    for (const auto& [key, value] : network) {
        ASSERT_TRUE(profile::WriteString("network", key, value));
    }
    ASSERT_TRUE(profile::WriteString("database", "dbtype", "1"));
    ASSERT_TRUE(profile::WriteString("database", "dbname", "attendance.db"));
    ASSERT_TRUE(profile::WriteString("database", "scan_interval", "5"));
    // Saving again changes values in place.
    ASSERT_TRUE(profile::WriteString("network", "count", "2"));
    ASSERT_TRUE(profile::WriteString("database", "dbtype", "1"));
    EXPECT_EQ(dir.ReadFile(kFile), "[display]\nabout=1\ntitle=Varnel Dovevar\n"
                                   "[network]\ncount=2\nCONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=5000\n"
                                   "CONTROLID1=1\nDOORID1=2\nLISTEN_PORT1=8080\n"
                                   "[database]\ndbtype=1\ndbname=attendance.db\nscan_interval=5\n");
}

TEST(ProfileWrite, LongTextIsStoredWholeAndReadCut)
{
    // One, two and three bytes per character. With the last unit 900 bytes are stored and 777 are
    // read back, which is 259 characters either way.
    for (const std::string& unit : {"a"s, "é"s, "東"s}) {
        testkit::ScopedWorkDir dir;
        std::string dbName;
        for (int i = 0; i < 300; ++i) {
            dbName += unit;
        }
        ASSERT_TRUE(profile::WriteString("database", "dbname", dbName));
        EXPECT_EQ(dir.ReadFile(kFile), "[database]\ndbname=" + dbName + "\n");
        std::string expected;
        for (int i = 0; i < 259; ++i) {
            expected += unit;
        }
        // No size is passed, so this also fixes the default limit at 259 characters.
        EXPECT_EQ(profile::GetString("database", "dbname", ""), expected);
    }
}

TEST(ProfileWrite, KeepsPermissionsAndSymbolicLinks)
{
    testkit::ScopedWorkDir dir;
    fs::create_directory("real");
    dir.WriteFile("real/settings.ini", "[network]\ncount=1\n");
    fs::permissions("real/settings.ini", fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The settings name is now only a link. Renaming a new file onto it would replace the link and
    // leave the real file with its old content, so the write has to follow the link first.
    fs::create_symlink("real/settings.ini", kFile);

    ASSERT_TRUE(profile::WriteString("network", "count", "2"));
    EXPECT_TRUE(fs::is_symlink(kFile));
    EXPECT_EQ(dir.ReadFile("real/settings.ini"), "[network]\ncount=2\n");
    EXPECT_EQ(fs::status("real/settings.ini").permissions(),
              fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    // The file for the rename belongs beside the link's target, so this is the directory where a
    // leftover would lie.
    EXPECT_EQ(DirectoryEntries("real"), std::vector<std::string>{"settings.ini"});
}

// The file may hold passwords: made anew it is the owner's alone, whatever the umask lets through;
// an existing file keeps the mode it has, through the write beside it and the rename.
TEST(ProfileWrite, NewFileIsTheOwnersAloneAndAnExistingOneKeepsItsMode)
{
    testkit::ScopedWorkDir dir;
    // The umask belongs to the whole process, so the old one is kept and put back at the end for
    // the tests that follow.
    const mode_t oldMask = ::umask(0);  // the widest umask: nothing taken away
    ASSERT_TRUE(profile::WriteString("database", "password", "secret"));
    EXPECT_EQ(fs::status(kFile).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    ASSERT_TRUE(profile::WriteString("database", "dbname", "a.db"));
    // With nothing masked, a replacement file created with a default mode would be open to others
    // here.
    EXPECT_EQ(fs::status(kFile).permissions(), fs::perms::owner_read | fs::perms::owner_write);

    ::umask(077);
    // The opposite trap: under umask 077 a newly created file cannot get group or other bits from
    // its creation mode. Keeping this mode through a rename means setting it explicitly.
    const fs::perms shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                             fs::perms::group_write | fs::perms::others_read;
    fs::permissions(kFile, shared);
    ASSERT_TRUE(profile::WriteString("database", "dbname", "b.db"));
    EXPECT_EQ(fs::status(kFile).permissions(), shared);
    ::umask(oldMask);
    EXPECT_EQ(dir.ReadFile(kFile), "[database]\npassword=secret\ndbname=b.db\n");
}

// A service that reads the file under an account of its own must still read it after a save by
// another account (root configuring the service's folder): the file keeps its owner and group.
TEST(ProfileWrite, KeepsTheFilesOwnerAndGroup)
{
    if (::geteuid() != 0) {
        GTEST_SKIP() << "needs root to give the file another owner";
    }
    testkit::ScopedWorkDir dir;
    dir.WriteFile(kFile, "[network]\ncount=1\n");
    // The write below runs as root, so a file newly made for the rename would belong to root
    // unless the owner and group are carried over.
    ASSERT_EQ(::chown(kFile.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chmod(kFile.c_str(), 0640), 0);
    ASSERT_TRUE(profile::WriteString("network", "count", "2"));
    struct stat info {};
    ASSERT_EQ(::stat(kFile.c_str(), &info), 0);
    EXPECT_EQ(info.st_uid, 65534u);
    EXPECT_EQ(info.st_gid, 65534u);
    // The mask drops the file type bits, which st_mode holds alongside the permissions.
    EXPECT_EQ(info.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.ReadFile(kFile), "[network]\ncount=2\n");
}

// ---- A writable file in a directory that the user may not write ---------------------------

const fs::perms kReadOnlyDirectory = fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                                     fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec;
// When the tests run as root, the child is neither the file's owner nor in its group, so it is the
// write bit for others that lets it in.
const fs::perms kWritableByAll = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::group_write | fs::perms::others_read | fs::perms::others_write;

// Tells the two write routes apart: a rewrite in place keeps the inode number, while a rename puts
// another file under the same name.
ino_t Inode(const fs::path& file)
{
    // The word struct is required, because the function stat hides the type of the same name.
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0) << file;
    return info.st_ino;
}

TEST(ProfileWrite, FileInAReadOnlyDirectoryIsRewrittenInPlace)
{
    // The shorter case goes from 22 bytes to 18. Without cutting the file to its new length, the
    // four old bytes "345" and a line end would remain after count=2.
    const WriteCase cases[] = {
        {"shorter: the old tail is cut off", "[network]\ncount=12345\n", "network", "count", "2",
         "[network]\ncount=2\n"},
        {"longer", "[network]\ncount=1\n", "network", "count", "12345", "[network]\ncount=12345\n"},
        {"a new key", "[network]\ncount=1\n", "network", "DOORID0", "7", "[network]\ncount=1\nDOORID0=7\n"},
    };
    for (const WriteCase& c : cases) {
        testkit::ScopedWorkDir dir;
        dir.WriteFile(kFile, *c.before);
        fs::permissions(kFile, kWritableByAll);
        const ino_t inode = Inode(kFile);
        // Done only after the file exists, since nothing can be created in the directory from here
        // on. This also rules out a new file and a rename, leaving the rewrite in place as the one
        // way to succeed.
        fs::permissions(dir.path(), kReadOnlyDirectory);
        EXPECT_TRUE(InUnprivilegedChild([&c] { return profile::WriteString(c.section, c.key, c.value); }))
            << c.what;
        // Write permission on the directory is needed to remove its entries, so it is given back
        // before the work directory goes away.
        fs::permissions(dir.path(), fs::perms::owner_all);
        EXPECT_EQ(dir.ReadFile(kFile), c.after) << c.what;
        EXPECT_EQ(Inode(kFile), inode) << c.what;
        EXPECT_EQ(DirectoryEntries(dir.path()), std::vector<std::string>{kFile}) << c.what;
    }
}

// ---- Failed writes leave the old file -------------------------------------------------------

// Each case starts from an old file and must end with it unchanged and nothing left beside it.
class ProfileWriteFailure : public ::testing::Test {
protected:
    void SetUp() override { m_dir.WriteFile(kFile, kOldContent); }

    // Reads the file as the parent, so a test that took away read permission must restore it
    // before calling this.
    void ExpectOldFileAlone() const
    {
        EXPECT_EQ(m_dir.ReadFile(kFile), kOldContent);
        EXPECT_EQ(DirectoryEntries(m_dir.path()), std::vector<std::string>{kFile});
    }

    const std::string kOldContent = "[network]\ncount=1\n";
    testkit::ScopedWorkDir m_dir;
};

TEST_F(ProfileWriteFailure, ReadOnlyDirectoryAndFile)
{
    // Read-only for its owner too, so that neither a new file beside it nor the file itself can
    // be written, whoever runs the tests.
    fs::permissions(kFile, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(m_dir.path(), kReadOnlyDirectory);
    // The child checks errno itself, since its errno is lost when it exits; true means refused and
    // for the expected reason. This call changes an existing key, the next one adds a section.
    EXPECT_TRUE(InUnprivilegedChild([] { return !profile::WriteString("network", "count", "2") && errno == EACCES; }));
    EXPECT_TRUE(InUnprivilegedChild([] { return !profile::WriteString("database", "dbtype", "1") && errno == EACCES; }));
    fs::permissions(m_dir.path(), fs::perms::owner_all);
    ExpectOldFileAlone();
}

TEST_F(ProfileWriteFailure, UnreadableFileIsNotReplaced)
{
    // Open to every account, so that a child running under another user id could still put a new
    // file in place of the old one.
    fs::permissions(m_dir.path(), fs::perms::all);
    fs::permissions(kFile, fs::perms::none);
    // The directory is writable, so only the failed read keeps the old content from being lost.
    EXPECT_FALSE(InUnprivilegedChild([] { return profile::WriteString("database", "dbtype", "1"); }));
    fs::permissions(kFile, fs::perms::owner_read | fs::perms::owner_write);
    ExpectOldFileAlone();
}

TEST_F(ProfileWriteFailure, WriteFailingMidwayLeavesTheOldFile)
{
    fs::permissions(m_dir.path(), fs::perms::all);
    // A file size limit makes the write of the new content fail part way through.
    EXPECT_FALSE(InUnprivilegedChild([] {
        // By default this signal kills the process that exceeds the limit. When it is ignored, the
        // write call fails with an error instead, and that is the path to be tested.
        std::signal(SIGXFSZ, SIG_IGN);
        // The new content is over 100,000 bytes, so the limit of 4,096 is reached with part of it
        // written. Setting it inside the child leaves the parent's own limit alone.
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        return profile::WriteString("database", "dbname", std::string(100000, 'x'));
    }));
    ExpectOldFileAlone();
}

// ---- The reason for a failed write ---------------------------------------------------------

TEST(ProfileWrite, ErrnoTellsWhyAWriteFailed)
{
    testkit::ScopedWorkDir dir;
    // A directory under the settings file's name makes the path exist without being readable as a
    // file. It stays empty, so the plain remove below is enough to clear it.
    fs::create_directory(kFile);
    errno = 0;
    EXPECT_FALSE(profile::WriteString("network", "count", "2")) << "settings path is a directory";
    EXPECT_EQ(errno, EISDIR);
    fs::remove(kFile);

    // Written in place, then cut short by a file size limit.
    dir.WriteFile(kFile, "[network]\ncount=1\n");
    fs::permissions(kFile, kWritableByAll);
    // With the file writable and the directory not, the write has to go in place, so the error
    // comes from writing the settings file itself and not from a file beside it.
    fs::permissions(dir.path(), kReadOnlyDirectory);
    EXPECT_TRUE(InUnprivilegedChild([] {
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{4096, 4096};
        ::setrlimit(RLIMIT_FSIZE, &limit);
        // EFBIG is the system's error for a write beyond the file size limit. It has to survive
        // whatever WriteString does after the failure, such as closing the file.
        return !profile::WriteString("database", "dbname", std::string(100000, 'x')) && errno == EFBIG;
    }));
    fs::permissions(dir.path(), fs::perms::owner_all);
}

} // namespace
