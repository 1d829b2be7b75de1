// Puts input events into the console's input buffer, as if a person had
// pressed keys or used the mouse, for the tests of the wait for a key, and
// then creates DONE_FILE.
//
// usage: console_input DONE_FILE EVENT...
// EVENT: shift, control, alt, windows, capslock, numlock (each pressed and
// let go), release (a letter let go), mouse, focus, menu, resize, f5, up,
// ctrl-c, enter
#include <windows.h>

#include <cstdio>
#include <cstring>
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

}  // namespace

int main(int argc, char** argv) {
    std::vector<INPUT_RECORD> events;
    for (int i = 2; i < argc; ++i) {
        if (!add(events, argv[i])) {
            std::fprintf(stderr, "unknown event: %s\n", argv[i]);
            return 2;
        }
    }
    const HANDLE console = CreateFileA("CONIN$", GENERIC_READ | GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                       OPEN_EXISTING, 0, nullptr);
    DWORD written = 0;
    if (argc < 2 || console == INVALID_HANDLE_VALUE ||
        !WriteConsoleInputW(console, events.data(), static_cast<DWORD>(events.size()), &written) ||
        written != events.size()) {
        std::fprintf(stderr, "usage: console_input DONE_FILE EVENT... (in a console)\n");
        return 2;
    }
    std::FILE* done = std::fopen(argv[1], "w");
    return done && std::fclose(done) == 0 ? 0 : 2;
}
