#include "platform.hpp"

#include <cerrno>
#include <string>

#include <io.h>
#include <windows.h>

// Standard input and output go through the C runtime's text mode: a line
// feed leaves as CR LF, CR LF arrives as a line feed and Ctrl+Z ends the input.

namespace {

// The system's error code of the C runtime's call that failed just now.  The
// runtime fails two cases without asking the system: a descriptor that it
// does not hold, and a write that took no byte.
int system_error() {
    if (_doserrno != 0)
        return static_cast<int>(_doserrno);
    return errno == EBADF ? ERROR_INVALID_HANDLE : ERROR_DISK_FULL;
}

// Ctrl+C and Ctrl+Break end the program as Windows' own handler does, with
// STATUS_CONTROL_C_EXIT: wine's ends it with status 0, which would report
// an interruption as success.
BOOL WINAPI end_on_interruption(DWORD event) {
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT)
        return FALSE;
    ExitProcess(static_cast<UINT>(STATUS_CONTROL_C_EXIT));
}

}  // namespace

// A Ctrl+C at the console ends a read with no byte and
// ERROR_OPERATION_ABORTED.  That is no end of input: the control handler,
// which Windows runs on a thread of its own, ends the program meanwhile, and
// where Ctrl+C is ignored the read goes on.  The handler is installed at the
// first read, before which the program only prints its banner.  A read of
// the console asks for at most console_read bytes: before Windows 8 its
// reads share a heap of 64 KiB, and one that asks for a block of that size
// fails for want of memory.  A line typed is far shorter.
std::ptrdiff_t read_input(char* buffer, std::size_t capacity) {
    [[maybe_unused]] static const BOOL handling = SetConsoleCtrlHandler(end_on_interruption, TRUE);
    constexpr std::size_t console_read = 4096;
    static const bool at_console = input_is_terminal();
    if (at_console && capacity > console_read)
        capacity = console_read;
    for (;;) {
        SetLastError(ERROR_SUCCESS);
        _doserrno = 0;
        const int count = _read(0, buffer, static_cast<unsigned>(capacity));
        if (count < 0)
            errno = system_error();
        if (count != 0 || GetLastError() != ERROR_OPERATION_ABORTED)
            return count;
    }
}

std::size_t write_output(const char* bytes, std::size_t count) {
    _doserrno = 0;
    const int written = _write(1, bytes, static_cast<unsigned>(count));
    if (written > 0)
        return static_cast<std::size_t>(written);
    errno = system_error();
    return 0;
}

namespace {

// The system's text for error in the user's language, on one line: the text
// ends in a line end, and a long one holds more.
std::wstring reason(int error) {
    wchar_t text[512];
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(error), 0, text,
                                  sizeof text / sizeof text[0], nullptr);
    for (DWORD i = 0; i < length; ++i) {
        if (text[i] == L'\r' || text[i] == L'\n')
            text[i] = L' ';
    }
    while (length > 0 && text[length - 1] == L' ')
        --length;
    if (length == 0)
        return L"Systemfehler " + std::to_wstring(error);
    return {text, length};
}

std::wstring widened(const char* text) {
    wchar_t wide[256];
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, -1, wide, sizeof wide / sizeof wide[0]);
    return length > 0 ? std::wstring(wide, static_cast<std::size_t>(length - 1)) : std::wstring();
}

}  // namespace

// At the console the line goes in UTF-16, which shows every character.  A
// redirected standard error gets the console's code page, which cmd's type
// and more show and PowerShell decodes a program's output with, or, without
// a console, the OEM code page that a console would have.
void report_failure(const char* what, int error) {
    const std::wstring line = L"stapel: " + widened(what) + L": " + reason(error) + L"\r\n";
    const HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    DWORD written;
    if (GetConsoleMode(errors, &mode)) {
        WriteConsoleW(errors, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
        return;
    }
    const UINT console_code_page = GetConsoleOutputCP();
    const UINT code_page = console_code_page != 0 ? console_code_page : CP_OEMCP;
    const int size = WideCharToMultiByte(code_page, 0, line.data(), static_cast<int>(line.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    WideCharToMultiByte(code_page, 0, line.data(), static_cast<int>(line.size()), bytes.data(),
                        size, nullptr, nullptr);
    WriteFile(errors, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

bool output_is_terminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_OUTPUT_HANDLE), &mode) != 0;
}

bool input_is_terminal() {
    DWORD mode;
    return GetConsoleMode(GetStdHandle(STD_INPUT_HANDLE), &mode) != 0;
}

// Ctrl+Z ends a console's input only with Enter, whose echo ends the line.
bool input_end_leaves_line_open() {
    return false;
}
