// The log window with a million lines: how long the UI thread takes to take them in, what one more
// line costs once they are there, how long a scroll and repaint take, and the memory they hold.
// Run: build/bench/bench_log_window [lines]   (offscreen unless QT_QPA_PLATFORM says otherwise)

#include "app/desktop/RuntimeLog.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QTableView>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

long ResidentMiB()
{
    std::ifstream status("/proc/self/statm");
    long pages = 0;
    long resident = 0;
    status >> pages >> resident;
    return resident * 4096 / (1024 * 1024);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    const int lines = argc > 1 ? std::atoi(argv[1]) : 1000000;
    CRuntimeLog log;
    log.resize(900, 500);
    log.show();
    QApplication::processEvents();
    const long before = ResidentMiB();

    // One producer thread posts every line; the UI thread takes them as they come.
    QElapsedTimer clock;
    clock.start();
    std::thread producer([&log, lines] {
        for (int i = 0; i < lines; ++i) {
            log.AddLog(std::make_unique<std::string>("query result : ID = " + std::to_string(i) +
                                                     ", MachineID = 3, DoorID = 1"));
        }
    });
    while (log.LineCount() < lines) {
        QApplication::processEvents(QEventLoop::AllEvents, 50);
    }
    producer.join();
    QApplication::processEvents();
    const qint64 takeIn = clock.restart();

    constexpr int kSingles = 200;
    for (int i = 0; i < kSingles; ++i) {
        log.AddLog(std::make_unique<std::string>("one more line"));
        QApplication::processEvents();
    }
    const double perLine = static_cast<double>(clock.restart()) / kSingles;

    constexpr int kScrolls = 100;
    QScrollBar* bar = log.List()->verticalScrollBar();
    for (int i = 0; i < kScrolls; ++i) {
        bar->setValue(bar->maximum() / kScrolls * i);
        log.List()->viewport()->repaint();
    }
    const double perScroll = static_cast<double>(clock.restart()) / kScrolls;

    std::printf("lines: %d\n", log.LineCount());
    std::printf("posted and shown: %lld ms (%.2f us a line)\n", static_cast<long long>(takeIn),
                1000.0 * static_cast<double>(takeIn) / lines);
    std::printf("one more line, shown and scrolled to: %.2f ms\n", perLine);
    std::printf("scroll and repaint: %.2f ms\n", perScroll);
    std::printf("resident memory for the lines: %ld MiB\n", ResidentMiB() - before);
    return 0;
}
