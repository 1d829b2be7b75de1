#include "dialogue.hpp"

#include <cstddef>
#include <cstdint>
#include <new>

#include "output.hpp"
#include "platform.hpp"
#include "reader.hpp"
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

// The reader and its 64 KiB buffer live in static storage: on the stack they
// would take most of a small one (ulimit -s 16), where the key wait and its
// fault handler need room.
alignas(Reader) unsigned char reader_storage[sizeof(Reader)];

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

    Reader& reader =
        *new (reader_storage) Reader(input_is_terminal() ? read_after_writing_out : read_input);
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
            print("Bitte geben Sie eine ganze Zahl von -2147483648 bis 2147483647 ein.\n");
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
