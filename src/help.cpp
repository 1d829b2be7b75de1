#include "help.hpp"

#include "output.hpp"
#include "stack.hpp"

namespace {

// What the help says differently on Windows: its own way of asking for
// help, where the key after a stop is read and what Ctrl+C does there (a
// POSIX terminal keeps its signal, a Windows console takes it as a key),
// the word that LIESMICH.txt uses for the status, and where the details
// are.
#ifdef _WIN32
constexpr std::string_view platform_help_option = "/?";
constexpr std::string_view key_place = "an der Konsole (auch Strg+C zaehlt als Taste)";
constexpr std::string_view status_heading = "Exitcodes:\n";
constexpr std::string_view details_place = "in LIESMICH.txt";
#else
constexpr std::string_view platform_help_option;
constexpr std::string_view key_place = "am Terminal (Strg+C bricht ab)";
constexpr std::string_view status_heading = "Exit-Status:\n";
constexpr std::string_view details_place =
    "auf der Handbuchseite (man stapel; vor der Installation\n"
    "im Quellverzeichnis: man -l doc/stapel.1)";
#endif

}  // namespace

bool asks_for_help(std::string_view argument) {
    return argument == "--help" || argument == "-h" ||
           (!platform_help_option.empty() && argument == platform_help_option);
}

// The help is ASCII, so that it reads the same in every code page of a
// Windows console: umlauts are written ae, oe, ue.
void print_help() {
    print("Aufruf: stapel [");
    if (!platform_help_option.empty()) {
        print(platform_help_option);
        print(" | ");
    }
    print("-h | --help | --version] [--]\n"
          "\n"
          "stapel legt bis zu ",
          STACK_SIZE,
          " ganze Zahlen auf einen Stapel (englisch Stack): Die\n"
          "zuletzt abgelegte Zahl kommt zuerst wieder heraus, die zuerst abgelegte\n"
          "zuletzt (FILO: first in, last out).\n"
          "Nach der Aufforderung \"Geben Sie einen Wert an:\" liest das Programm eine\n"
          "Zahl von der Standardeingabe:\n"
          "  -1                beendet das Programm\n"
          "  0                 zeigt die oberste Zahl an und nimmt sie vom Stapel\n"
          "  jede andere Zahl  wird auf den Stapel gelegt\n"
          "Nach einem Stack-Overflow oder Stack-Underflow wartet das Programm auf\n"
          "einen Tastendruck ");
    print(key_place);
    print(".\n"
          "\n"
          "Optionen:\n");
    if (!platform_help_option.empty()) {
        print("  ");
        print(platform_help_option);
        print("           zeigt diese Hilfe\n");
    }
    print("  -h, --help   zeigt diese Hilfe\n"
          "  --version    zeigt die Version\n"
          "\n");
    print(status_heading);
    print("  0  nach -1 oder am Ende der Eingabe\n"
          "  1  nach einem Stack-Overflow oder Stack-Underflow, oder wenn die Eingabe\n"
          "     nicht gelesen oder die Ausgabe nicht geschrieben werden konnte\n"
          "  2  bei einem Aufruffehler (unerwartetes Argument oder zu viele Argumente)\n"
          "\n"
          "Alles Weitere steht ");
    print(details_place);
    print(".\n");
}
