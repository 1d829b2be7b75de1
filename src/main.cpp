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
// a Windows console: it words what it says without umlauts.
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
          "abgelegte Zahl kommt zuerst wieder heraus.  An jeder Eingabeaufforderung\n"
          "liest das Programm eine Zahl von der Standardeingabe:\n"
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
          "Programm auf einen Tastendruck am Terminal und endet.  Was vorher schon\n"
          "getippt war, beendet das Warten nicht.\n"
          "\n"
          "Optionen:\n"
          "  -h, --help   zeigt diese Hilfe\n"
          "  --version    zeigt die Version\n"
          "\n"
          "Exit-Status:\n"
          "  0  nach -1 oder am Ende der Eingabe\n"
          "  1  nach Stack-Overflow oder Stack-Underflow, oder wenn die Eingabe nicht\n"
          "     gelesen oder die Ausgabe nicht geschrieben werden konnte\n"
          "  2  bei einem Aufruffehler: einem unbekannten Argument oder mehr als einem\n");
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

// The text of a usage error, collected in a buffer of its own and written in
// as few writes as its length allows: one for any argument of common length.
class ErrorText {
public:
    void add(std::string_view text) {
        for (const char c : text) {
            if (used_ == sizeof buffer_)
                write();
            buffer_[used_++] = c;
        }
    }

    // A byte as an octal escape, \033 for Escape.
    void add_octal(unsigned char byte) {
        const char escaped[] = {'\\', static_cast<char>('0' + (byte >> 6)),
                                static_cast<char>('0' + (byte >> 3 & 7)),
                                static_cast<char>('0' + (byte & 7))};
        add({escaped, sizeof escaped});
    }

    // A character as \u and four hexadecimal digits, \u200b.
    void add_code_point(std::uint32_t code) {
        constexpr char hex[] = "0123456789abcdef";
        const char escaped[] = {'\\', 'u', hex[code >> 12 & 15], hex[code >> 8 & 15],
                                hex[code >> 4 & 15], hex[code & 15]};
        add({escaped, sizeof escaped});
    }

    void write() {
        std::fwrite(buffer_, 1, used_, stderr);
        used_ = 0;
    }

private:
    char buffer_[1024];
    std::size_t used_ = 0;
};

// A well-formed UTF-8 character at the start of text: its length and code
// point; length 0 for a byte that starts none.
struct Utf8Character {
    std::size_t length;
    std::uint32_t code;
};

Utf8Character utf8_character_at(std::string_view text) {
    const auto byte = [text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned lead = byte(0);
    const std::size_t length = lead >= 0xc2 && lead <= 0xdf   ? 2
                               : lead >= 0xe0 && lead <= 0xef ? 3
                               : lead >= 0xf0 && lead <= 0xf4 ? 4
                                                              : 0;
    if (length == 0 || text.size() < length)
        return {0, 0};
    std::uint32_t code = lead & (0x7fu >> length);
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xc0) != 0x80)
            return {0, 0};
        code = code << 6 | (byte(i) & 0x3fu);
    }
    constexpr std::uint32_t smallest[] = {0, 0, 0x80, 0x800, 0x10000};
    const bool surrogate = code >= 0xd800 && code <= 0xdfff;
    if (code < smallest[length] || code > 0x10ffff || surrogate)
        return {0, 0};
    return {length, code};
}

// The C1 control characters, and those that show nothing or turn the
// direction of the text, so that a message naming them would read as
// naming something else.
bool is_hidden_or_control(std::uint32_t code) {
    return code <= 0x9f || code == 0xad || code == 0x61c || (code >= 0x200b && code <= 0x200f) ||
           (code >= 0x202a && code <= 0x202e) || (code >= 0x2060 && code <= 0x2064) ||
           (code >= 0x2066 && code <= 0x2069) || code == 0xfeff;
}

bool is_control_byte(unsigned char byte, ArgumentBytes shown_as) {
    return byte < 0x20 || byte == 0x7f ||
           (shown_as != ArgumentBytes::code_page && byte >= 0x80 && byte <= 0x9f);
}

// Adds the argument as the terminal would show it, but every control
// character escaped, so that naming it cannot move the cursor, clear the
// screen or retitle the window, and a backslash doubled, so that an escape
// and the same characters typed differ.  In UTF-8 a character that would
// show nothing or reorder the line is escaped as well; the bytes of other
// letters stay as typed (ß ends in 0x9F).
void add_shown(ErrorText& text, std::string_view argument, ArgumentBytes shown_as) {
    while (!argument.empty()) {
        const auto byte = static_cast<unsigned char>(argument[0]);
        const Utf8Character character =
            shown_as == ArgumentBytes::utf8 ? utf8_character_at(argument) : Utf8Character{0, 0};
        std::size_t taken = 1;
        if (character.length != 0) {
            taken = character.length;
            if (is_hidden_or_control(character.code))
                text.add_code_point(character.code);
            else
                text.add(argument.substr(0, taken));
        } else if (byte == '\\') {
            text.add("\\\\");
        } else if (is_control_byte(byte, shown_as)) {
            text.add_octal(byte);
        } else {
            text.add(argument.substr(0, 1));
        }
        argument.remove_prefix(taken);
    }
}

int usage_error(std::string_view problem, const char* argument) {
    ErrorText text;
    text.add("stapel: ");
    text.add(problem);
    if (argument != nullptr) {
        text.add(" '");
        add_shown(text, argument, how_arguments_are_shown());
        text.add("'");
    }
    text.add("\nHilfe: stapel --help\n");
    text.write();
    return 2;
}

}  // namespace

// Without arguments means argc <= 1: a program may be started with none at
// all, not even its name.
int main(int argc, char** argv) {
    if (argc <= 1)
        return run_dialogue();
    if (argc > 2)
        return usage_error("zu viele Argumente", nullptr);
    const std::string_view option = argv[1];
    if (asks_for_help(option))
        return answer(print_help);
    if (option == "--version")
        return answer(print_version);
    return usage_error("unerwartetes Argument", argv[1]);
}
