// Runs the whole dialogue in-process on any input and compares every byte it
// writes with a model: the stack never holds more than 50 values, each answer
// is the newest value pushed and not yet shown, each rejected word gives one
// message, a stop ends the dialogue with its message, and input that fails
// ends it with status 1 and its report on standard error.
#include <cstdio>
#include <string>
#include <vector>

#include "dialogue.hpp"
#include "fuzz_input.hpp"
#include "output.hpp"
#include "platform.hpp"
#include "reference.hpp"
#include "stack.hpp"

namespace {

std::string written;
std::string reported;  // what the program writes to standard error
struct Stopped {};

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
        if (read.token == Token::end_of_input || (read.token == Token::number && read.value == -1))
            return out;
        if (read.token == Token::not_a_number) {
            out += "Bitte eine ganze Zahl von -2147483648 bis 2147483647 eingeben.\n";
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

ssize_t keep_report(void*, const char* bytes, std::size_t count) {
    reported.append(bytes, count);
    return static_cast<ssize_t>(count);
}

}  // namespace

// The platform layer of this fuzzer.
std::ptrdiff_t read_input(char* buffer, std::size_t capacity) {
    return fill_from_input(buffer, capacity);
}

std::size_t write_output(const char* bytes, std::size_t count) {
    written.append(bytes, count);
    return count;
}

bool output_is_terminal() {
    return false;
}

void wait_for_key() {
    CHECK(top >= 0 && top <= STACK_SIZE);
    throw Stopped{};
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
    if (!start_input(data, size))
        return 0;
    Outcome outcome;
    const std::string expected =
        expected_dialogue(reference_reads(unread_input, ends_in_failure), outcome);

    written.clear();
    reported.clear();
    bool stopped = false;
    try {
        CHECK(run_dialogue() == (outcome == Outcome::input_fails ? 1 : 0));
    } catch (const Stopped&) {
        stopped = true;
        CHECK(finish_output(1) == 1);
    }
    CHECK(stopped == (outcome == Outcome::stops));
    CHECK(top >= 0 && top <= STACK_SIZE);
    CHECK(written == expected);
    CHECK(reported ==
          (outcome == Outcome::input_fails ? "Die Eingabe konnte nicht gelesen werden.\n" : ""));
    return 0;
}
