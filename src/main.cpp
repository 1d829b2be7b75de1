// The entry function: without arguments the dialogue runs; --help and
// --version answer and end; any other argument is a usage error.
#include <cstdio>
#include <string_view>

#include "dialogue.hpp"
#include "output.hpp"
#include "platform.hpp"

namespace {

constexpr std::string_view help =
    "Aufruf: stapel [--help | --version]\n"
    "\n"
    "stapel legt bis zu 50 ganze Zahlen auf einen Stapel (FILO): die zuletzt\n"
    "abgelegte Zahl kommt zuerst wieder heraus.  An jeder Eingabeaufforderung\n"
    "liest es eine Zahl von der Standardeingabe:\n"
    "  -1           beendet das Programm\n"
    "  0            zeigt die oberste Zahl an und nimmt sie vom Stapel\n"
    "  jede andere  wird auf den Stapel gelegt\n"
    "Wird eine 51. Zahl abgelegt oder der leere Stapel abgefragt, wartet das\n"
    "Programm auf einen Tastendruck am Terminal und endet.\n"
    "\n"
    "Optionen:\n"
    "  -h, --help   zeigt diese Hilfe (unter Windows auch /?)\n"
    "  --version    zeigt die Version\n"
    "\n"
    "Exit-Status:\n"
    "  0  nach -1 oder am Ende der Eingabe\n"
    "  1  nach Stack-Overflow oder Stack-Underflow, oder wenn die Eingabe nicht\n"
    "     gelesen oder die Ausgabe nicht geschrieben werden konnte\n"
    "  2  bei einem falschen Argument\n";

constexpr std::string_view version = "stapel " STAPEL_VERSION "\n";

bool asks_for_help(std::string_view argument) {
    return argument == "--help" || argument == "-h" || is_platform_help_option(argument);
}

int answer(std::string_view text) {
    start_output();
    print(text);
    return finish_output(0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 1)
        return run_dialogue();
    const std::string_view option = argv[1];
    if (argc == 2 && asks_for_help(option))
        return answer(help);
    if (argc == 2 && option == "--version")
        return answer(version);
    const bool option_known = asks_for_help(option) || option == "--version";
    std::fprintf(stderr, "stapel: unerwartetes Argument '%s'\nHilfe: stapel --help\n",
                 argv[option_known ? 2 : 1]);
    return 2;
}
