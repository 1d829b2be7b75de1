#include "stack.hpp"

#include <string_view>

#include "key_wait.hpp"
#include "output.hpp"

std::int32_t stack[STACK_SIZE];
int top;

// Everything the session printed, the message last, is written out before
// the wait, so that none of it is lost when the program is ended while it
// waits, and a reader of a pipe sees the message.  A write that fails ends
// the program without a wait.
[[noreturn]] static void stop(std::string_view message, std::string_view notice) {
    print(message);
    flush_output();
    wait_for_key(notice);
    end_program(finish_output(1));
}

void push(std::int32_t value) {
    if (top == STACK_SIZE)
        stop("Stack-Overflow.\n",
             "stapel: Stack-Overflow. Das Programm endet nach einem Tastendruck.\n");
    stack[top++] = value;
}

std::int32_t pop() {
    if (top == 0)
        stop("Stack-Underflow.\n",
             "stapel: Stack-Underflow. Das Programm endet nach einem Tastendruck.\n");
    return stack[--top];
}
