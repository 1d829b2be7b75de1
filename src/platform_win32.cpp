#include "platform.hpp"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include <io.h>
#include <windows.h>

// Standard input and output go through the C runtime's text mode: a line
// feed leaves as CR LF, CR LF arrives as a line feed and Ctrl+Z ends the input.

std::ptrdiff_t read_input(char* buffer, std::size_t capacity) {
    return _read(0, buffer, static_cast<unsigned>(capacity));
}

std::size_t write_output(const char* bytes, std::size_t count) {
    const int written = _write(1, bytes, static_cast<unsigned>(count));
    return written > 0 ? static_cast<std::size_t>(written) : 0;
}

const std::string_view platform_help_option = "/?";

void end_program(int status) {
    std::exit(status);
}

// The C runtime's text for the errno that _read or _write left.
const char* error_text(int error) {
    return std::strerror(error);
}

// Windows passes the arguments in the ANSI code page, where every byte from
// 0x80 up is a character, and the console interprets no C1 control.
ArgumentBytes how_arguments_are_shown() {
    return ArgumentBytes::code_page;
}

bool output_is_terminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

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
// handler, which Windows runs on a thread of its own.  The mode is written
// before the console is stored, and the handler reads the console first.
std::atomic<HANDLE> wait_console{INVALID_HANDLE_VALUE};
DWORD saved_mode;

// Whoever puts the saved mode back does so for good: the wait sets its own
// mode only under the lock and only while the saved mode has not been put
// back, so that a Ctrl+Break that comes just before the wait's mode is set
// cannot leave it set.
SRWLOCK mode_lock = SRWLOCK_INIT;
bool mode_restored;

void restore_saved_mode() {
    AcquireSRWLockExclusive(&mode_lock);
    SetConsoleMode(wait_console.load(std::memory_order_acquire), saved_mode);
    mode_restored = true;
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

}  // namespace

void wait_for_key() {
    const HANDLE console = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE)
        return;
    if (!GetConsoleMode(console, &saved_mode)) {
        CloseHandle(console);
        return;
    }
    wait_console.store(console, std::memory_order_release);
    SetConsoleCtrlHandler(restore_mode_on_event, TRUE);

    // Without processed input Ctrl+C arrives as a key; ignoring the Ctrl+C
    // signal as well makes sure it cannot end the process while it waits.
    // The process ends right after the wait, so it stays ignored.  What was
    // typed before the wait is discarded first, so that only a key pressed
    // after the message ends it; then the wait's mode is set.
    SetConsoleCtrlHandler(nullptr, TRUE);
    FlushConsoleInputBuffer(console);
    set_mode_unless_restored(console, saved_mode & ~static_cast<DWORD>(ENABLE_LINE_INPUT |
                                                                      ENABLE_ECHO_INPUT |
                                                                      ENABLE_PROCESSED_INPUT));
    INPUT_RECORD event;
    DWORD count;
    while (ReadConsoleInputW(console, &event, 1, &count) && count == 1 && !ends_wait(event)) {
    }
    // Nothing else typed during the wait reaches cmd.exe after the program.
    FlushConsoleInputBuffer(console);
    restore_saved_mode();
    SetConsoleCtrlHandler(restore_mode_on_event, FALSE);
    CloseHandle(console);
}
