#include "app/desktop-win32/RuntimeLog.h"

#include "app/desktop-win32/resource.h"
#include "base/LogTextPool.h"
#include "base/TextKit.h"
#include "base/WideText.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace {

// How long one turn may handle queued lines before input and painting get theirs.
constexpr auto kSlice = std::chrono::milliseconds(15);
// While lines keep coming, the list is told of them this often (telling it costs a few
// milliseconds whatever their number); the turn that empties the queue always tells it.
constexpr auto kShowEvery = std::chrono::milliseconds(100);
// The clock is read once per so many lines.
constexpr std::size_t kLinesPerClockRead = 32;
// The timer that brings the next turn after waiting input and painting were handled.
constexpr UINT_PTR kNextTurnTimer = 1;
// Room beside the text in the list's one column.
constexpr int kColumnMargin = 12;

} // namespace

CRuntimeLog::CRuntimeLog(HINSTANCE hInstance) : CDialogWindow(hInstance, IDD_RUNTIME_LOG) {}

CRuntimeLog::~CRuntimeLog()
{
    if (Window() != nullptr) {
        DestroyWindow(Window());
    }
}

void CRuntimeLog::AddLog(std::unique_ptr<std::string> text)
{
    if (text) {
        Queue(std::move(text));
    }
}

void CRuntimeLog::ClearLog() { Queue(nullptr); }

void CRuntimeLog::Queue(std::unique_ptr<std::string> request)
{
    {
        std::lock_guard lock(m_mutex);
        m_queue.push_back(std::move(request));
        if (std::exchange(m_bWakePosted, true)) {
            return;
        }
    }
    PostWake();
}

void CRuntimeLog::PostWake()
{
    for (;;) {
        const HWND window = m_hPostTo.load();
        if (window != nullptr && PostMessageW(window, WM_ADD_LOG, 0, 0)) {
            return;
        }
        // No window yet (its initialisation wakes it) or any more: the next request tries again.
        // Unless the window came meanwhile, since its initialisation may have seen a wake pending.
        std::lock_guard lock(m_mutex);
        if (window != nullptr || m_hPostTo.load() == nullptr) {
            m_bWakePosted = false;
            return;
        }
    }
}

INT_PTR CRuntimeLog::DialogProc(UINT message, WPARAM wParam, LPARAM lParam)
{
    switch (message) {
    case WM_INITDIALOG:
        return OnInitDialog();
    case WM_ADD_LOG:
        OnAddLog();
        return Result(0);
    case WM_TIMER:
        if (wParam == kNextTurnTimer) {
            KillTimer(Window(), kNextTurnTimer);
            OnAddLog();
        }
        return TRUE;
    case WM_SIZE:
        OnSize(static_cast<UINT>(wParam));
        return TRUE;
    case WM_NOTIFY: {
        auto* header = reinterpret_cast<NMHDR*>(lParam);
        if (header->idFrom == IDC_LOG_LIST && header->code == LVN_GETDISPINFOW) {
            return Result(OnGetDispInfo(*reinterpret_cast<NMLVDISPINFOW*>(lParam)));
        }
        return FALSE;
    }
    case WM_DESTROY:
        m_hPostTo.store(nullptr);
        return FALSE;
    default:
        return FALSE;
    }
}

BOOL CRuntimeLog::OnInitDialog()
{
    m_list = GetDlgItem(Window(), IDC_LOG_LIST);
    SendMessageW(m_list, LVM_SETEXTENDEDLISTVIEWSTYLE, LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER,
                 LVS_EX_FULLROWSELECT | LVS_EX_DOUBLEBUFFER);
    LVCOLUMNW column{};
    column.mask = LVCF_WIDTH;
    column.cx = 0;
    SendMessageW(m_list, LVM_INSERTCOLUMNW, 0, reinterpret_cast<LPARAM>(&column));

    // From now on producers wake the window; lines queued before it existed are shown now.
    m_hPostTo.store(Window());
    {
        std::lock_guard lock(m_mutex);
        if (m_queue.empty() || m_bWakePosted) {
            return FALSE;
        }
        m_bWakePosted = true;
    }
    PostWake();
    return FALSE;
}

void CRuntimeLog::OnAddLog()
{
    const auto now = std::chrono::steady_clock::now();
    // While lines keep coming, telling the list of them takes a turn of its own: its cost comes on
    // top of no slice of lines.
    if (m_nShown != m_lines.Count() && now - m_lastShown >= kShowEvery) {
        ShowNewLines();
        m_lastShown = now;
        NextTurn();
        return;
    }
    const auto end = now + kSlice;
    bool bMore = true;
    while (bMore) {
        if (m_nTaken == m_taken.size()) {
            m_taken.clear();
            m_nTaken = 0;
            std::lock_guard lock(m_mutex);
            if (m_queue.empty()) {
                m_bWakePosted = false;  // the next request wakes the window again
                bMore = false;
                break;
            }
            m_taken.swap(m_queue);
        }
        const std::size_t stop = std::min(m_taken.size(), m_nTaken + kLinesPerClockRead);
        while (m_nTaken < stop) {
            Handle(std::move(m_taken[m_nTaken++]));
        }
        if (std::chrono::steady_clock::now() >= end) {
            break;
        }
    }
    // Shown texts go back to the producers, which would otherwise allocate each anew.
    RecycleLogTexts(m_spent);
    if (bMore) {
        NextTurn();
        return;
    }
    ShowNewLines();
    m_lastShown = now;
}

void CRuntimeLog::NextTurn()
{
    // Posted messages come before input and painting: while those wait, the next turn comes by a
    // timer, which comes after them.
    if (HIWORD(GetQueueStatus(QS_INPUT | QS_PAINT)) != 0) {
        SetTimer(Window(), kNextTurnTimer, USER_TIMER_MINIMUM, nullptr);
    } else {
        PostMessageW(Window(), WM_ADD_LOG, 0, 0);
    }
}

void CRuntimeLog::Handle(std::unique_ptr<std::string> request)
{
    if (!request) {
        m_lines.Clear();
        m_nShown = 0;
        m_nLongest = 0;
        m_bMeasure = false;
        m_bCleared = true;
        m_nLongestWidth = 0;
        return;
    }
    // The stamp of the time the line is handled; made once a second.
    const std::time_t now = std::time(nullptr);
    if (now != m_stampTime) {
        m_stamp = LocalClockStamp(now);
        m_stampTime = now;
    }
    if (m_lines.Append(m_stamp, *request)) {
        m_nLongest = m_lines.Count() - 1;
        m_bMeasure = true;
    }
    m_spent.push_back(std::move(request));
}

void CRuntimeLog::ShowNewLines()
{
    if (m_nShown == m_lines.Count() && !m_bCleared) {
        return;
    }
    const bool bCleared = std::exchange(m_bCleared, false);
    m_nShown = m_lines.Count();
    // Each of the calls below would redraw the scroll bars at once (under Wine a frame each, and
    // the first ones cost tens of milliseconds): the list is drawn once, at the next paint.
    SendMessageW(m_list, WM_SETREDRAW, FALSE, 0);
    SendMessageW(m_list, LVM_SETITEMCOUNT, m_nShown, bCleared ? 0 : LVSICF_NOSCROLL | LVSICF_NOINVALIDATEALL);
    if (std::exchange(m_bMeasure, false)) {
        // Only a line longer in bytes than every earlier one is measured: cheap, and close enough
        // for text of one script.
        const std::wstring longest = Utf8ToWide(m_lines.Line(m_nLongest));
        m_nLongestWidth = static_cast<int>(
            SendMessageW(m_list, LVM_GETSTRINGWIDTHW, 0, reinterpret_cast<LPARAM>(longest.c_str())));
        FitColumn();
    } else if (bCleared) {
        FitColumn();
    }
    if (m_nShown > 0) {
        SendMessageW(m_list, LVM_ENSUREVISIBLE, m_nShown - 1, FALSE);
    }
    SendMessageW(m_list, WM_SETREDRAW, TRUE, 0);
    InvalidateRect(m_list, nullptr, FALSE);
}

void CRuntimeLog::FitColumn()
{
    RECT client{};
    GetClientRect(m_list, &client);
    SendMessageW(m_list, LVM_SETCOLUMNWIDTH, 0, std::max<LONG>(client.right - client.left, m_nLongestWidth + kColumnMargin));
}

LRESULT CRuntimeLog::OnGetDispInfo(NMLVDISPINFOW& info)
{
    if ((info.item.mask & LVIF_TEXT) != 0 && info.item.iItem >= 0 &&
        static_cast<std::size_t>(info.item.iItem) < m_lines.Count()) {
        // The list reads the text before it asks again: one buffer serves every item.
        m_dispText = Utf8ToWide(m_lines.Line(static_cast<std::size_t>(info.item.iItem)));
        info.item.pszText = m_dispText.data();
    }
    return 0;
}

void CRuntimeLog::OnSize(UINT type)
{
    if (type == SIZE_MINIMIZED || m_list == nullptr) {
        return;
    }
    // The list always fills the log window.
    RECT client{};
    GetClientRect(Window(), &client);
    MoveWindow(m_list, client.left, client.top, client.right - client.left, client.bottom - client.top, TRUE);
    FitColumn();
}
