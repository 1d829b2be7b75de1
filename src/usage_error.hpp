// The text of a usage error, "stapel: PROBLEM 'ARGUMENT'" and a line that
// points to the help.  The argument is shown by one rule on every platform
// and in every locale: printable ASCII (0x20 to 0x7E) as typed, a backslash
// doubled, every other byte as a backslash and three octal digits (\033 for
// Escape, \303\237 for the UTF-8 bytes of ß).  So the message cannot change
// the terminal that shows it, nor hide or reorder what it names.
#pragma once

#include <cstddef>
#include <string_view>

// Where the text goes, in pieces of at most usage_error_piece bytes: one
// piece for any argument of common length.
using WriteText = void (*)(const char* bytes, std::size_t count);
inline constexpr std::size_t usage_error_piece = 1024;

void write_usage_error(std::string_view problem, WriteText write);
void write_usage_error(std::string_view problem, std::string_view argument, WriteText write);
