// The entry function: without arguments the dialogue runs; --help and
// --version answer and end; any other argument is a usage error.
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

}  // namespace

void end_program(int status) {
    std::exit(status);
}

// Without arguments means argc <= 1: a program may be started with none at
// all, not even its name.
int main(int argc, char** argv) {
    if (argc <= 1)
        return run_dialogue();
    if (argc > 2) {
        write_usage_error("zu viele Argumente", write_to_standard_error);
        return 2;
    }
    const std::string_view option = argv[1];
    if (asks_for_help(option))
        return answer(print_help);
    if (option == "--version")
        return answer(print_version);
    write_usage_error("unerwartetes Argument", option, write_to_standard_error);
    return 2;
}
