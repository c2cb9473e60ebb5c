// Test probe for Tonvista under Wine: finds the program's windows, prints their state and
// presses its buttons, so a test script can drive the dialog without relying on fonts.
//
//   tvprobe STEP [STEP ...]      each STEP is one argument, fields separated by '|':
//     state                      main dialog: button, field, focus, selection, frame origin,
//                                client size, window rectangle, worker-visible thread
//                                count, and every other dialog it owns
//     wait-main|SECONDS          until the main dialog exists
//     wait-gone|SECONDS          until no window of the program is left; prints elapsed=MS
//     wait-box|TEXT|SECONDS[|ok] until a box showing TEXT is up; with ok, press its OK
//     wait-no-box|TEXT|SECONDS   until no box showing TEXT is left
//     wait-button|TEXT|SECONDS   until the Start/Stop button reads TEXT
//     click|ID                   presses control ID of the main dialog
//     focus|ID                   moves the dialog's focus to control ID and waits until it is there
//     settext|ID|TEXT            sets the text of control ID
//     key|VK                     presses virtual key VK (decimal) in the focused control
//     repaint                    makes the main dialog paint itself again
//     syscmd|ID                  sends system command ID (decimal) to the main dialog
//     sleep|MILLISECONDS
//     template|EXE|ID            dialog template ID of EXE as stored: the dialog, then each item
//   tvprobe -                    serves: reads lines of tab-separated steps from its input and
//                                answers each with its facts and "done 0" or "done 1"
// Prints one line per fact; exits 0 when every step succeeded, 1 at the first failure.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr int kGraphFrameId = 1000;
constexpr int kStartStopId = 1001;
constexpr int kComPortId = 1002;

std::string ClassOf(HWND hwnd)
{
    char name[64] = {};
    ::GetClassNameA(hwnd, name, sizeof name);
    return name;
}

std::string TextOf(HWND hwnd)
{
    char text[512] = {};
    ::SendMessageTimeoutA(hwnd, WM_GETTEXT, sizeof text, reinterpret_cast<LPARAM>(text),
                          SMTO_ABORTIFHUNG, 2000, nullptr);
    return text;
}

struct Windows {
    HWND main = nullptr;
    std::vector<HWND> others; // other dialogs of the same process: message boxes, About
};

BOOL CALLBACK CollectDialogs(HWND hwnd, LPARAM param)
{
    auto* found = reinterpret_cast<std::vector<HWND>*>(param);
    if (ClassOf(hwnd) == "#32770" && ::IsWindowVisible(hwnd)) found->push_back(hwnd);
    return TRUE;
}

Windows FindWindows()
{
    std::vector<HWND> dialogs;
    ::EnumWindows(&CollectDialogs, reinterpret_cast<LPARAM>(&dialogs));
    Windows w;
    for (HWND d : dialogs) {
        if (::GetDlgItem(d, kGraphFrameId) != nullptr && ::GetDlgItem(d, kStartStopId) != nullptr) {
            w.main = d;
        }
    }
    if (w.main == nullptr) return w;
    DWORD mainPid = 0;
    ::GetWindowThreadProcessId(w.main, &mainPid);
    for (HWND d : dialogs) {
        DWORD pid = 0;
        ::GetWindowThreadProcessId(d, &pid);
        if (d != w.main && pid == mainPid) w.others.push_back(d);
    }
    return w;
}

BOOL CALLBACK CollectChildren(HWND hwnd, LPARAM param)
{
    reinterpret_cast<std::vector<HWND>*>(param)->push_back(hwnd);
    return TRUE;
}

// "caption|class:id:text|..." for a box, icons shown as "icon" when one is set.
std::string Describe(HWND dialog)
{
    std::string s = TextOf(dialog);
    std::vector<HWND> children;
    ::EnumChildWindows(dialog, &CollectChildren, reinterpret_cast<LPARAM>(&children));
    for (HWND c : children) {
        const std::string cls = ClassOf(c);
        const LONG style = ::GetWindowLongA(c, GWL_STYLE);
        std::string text = TextOf(c);
        if (cls == "Static" && (style & SS_TYPEMASK) == SS_ICON) {
            text = ::SendMessageA(c, STM_GETICON, 0, 0) != 0 ? "icon" : "no-icon";
        }
        s += "|" + cls + ":" + std::to_string(::GetDlgCtrlID(c)) + ":" + text;
    }
    return s;
}

int CountThreads(HWND hwnd)
{
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hwnd, &pid);
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snap == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    int n = 0;
    for (BOOL ok = ::Thread32First(snap, &te); ok; ok = ::Thread32Next(snap, &te)) {
        if (te.th32OwnerProcessID == pid) ++n;
    }
    ::CloseHandle(snap);
    return n;
}

HWND FocusOf(HWND hwnd)
{
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    const DWORD thread = ::GetWindowThreadProcessId(hwnd, nullptr);
    return ::GetGUIThreadInfo(thread, &info) ? info.hwndFocus : nullptr;
}

void PrintState(const Windows& w)
{
    std::printf("main=%s\n", w.main != nullptr ? "yes" : "no");
    if (w.main == nullptr) return;
    std::printf("caption=%s\n", TextOf(w.main).c_str());
    std::printf("button=%s\n", TextOf(::GetDlgItem(w.main, kStartStopId)).c_str());
    HWND edit = ::GetDlgItem(w.main, kComPortId);
    std::printf("field=%s\n", TextOf(edit).c_str());
    HWND focus = FocusOf(w.main);
    std::printf("focus=%d\n", focus != nullptr ? ::GetDlgCtrlID(focus) : 0);
    const DWORD sel = static_cast<DWORD>(::SendMessageA(edit, EM_GETSEL, 0, 0));
    std::printf("selection=%u,%u\n", LOWORD(sel), HIWORD(sel));
    POINT origin{0, 0};
    HWND frame = ::GetDlgItem(w.main, kGraphFrameId);
    ::ClientToScreen(frame, &origin);
    RECT rc{};
    ::GetClientRect(frame, &rc);
    std::printf("frame=%ld,%ld,%ld,%ld\n", origin.x, origin.y, rc.right, rc.bottom);
    RECT client{};
    ::GetClientRect(w.main, &client);
    std::printf("client=%ld,%ld\n", client.right, client.bottom);
    RECT outer{};
    ::GetWindowRect(w.main, &outer);
    std::printf("window=%ld,%ld,%ld,%ld\n", outer.left, outer.top, outer.right - outer.left,
                outer.bottom - outer.top);
    std::printf("enabled=%d\n", ::IsWindowEnabled(w.main) ? 1 : 0);
    std::printf("threads=%d\n", CountThreads(w.main));
    for (HWND d : w.others)
        std::printf("box=%s\n", Describe(d).c_str());
}

std::vector<std::string> Split(const std::string& s)
{
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t bar = s.find('|', start);
        parts.push_back(s.substr(start, bar - start));
        if (bar == std::string::npos) return parts;
        start = bar + 1;
    }
}

template <class Condition>
bool WaitFor(double seconds, Condition condition)
{
    const ULONGLONG end = ::GetTickCount64() + static_cast<ULONGLONG>(seconds * 1000);
    for (;;) {
        if (condition()) return true;
        if (::GetTickCount64() >= end) return false;
        ::Sleep(50);
    }
}

HWND FindBox(const Windows& w, const std::string& text)
{
    for (HWND d : w.others) {
        if (Describe(d).find(text) != std::string::npos) return d;
    }
    return nullptr;
}

// Reads the dialog templates that an executable carries, as the dialog manager will see them.
class TemplateReader {
public:
    explicit TemplateReader(const BYTE* data) : m_p(data) {}

    WORD Word()
    {
        WORD w;
        std::memcpy(&w, m_p, sizeof w);
        m_p += sizeof w;
        return w;
    }
    DWORD Dword()
    {
        DWORD d;
        std::memcpy(&d, m_p, sizeof d);
        m_p += sizeof d;
        return d;
    }
    BYTE Byte() { return *m_p++; }
    void AlignDword()
    {
        const auto at = reinterpret_cast<std::uintptr_t>(m_p);
        m_p += (4 - at % 4) % 4;
    }
    // A string, an ordinal ("#n", classes by their names) or nothing.
    std::string StringOrOrdinal(bool isClass = false)
    {
        const WORD first = Word();
        if (first == 0) return {};
        if (first == 0xFFFF) {
            const WORD ordinal = Word();
            if (isClass) {
                switch (ordinal) {
                case 0x80: return "Button";
                case 0x81: return "Edit";
                case 0x82: return "Static";
                default: break;
                }
            }
            return "#" + std::to_string(ordinal);
        }
        std::string s(1, static_cast<char>(first));
        for (WORD c = Word(); c != 0; c = Word())
            s += static_cast<char>(c);
        return s;
    }

private:
    const BYTE* m_p;
};

bool PrintTemplate(const std::string& exe, int id)
{
    HMODULE module = ::LoadLibraryExA(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (module == nullptr) return false;
    HRSRC found = ::FindResourceA(module, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(5)); // RT_DIALOG
    HGLOBAL loaded = found != nullptr ? ::LoadResource(module, found) : nullptr;
    const BYTE* data =
        loaded != nullptr ? static_cast<const BYTE*>(::LockResource(loaded)) : nullptr;
    if (data == nullptr) {
        ::FreeLibrary(module);
        return false;
    }
    TemplateReader r(data);
    const WORD version = r.Word();
    const WORD signature = r.Word();
    if (version != 1 || signature != 0xFFFF) { // only extended templates are used
        ::FreeLibrary(module);
        return false;
    }
    r.Dword(); // help id
    const DWORD exStyle = r.Dword();
    const DWORD style = r.Dword();
    const WORD items = r.Word();
    const short x = static_cast<short>(r.Word()), y = static_cast<short>(r.Word());
    const short cx = static_cast<short>(r.Word()), cy = static_cast<short>(r.Word());
    const std::string menu = r.StringOrOrdinal();
    const std::string cls = r.StringOrOrdinal(true);
    const std::string title = r.StringOrOrdinal();
    std::string font;
    if (style & DS_SETFONT) {
        const WORD points = r.Word();
        r.Word(); // weight
        r.Byte(); // italic
        r.Byte(); // character set
        font = std::to_string(points) + " " + r.StringOrOrdinal();
    }
    std::printf("dialog=%s|%d,%d,%d,%d|0x%08lX|0x%08lX|%s|menu:%s|class:%s\n", title.c_str(), x, y,
                cx, cy, style, exStyle, font.c_str(), menu.c_str(), cls.c_str());
    for (WORD i = 0; i < items; ++i) {
        r.AlignDword();
        r.Dword(); // help id
        const DWORD itemExStyle = r.Dword();
        const DWORD itemStyle = r.Dword();
        const short ix = static_cast<short>(r.Word()), iy = static_cast<short>(r.Word());
        const short icx = static_cast<short>(r.Word()), icy = static_cast<short>(r.Word());
        const int itemId = static_cast<int>(r.Dword());
        const std::string itemClass = r.StringOrOrdinal(true);
        const std::string text = r.StringOrOrdinal();
        const WORD extra = r.Word();
        for (WORD k = 0; k < extra; ++k)
            r.Byte();
        std::printf("item=%s|%d|%s|%d,%d,%d,%d|0x%08lX|0x%08lX\n", itemClass.c_str(), itemId,
                    text.c_str(), ix, iy, icx, icy, itemStyle, itemExStyle);
    }
    ::FreeLibrary(module);
    return true;
}

bool RunStep(const std::vector<std::string>& step)
{
    const std::string& name = step[0];
    auto arg = [&](std::size_t i) { return i < step.size() ? step[i] : std::string(); };
    auto seconds = [&](std::size_t i) { return std::atof(arg(i).c_str()); };

    if (name == "state") {
        PrintState(FindWindows());
        return true;
    }
    if (name == "sleep") {
        ::Sleep(static_cast<DWORD>(std::atoi(arg(1).c_str())));
        return true;
    }
    if (name == "template") {
        return PrintTemplate(arg(1), std::atoi(arg(2).c_str()));
    }
    if (name == "wait-main") {
        return WaitFor(seconds(1), [] { return FindWindows().main != nullptr; });
    }
    if (name == "wait-gone") {
        const ULONGLONG start = ::GetTickCount64();
        const bool gone = WaitFor(seconds(1), [] { return FindWindows().main == nullptr; });
        std::printf("elapsed=%llu\n", ::GetTickCount64() - start);
        return gone;
    }
    if (name == "wait-box") {
        HWND box = nullptr;
        const bool found =
            WaitFor(seconds(2), [&] { return (box = FindBox(FindWindows(), arg(1))) != nullptr; });
        if (!found) return false;
        std::printf("box=%s\n", Describe(box).c_str());
        if (arg(3) == "ok") ::PostMessageA(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
        return true;
    }
    if (name == "wait-no-box") {
        return WaitFor(seconds(2), [&] { return FindBox(FindWindows(), arg(1)) == nullptr; });
    }
    if (name == "wait-button") {
        return WaitFor(seconds(2), [&] {
            const Windows w = FindWindows();
            return w.main != nullptr && TextOf(::GetDlgItem(w.main, kStartStopId)) == arg(1);
        });
    }
    const Windows w = FindWindows();
    if (w.main == nullptr) return false;
    if (name == "click") {
        const int id = std::atoi(arg(1).c_str());
        return ::PostMessageA(w.main, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                              reinterpret_cast<LPARAM>(::GetDlgItem(w.main, id))) != 0;
    }
    if (name == "focus") {
        // Posted, so it takes effect in the dialog's own time: wait until it has, or a key
        // sent next can find no focus at all (as just after a message box has closed).
        HWND control = ::GetDlgItem(w.main, std::atoi(arg(1).c_str()));
        return ::PostMessageA(w.main, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE) !=
                   0 &&
               WaitFor(2, [&] { return FocusOf(w.main) == control; });
    }
    if (name == "settext") {
        HWND control = ::GetDlgItem(w.main, std::atoi(arg(1).c_str()));
        const std::string text = arg(2);
        return ::SendMessageA(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str())) != 0;
    }
    if (name == "key") {
        HWND focus = FocusOf(w.main);
        if (focus == nullptr) return false;
        const WPARAM vk = static_cast<WPARAM>(std::atoi(arg(1).c_str()));
        ::PostMessageA(focus, WM_KEYDOWN, vk, 1);
        ::PostMessageA(focus, WM_KEYUP, vk, 0xC0000001);
        return true;
    }
    if (name == "repaint") {
        return ::RedrawWindow(w.main, nullptr, nullptr,
                              RDW_INVALIDATE | RDW_ERASE | RDW_ALLCHILDREN) != 0;
    }
    if (name == "syscmd") {
        return ::PostMessageA(w.main, WM_SYSCOMMAND, static_cast<WPARAM>(std::atoi(arg(1).c_str())),
                              0) != 0;
    }
    std::printf("unknown step %s\n", name.c_str());
    return false;
}

// Runs the steps in order up to the first failure.
bool RunSteps(const std::vector<std::string>& steps)
{
    for (const std::string& text : steps) {
        const bool ok = RunStep(Split(text));
        std::printf("step %s: %s\n", text.c_str(), ok ? "ok" : "FAILED");
        std::fflush(stdout);
        if (!ok) return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 2 && std::strcmp(argv[1], "-") == 0) {
        // One line of tab-separated steps at a time, each answered after its facts by
        // "done 0" (every step succeeded) or "done 1"; ends with its input.
        std::string line;
        for (int c = std::getchar(); c != EOF; c = std::getchar()) {
            if (c != '\n') {
                if (c != '\r') line += static_cast<char>(c);
                continue;
            }
            std::vector<std::string> steps;
            for (std::size_t start = 0;;) {
                const std::size_t tab = line.find('\t', start);
                steps.push_back(line.substr(start, tab - start));
                if (tab == std::string::npos) break;
                start = tab + 1;
            }
            std::printf("done %d\n", RunSteps(steps) ? 0 : 1);
            std::fflush(stdout);
            line.clear();
        }
        return 0;
    }
    return RunSteps(std::vector<std::string>(argv + 1, argv + argc)) ? 0 : 1;
}
