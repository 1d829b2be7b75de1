// The entry function: without arguments the dialogue runs; --help and
// --version answer and end; any other argument is a usage error.
#include <cstdint>
#include <cstdio>
#include <string_view>

#include "dialogue.hpp"
#include "output.hpp"
#include "platform.hpp"
#include "stack.hpp"

namespace {

// The help, with the stack's size and the first count of values that no
// longer fits.  It is ASCII, so that it reads the same in every code page of
// a Windows console.
void print_help() {
    print("Aufruf: stapel [-h | --help | --version]\n"
          "\n"
          "stapel legt bis zu ",
          STACK_SIZE,
          " ganze Zahlen auf einen Stapel (FILO): die zuletzt\n"
          "abgelegte Zahl kommt zuerst wieder heraus.  An jeder Eingabeaufforderung\n"
          "liest es eine Zahl von der Standardeingabe:\n"
          "  -1           beendet das Programm\n"
          "  0            zeigt die oberste Zahl an und nimmt sie vom Stapel\n"
          "  jede andere  wird auf den Stapel gelegt\n"
          "Eine Zahl endet vor dem ersten Zeichen, das keine Ziffer ist; was danach\n"
          "kommt, wird als folgende Eingabe gelesen.  Ein Komma ist also kein Teil\n"
          "der Zahl: aus 1,5 wird die Zahl 1, danach wird ,5 mit einem Hinweis\n"
          "ausgelassen.  Ebenso wird alles, was nicht mit einer ganzen Zahl von\n"
          "-2147483648 bis 2147483647 beginnt, bis zum folgenden Leerzeichen oder\n"
          "Zeilenende mit einem Hinweis ausgelassen.\n"
          "Wird eine ");
    print("", STACK_SIZE + 1,
          ". Zahl abgelegt oder der leere Stapel abgefragt, wartet das\n"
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
          "  2  bei einem falschen Argument\n");
}

void print_version() {
    print("stapel " STAPEL_VERSION "\n");
}

bool asks_for_help(std::string_view argument) {
    return argument == "--help" || argument == "-h" || is_platform_help_option(argument);
}

int answer(void (*print_text)()) {
    start_output();
    print_text();
    return finish_output(0);
}

// The length of the well-formed UTF-8 character at the start of text when it
// is U+00A0 or above; 0 otherwise, for malformed bytes and for the C1 control
// characters U+0080 to U+009F.
std::size_t printable_utf8_length(std::string_view text) {
    const auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(0);
    const std::size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                               : lead >= 0xe0 && lead <= 0xef ? 3
                               : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                              : 0;
    if (length == 0 || text.size() < length)
        return 0;
    std::uint32_t code = lead & (0x7fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return 0;
        code = code << 6 | (byte(i) & 0x3fu);
    }
    constexpr std::uint32_t smallest[] = {0, 0, 0xa0, 0x800, 0x10000};
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    return code >= smallest[length] && code <= 0x10ffff && !surrogate ? length : 0;
}

bool is_control(unsigned char byte) {
    return byte < 0x20 || (byte >= 0x7f && byte <= 0x9f);
}

// Writes the argument as typed, but each control character as an octal
// escape (\033 for Escape), so that naming it cannot move the cursor, clear
// the screen or retitle the window.  The bytes of a UTF-8 letter (ß ends in
// 0x9F) stay as typed.
void write_shown(std::string_view argument) {
    while (!argument.empty()) {
        std::size_t plain = 0;
        while (plain < argument.size()) {
            const std::size_t letter = printable_utf8_length(argument.substr(plain));
            if (letter == 0 && is_control(static_cast<unsigned char>(argument[plain])))
                break;
            plain += letter == 0 ? 1 : letter;
        }
        std::fwrite(argument.data(), 1, plain, stderr);
        argument.remove_prefix(plain);
        if (!argument.empty()) {
            std::fprintf(stderr, "\\%03o", static_cast<unsigned char>(argument[0]));
            argument.remove_prefix(1);
        }
    }
}

int usage_error(std::string_view argument) {
    std::fputs("stapel: unerwartetes Argument '", stderr);
    write_shown(argument);
    std::fputs("'\nHilfe: stapel --help\n", stderr);
    return 2;
}

}  // namespace

// Without arguments means argc <= 1: a program may be started with none at
// all, not even its name.
int main(int argc, char** argv) {
    if (argc <= 1)
        return run_dialogue();
    const std::string_view option = argv[1];
    if (argc == 2 && asks_for_help(option))
        return answer(print_help);
    if (argc == 2 && option == "--version")
        return answer(print_version);
    const bool option_known = asks_for_help(option) || option == "--version";
    return usage_error(argv[option_known ? 2 : 1]);
}
