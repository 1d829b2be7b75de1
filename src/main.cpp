// The entry function: without arguments the dialogue runs; --help and
// --version answer and end; any other argument is a usage error.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "dialogue.hpp"
#include "output.hpp"
#include "platform.hpp"
#include "stack.hpp"
#include "usage_error.hpp"

namespace {

// The help, with the stack's size.  It is ASCII, so that it reads the same
// in every code page of a Windows console: umlauts are written ae, oe, ue.
void print_help() {
    print("Aufruf: stapel [");
    if (!platform_help_option.empty()) {
        print(platform_help_option);
        print(" | ");
    }
    print("-h | --help | --version]\n"
          "\n"
          "stapel legt bis zu ",
          STACK_SIZE,
          " ganze Zahlen auf einen Stapel (FILO): die zuletzt\n"
          "abgelegte Zahl kommt zuerst wieder heraus.  Bei jeder Eingabeaufforderung\n"
          "liest das Programm eine Zahl von der Standardeingabe:\n"
          "  -1                beendet das Programm\n"
          "  0                 zeigt die oberste Zahl an und nimmt sie vom Stapel\n"
          "  jede andere Zahl  wird auf den Stapel gelegt\n"
          "Eine Zahl endet vor dem ersten Zeichen, das keine Ziffer ist; was danach\n"
          "kommt, wird als naechste Eingabe gelesen.  Ein Komma ist also kein Teil\n"
          "der Zahl: aus 1,5 wird die Zahl 1, danach wird ,5 mit einem Hinweis\n"
          "uebersprungen.  Ebenso wird jedes Wort, das nicht mit einer Zahl beginnt\n"
          "oder dessen Zahl nicht zwischen -2147483648 und 2147483647 liegt, bis zum\n"
          "naechsten Leerzeichen, Tabulator oder Zeilenende mit einem Hinweis\n"
          "uebersprungen.\n"
          "Liegen schon ");
    print("", STACK_SIZE,
          " Zahlen auf dem Stapel und wird eine weitere abgelegt, oder\n"
          "wird der leere Stapel abgefragt, wartet das Programm auf einen Tastendruck\n");
    print(platform_key_place);
    print(" und endet.  Was vorher schon getippt oder eingefuegt war,\n"
          "beendet das Warten nicht und wird verworfen.\n"
          "\n"
          "Optionen:\n");
    if (!platform_help_option.empty()) {
        print("  ");
        print(platform_help_option);
        print("           zeigt diese Hilfe\n");
    }
    print("  -h, --help   zeigt diese Hilfe\n"
          "  --version    zeigt die Version\n"
          "\n"
          "Exit-Status:\n"
          "  0  nach -1 oder am Ende der Eingabe\n"
          "  1  nach Stack-Overflow oder Stack-Underflow, oder wenn die Eingabe nicht\n"
          "     gelesen oder die Ausgabe nicht geschrieben werden konnte\n"
          "  2  bei einem Aufruffehler: einem unerwarteten Argument oder mehr als einem\n");
}

void print_version() {
    print("stapel " STAPEL_VERSION "\n");
}

bool asks_for_help(std::string_view argument) {
    return argument == "--help" || argument == "-h" ||
           (!platform_help_option.empty() && argument == platform_help_option);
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
