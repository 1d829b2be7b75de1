#include "platform.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <io.h>
#include <windows.h>

// Standard input and output go through the C runtime's text mode: a line
// feed leaves as CR LF, CR LF arrives as a line feed and Ctrl+Z ends the
// input.  UTF-16 input is read in binary mode once its mark has been read.

namespace {

// The system's error code of the C runtime's call that failed just now.  The
// runtime fails some cases without asking the system: a descriptor that it
// does not hold, and otherwise the call's own failure (a write that took no
// byte: the disk is full).
int system_error(int otherwise) {
    if (_doserrno != 0)
        return static_cast<int>(_doserrno);
    return errno == EBADF ? ERROR_INVALID_HANDLE : otherwise;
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
            errno = system_error(ERROR_READ_FAULT);
        if (count != 0 || GetLastError() != ERROR_OPERATION_ABORTED)
            return count;
    }
}

void read_input_as_stored() {
    _setmode(0, _O_BINARY);
}

std::size_t write_output(const char* bytes, std::size_t count) {
    _doserrno = 0;
    const int written = _write(1, bytes, static_cast<unsigned>(count));
    if (written > 0)
        return static_cast<std::size_t>(written);
    errno = system_error(ERROR_DISK_FULL);
    return 0;
}

namespace {

// Writes the system's text for error in the user's language into text, on
// one line (the text ends in a line end, and a long one holds more), and
// returns its length.
DWORD reason(int error, wchar_t* text, DWORD room) {
    DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                  nullptr, static_cast<DWORD>(error), 0, text, room, nullptr);
    for (DWORD i = 0; i < length; ++i) {
        if (text[i] == L'\r' || text[i] == L'\n')
            text[i] = L' ';
    }
    while (length > 0 && text[length - 1] == L' ')
        --length;
    if (length == 0) {
        const int written = _snwprintf(text, room, L"Systemfehler %d", error);
        length = written > 0 ? static_cast<DWORD>(written) : 0;
    }
    return length;
}

// Writes text, in UTF-8, as UTF-16 into wide, and returns its length.
DWORD widened(const char* text, wchar_t* wide, DWORD room) {
    const int length = MultiByteToWideChar(CP_UTF8, 0, text, static_cast<int>(std::strlen(text)),
                                           wide, static_cast<int>(room));
    return length > 0 ? static_cast<DWORD>(length) : 0;
}

}  // namespace

// At the console the line goes in UTF-16, which shows every character.  A
// redirected standard error gets the console's code page, which cmd's type
// and more show and PowerShell decodes a program's output with, or, without
// a console, the OEM code page that a console would have.  The line is made
// in buffers of fixed size: the program allocates nothing.
void report_failure(const char* what, int error) {
    wchar_t line[1024];
    const DWORD room = sizeof line / sizeof line[0] - 2;  // and CR LF
    DWORD used = widened("stapel: ", line, room);
    used += widened(what, line + used, room - used);
    used += widened(": ", line + used, room - used);
    used += reason(error, line + used, room - used);
    line[used++] = L'\r';
    line[used++] = L'\n';
    const HANDLE errors = GetStdHandle(STD_ERROR_HANDLE);
    DWORD mode;
    DWORD written;
    if (GetConsoleMode(errors, &mode)) {
        WriteConsoleW(errors, line, used, &written, nullptr);
        return;
    }
    const UINT console_code_page = GetConsoleOutputCP();
    const UINT code_page = console_code_page != 0 ? console_code_page : CP_OEMCP;
    char bytes[4 * sizeof line / sizeof line[0]];
    const int size = WideCharToMultiByte(code_page, 0, line, static_cast<int>(used), bytes,
                                         sizeof bytes, nullptr, nullptr);
    if (size > 0)
        WriteFile(errors, bytes, static_cast<DWORD>(size), &written, nullptr);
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
