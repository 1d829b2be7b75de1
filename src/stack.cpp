#include "stack.hpp"

#include <algorithm>
#include <string_view>

#include "key_wait.hpp"
#include "output.hpp"

std::int32_t stack[STACK_SIZE];
int top;

namespace {

// Everything the session printed, the message last, is written out before
// the wait, so that none of it is lost when the program is ended while it
// waits, and a reader of a pipe sees the message.  A write that fails ends
// the program without a wait.  The wait's notice is the message in one
// line: "stapel: Stack-Overflow. Das Programm endet nach einem Tastendruck."
template <std::size_t size>
[[noreturn]] void stop(const char (&message)[size]) {
    constexpr std::string_view program = "stapel: ";
    constexpr std::string_view what_ends = " Das Programm endet nach einem Tastendruck.\n";
    const std::string_view text(message, size - 1);
    print(text);
    flush_output();
    char notice[program.size() + size + what_ends.size()];
    char* end = std::copy(program.begin(), program.end(), notice);
    end = std::copy(text.begin(), text.end() - 1, end);  // without its line end
    end = std::copy(what_ends.begin(), what_ends.end(), end);
    wait_for_key({notice, static_cast<std::size_t>(end - notice)});
    end_program(finish_output(1));
}

}  // namespace

void push(std::int32_t value) {
    if (top == STACK_SIZE)
        stop("Stack-Overflow.\n");
    stack[top++] = value;
}

std::int32_t pop() {
    if (top == 0)
        stop("Stack-Underflow.\n");
    return stack[--top];
}
