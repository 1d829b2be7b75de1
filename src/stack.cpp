#include "stack.hpp"

#include <cstdlib>
#include <string_view>

#include "output.hpp"
#include "platform.hpp"

std::int32_t stack[STACK_SIZE];
int top;

// The message goes out as any other text: at a terminal it is on screen before
// the wait, into a file it is written with the rest of the output at the end.
[[noreturn]] static void stop(std::string_view message) {
    print(message);
    wait_for_key();
    std::exit(finish_output(1));
}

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
