// What the program needs from the operating system.  One implementation per
// platform: platform_posix.cpp and platform_win32.cpp.
#pragma once

#include <cstddef>
#include <string_view>

// Reads up to capacity bytes of standard input as soon as any are there (a
// terminal gives a line at a time) and returns how many.  Returns 0 at the
// end of input and -1 when the input cannot be read.
std::ptrdiff_t read_input(char* buffer, std::size_t capacity);

// Writes some of the bytes to standard output, as soon as it takes them, in
// one write of the system's, and returns how many; 0 when none could be
// written.
std::size_t write_output(const char* bytes, std::size_t count);

// True when standard output is a terminal, where each text is shown at once.
bool output_is_terminal();

// Waits for one key press at the terminal, never at standard input.  Nothing
// is echoed and Enter is not needed.  Without a terminal it returns at once.
void wait_for_key();

// True for the platform's own way of asking for help, beside --help and -h:
// "/?" on Windows.
bool is_platform_help_option(std::string_view argument);
