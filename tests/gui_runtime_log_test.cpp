// The log window: stamping, clearing, ignoring null texts, and lines from several threads.

#include "app/desktop/RuntimeLog.h"
#include "tests/gui_kit.h"

#include <QRegularExpression>
#include <QScrollBar>
#include <QTableView>

#include <gtest/gtest.h>

#include <thread>

namespace {

using guikit::WaitFor;

// AddLog is handed an owning pointer, so each line gets a heap string of its own.
std::unique_ptr<std::string> Text(const std::string& text) { return std::make_unique<std::string>(text); }

QStringList Texts(const CRuntimeLog& log)
{
    QStringList texts;
    for (int i = 0; i < log.LineCount(); ++i) {
        // Eleven characters: two brackets, eight for the time and one blank. A line logged with an
        // empty text gives an empty string here.
        texts << log.Line(i).mid(11);  // after "[HH:MM:SS] "
    }
    return texts;
}

TEST(RuntimeLog, StampsEachLineWithTheTimeOfDay)
{
    CRuntimeLog log;
    log.AddLog(Text("Start up complete"));
    log.AddLog(Text(""));
    log.AddLog(Text("caf\xC3\xA9 \xE9\x97\xA8"));  // UTF-8 reaches the list intact
    ASSERT_TRUE(WaitFor([&] { return log.LineCount() == 3; }));
    const QRegularExpression stamp(QStringLiteral("^\\[([01]\\d|2[0-3]):[0-5]\\d:[0-5]\\d\\] "));
    EXPECT_TRUE(stamp.match(log.Line(0)).hasMatch()) << log.Line(0).toStdString();
    EXPECT_TRUE(log.Line(0).endsWith(" Start up complete"));
    EXPECT_EQ(log.Line(1).size(), 11);  // the prefix alone, with its trailing blank
    EXPECT_TRUE(stamp.match(log.Line(1)).hasMatch());
    // The text is nine bytes but six characters, so the match holds only if it was decoded as
    // UTF-8.
    EXPECT_EQ(log.Line(2).mid(11), QString::fromUtf8("caf\xC3\xA9 \xE9\x97\xA8"));
    // What the list shows is what was stored.
    ASSERT_TRUE(WaitFor([&] { return log.List()->model()->rowCount() == 3; }));
    EXPECT_EQ(log.List()->model()->index(2, 0).data().toString(), log.Line(2));
}

TEST(RuntimeLog, IgnoresANullText)
{
    CRuntimeLog log;
    log.AddLog(nullptr);
    log.AddLog(Text("after"));
    ASSERT_TRUE(WaitFor([&] { return log.LineCount() == 1; }));
    // Lines arrive in posting order, so the second text showing up means the null has been dealt
    // with; this last round of events would bring in a stray line.
    QApplication::processEvents();
    EXPECT_EQ(Texts(log), QStringList{"after"});
}

TEST(RuntimeLog, ClearIsOrderedWithTheLinesAround)
{
    CRuntimeLog log;
    log.AddLog(Text("one"));
    log.AddLog(Text("two"));
    log.ClearLog();  // posted after the lines, so it removes them
    log.AddLog(Text("three"));
    ASSERT_TRUE(WaitFor([&] { return log.List()->model()->rowCount() == 1; }));
    EXPECT_EQ(Texts(log), QStringList{"three"});

    log.ClearLog();
    ASSERT_TRUE(WaitFor([&] { return log.LineCount() == 0; }));
    // Read without a further wait: a clear has to empty the list together with the stored lines.
    EXPECT_EQ(log.List()->model()->rowCount(), 0);
    log.AddLog(Text("four"));
    ASSERT_TRUE(WaitFor([&] { return log.List()->model()->rowCount() == 1; }));
    EXPECT_EQ(Texts(log), QStringList{"four"});
}

TEST(RuntimeLog, KeepsTheOrderOfEachThread)
{
    CRuntimeLog log;
    constexpr int kLines = 20000;
    const auto produce = [&log](char name) {
        for (int i = 0; i < kLines; ++i) {
            log.AddLog(Text(name + std::to_string(i)));
        }
    };
    // The UI thread is busy in join() while both post: nothing is shown until it is free.
    std::thread a(produce, 'a');
    std::thread b(produce, 'b');
    a.join();
    b.join();
    ASSERT_TRUE(WaitFor([&] { return log.LineCount() == 2 * kLines; }));
    // The number expected next from each thread. The two may interleave freely, so a0 b0 a1 passes
    // and a0 a2 does not.
    int next[2] = {0, 0};
    bool inOrder = true;
    for (const QString& text : Texts(log)) {
        const int thread = text.front() == QLatin1Char('a') ? 0 : 1;
        // After the first mismatch the && skips the comparison and with it the increment, so the
        // counters stay where the order broke.
        inOrder = inOrder && text.mid(1).toInt() == next[thread]++;
    }
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(next[0], kLines);
    EXPECT_EQ(next[1], kLines);
}

TEST(RuntimeLog, ScrollsToTheNewestLineAndFillsItsWindow)
{
    CRuntimeLog log;
    // Small enough that 500 lines cannot fit, which gives the scroll bar a range.
    log.resize(300, 120);
    log.show();
    for (int i = 0; i < 500; ++i) {
        log.AddLog(Text("line " + std::to_string(i)));
    }
    QTableView* list = log.List();
    ASSERT_TRUE(WaitFor([&] { return list->model()->rowCount() == 500; }));
    QScrollBar* bar = list->verticalScrollBar();
    EXPECT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());
    const QRect last = list->visualRect(list->model()->index(499, 0));
    // An overlap is enough, because the last row may be partly cut off; visualRect and the
    // viewport's rect share coordinates.
    EXPECT_TRUE(list->viewport()->rect().intersects(last));
    EXPECT_EQ(list->geometry(), log.rect());

    log.resize(420, 260);
    // The list may be laid out again only after events are processed, so the new size is waited
    // for.
    ASSERT_TRUE(WaitFor([&] { return list->geometry() == log.rect(); }));
    EXPECT_EQ(ControlId(list), CRuntimeLog::IDC_LIST);
}

} // namespace
