#include "platform.hpp"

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

// The C runtime's text for the errno that _read or _write left.
const char* error_text(int error) {
    return std::strerror(error);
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
