// Runs the whole dialogue in-process on any input and compares every byte it
// writes with a model: the stack never holds more than 50 values, each answer
// is the newest value pushed and not yet shown, each rejected word gives one
// message, and a stop ends the dialogue with its message.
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
struct Stopped {};

std::string expected_dialogue(const std::vector<ReferenceRead>& reads, bool& stops) {
    std::string out = "Stack speichert bis zu 50 Zahlen (FILO):\n\r"
                      "(Eingabe von 0 zur Abfrage, von -1 zur Beendigung)\n\n\r";
    std::vector<std::int32_t> model;
    stops = false;
    for (const ReferenceRead& read : reads) {
        out += "Geben Sie einen Wert an: ";
        if (read.token == Token::end_of_input || (read.token == Token::number && read.value == -1))
            return out;
        if (read.token == Token::not_a_number) {
            out += "Bitte eine ganze Zahl von -2147483648 bis 2147483647 eingeben.\n";
        } else if (read.value == 0) {
            if (model.empty()) {
                stops = true;
                return out + "Stack-Underflow.\n";
            }
            out += "Der oberste Wert ist " + std::to_string(model.back()) + "\n";
            model.pop_back();
        } else {
            if (model.size() == 50) {
                stops = true;
                return out + "Stack-Overflow.\n";
            }
            model.push_back(read.value);
        }
    }
    return out;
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

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (!start_input(data, size))
        return 0;
    bool should_stop;
    const std::string expected = expected_dialogue(reference_reads(unread_input), should_stop);

    written.clear();
    bool stopped = false;
    try {
        CHECK(run_dialogue() == 0);
    } catch (const Stopped&) {
        stopped = true;
        CHECK(finish_output(1) == 1);
    }
    CHECK(stopped == should_stop);
    CHECK(top >= 0 && top <= STACK_SIZE);
    CHECK(written == expected);
    return 0;
}
