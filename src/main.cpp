// The entry function: without arguments (or with "--" alone) the dialogue
// runs; --help and --version answer and end; any other argument is a usage
// error.
#include <cstdio>
#include <cstdlib>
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

// An option starts with '-', as for every utility; /? is Windows' own.
bool is_option(std::string_view argument) {
    return argument.starts_with('-') || asks_for_help(argument);
}

}  // namespace

void end_program(int status) {
    std::exit(status);
}

// Without arguments means argc <= 1: a program may be started with none at
// all, not even its name.  "--" ends the options, as for every utility: as
// the first argument, or as the second after an option.  What follows it is
// an operand even where it looks like an option ("stapel -- --help"), as is
// a "--" after an operand ("stapel x --"), and the program takes no
// operands.
int main(int argc, char** argv) {
    int options = argc > 1 ? argc - 1 : 0;
    int first_operand = argc;
    if (argc > 1 && std::string_view(argv[1]) == "--") {
        options = 0;
        first_operand = 2;
    } else if (argc > 2 && is_option(argv[1]) && std::string_view(argv[2]) == "--") {
        options = 1;
        first_operand = 3;
    }
    const int operands = argc - first_operand;
    if (options + operands == 0)
        return run_dialogue();
    if (options + operands > 1) {
        write_usage_error("zu viele Argumente", write_to_standard_error);
        return 2;
    }
    const std::string_view argument = options == 1 ? argv[1] : argv[first_operand];
    if (options == 1 && asks_for_help(argument))
        return answer(print_help);
    if (options == 1 && argument == "--version")
        return answer(print_version);
    write_usage_error("unerwartetes Argument", argument, write_to_standard_error);
    return 2;
}
