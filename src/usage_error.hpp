// The text of a usage error, "stapel: PROBLEM 'ARGUMENT'" and a line that
// points to the help: "Hilfe: stapel --help", on Windows "Hilfe: stapel /?".
// The argument is shown whole, by the rule of shown_bytes.hpp.
#pragma once

#include <cstddef>
#include <string_view>

// Where the text goes, in pieces of at most usage_error_piece bytes: one
// piece for any argument of common length.
using WriteText = void (*)(const char* bytes, std::size_t count);
inline constexpr std::size_t usage_error_piece = 1024;

void write_usage_error(std::string_view problem, WriteText write);
void write_usage_error(std::string_view problem, std::string_view argument, WriteText write);
