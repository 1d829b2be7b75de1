// The output buffer, with a platform layer of the test's own that records
// each write the program makes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "key_wait.hpp"
#include "output.hpp"
#include "platform.hpp"

namespace {

std::vector<std::string> writes;

// What the output code hands the platform's report of a failure.
struct Report {
    std::string what;
    int error;
    bool operator==(const Report&) const = default;
};
std::vector<Report> reports;

bool terminal;
bool writes_fail;
std::size_t largest_write;  // what the system takes in one write

class OutputTest : public testing::Test {
protected:
    void SetUp() override {
        writes.clear();
        reports.clear();
        terminal = false;
        writes_fail = false;
        largest_write = 1 << 20;
    }
};

TEST_F(OutputTest, FileGetsFullBlocksAndTheRestAtTheEnd) {
    using output_detail::capacity;
    start_output();
    const std::string prompt = "Geben Sie einen Wert an: ";
    const std::size_t prompts = 3 * capacity / prompt.size();
    for (std::size_t i = 0; i < prompts; ++i)
        print(prompt);
    print("Der oberste Wert ist ", INT32_MIN, "\n");
    const std::size_t total = prompts * prompt.size() + 33;
    ASSERT_EQ(writes.size(), total / capacity);  // nothing is written before it is full
    for (const std::string& block : writes)
        EXPECT_EQ(block.size(), capacity);
    EXPECT_EQ(finish_output(0), 0);
    ASSERT_EQ(writes.size(), total / capacity + 1);
    std::string all;
    for (const std::string& block : writes)
        all += block;
    EXPECT_EQ(all.size(), total);
    EXPECT_EQ(all.substr(all.size() - 33), "Der oberste Wert ist -2147483648\n");
}

TEST_F(OutputTest, TerminalGetsEachTextAtOnce) {
    terminal = true;
    start_output();
    print("Stack speichert bis zu ", 50, " Zahlen (FILO):\n\r");
    print("Geben Sie einen Wert an: ");
    EXPECT_EQ(writes, (std::vector<std::string>{"Stack speichert bis zu 50 Zahlen (FILO):\n\r",
                                                "Geben Sie einen Wert an: "}));
    EXPECT_EQ(finish_output(0), 0);
    EXPECT_EQ(writes.size(), 2u);
}

TEST_F(OutputTest, NumbersInSignedDecimal) {
    terminal = true;
    start_output();
    for (std::int32_t number : {0, 7, -5, 10, 99, 100, INT32_MAX, INT32_MIN})
        print("", number, "|");
    std::string all;
    for (const std::string& text : writes)
        all += text;
    EXPECT_EQ(all, "0|7|-5|10|99|100|2147483647|-2147483648|");
    finish_output(0);
}

// However little the system takes in one write, the rest follows, every byte
// once and in order, at a terminal and into a file, for texts shorter and
// longer than the buffer.
TEST_F(OutputTest, WriteTakingPartIsCarriedOn) {
    using output_detail::capacity;
    for (const bool at_terminal : {false, true}) {
        for (const std::size_t takes : {std::size_t{1}, std::size_t{1000}, capacity - 1, capacity}) {
            for (const std::size_t length : {std::size_t{1}, capacity - 1, capacity, 2 * capacity + 5}) {
                writes.clear();
                terminal = at_terminal;
                largest_write = takes;
                std::string text(length, '\0');
                for (std::size_t i = 0; i < length; ++i)
                    text[i] = static_cast<char>('a' + i % 23);
                start_output();
                print("<");
                print(text);
                EXPECT_EQ(finish_output(0), 0);
                std::string all;
                for (const std::string& part : writes)
                    all += part;
                EXPECT_TRUE(all == "<" + text)
                    << (at_terminal ? "at a terminal" : "into a file") << ", " << takes
                    << " bytes a write, a text of " << length;
            }
        }
    }
}

// Writing out before a wait writes what collected in the buffer, so that a
// file holds the whole session while the program waits.
TEST_F(OutputTest, FlushWritesWhatIsBufferedAtOnce) {
    start_output();
    print("Geben Sie einen Wert an: ");
    print("Stack-Underflow.\n");
    EXPECT_TRUE(writes.empty());
    flush_output();
    EXPECT_EQ(writes, (std::vector<std::string>{"Geben Sie einen Wert an: Stack-Underflow.\n"}));
    EXPECT_EQ(finish_output(1), 1);
    EXPECT_EQ(writes.size(), 1u);
}

// Each failure is reported once, with the system's reason, the input's
// before the output's, and makes the status 1 whatever status the program
// ends with otherwise.
TEST_F(OutputTest, FailuresAreReportedAndMakeTheStatusOne) {
    const Report input_failed{"Die Eingabe konnte nicht gelesen werden", EISDIR};
    const Report output_failed{"Die Ausgabe konnte nicht geschrieben werden", ENOSPC};
    struct Case {
        bool input_fails, output_fails;
        std::vector<Report> reports;
    };
    for (const Case& c : {Case{false, true, {output_failed}}, Case{true, false, {input_failed}},
                          Case{true, true, {input_failed, output_failed}}}) {
        writes.clear();
        reports.clear();
        writes_fail = c.output_fails;
        start_output();
        print("Geben Sie einen Wert an: ");
        EXPECT_EQ(c.input_fails ? finish_output_after_failed_input(EISDIR) : finish_output(0), 1);
        EXPECT_EQ(reports, c.reports);
        // What had collected is written out before the report.
        EXPECT_EQ(writes.size(), c.output_fails ? 0u : 1u);
    }
}

// A write that fails ends the program there and then, at a terminal with the
// text that failed, into a file with the first block that fills up: nothing
// the program would print or read afterwards matters to anyone.
using OutputDeathTest = OutputTest;

TEST_F(OutputDeathTest, FailedWriteEndsTheProgramAtOnce) {
    writes_fail = true;
    for (const bool at_terminal : {true, false}) {
        terminal = at_terminal;
        EXPECT_EXIT(
            {
                start_output();
                print("Geben Sie einen Wert an: ");
                // More than the buffer holds: at least 23 bytes each.
                for (std::size_t i = 0; i < output_detail::capacity / 20; ++i)
                    print("Der oberste Wert ist ", static_cast<std::int32_t>(i), "\n");
                std::exit(0);
            },
            testing::ExitedWithCode(1),
            "^report_failure\\(Die Ausgabe konnte nicht geschrieben werden, " +
                std::to_string(ENOSPC) + "\\)\n$")
            << (at_terminal ? "at a terminal" : "into a file");
    }
}

}  // namespace

std::ptrdiff_t read_input(char*, std::size_t) {
    return 0;
}

std::size_t write_output(const char* bytes, std::size_t count) {
    if (writes_fail) {
        errno = ENOSPC;
        return 0;
    }
    count = std::min(count, largest_write);
    writes.emplace_back(bytes, count);
    return count;
}

bool output_is_terminal() {
    return terminal;
}

void wait_for_key(std::string_view) {}

void end_program(int status) {
    std::exit(status);
}

// Recorded, and written on standard error for the death test, which sees
// only that.
void report_failure(const char* what, int error) {
    reports.push_back({what, error});
    std::fprintf(stderr, "report_failure(%s, %d)\n", what, error);
}
