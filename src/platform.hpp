// What the program needs from the operating system.  One implementation per
// platform: platform_posix.cpp and platform_win32.cpp.
#pragma once

#include <cstddef>

// Reads up to capacity bytes of standard input as soon as any are there (a
// terminal gives a line at a time) and returns how many.  Returns 0 at the
// end of input and -1 when the input cannot be read, with errno saying why
// (on Windows the system's error code, for report_failure).
std::ptrdiff_t read_input(char* buffer, std::size_t capacity);

// From now on standard input is read as its bytes are stored, for UTF-16:
// Windows' text mode would take a byte of a code unit for the CR of CR LF
// or for Ctrl+Z.  POSIX reads every input so.
void read_input_as_stored();

// Writes some of the bytes to standard output, as soon as it takes them, and
// returns how many; 0 when none could be written, with errno saying why, as
// read_input sets it.
std::size_t write_output(const char* bytes, std::size_t count);

// True when standard output is a terminal, where each text is shown at once.
bool output_is_terminal();

// True when standard input is a terminal, where a person types each line
// after reading what the program printed.
bool input_is_terminal();

// True when standard input is a terminal whose end of input is typed without
// a line end, so that the cursor still stands behind the prompt: Ctrl+D on
// POSIX.  A Windows console's Ctrl+Z needs Enter, which has ended the line.
bool input_end_leaves_line_open();

// Writes "stapel: what: " and the system's reason for error, in the user's
// language where the system has it, as one line on standard error.  For
// messages written just before the program ends.
void report_failure(const char* what, int error);
