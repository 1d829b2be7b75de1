#include "dialogue.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <type_traits>

#include "output.hpp"
#include "platform.hpp"
#include "reader.hpp"
#include "shown_bytes.hpp"
#include "stack.hpp"

namespace {

// The end of input typed at a terminal (Ctrl+D) leaves the cursor behind the
// prompt, where the shell's prompt would follow: the line is ended first, as
// shells do.  Nothing is added where the output goes into a file or a pipe,
// or the input comes from one.
void end_line_left_open() {
    if (output_at_terminal() && input_end_leaves_line_open())
        print("\n");
}

// Each line typed at a terminal answers what was printed before it, so that
// is written out first, also where the output goes into a pipe or a file.
std::ptrdiff_t read_after_writing_out(char* buffer, std::size_t capacity) {
    flush_output();
    return read_input(buffer, capacity);
}

// The reader and its buffers (about 100 KiB) live in static storage: they
// would not fit on a small stack (ulimit -s 16).
alignas(Reader) unsigned char reader_storage[sizeof(Reader)];

// Restarts the static reader at each start of the dialogue, which the
// dialogue's fuzzer runs many times: a new one is built over the old one,
// which needs no destructor.
Reader& restart_reader(Reader::Fill fill) {
    static_assert(std::is_trivially_destructible_v<Reader>);
    return *new (reader_storage) Reader(fill);
}

// The hint names the word that it passed over, so that nobody takes "1,5"
// for nothing taken and types the 1 again: "1,5" pushes 1, and the hint
// names ",5".  The word is shown by the usage error's rule, and a long one
// cut short, so that the hint stays short, and ASCII.
void print_hint(std::string_view word, bool cut_short) {
    constexpr std::string_view start = "Nicht verwendet: '";
    constexpr std::string_view cut = "...";
    constexpr std::string_view end =
        "'.\nBitte geben Sie eine ganze Zahl von -2147483648 bis 2147483647 ein.\n";
    char hint[start.size() + Reader::word_kept * longest_shown_byte + cut.size() + end.size()];
    char* at = std::copy(start.begin(), start.end(), hint);
    for (const char c : word)
        at = show_byte(c, at);
    if (cut_short)
        at = std::copy(cut.begin(), cut.end(), at);
    at = std::copy(end.begin(), end.end(), at);
    print({hint, static_cast<std::size_t>(at - hint)});
}

}  // namespace

// -1 ends the dialogue, 0 shows and removes the top value, any other number
// is pushed.  Input that is not a number gets a hint and changes nothing.
// The end of input ends the dialogue as -1 does; input that cannot be read
// ends it with status 1.
int run_dialogue() {
    top = 0;
    start_output();
    print("Stack speichert bis zu ", STACK_SIZE, " Zahlen (FILO):\n\r");
    print("(Eingabe von 0 zur Abfrage, von -1 zur Beendigung)\n\n\r");

    Reader& reader = restart_reader(input_is_terminal() ? read_after_writing_out : read_input);
    for (;;) {
        print("Geben Sie einen Wert an: ");
        std::int32_t value;
        const Token token = reader.next(value);
        if (token == Token::end_of_input) {
            end_line_left_open();
            break;
        }
        if (token == Token::input_failed)
            return finish_output_after_failed_input(reader.read_error());
        if (token == Token::not_a_number) {
            print_hint(reader.passed_over(), reader.passed_over_cut_short());
        } else if (value == -1) {
            break;
        } else if (value == 0) {
            const std::int32_t top_value = pop();
            print("Der oberste Wert ist ", top_value, "\n");
        } else {
            push(value);
        }
    }
    return finish_output(0);
}
