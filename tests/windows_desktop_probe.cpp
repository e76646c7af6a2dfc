// Reads the desktop program's windows from outside, for windows_desktop_e2e.py, which drives them
// with real X input: the probe only looks (and fills the clipboard), it never clicks or types.
// Prints UTF-8 lines; exit status 2 when the window or control is not there.
//
//   probe state TITLE          visible|hidden, then "run"/"stop" enabled|disabled, then the log:
//                              "log N" and its N lines
//   probe rect TITLE ID        screen rectangle of control ID: left top right bottom
//   probe cell TITLE ROW COL   screen rectangle of a cell of the window's list view
//   probe grid TITLE           the rows of the window's list view, cells joined by "|"
//   probe text TITLE ID        the text of control ID
//   probe clip TEXT            puts TEXT on the clipboard
//   probe link PATH            a shortcut's target, then its working folder
//   probe tips                 the texts of every tooltip window's tools (the tray icons' tips)
#include <windows.h>
#include <commctrl.h>
#include <objbase.h>
#include <shobjidl.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

namespace {

constexpr int kRunButton = 1000;
constexpr int kStopButton = 1001;
constexpr int kTab = 1004;
constexpr int kLogList = 1005;

void Print(const std::wstring& text)
{
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), -1, utf8.data(), size, nullptr, nullptr);
    std::fputs(utf8.c_str(), stdout);
    std::fputc('\n', stdout);
}

// The control with that id: a direct child first, else the first descendant (the grid's cell
// editor is a child of the list).
HWND Control(HWND window, int id)
{
    if (HWND child = GetDlgItem(window, id)) {
        return child;
    }
    struct Search {
        int id;
        HWND found;
    } search{id, nullptr};
    EnumChildWindows(
        window,
        [](HWND child, LPARAM param) -> BOOL {
            auto* s = reinterpret_cast<Search*>(param);
            if (GetDlgCtrlID(child) == s->id) {
                s->found = child;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

HWND ListView(HWND window)
{
    return FindWindowExW(window, nullptr, WC_LISTVIEWW, nullptr);
}

// A buffer in the process of a window: a list view's messages carry pointers that are not carried
// across processes.
class RemoteBuffer {
public:
    RemoteBuffer(HWND window, std::size_t size) : m_size(size)
    {
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        m_process = OpenProcess(PROCESS_VM_OPERATION | PROCESS_VM_READ | PROCESS_VM_WRITE, FALSE, pid);
        if (m_process != nullptr) {
            m_address = VirtualAllocEx(m_process, nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
        }
    }
    ~RemoteBuffer()
    {
        if (m_address != nullptr) {
            VirtualFreeEx(m_process, m_address, 0, MEM_RELEASE);
        }
        if (m_process != nullptr) {
            CloseHandle(m_process);
        }
    }
    RemoteBuffer(const RemoteBuffer&) = delete;
    RemoteBuffer& operator=(const RemoteBuffer&) = delete;

    bool Valid() const { return m_address != nullptr; }
    char* Address(std::size_t offset = 0) const { return static_cast<char*>(m_address) + offset; }
    void Write(const void* data, std::size_t size, std::size_t offset = 0) const
    {
        WriteProcessMemory(m_process, Address(offset), data, size, nullptr);
    }
    void Read(void* data, std::size_t size, std::size_t offset = 0) const
    {
        ReadProcessMemory(m_process, Address(offset), data, size, nullptr);
    }

private:
    std::size_t m_size;
    HANDLE m_process = nullptr;
    void* m_address = nullptr;
};

std::wstring ItemText(HWND list, const RemoteBuffer& buffer, int row, int column)
{
    constexpr std::size_t kChars = 1024;
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = reinterpret_cast<wchar_t*>(buffer.Address(sizeof(LVITEMW)));
    item.cchTextMax = kChars;
    buffer.Write(&item, sizeof(item));
    const auto length = static_cast<std::size_t>(
        SendMessageW(list, LVM_GETITEMTEXTW, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(buffer.Address())));
    std::wstring text(std::min(length, kChars - 1), L'\0');
    buffer.Read(text.data(), text.size() * sizeof(wchar_t), sizeof(LVITEMW));
    return text;
}

int RowCount(HWND list) { return static_cast<int>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0)); }

std::wstring Enabled(HWND control) { return IsWindowEnabled(control) ? L"enabled" : L"disabled"; }

std::wstring RectText(RECT rect)
{
    return std::to_wstring(rect.left) + L" " + std::to_wstring(rect.top) + L" " + std::to_wstring(rect.right) + L" " +
           std::to_wstring(rect.bottom);
}

int State(HWND window)
{
    const HWND tab = GetDlgItem(window, kTab);
    const HWND list = tab != nullptr ? GetDlgItem(FindWindowExW(tab, nullptr, L"#32770", nullptr), kLogList) : nullptr;
    if (list == nullptr) {
        return 2;
    }
    Print(IsWindowVisible(window) ? L"visible" : L"hidden");
    Print(L"run " + Enabled(GetDlgItem(window, kRunButton)));
    Print(L"stop " + Enabled(GetDlgItem(window, kStopButton)));
    const int count = RowCount(list);
    Print(L"log " + std::to_wstring(count));
    RemoteBuffer buffer(list, sizeof(LVITEMW) + 1024 * sizeof(wchar_t));
    for (int row = 0; buffer.Valid() && row < count; ++row) {
        Print(ItemText(list, buffer, row, 0));
    }
    return 0;
}

int Cell(HWND window, int row, int column)
{
    const HWND list = ListView(window);
    RemoteBuffer buffer(list, sizeof(RECT));
    if (list == nullptr || !buffer.Valid()) {
        return 2;
    }
    RECT rect{LVIR_LABEL, column, 0, 0};
    buffer.Write(&rect, sizeof(rect));
    if (SendMessageW(list, LVM_GETSUBITEMRECT, static_cast<WPARAM>(row), reinterpret_cast<LPARAM>(buffer.Address())) ==
        0) {
        return 2;
    }
    buffer.Read(&rect, sizeof(rect));
    MapWindowPoints(list, nullptr, reinterpret_cast<POINT*>(&rect), 2);
    Print(RectText(rect));
    return 0;
}

int Grid(HWND window)
{
    const HWND list = ListView(window);
    RemoteBuffer buffer(list, sizeof(LVITEMW) + 1024 * sizeof(wchar_t));
    if (list == nullptr || !buffer.Valid()) {
        return 2;
    }
    const HWND header = reinterpret_cast<HWND>(SendMessageW(list, LVM_GETHEADER, 0, 0));
    const int columns = static_cast<int>(SendMessageW(header, HDM_GETITEMCOUNT, 0, 0));
    for (int row = 0; row < RowCount(list); ++row) {
        std::wstring line;
        for (int column = 0; column < columns; ++column) {
            line += (column == 0 ? L"" : L"|") + ItemText(list, buffer, row, column);
        }
        Print(line);
    }
    return 0;
}

int Clip(const wchar_t* text)
{
    const std::size_t bytes = (std::wcslen(text) + 1) * sizeof(wchar_t);
    HGLOBAL data = GlobalAlloc(GMEM_MOVEABLE, bytes);
    if (data == nullptr || !OpenClipboard(nullptr)) {
        return 2;
    }
    std::memcpy(GlobalLock(data), text, bytes);
    GlobalUnlock(data);
    EmptyClipboard();
    const bool set = SetClipboardData(CF_UNICODETEXT, data) != nullptr;
    CloseClipboard();
    return set ? 0 : 2;
}

int Tips()
{
    std::vector<HWND> tips;
    EnumWindows(
        [](HWND window, LPARAM param) -> BOOL {
            wchar_t name[64]{};
            if (GetClassNameW(window, name, 64) > 0 && std::wcscmp(name, TOOLTIPS_CLASSW) == 0) {
                reinterpret_cast<std::vector<HWND>*>(param)->push_back(window);
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&tips));
    constexpr std::size_t kChars = 1024;
    for (const HWND tip : tips) {
        RemoteBuffer buffer(tip, sizeof(TTTOOLINFOW) + kChars * sizeof(wchar_t));
        const int count = buffer.Valid() ? static_cast<int>(SendMessageW(tip, TTM_GETTOOLCOUNT, 0, 0)) : 0;
        for (int index = 0; index < count; ++index) {
            TTTOOLINFOW info{};
            info.cbSize = sizeof(info);
            info.lpszText = reinterpret_cast<wchar_t*>(buffer.Address(sizeof(info)));
            const wchar_t none = L'\0';
            buffer.Write(&info, sizeof(info));
            buffer.Write(&none, sizeof(none), sizeof(info));
            if (SendMessageW(tip, TTM_ENUMTOOLSW, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(buffer.Address()))) {
                std::wstring text(kChars, L'\0');
                buffer.Read(text.data(), (kChars - 1) * sizeof(wchar_t), sizeof(info));
                text.resize(std::wcslen(text.c_str()));
                Print(text);
            }
        }
    }
    return 0;
}

// The shell's own reading of a shortcut file, as the Start menu and log-on start it.
int Link(const wchar_t* path)
{
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        return 2;
    }
    int status = 2;
    IShellLinkW* link = nullptr;
    IPersistFile* file = nullptr;
    wchar_t target[MAX_PATH]{};
    wchar_t folder[MAX_PATH]{};
    if (SUCCEEDED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW,
                                   reinterpret_cast<void**>(&link))) &&
        SUCCEEDED(link->QueryInterface(IID_IPersistFile, reinterpret_cast<void**>(&file))) &&
        SUCCEEDED(file->Load(path, STGM_READ)) && SUCCEEDED(link->GetPath(target, MAX_PATH, nullptr, SLGP_RAWPATH)) &&
        SUCCEEDED(link->GetWorkingDirectory(folder, MAX_PATH))) {
        Print(target);
        Print(folder);
        status = 0;
    }
    if (file != nullptr) {
        file->Release();
    }
    if (link != nullptr) {
        link->Release();
    }
    CoUninitialize();
    return status;
}

} // namespace

int wmain(int argc, wchar_t* argv[])
{
    const std::vector<std::wstring> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == L"clip") {
        return Clip(args[1].c_str());
    }
    if (args.size() == 1 && args[0] == L"tips") {
        return Tips();
    }
    if (args.size() == 2 && args[0] == L"link") {
        return Link(args[1].c_str());
    }
    if (args.size() < 2) {
        return 2;
    }
    const HWND window = FindWindowW(nullptr, args[1].c_str());
    if (window == nullptr) {
        return 2;
    }
    if (args[0] == L"state") {
        return State(window);
    }
    if (args[0] == L"grid") {
        return Grid(window);
    }
    if (args[0] == L"cell" && args.size() == 4) {
        return Cell(window, std::stoi(args[2]), std::stoi(args[3]));
    }
    if ((args[0] == L"rect" || args[0] == L"text") && args.size() == 3) {
        const HWND control = Control(window, std::stoi(args[2]));
        if (control == nullptr) {
            return 2;
        }
        if (args[0] == L"text") {
            // WM_GETTEXT itself: GetWindowText does not ask a window of another process.
            std::wstring text(static_cast<std::size_t>(SendMessageW(control, WM_GETTEXTLENGTH, 0, 0)) + 1, L'\0');
            text.resize(static_cast<std::size_t>(
                SendMessageW(control, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()))));
            Print(text);
        } else {
            RECT rect{};
            GetWindowRect(control, &rect);
            Print(RectText(rect));
        }
        return 0;
    }
    return 2;
}
