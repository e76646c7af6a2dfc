// What the configuration dialogs decide, with no window: loading from real settings files, the
// checks on OK, the keys written and their order, a save that fails, and the cell editing.

#include "settings/Profile.h"
#include "settings/rules/CellEdit.h"
#include "settings/rules/DBConfigRules.h"
#include "settings/rules/DigitsOnly.h"
#include "settings/rules/MainWindowRules.h"
#include "settings/rules/NetConfigRules.h"
#include "tests/TestKit.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* kFile = "Relayvane.ini";
const std::string kText300(300, 'c');
const std::string kText259(259, 'c');
// 259 times "\xC3\xA9" (e with acute accent): 259 characters in 518 bytes.
const std::string kTwoByte259 = [] {
    std::string text;
    for (int i = 0; i < 259; ++i) {
        text += "\xC3\xA9";
    }
    return text;
}();
const std::string kTooLong = "DataBase configuration could not be longer than 259 characters";
const std::string kCannotSave =
    std::string("The settings could not be saved to ") + profile::kSettingsPath + ": " + std::strerror(EISDIR);

void WriteSettings(const testkit::ScopedWorkDir& dir, const std::optional<std::string>& file)
{
    if (file) {
        dir.WriteFile(kFile, *file);
    }
}

// The settings file's text with LF line ends: Windows' profile functions end lines with CRLF.
std::string PlainText(std::string text)
{
    std::erase(text, '\r');
    return text;
}

// A key's line as the platform's profile writer lays it out: Windows' drops blanks around the value.
std::string AsWritten(const std::string& line)
{
#if defined(_WIN32)
    const std::size_t equals = line.find('=');
    if (equals != std::string::npos) {
        const std::size_t first = line.find_first_not_of(' ', equals + 1);
        const std::size_t last = line.find_last_not_of(' ');
        return line.substr(0, equals + 1) + (first == std::string::npos ? "" : line.substr(first, last - first + 1));
    }
#endif
    return line;
}

// The offsets of lines in text, in the order given; npos for a line that is missing.
std::vector<std::size_t> Offsets(const std::string& text, const std::vector<std::string>& lines)
{
    const std::string plain = PlainText(text);
    std::vector<std::size_t> offsets;
    for (const std::string& line : lines) {
        offsets.push_back(plain.find(AsWritten(line) + "\n"));
    }
    return offsets;
}

void ExpectInOrder(const std::string& text, const std::vector<std::string>& lines)
{
    const std::vector<std::size_t> at = Offsets(text, lines);
    for (std::size_t i = 0; i < lines.size(); ++i) {
        ASSERT_NE(at[i], std::string::npos) << lines[i] << " missing in\n" << text;
        if (i > 0) {
            EXPECT_LT(at[i - 1], at[i]) << lines[i] << " out of order in\n" << text;
        }
    }
}

// ---- Database dialog -----------------------------------------------------------------------

TEST(DBConfigRules, LoadsTheFieldsOfTheFile)
{
    struct Case {
        const char* name;
        std::optional<std::string> file;
        dbconfig::Fields expected;
    };
    const Case cases[] = {
        {"no file", std::nullopt, {0, "", "5"}},
        {"sql server", "[database]\ndbtype=0\ndbname=DSN=events\nscan_interval=12\n", {0, "DSN=events", "12"}},
        {"dbtype 2 shows SQLITE", "[database]\ndbtype=2\ndbname=att.db\n", {1, "att.db", "5"}},
        {"dbtype -1 shows SQLITE", "[database]\ndbtype=-1\n", {1, "", "5"}},
        {"a negative interval as stored", "[database]\nscan_interval=-5\n", {0, "", "-5"}},
        {"300 characters read as 259", "[database]\ndbname=" + kText300 + "\n", {0, std::string(259, 'c'), "5"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ScopedWorkDir dir;
        WriteSettings(dir, c.file);
        EXPECT_EQ(dbconfig::Load(), c.expected);
    }
}

TEST(DBConfigRules, TheIntervalFieldHoldsAnIntegerOrNothing)
{
    struct Case {
        const char* text;
        std::optional<int> expected;
    };
    const Case cases[] = {
        {"5", 5},       {"0", 0},           {"-5", -5},        {"+7", 7},          {" 12\t", 12},
        {"007", 7},     {"2147483647", 2147483647},            {"-2147483648", -2147483647 - 1},
        {"", std::nullopt},  {"  ", std::nullopt}, {"2147483648", std::nullopt},
        {"99999999999", std::nullopt}, {"1x", std::nullopt}, {"1 2", std::nullopt},
        {"+", std::nullopt}, {"-", std::nullopt}, {"+-1", std::nullopt}, {"0x10", std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(dbconfig::IntervalOf(c.text), c.expected) << '"' << c.text << '"';
    }
}

TEST(DBConfigRules, OkRefusesWithOneMessageAndWritesNothing)
{
    const std::string prompt = "Enter the scan interval as a whole number of seconds.";
    struct Case {
        const char* name;
        dbconfig::Fields typed;
        OkVerdict expected;
    };
    const Case cases[] = {
        {"interval 0", {1, "att.db", "0"}, OkVerdict::Stay("Scan interval should be larger than 0")},
        {"interval below 0", {1, "att.db", "-3"}, OkVerdict::Stay("Scan interval should be larger than 0")},
        {"interval 0 and empty text: only the first check speaks", {1, "", "0"},
         OkVerdict::Stay("Scan interval should be larger than 0")},
        {"empty connection", {0, "", "5"}, OkVerdict::Stay("DataBase configuration could not be empty")},
        {"interval emptied", {1, "att.db", ""}, OkVerdict::Stay(prompt, true)},
        {"interval beyond 32 bits", {1, "att.db", "99999999999"}, OkVerdict::Stay(prompt, true)},
        {"no integer and empty text: only the prompt", {1, "", ""}, OkVerdict::Stay(prompt, true)},
        // Pasted into the connection field: a second line would split the value in the file.
        {"a line break in the connection text", {1, "DSN=a\r\nUID=b", "5"},
         OkVerdict::Stay("DataBase configuration could not hold a line break")},
        {"a bare line feed", {0, "a\nb", "5"}, OkVerdict::Stay("DataBase configuration could not hold a line break")},
        {"interval 0 and a line break: the interval speaks", {0, "a\nb", "0"},
         OkVerdict::Stay("Scan interval should be larger than 0")},
        // The relay would use only its first 259 characters.
        {"300 characters", {1, kText300, "5"}, OkVerdict::Stay(kTooLong)},
        {"260 two-byte characters", {1, kTwoByte259 + "\xC3\xA9", "5"}, OkVerdict::Stay(kTooLong)},
    };
    const std::string before = "[database]\ndbtype=1\ndbname=old.db\nscan_interval=7\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ScopedWorkDir dir;
        dir.WriteFile(kFile, before);
        EXPECT_EQ(dbconfig::Ok(c.typed), c.expected);
        EXPECT_EQ(dir.ReadFile(kFile), before);
    }
}

TEST(DBConfigRules, OkWritesTypeNameAndIntervalInThatOrder)
{
    struct Case {
        const char* name;
        std::optional<std::string> file;
        dbconfig::Fields typed;
        std::vector<std::string> lines;  // as written
        std::string readBack;            // the connection text as the settings layer reads it back
    };
    const Case cases[] = {
        {"new file, sql server", std::nullopt, {0, "DSN=events;UID=relay", "10"},
         {"dbtype=0", "dbname=DSN=events;UID=relay", "scan_interval=10"}, "DSN=events;UID=relay"},
        {"SQLITE is saved as 1 over a dbtype of 2", "[database]\ndbtype=2\nscan_interval=3\ndbname=x\n",
         {1, "att.db", "3"}, {"dbtype=1", "scan_interval=3", "dbname=att.db"}, "att.db"},
        // The profile form drops blanks around a value when it is read.
        {"text of spaces passes as typed", std::nullopt, {1, "   ", "1"},
         {"dbtype=1", "dbname=   ", "scan_interval=1"}, ""},
        {"the interval in plain decimal", std::nullopt, {1, "a", " +007"}, {"dbtype=1", "dbname=a", "scan_interval=7"}, "a"},
        // As long as the relay reads it: written and read back whole.
        {"259 characters", std::nullopt, {1, kText259, "5"},
         {"dbtype=1", "dbname=" + kText259, "scan_interval=5"}, kText259},
        // Counted in characters, not bytes (the file's bytes for them are each platform's own).
        {"259 two-byte characters", std::nullopt, {1, kTwoByte259, "5"}, {"dbtype=1", "scan_interval=5"},
         kTwoByte259},
        {"other keys stay", "[database]\nother=1\n[network]\ncount=1\n", {0, "db", "2"},
         {"[database]", "other=1", "dbtype=0", "dbname=db", "scan_interval=2", "[network]", "count=1"}, "db"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ScopedWorkDir dir;
        WriteSettings(dir, c.file);
        EXPECT_EQ(dbconfig::Ok(c.typed), OkVerdict::Close());
        ExpectInOrder(dir.ReadFile(kFile), c.lines);
        EXPECT_EQ(profile::GetString("database", "dbname", ""), c.readBack);
    }
}

TEST(DBConfigRules, ASaveThatFailsKeepsTheDialogOpenWithTheReason)
{
    {
        SCOPED_TRACE("a folder where the file goes");
        testkit::ScopedWorkDir dir;
        fs::create_directory(kFile);
        EXPECT_EQ(dbconfig::Ok({1, "att.db", "5"}), OkVerdict::Stay(kCannotSave));
    }
    {
        SCOPED_TRACE("another file is named in the message");
        testkit::ScopedWorkDir dir;
        const fs::path file = dir.path() / "missing-folder" / kFile;
        const OkVerdict verdict = dbconfig::Ok({0, "db", "5"}, file);
        EXPECT_FALSE(verdict.bClose);
        EXPECT_EQ(verdict.strMessage, "The settings could not be saved to " + file.string() + ": " +
                                          std::strerror(ENOENT));
    }
}

TEST(DBConfigRules, ALoadedFileSavesBackAsItWas)
{
    testkit::ScopedWorkDir dir;
    const std::string file = "[database]\ndbtype=1\ndbname=att.db\nscan_interval=9\n";
    dir.WriteFile(kFile, file);
    EXPECT_EQ(dbconfig::Ok(dbconfig::Load()), OkVerdict::Close());
    EXPECT_EQ(dir.ReadFile(kFile), file);
}

// ---- Network dialog ------------------------------------------------------------------------

using Rows = std::vector<netconfig::Row>;

const std::string kFourEntries =
    "[network]\ncount=4\n"
    "CONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=5000\n"
    "CONTROLID1=1\nDOORID1=2\nLISTEN_PORT1=5001\n"
    "CONTROLID2=2\nDOORID2=1\nLISTEN_PORT2=5002\n"
    "CONTROLID3=3\nDOORID3=1\nLISTEN_PORT3=5003\n";

TEST(NetConfigRules, LoadsTheRouteEntriesOfTheFile)
{
    struct Case {
        const char* name;
        std::optional<std::string> file;
        Rows expected;
    };
    const Case cases[] = {
        {"no file", std::nullopt, {}},
        {"entry 1 missing", "[network]\ncount=2\nCONTROLID0=7\nDOORID0=2\nLISTEN_PORT0=5000\n",
         {{"7", "2", "5000"}, {"-1", "-1", "-1"}}},
        {"texts as stored", "[network]\ncount=1\nCONTROLID0=007\nDOORID0=\nLISTEN_PORT0=80x\n", {{"007", "", "80x"}}},
        {"keys beyond count", "[network]\ncount=0\nCONTROLID0=1\nDOORID0=1\nLISTEN_PORT0=5000\n", {}},
        {"a negative count", "[network]\ncount=-3\nCONTROLID0=1\n", {}},
        {"four entries", kFourEntries,
         {{"1", "1", "5000"}, {"1", "2", "5001"}, {"2", "1", "5002"}, {"3", "1", "5003"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ScopedWorkDir dir;
        WriteSettings(dir, c.file);
        EXPECT_EQ(netconfig::Load(), c.expected);
    }
}

TEST(NetConfigRules, OkRefusesRowsWithACellBelowOne)
{
    const OkVerdict refusal = OkVerdict::Stay("ControlID, DoorID, ListenPort should large than 0");
    struct Case {
        const char* name;
        Rows rows;
    };
    const Case cases[] = {
        {"a new row", {netconfig::NewRow()}},
        {"a cell of 0", {{"1", "1", "0"}}},
        {"an empty cell", {{"1", "", "5000"}}},
        {"a cell of letters", {{"x", "1", "5000"}}},
        {"a bad second row after a good one", {{"1", "1", "5000"}, {"1", "-1", "5001"}}},
        {"below 32 bits", {{"1", "1", "-99999999999"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ScopedWorkDir dir;
        dir.WriteFile(kFile, kFourEntries);
        EXPECT_EQ(netconfig::Ok(c.rows), refusal);
        EXPECT_EQ(dir.ReadFile(kFile), kFourEntries);
    }
}

TEST(NetConfigRules, OkWritesCountThenEveryRowAsTyped)
{
    testkit::ScopedWorkDir dir;
    const Rows rows = {{"007", "1", "5000"}, {" 12", "99999999999", "70000x"}};
    EXPECT_EQ(netconfig::Ok(rows), OkVerdict::Close());
    ExpectInOrder(dir.ReadFile(kFile), {"[network]", "count=2", "CONTROLID0=007", "DOORID0=1",
                                        "LISTEN_PORT0=5000", "CONTROLID1= 12", "DOORID1=99999999999",
                                        "LISTEN_PORT1=70000x"});
    EXPECT_EQ(netconfig::Load(), (Rows{{"007", "1", "5000"}, {"12", "99999999999", "70000x"}}));
}

TEST(NetConfigRules, OkWithoutRowsWritesOnlyTheCount)
{
    testkit::ScopedWorkDir dir;
    EXPECT_EQ(netconfig::Ok({}), OkVerdict::Close());
    EXPECT_EQ(PlainText(dir.ReadFile(kFile)), "[network]\ncount=0\n");
}

TEST(NetConfigRules, SavingTwoRowsOverFourLeavesTheKeysOfTheOthers)
{
    testkit::ScopedWorkDir dir;
    dir.WriteFile(kFile, kFourEntries);
    EXPECT_EQ(netconfig::Ok({{"1", "1", "5000"}, {"1", "2", "6001"}}), OkVerdict::Close());
    EXPECT_EQ(profile::GetInt("network", "count", 0), 2);
    EXPECT_EQ(profile::GetString("network", "LISTEN_PORT1", ""), "6001");
    EXPECT_EQ(profile::GetString("network", "CONTROLID2", ""), "2");
    EXPECT_EQ(profile::GetString("network", "LISTEN_PORT3", ""), "5003");
    EXPECT_EQ(netconfig::Load(), (Rows{{"1", "1", "5000"}, {"1", "2", "6001"}}));
}

TEST(NetConfigRules, ASaveThatFailsKeepsTheDialogOpenWithTheReason)
{
    testkit::ScopedWorkDir dir;
    fs::create_directory(kFile);
    EXPECT_EQ(netconfig::Ok({{"1", "1", "5000"}}), OkVerdict::Stay(kCannotSave));
}

TEST(NetConfigRules, ColumnsShareTheClientWidthEvenly)
{
    EXPECT_EQ(netconfig::ColumnWidth(300), 100);
    EXPECT_EQ(netconfig::ColumnWidth(302), 100);
    EXPECT_EQ(netconfig::ColumnWidth(2), 0);
}

// ---- Cell editing --------------------------------------------------------------------------

TEST(CellEdit, EveryClickElsewhereCommitsTheCellUnderEdit)
{
    using Steps = CCellEdit::Steps;
    const auto begin = [](GridCell cell) { return Steps{std::nullopt, false, cell}; };
    const auto commit = [](GridCell cell) { return Steps{cell, false, std::nullopt}; };
    const auto commitAndBegin = [](GridCell old, GridCell cell) { return Steps{old, false, cell}; };
    const Steps focusOnly{std::nullopt, true, std::nullopt};
    struct Event {
        const char* what;
        std::optional<GridCell> click;  // nullopt: the editor lost the focus
        Steps expected;
        std::optional<GridCell> editing;
    };
    const Event events[] = {
        {"a click on no row while idle", GridCell{-1, 0}, {}, std::nullopt},
        {"focus lost while idle", std::nullopt, {}, std::nullopt},
        {"a click on a cell begins", GridCell{0, 0}, begin(GridCell{0, 0}), GridCell{0, 0}},
        {"the same cell: focus only", GridCell{0, 0}, focusOnly, GridCell{0, 0}},
        {"another cell: commit, then begin", GridCell{1, 2},
         commitAndBegin(GridCell{0, 0}, GridCell{1, 2}), GridCell{1, 2}},
        {"the same row, another column", GridCell{1, 0},
         commitAndBegin(GridCell{1, 2}, GridCell{1, 0}), GridCell{1, 0}},
        {"below the last row: commit only", GridCell{-1, 1}, commit(GridCell{1, 0}), std::nullopt},
        {"again on a cell", GridCell{3, 1}, begin(GridCell{3, 1}), GridCell{3, 1}},
        {"beside the columns: commit only", GridCell{2, -1}, commit(GridCell{3, 1}), std::nullopt},
        {"a cell once more", GridCell{2, 2}, begin(GridCell{2, 2}), GridCell{2, 2}},
        {"focus lost: commit", std::nullopt, commit(GridCell{2, 2}), std::nullopt},
        {"focus lost twice: nothing more", std::nullopt, {}, std::nullopt},
    };
    CCellEdit edit;
    for (const Event& e : events) {
        SCOPED_TRACE(e.what);
        const Steps steps = e.click ? edit.Click(*e.click) : edit.FocusLost();
        EXPECT_EQ(steps.commit, e.expected.commit);
        EXPECT_EQ(steps.bFocusEditor, e.expected.bFocusEditor);
        EXPECT_EQ(steps.begin, e.expected.begin);
        EXPECT_EQ(edit.Editing(), e.editing);
    }
}

TEST(CellEdit, ANewOpeningForgetsTheCellUnderEdit)
{
    CCellEdit edit;
    edit.Click({0, 1});
    edit.Reset();
    EXPECT_EQ(edit.Editing(), std::nullopt);
    EXPECT_EQ(edit.FocusLost(), CCellEdit::Steps{});
    EXPECT_EQ(edit.Click({0, 1}), (CCellEdit::Steps{std::nullopt, false, GridCell{0, 1}}));
}

TEST(CellEdit, TheEditorSitsOnePixelInsideTheCellAsWideAsTheColumn)
{
    // A cell 100 wide at x 10, rows 20 high at y 40.
    EXPECT_EQ(CellEditorBox({10, 40, 110, 60}, 100), (GridBox{11, 41, 109, 59}));
    // A column scrolled partly out of view: the cell is clipped, the editor keeps the column's width.
    EXPECT_EQ(CellEditorBox({-30, 0, 70, 20}, 100), (GridBox{-29, 1, 69, 19}));
    EXPECT_EQ(CellEditorBox({0, 0, 40, 20}, 120), (GridBox{1, 1, 119, 19}));
}

// ---- Main window ---------------------------------------------------------------------------

TEST(MainWindowRules, TitleAndAboutButtonFromTheDisplaySection)
{
    struct Case {
        const char* name;
        std::optional<std::string> file;
        std::string title;
        bool about;
    };
    const Case cases[] = {
        {"no file", std::nullopt, "Varnel Dovevar", false},
        {"about 1 and a title", "[display]\nabout=1\ntitle=Gate relay\n", "Gate relay", true},
        {"about 0", "[display]\nabout=0\n", "Varnel Dovevar", false},
        {"about 2", "[display]\nabout=2\n", "Varnel Dovevar", true},
        {"an empty title stays empty", "[display]\ntitle=\n", "", false},
        {"a title of 300 is cut to 259", "[display]\ntitle=" + std::string(300, 't') + "\n", std::string(259, 't'), false},
        {"keys of another section", "[network]\nabout=1\ntitle=x\n", "Varnel Dovevar", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        testkit::ScopedWorkDir dir;
        WriteSettings(dir, c.file);
        EXPECT_EQ(mainwindow::Title(), c.title);
        EXPECT_EQ(mainwindow::ShowsAboutButton(), c.about);
    }
}

// ---- Digits-only fields --------------------------------------------------------------------

TEST(DigitsOnly, KeepsTheDigitsZeroToNineOnly)
{
    EXPECT_EQ(DigitsOf<char>("a1-2 b3"), "123");
    EXPECT_EQ(DigitsOf<char>("\xd9\xa3\xef\xbc\x91"), "");  // Arabic-Indic three, fullwidth one
    EXPECT_EQ(DigitsOf<char16_t>(u"x7 \u0663-9\uff11"), u"79");
    EXPECT_EQ(DigitsOf<wchar_t>(L"+0.5e3"), L"053");
    EXPECT_EQ(DigitsOf<char>(""), "");
}

} // namespace
