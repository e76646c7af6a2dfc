#pragma once
// The log window (template 129): the list on the main window's "Log" tab. Any thread hands it
// lines through the log channel; the UI thread stamps each with the time of day it is handled and
// appends it.
//
// A producer never waits: its line goes into a queue, and only the line that finds the queue
// empty posts WM_ADD_LOG. One message a batch rather than one a line keeps a flood of lines within
// the thread's quota of posted messages, which would drop lines past 10,000; and the window takes
// the queue in slices of a few milliseconds, letting input and painting in between, so that it
// stays responsive with a million lines arriving. Clear goes through the same queue, so it
// removes exactly the lines added before it.

#include "app/LogLines.h"
#include "app/desktop-win32/DialogWindow.h"
#include "base/LogChannel.h"

#include <commctrl.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Posted to the log window when lines wait in its queue.
inline constexpr UINT WM_ADD_LOG = WM_USER + 1;

// Create(parent) makes the window as a child of parent, hidden: the owner places and shows it.
class CRuntimeLog : public CDialogWindow, public ILogChannel {
public:
    explicit CRuntimeLog(HINSTANCE hInstance);
    ~CRuntimeLog() override;

    // Any thread; both only queue the request and return at once.
    void AddLog(std::unique_ptr<std::string> text) override;
    void ClearLog() override;

    // UI thread: the lines handled so far and their shown texts.
    std::size_t LineCount() const { return m_lines.Count(); }
    std::string_view Line(std::size_t index) const { return m_lines.Line(index); }

protected:
    INT_PTR DialogProc(UINT message, WPARAM wParam, LPARAM lParam) override;

private:
    // A null request is a clear.
    void Queue(std::unique_ptr<std::string> request);
    void PostWake();
    BOOL OnInitDialog();
    // Handles queued requests for one slice of time; what is left waits for the next turn.
    void OnAddLog();
    // Brings the next turn: at once, or after waiting input and painting.
    void NextTurn();
    void Handle(std::unique_ptr<std::string> request);
    // Tells the list of the lines handled since the last time and scrolls to the newest.
    void ShowNewLines();
    // The one column is as wide as the widest line, and at least as wide as the list.
    void FitColumn();
    void OnSize(UINT type);
    LRESULT OnGetDispInfo(NMLVDISPINFOW& info);

    std::atomic<HWND> m_hPostTo{nullptr};  // the window while it exists, for the producers
    HWND m_list = nullptr;

    std::mutex m_mutex;
    std::vector<std::unique_ptr<std::string>> m_queue;  // guarded by m_mutex
    bool m_bWakePosted = false;                         // guarded by m_mutex

    // UI thread only.
    std::vector<std::unique_ptr<std::string>> m_taken;  // taken from the queue, handled up to m_nTaken
    std::size_t m_nTaken = 0;
    std::vector<std::unique_ptr<std::string>> m_spent;  // handled texts, for the producers again
    std::chrono::steady_clock::time_point m_lastShown;
    CLogLines m_lines;
    std::size_t m_nShown = 0;
    std::size_t m_nLongest = 0;  // index of the longest line, measured when shown
    bool m_bMeasure = false;     // the longest line changed since it was measured
    int m_nLongestWidth = 0;     // its width in pixels
    bool m_bCleared = false;
    std::time_t m_stampTime = -1;
    std::string m_stamp;
    std::wstring m_dispText;  // the text of the item the list asked for last
};
