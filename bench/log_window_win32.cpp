// The Windows log window with a million lines posted while it is shown: the longest time the UI
// thread goes without handling an input or paint message (input is a mouse move over the window
// every 5 ms, injected by a thread of its own), how long the lines take to be shown, and the
// memory they hold.
// Run (Windows, or Wine with a display): relayvane-bench-log-window [lines]

#include "app/desktop-win32/RuntimeLog.h"

#include <windows.h>

#include <psapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kInputEvery = std::chrono::milliseconds(5);

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

long WorkingSetMiB()
{
    PROCESS_MEMORY_COUNTERS counters{};
    GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof(counters));
    return static_cast<long>(counters.WorkingSetSize / (1024 * 1024));
}

LRESULT CALLBACK HostProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam)
{
    if (message == WM_SIZE) {
        if (const HWND log = GetWindow(window, GW_CHILD)) {
            MoveWindow(log, 0, 0, LOWORD(lParam), HIWORD(lParam), TRUE);
        }
        return 0;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

} // namespace

int WINAPI wWinMain(HINSTANCE hInstance, HINSTANCE, PWSTR commandLine, int)
{
    const int lines = commandLine != nullptr && *commandLine != L'\0' ? _wtoi(commandLine) : 1000000;
    WNDCLASSW host{};
    host.lpfnWndProc = HostProc;
    host.hInstance = hInstance;
    host.hCursor = LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW));
    host.lpszClassName = L"RelayvaneBenchHost";
    RegisterClassW(&host);
    const HWND window = CreateWindowExW(0, host.lpszClassName, L"bench", WS_OVERLAPPEDWINDOW, 0, 0, 900, 500, nullptr,
                                        nullptr, hInstance, nullptr);
    CRuntimeLog log(hInstance);
    log.Create(window);
    ShowWindow(log.Window(), SW_SHOW);
    ShowWindow(window, SW_SHOWNORMAL);
    UpdateWindow(window);
    RECT rect{};
    GetWindowRect(window, &rect);
    SetCursorPos((rect.left + rect.right) / 2, (rect.top + rect.bottom) / 2);
    // The window settles first (mapped, painted, its font loaded): what is measured is the time
    // the lines pour in, not the window's start.
    MSG msg{};
    for (auto quiet = Clock::now(); Clock::now() - quiet < std::chrono::milliseconds(300);) {
        if (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
            quiet = Clock::now();
        } else {
            Sleep(10);
        }
    }
    const long before = WorkingSetMiB();

    std::atomic<bool> done{false};
    std::thread input([&done] {
        for (int step = 0; !done.load(); ++step) {
            INPUT move{};
            move.type = INPUT_MOUSE;
            move.mi.dx = step % 2 == 0 ? 1 : -1;
            move.mi.dwFlags = MOUSEEVENTF_MOVE;
            SendInput(1, &move, sizeof(move));
            std::this_thread::sleep_for(kInputEvery);
        }
    });
    const auto start = Clock::now();
    std::thread producer([&log, lines] {
        for (int i = 0; i < lines; ++i) {
            PostLog(&log, "query result : ID = %d, MachineID = 3, DoorID = 1", i);
        }
    });

    // Every input or paint message handled: the gap since the one before.
    std::vector<double> gaps;
    double longest = 0;
    double longestAt = 0;  // when the longest gap ended, since the start
    auto last = Clock::now();
    std::size_t inputs = 0;
    while (log.LineCount() < static_cast<std::size_t>(lines) && GetMessageW(&msg, nullptr, 0, 0) > 0) {
        const bool input = msg.message >= WM_MOUSEFIRST && msg.message <= WM_MOUSELAST;
        if (input || msg.message == WM_PAINT) {
            const auto now = Clock::now();
            const double gap = Ms(now - last);
            if (gap > longest) {
                longest = gap;
                longestAt = Ms(now - start);
            }
            gaps.push_back(gap);
            last = now;
            inputs += input ? 1 : 0;
        }
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    const auto shown = Clock::now() - start;
    done.store(true);
    producer.join();
    input.join();

    std::sort(gaps.begin(), gaps.end());
    const auto at = [&gaps](double q) {
        return gaps.empty() ? 0.0 : gaps[std::min(gaps.size() - 1, static_cast<std::size_t>(q * gaps.size()))];
    };
    std::printf("lines: %zu\n", log.LineCount());
    std::printf("posted and shown: %.0f ms (%.2f us a line)\n", Ms(shown), 1000.0 * Ms(shown) / lines);
    std::printf("input and paint messages handled: %zu (%zu input)\n", gaps.size(), inputs);
    std::printf("gap between two of them: median %.1f ms, 99th percentile %.1f ms, longest %.1f ms (ended %.0f ms "
                "after the start)\n",
                at(0.5), at(0.99), longest, longestAt);
    std::printf("working set for the lines: %ld MiB\n", WorkingSetMiB() - before);
    std::fflush(stdout);
    DestroyWindow(window);
    return 0;
}
