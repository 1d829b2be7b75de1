// The key wait at a Windows console: console input events, read one at a
// time in a mode without line input, echo or Ctrl+C processing.
#include "key_wait.hpp"

#include <windows.h>

namespace {

bool is_modifier_or_lock(WORD key) {
    switch (key) {
    case VK_SHIFT: case VK_LSHIFT: case VK_RSHIFT:
    case VK_CONTROL: case VK_LCONTROL: case VK_RCONTROL:
    case VK_MENU: case VK_LMENU: case VK_RMENU:
    case VK_LWIN: case VK_RWIN:
    case VK_CAPITAL: case VK_NUMLOCK: case VK_SCROLL:
        return true;
    default:
        return false;
    }
}

// A key press that gives a character or is a special key (function, cursor,
// editing keys) ends the wait; releases, modifiers and lock keys alone, and
// mouse, focus, menu and window events do not.
bool ends_wait(const INPUT_RECORD& event) {
    if (event.EventType != KEY_EVENT)
        return false;
    const KEY_EVENT_RECORD& key = event.Event.KeyEvent;
    return key.bKeyDown && (key.uChar.UnicodeChar != 0 || !is_modifier_or_lock(key.wVirtualKeyCode));
}

// The console input of the wait and its mode before it, for the control
// handler, which Windows runs on a thread of its own: both are written
// before the handler is installed, and read under the lock.
HANDLE wait_console = INVALID_HANDLE_VALUE;
DWORD saved_mode;

// Whoever puts the saved mode back does so for good: the wait sets its own
// mode only under the lock and only while the saved mode has not been put
// back, so that a Ctrl+Break that comes just before the wait's mode is set
// cannot leave it set.
SRWLOCK mode_lock = SRWLOCK_INIT;
bool mode_restored;

void restore_saved_mode() {
    AcquireSRWLockExclusive(&mode_lock);
    if (!mode_restored) {
        SetConsoleMode(wait_console, saved_mode);
        mode_restored = true;
    }
    ReleaseSRWLockExclusive(&mode_lock);
}

void set_mode_unless_restored(HANDLE console, DWORD mode) {
    AcquireSRWLockExclusive(&mode_lock);
    if (!mode_restored)
        SetConsoleMode(console, mode);
    ReleaseSRWLockExclusive(&mode_lock);
}

// Ctrl+Break, closing the console window, logoff and shutdown end the process
// once the handlers have run: the console gets its input mode back first, so
// that the program after this one (cmd.exe) reads lines again.
BOOL WINAPI restore_mode_on_event(DWORD) {
    restore_saved_mode();
    return FALSE;
}

// A paste and a burst of typing come with gaps far shorter than this, while
// a person takes longer to react to the message.
constexpr DWORD pause_ms = 100;

// Throws away the console's input events until none has come for a pause,
// or for at most longest_ms (INFINITE: no bound).  Ends at once where the
// console is gone and can be neither emptied nor watched.
void discard_until_quiet(HANDLE console, DWORD longest_ms) {
    const ULONGLONG end = GetTickCount64() + longest_ms;
    for (;;) {
        if (!FlushConsoleInputBuffer(console))
            return;
        DWORD timeout = pause_ms;
        if (longest_ms != INFINITE) {
            const ULONGLONG now = GetTickCount64();
            if (now >= end)
                return;
            timeout = static_cast<DWORD>(end - now < pause_ms ? end - now : pause_ms);
        }
        if (WaitForSingleObject(console, timeout) != WAIT_OBJECT_0)
            return;
    }
}

// Writes one line at the console, with the console's line end.
void write_line(HANDLE screen, std::string_view line) {
    if (!line.empty() && line.back() == '\n')
        line.remove_suffix(1);
    DWORD written;
    WriteConsoleA(screen, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    WriteConsoleA(screen, "\r\n", 2, &written, nullptr);
}

// Where standard output is not the console (a file, a pipe), the stop's
// message went there, and the person at the console would wait for nothing
// they see: the notice is shown on standard error where that is the
// console, else on the console's screen itself.
void show_notice_unless_output_is_console(std::string_view notice) {
    DWORD mode;
    if (GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode))
        return;
    const HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    if (GetConsoleMode(errors, &mode)) {
        write_line(errors, notice);
        return;
    }
    const HANDLE screen = CreateFileA("CONOUT$", GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                      OPEN_EXISTING, 0, nullptr);
    if (screen == INVALID_HANDLE_VALUE)
        return;
    write_line(screen, notice);
    CloseHandle(screen);
}

}  // namespace

void wait_for_key(std::string_view notice) {
    const HANDLE console = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE)
        return;
    if (!GetConsoleMode(console, &saved_mode)) {
        CloseHandle(console);
        return;
    }
    show_notice_unless_output_is_console(notice);
    wait_console = console;
    SetConsoleCtrlHandler(restore_mode_on_event, TRUE);

    // What was typed or pasted before the wait is discarded until the
    // console has been quiet for a pause, so that only a key pressed after
    // the message ends it; then the wait's mode is set, in which Ctrl+C
    // arrives as a key.  Ignoring the Ctrl+C signal as well makes sure that
    // it cannot end the process meanwhile; the process ends right after the
    // wait, so it stays ignored.  What comes with the key in the same burst
    // is discarded too, for at most a second, so that a key held down cannot
    // hold the program.
    SetConsoleCtrlHandler(nullptr, TRUE);
    discard_until_quiet(console, INFINITE);
    set_mode_unless_restored(console, saved_mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT |
                                                                      ENABLE_ECHO_INPUT |
                                                                      ENABLE_PROCESSED_INPUT));
    INPUT_RECORD event;
    DWORD count;
    while (ReadConsoleInputW(console, &event, 1, &count) && count == 1 && !ends_wait(event)) {
    }
    discard_until_quiet(console, 1000);
    restore_saved_mode();
    SetConsoleCtrlHandler(restore_mode_on_event, FALSE);
    CloseHandle(console);
}
