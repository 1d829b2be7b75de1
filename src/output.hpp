// Everything the program says goes to standard output through here.  At a
// terminal each text is written before print returns; into a file or a pipe
// the texts collect in a 4096-byte buffer, written whenever it is full and by
// finish_output.
#pragma once

#include <cstdint>
#include <string_view>

// Looks once whether standard output is a terminal and starts with an empty
// buffer and no failure.  Until it is called, output is buffered.
void start_output();

void print(std::string_view text);

// One text with a number in signed decimal between two parts.
void print(std::string_view before, std::int32_t number, std::string_view after);

// Writes out what is buffered and returns the exit status to end with:
// status, or 1 when the input could not be read or any output could not be
// written.  Each such failure is reported on standard error, the input's
// first.
int finish_output(int status, bool input_failed = false);
