// The stack of the user's numbers: a fixed area in static storage, newest
// value on top.  An operation that cannot be carried out ends the program.
#pragma once

#include <cstdint>

inline constexpr int STACK_SIZE = 50;

extern std::int32_t stack[STACK_SIZE];

// The number of values held; the newest is stack[top - 1].  Setting it to 0
// makes the stack empty.
extern int top;

// Stores value on top.  On a full stack: "Stack-Overflow.", a key press, exit 1.
void push(std::int32_t value);

// Removes the top value and returns it.  On an empty stack: "Stack-Underflow.",
// a key press, exit 1.
std::int32_t pop();
