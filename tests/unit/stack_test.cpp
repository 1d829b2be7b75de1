#include <gtest/gtest.h>

#include <cstdlib>

#include <unistd.h>

#include "output.hpp"
#include "stack.hpp"

namespace {

class StackTest : public testing::Test {
protected:
    void SetUp() override { top = 0; }
};

TEST_F(StackTest, PopReturnsValuesNewestFirst) {
    push(3);
    push(8);
    EXPECT_EQ(pop(), 8);
    EXPECT_EQ(pop(), 3);
    EXPECT_EQ(top, 0);
}

TEST_F(StackTest, StoresAnyValueUnchanged) {
    const std::int32_t values[] = {INT32_MIN, -5, 1, INT32_MAX};
    for (auto value : values)
        push(value);
    for (int i = 3; i >= 0; --i)
        EXPECT_EQ(pop(), values[i]);
}

TEST_F(StackTest, HoldsStackSizeValues) {
    for (int i = 1; i <= STACK_SIZE; ++i)
        push(i);
    EXPECT_EQ(top, STACK_SIZE);
    // A full stack still gives room again after a pop.
    EXPECT_EQ(pop(), STACK_SIZE);
    push(77);
    EXPECT_EQ(pop(), 77);
    for (int i = STACK_SIZE - 1; i >= 1; --i)
        EXPECT_EQ(pop(), i);
}

// The stop sequence writes to standard output and waits for a key.  In the
// dying child, standard output is sent to standard error, where the death
// test looks for the message.  On POSIX, setsid() leaves the controlling
// terminal, so that the wait ends at once; the Windows tests run without a
// console.
void as_stopped_child() {
#ifndef _WIN32
    setsid();
#endif
    dup2(STDERR_FILENO, STDOUT_FILENO);
}

using StackDeathTest = StackTest;

TEST_F(StackDeathTest, PopOnEmptyStackStopsWithStatusOne) {
    EXPECT_EXIT((as_stopped_child(), pop()), testing::ExitedWithCode(1), "^Stack-Underflow\\.\n$");
}

TEST_F(StackDeathTest, PopAfterLastValueStops) {
    push(3);
    pop();
    EXPECT_EXIT((as_stopped_child(), pop()), testing::ExitedWithCode(1), "^Stack-Underflow\\.\n$");
}

TEST_F(StackDeathTest, PushOntoFullStackStopsWithStatusOne) {
    for (int i = 1; i <= STACK_SIZE; ++i)
        push(i);
    EXPECT_EXIT((as_stopped_child(), push(51)), testing::ExitedWithCode(1), "^Stack-Overflow\\.\n$");
}

}  // namespace

// The stop ends the process as the program's does.
void end_program(int status) {
    std::exit(status);
}
