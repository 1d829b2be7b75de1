// The text of a usage error, "stapel: PROBLEM 'ARGUMENT'" and a line that
// points to the help: "Hilfe: stapel --help", on Windows "Hilfe: stapel /?".
// The argument is shown whole, by the rule of shown_bytes.hpp.
#pragma once

#include <cstddef>
#include <string_view>

// Where the text goes: in one write for an argument of usual length (a word
// or a path, up to 200 bytes even where each is shown as an escape), so that
// it reaches an unbuffered standard error whole; in pieces for a longer one.
using WriteText = void (*)(const char* bytes, std::size_t count);

void write_usage_error(std::string_view problem, WriteText write);
void write_usage_error(std::string_view problem, std::string_view argument, WriteText write);
