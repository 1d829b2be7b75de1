// The entry function: without arguments (or with "--" alone) the dialogue
// runs; --help and --version answer and end; any other argument, or more
// than one, is a usage error.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string_view>

#include "dialogue.hpp"
#include "help.hpp"
#include "output.hpp"
#include "usage_error.hpp"

namespace {

void print_version() {
    print("stapel " STAPEL_VERSION "\n");
}

int answer(void (*print_text)()) {
    start_output();
    print_text();
    return finish_output(0);
}

void write_to_standard_error(const char* bytes, std::size_t count) {
    std::fwrite(bytes, 1, count, stderr);
}

bool is_end_of_options(std::string_view argument) {
    return argument == "--";
}

// An option starts with '-', as for every utility, and "--" ends them; /?
// is Windows' own.
bool is_option(std::string_view argument) {
    return (argument.starts_with('-') && !is_end_of_options(argument)) || asks_for_help(argument);
}

bool is_known_option(std::string_view argument) {
    return asks_for_help(argument) || argument == "--version";
}

int usage_error(std::string_view problem) {
    write_usage_error(problem, write_to_standard_error);
    return 2;
}

int usage_error(std::string_view problem, std::string_view argument) {
    write_usage_error(problem, argument, write_to_standard_error);
    return 2;
}

}  // namespace

void end_program(int status) {
    std::exit(status);
}

// Without arguments means argc <= 1: a program may be started with none at
// all, not even its name.  The options come first, as for every utility, up
// to the first operand or to "--", after which an option's name is an
// operand too ("stapel -- --help").  The program takes one option and no
// operands.  The first argument that it does not take is named, whatever
// follows: an option that it does not know, else the first operand.  Only
// where every argument is an option that it knows are there too many.
int main(int argc, char** argv) {
    if (argc <= 1)
        return run_dialogue();
    const std::span<char*> arguments(argv + 1, static_cast<std::size_t>(argc - 1));
    const auto end_of_options = std::ranges::find_if_not(arguments, is_option);
    const std::span<char*> options(arguments.begin(), end_of_options);
    std::span<char*> operands(end_of_options, arguments.end());
    if (!operands.empty() && is_end_of_options(operands.front()))
        operands = operands.subspan(1);
    const auto unknown_option = std::ranges::find_if_not(options, is_known_option);
    if (unknown_option != options.end())
        return usage_error("unerwartetes Argument", *unknown_option);
    if (!operands.empty())
        return usage_error("unerwartetes Argument", operands.front());
    if (options.empty())
        return run_dialogue();
    if (options.size() > 1)
        return usage_error("zu viele Argumente");
    return answer(asks_for_help(options.front()) ? print_help : print_version);
}
