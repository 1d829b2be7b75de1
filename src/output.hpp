// Everything the program says goes to standard output through here.  At a
// terminal each text is written before print returns; into a file or a pipe
// the texts collect in a buffer of 64 KiB, written whenever it is full, by
// flush_output and at the end.  A write that fails for good ends the program
// at once, with status 1 and a message on standard error.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

// Looks once whether standard output is a terminal and starts with an empty
// buffer and no failure.  Until it is called, output is buffered.
void start_output();

inline void print(std::string_view text);

// Whether start_output found standard output to be a terminal.
inline bool output_at_terminal();

// One text with a number in signed decimal between two parts.
inline void print(std::string_view before, std::int32_t number, std::string_view after);

// Writes out what is buffered now, before the program waits for a person:
// for a key, or for a line typed at a terminal.
void flush_output();

// Writes out what is buffered and returns the exit status to end with:
// status, or 1 when the output could not be written, which is reported on
// standard error.  The one place that decides the status after a failure.
int finish_output(int status);

// The same when the input could not be read, error saying why: that is
// reported first, and the status is 1.
int finish_output_after_failed_input(int error);

// Ends the process with status, as the stop and a failed write do: std::exit
// in the program (main.cpp); the tests and fuzz targets end their own way.
[[noreturn]] void end_program(int status);

// The buffer itself, for print, which runs once or twice for every number
// read.  Its common case, a text that fits in what is left of the buffer, is
// inline, so that the copies of the dialogue's texts compile for their known
// lengths.  Only this header and output.cpp change it (the dialogue's fuzzer
// reads it).
namespace output_detail {

// Blocks of 64 KiB make the system calls a small part of the time; blocks
// of 128 KiB measured no faster.
inline constexpr std::size_t capacity = 64 * 1024;
extern char buffer[capacity];
extern std::size_t used;
extern bool at_terminal;

// Fills the buffer up and writes it out as often as the text needs.
void append_in_parts(std::string_view text);

// Writes out what the buffer holds; when that fails, ends the program with
// the status of finish_output.
void flush();

inline char* copy(char* at, std::string_view text) {
    std::memcpy(at, text.data(), text.size());
    return at + text.size();
}

inline void end_of_text(char* end) {
    used = static_cast<std::size_t>(end - buffer);
    if (at_terminal)
        flush();
}

// The longest number: a sign and ten digits.
inline constexpr std::size_t longest_number = 11;

// The decimal digits of 0 to 99, two by two, so that a number takes half as
// many divisions.
inline constexpr char digit_pairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes number in signed decimal so that it ends at end; returns where it
// starts.  The magnitude is worked on as unsigned, so that -2147483648 needs
// no care.
inline char* to_decimal(std::int32_t number, char* end) {
    std::uint32_t magnitude = number < 0 ? 0u - static_cast<std::uint32_t>(number)
                                         : static_cast<std::uint32_t>(number);
    char* start = end;
    while (magnitude >= 100) {
        start -= 2;
        std::memcpy(start, digit_pairs + 2 * (magnitude % 100), 2);
        magnitude /= 100;
    }
    // The last one or two digits, and the sign, without a branch whose way
    // would change at random from number to number.
    start -= 2;
    std::memcpy(start, digit_pairs + 2 * magnitude, 2);
    start += magnitude < 10;
    start[-1] = '-';
    return start - (number < 0);
}

}  // namespace output_detail

inline bool output_at_terminal() {
    return output_detail::at_terminal;
}

// The first test is settled when compiling for the dialogue's texts; it only
// keeps the compiler from warning of a copy past the buffer on the way that a
// longer text never takes.
inline void print(std::string_view text) {
    using namespace output_detail;
    if (text.size() < capacity && used + text.size() < capacity) [[likely]] {
        end_of_text(copy(buffer + used, text));
    } else {
        append_in_parts(text);
        end_of_text(buffer + used);
    }
}

// Inlined at each call, as GCC does not on its own: called at the query
// line, it cost a quarter more instructions for every command.
[[gnu::always_inline]] inline void print(std::string_view before, std::int32_t number,
                                          std::string_view after) {
    using namespace output_detail;
    // The number ends in the middle of digits, so that a copy of the longest
    // number's length from its start stays inside.
    char digits[2 * longest_number] = {};
    char* const end = digits + longest_number;
    const char* const start = to_decimal(number, end);
    const auto length = static_cast<std::size_t>(end - start);
    if (used + before.size() + longest_number + after.size() < capacity) [[likely]] {
        // A copy of fixed length compiles to a few moves; what it copies past
        // the number is overwritten by the text after it or left unused.
        char* const at = copy(buffer + used, before);
        std::memcpy(at, start, longest_number);
        end_of_text(copy(at + length, after));
    } else {
        append_in_parts(before);
        append_in_parts({start, length});
        append_in_parts(after);
        end_of_text(buffer + used);
    }
}
