// For the tests of the wait for a key, in the console it shares with the
// program.
//
// usage: console_input [--now] DONE_FILE EVENT...
//        console_input --mode FILE
//
// The first puts input events into the console's input buffer, as if a
// person had pressed keys or used the mouse, and then creates DONE_FILE.
// It waits until the console's input is in the key wait's mode (no line
// input), so that the events come after the wait has begun; with --now it
// puts them at once, as keys typed ahead.  Without events it only tells that
// the wait has begun.  While it waits, DONE_FILE.waiting exists, so that a
// test types nothing before the helper has joined the console (wine takes
// keys typed while a process joins it for the terminal's own).
// EVENT: shift, control, alt, windows, capslock, numlock (each pressed and
// let go), release (a letter let go), mouse, focus, menu, resize, f5, up,
// ctrl-c, enter
//
// The second writes the console's input mode, as a decimal number, to FILE.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

INPUT_RECORD key(WORD virtual_key, wchar_t character, bool down, DWORD modifiers = 0) {
    INPUT_RECORD event{};
    event.EventType = KEY_EVENT;
    event.Event.KeyEvent.bKeyDown = down;
    event.Event.KeyEvent.wRepeatCount = 1;
    event.Event.KeyEvent.wVirtualKeyCode = virtual_key;
    event.Event.KeyEvent.wVirtualScanCode = static_cast<WORD>(MapVirtualKeyW(virtual_key, 0));
    event.Event.KeyEvent.uChar.UnicodeChar = character;
    event.Event.KeyEvent.dwControlKeyState = modifiers;
    return event;
}

void press_and_let_go(std::vector<INPUT_RECORD>& events, WORD virtual_key) {
    events.push_back(key(virtual_key, 0, true));
    events.push_back(key(virtual_key, 0, false));
}

bool add(std::vector<INPUT_RECORD>& events, const char* name) {
    INPUT_RECORD other{};
    if (!std::strcmp(name, "shift")) press_and_let_go(events, VK_SHIFT);
    else if (!std::strcmp(name, "control")) press_and_let_go(events, VK_CONTROL);
    else if (!std::strcmp(name, "alt")) press_and_let_go(events, VK_MENU);
    else if (!std::strcmp(name, "windows")) press_and_let_go(events, VK_LWIN);
    else if (!std::strcmp(name, "capslock")) press_and_let_go(events, VK_CAPITAL);
    else if (!std::strcmp(name, "numlock")) press_and_let_go(events, VK_NUMLOCK);
    else if (!std::strcmp(name, "release")) events.push_back(key('X', L'x', false));
    else if (!std::strcmp(name, "f5")) events.push_back(key(VK_F5, 0, true));
    else if (!std::strcmp(name, "up")) events.push_back(key(VK_UP, 0, true, ENHANCED_KEY));
    else if (!std::strcmp(name, "enter")) events.push_back(key(VK_RETURN, L'\r', true));
    else if (!std::strcmp(name, "ctrl-c"))
        events.push_back(key('C', 3, true, LEFT_CTRL_PRESSED));
    else if (!std::strcmp(name, "mouse")) {
        other.EventType = MOUSE_EVENT;
        other.Event.MouseEvent.dwButtonState = FROM_LEFT_1ST_BUTTON_PRESSED;
        events.push_back(other);
    } else if (!std::strcmp(name, "focus")) {
        other.EventType = FOCUS_EVENT;
        other.Event.FocusEvent.bSetFocus = TRUE;
        events.push_back(other);
    } else if (!std::strcmp(name, "menu")) {
        other.EventType = MENU_EVENT;
        events.push_back(other);
    } else if (!std::strcmp(name, "resize")) {
        other.EventType = WINDOW_BUFFER_SIZE_EVENT;
        other.Event.WindowBufferSizeEvent.dwSize = {80, 25};
        events.push_back(other);
    } else {
        return false;
    }
    return true;
}

bool wait_for_key_mode(HANDLE console) {
    for (int tries = 0; tries < 6000; ++tries) {
        DWORD mode;
        if (!GetConsoleMode(console, &mode))
            return false;
        if (!(mode & ENABLE_LINE_INPUT))
            return true;
        Sleep(10);
    }
    return false;
}

bool write_mode(HANDLE console, const char* path) {
    DWORD mode;
    std::FILE* file = std::fopen(path, "w");
    return GetConsoleMode(console, &mode) && file && std::fprintf(file, "%lu\n", mode) > 0 &&
           std::fclose(file) == 0;
}

int fail(const char* why) {
    std::fprintf(stderr, "console_input: %s\n", why);
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    const HANDLE console = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    if (console == INVALID_HANDLE_VALUE)
        return fail("no console");
    if (argc == 3 && !std::strcmp(argv[1], "--mode"))
        return write_mode(console, argv[2]) ? 0 : fail("cannot read or write the mode");

    const bool now = argc > 1 && !std::strcmp(argv[1], "--now");
    const int first = now ? 2 : 1;
    if (argc <= first)
        return fail("usage: console_input [--now] DONE_FILE EVENT... | --mode FILE");
    std::vector<INPUT_RECORD> events;
    for (int i = first + 1; i < argc; ++i) {
        if (!add(events, argv[i]))
            return fail("unknown event");
    }
    if (!now) {
        const std::string waiting = std::string(argv[first]) + ".waiting";
        std::FILE* mark = std::fopen(waiting.c_str(), "w");
        if (!mark || std::fclose(mark) != 0)
            return fail("cannot say that it waits");
        if (!wait_for_key_mode(console))
            return fail("the wait did not begin");
    }
    DWORD written = 0;
    if (!events.empty() &&
        (!WriteConsoleInputW(console, events.data(), static_cast<DWORD>(events.size()), &written) ||
         written != events.size()))
        return fail("cannot write the events");
    std::FILE* done = std::fopen(argv[first], "w");
    return done && std::fclose(done) == 0 ? 0 : 2;
}
