// Runs the whole dialogue in-process on any input and compares every byte it
// writes with a model: the stack never holds more than 50 values, each answer
// is the newest value pushed and not yet shown, each rejected word gives one
// hint that names its first bytes, a stop ends the program with its
// message, input that fails ends it with status 1 and its report, and
// output that cannot be written ends it at once with status 1 and its
// report.
//
// The first three bytes choose the output: bit 0 of the first makes it and
// the input a terminal, where the end of input ends the prompt's line, bit 1
// makes the writes fail for good once as many bytes as the next two bytes
// say (little-endian) have been written, and its other six bits choose how
// much each write takes (0: all it is given).  The rest is the input, as
// fuzz_input.hpp reads it.
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dialogue.hpp"
#include "fuzz_input.hpp"
#include "output.hpp"
#include "key_wait.hpp"
#include "platform.hpp"
#include "reference.hpp"
#include "stack.hpp"

namespace {

// The output of one run: how it behaves, what reached it, and what the
// program wrote to standard error.
bool at_terminal;
unsigned write_piece_seed;
bool writes_fail;
std::size_t fail_after;
std::size_t writes_made;
bool write_failed;
std::string written;
std::string reported;

// What the model expects of the whole run.
std::string expected;
bool waited;

// The program's end through end_program, which the stop and a failed write
// call; the dialogue's own end is its return.
struct Ended {
    int status;
};

enum class Outcome { ends, stops, input_fails };

std::string expected_dialogue(const std::vector<ReferenceRead>& reads, Outcome& outcome) {
    std::string out = "Stack speichert bis zu 50 Zahlen (FILO):\n\r"
                      "(Eingabe von 0 zur Abfrage, von -1 zur Beendigung)\n\n\r";
    std::vector<std::int32_t> model;
    outcome = Outcome::ends;
    for (const ReferenceRead& read : reads) {
        out += "Geben Sie einen Wert an: ";
        if (read.token == Token::input_failed) {
            outcome = Outcome::input_fails;
            return out;
        }
        if (read.token == Token::end_of_input)
            return at_terminal ? out + "\n" : out;
        if (read.token == Token::number && read.value == -1)
            return out;
        if (read.token == Token::not_a_number) {
            const bool cut = read.word.size() > Reader::word_kept;
            out += "Nicht verwendet: '" + reference_shown(read.word.substr(0, Reader::word_kept)) +
                   (cut ? "...'.\n" : "'.\n") +
                   "Bitte geben Sie eine ganze Zahl von -2147483648 bis 2147483647 ein.\n";
        } else if (read.value == 0) {
            if (model.empty()) {
                outcome = Outcome::stops;
                return out + "Stack-Underflow.\n";
            }
            out += "Der oberste Wert ist " + std::to_string(model.back()) + "\n";
            model.pop_back();
        } else {
            if (model.size() == 50) {
                outcome = Outcome::stops;
                return out + "Stack-Overflow.\n";
            }
            model.push_back(read.value);
        }
    }
    return out;
}

std::string report(const char* what, int error) {
    return std::string("stapel: ") + what + ": " + std::strerror(error) + "\n";
}

// Whether the write that fails is the last one, made as the dialogue ends:
// into a file the output is written in whole blocks of the buffer's size and
// the rest at the end; at a terminal each text is written at once, so nothing
// is left for the end.
bool fails_in_last_write(std::size_t total) {
    using output_detail::capacity;
    return !at_terminal && fail_after >= total / capacity * capacity;
}

ssize_t keep_report(void*, const char* bytes, std::size_t count) {
    reported.append(bytes, count);
    return static_cast<ssize_t>(count);
}

// At a terminal each text is on screen before the program reads or waits.
void check_all_printed_is_written() {
    CHECK(output_detail::used == 0);
    CHECK(expected.compare(0, written.size(), written) == 0);
}

}  // namespace

// The platform layer of this fuzzer.
std::ptrdiff_t read_input(char* buffer, std::size_t capacity) {
    CHECK(!write_failed);  // a failed write ends the program at once
    if (at_terminal)
        check_all_printed_is_written();
    const std::ptrdiff_t count = fill_from_input(buffer, capacity);
    if (count < 0)
        errno = EIO;
    return count;
}

std::size_t write_output(const char* bytes, std::size_t count) {
    CHECK(!write_failed);  // failed for good: nothing more is tried
    CHECK(count > 0);
    std::size_t size = count;
    if (write_piece_seed != 0)
        size = std::min(size, 1 + (write_piece_seed * ++writes_made) % 97);
    if (writes_fail)
        size = std::min(size, fail_after - written.size());
    if (size == 0) {
        write_failed = true;
        errno = ENOSPC;
        return 0;
    }
    written.append(bytes, size);
    CHECK(expected.compare(0, written.size(), written) == 0);
    return size;
}

bool output_is_terminal() {
    return at_terminal;
}

bool input_is_terminal() {
    return at_terminal;
}

bool input_end_leaves_line_open() {
    return at_terminal;
}

// The stop has written out everything, its message last, before it waits.
void wait_for_key(std::string_view) {
    CHECK(!write_failed);
    CHECK(top >= 0 && top <= STACK_SIZE);
    check_all_printed_is_written();
    CHECK(written == expected);
    waited = true;
}

void end_program(int status) {
    throw Ended{status};
}

void report_failure(const char* what, int error) {
    std::fprintf(stderr, "stapel: %s: %s\n", what, std::strerror(error));
}

// The program's messages on standard error are kept, to be checked; the
// fuzzer and the sanitizers report on the descriptor beneath.
extern "C" int LLVMFuzzerInitialize(int*, char***) {
    stderr = fopencookie(nullptr, "w", {nullptr, keep_report, nullptr, nullptr});
    CHECK(stderr != nullptr);
    std::setvbuf(stderr, nullptr, _IONBF, 0);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3 || !start_input(data + 3, size - 3))
        return 0;
    at_terminal = (data[0] & 1u) != 0;
    marked_as_utf16 = marked_as_utf16 && !at_terminal;  // a terminal's input is its bytes
    writes_fail = (data[0] & 2u) != 0;
    write_piece_seed = data[0] >> 2;
    fail_after = data[1] | std::size_t{data[2]} << 8;
    writes_made = 0;
    write_failed = false;
    written.clear();
    reported.clear();
    waited = false;

    Outcome outcome;
    expected = expected_dialogue(reference_reads(unread_input, ends_in_failure, at_terminal),
                                 outcome);
    const bool output_fails = writes_fail && expected.size() > fail_after;
    const bool input_failure_reported =
        outcome == Outcome::input_fails && (!output_fails || fails_in_last_write(expected.size()));
    std::string expected_report;
    if (input_failure_reported)
        expected_report += report("Die Eingabe konnte nicht gelesen werden", EIO);
    if (output_fails)
        expected_report += report("Die Ausgabe konnte nicht geschrieben werden", ENOSPC);
    const int expected_status = outcome == Outcome::ends && !output_fails ? 0 : 1;

    int status;
    try {
        status = run_dialogue();
    } catch (const Ended& ended) {
        status = ended.status;
    }
    CHECK(status == expected_status);
    CHECK(top >= 0 && top <= STACK_SIZE);
    CHECK(written == (output_fails ? expected.substr(0, fail_after) : expected));
    CHECK(write_failed == output_fails);
    CHECK(waited == (outcome == Outcome::stops && !output_fails));
    CHECK(reported == expected_report);
    return 0;
}
