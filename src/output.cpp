#include "output.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "platform.hpp"

namespace {

char buffer[4096];
std::size_t used;
bool at_terminal;
bool write_failed;

// Writes out the buffer, in as many writes as the system takes.  After a
// failed write the rest of the output is dropped: the status at the end
// reports the failure.
void flush() {
    for (const char* next = buffer; next != buffer + used && !write_failed;) {
        const std::size_t written = write_output(next, static_cast<std::size_t>(buffer + used - next));
        write_failed = written == 0;
        next += written;
    }
    used = 0;
}

void append_in_parts(std::string_view text) {
    while (!text.empty()) {
        const std::size_t part = std::min(text.size(), sizeof buffer - used);
        std::memcpy(buffer + used, text.data(), part);
        used += part;
        text.remove_prefix(part);
        if (used == sizeof buffer)
            flush();
    }
}

// Most texts fit in what is left of the buffer and take one copy.
inline void append(std::string_view text) {
    if (text.size() < sizeof buffer - used) [[likely]] {
        std::memcpy(buffer + used, text.data(), text.size());
        used += text.size();
    } else {
        append_in_parts(text);
    }
}

// The decimal digits of 0 to 99, two by two, so that a number takes half as
// many divisions.
constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes number in signed decimal to the end of digits; returns its text.
// The magnitude is worked on as unsigned, so that -2147483648 needs no care.
std::string_view to_decimal(std::int32_t number, char (&digits)[11]) {
    std::uint32_t magnitude = number < 0 ? 0u - static_cast<std::uint32_t>(number)
                                         : static_cast<std::uint32_t>(number);
    char* start = digits + sizeof digits;
    while (magnitude >= 100) {
        start -= 2;
        std::memcpy(start, digit_pairs + 2 * (magnitude % 100), 2);
        magnitude /= 100;
    }
    if (magnitude >= 10) {
        start -= 2;
        std::memcpy(start, digit_pairs + 2 * magnitude, 2);
    } else {
        *--start = static_cast<char>('0' + magnitude);
    }
    if (number < 0)
        *--start = '-';
    return {start, static_cast<std::size_t>(digits + sizeof digits - start)};
}

void end_of_text() {
    if (at_terminal)
        flush();
}

}  // namespace

void start_output() {
    at_terminal = output_is_terminal();
    used = 0;
    write_failed = false;
}

void print(std::string_view text) {
    append(text);
    end_of_text();
}

void print(std::string_view before, std::int32_t number, std::string_view after) {
    char digits[11];
    append(before);
    append(to_decimal(number, digits));
    append(after);
    end_of_text();
}

int finish_output(int status, bool input_failed) {
    flush();
    if (input_failed)
        std::fputs("Die Eingabe konnte nicht gelesen werden.\n", stderr);
    if (write_failed)
        std::fputs("Die Ausgabe konnte nicht geschrieben werden.\n", stderr);
    return input_failed || write_failed ? 1 : status;
}
