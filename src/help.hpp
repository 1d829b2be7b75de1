// The help that --help prints: the short reference, pointing to the man page
// (LIESMICH.txt on Windows) for the details.
#pragma once

#include <string_view>

// True for the options that ask for the help: --help and -h, and /? on
// Windows.
bool asks_for_help(std::string_view argument);

// Prints the help through the output buffer, with the stack's size.
void print_help();
