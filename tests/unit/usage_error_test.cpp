#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "usage_error.hpp"

namespace {

std::vector<std::string> writes;

// The last line names the way to ask for the help that the help lists first,
// on Windows its own.
#ifdef _WIN32
const std::string help_line = "\nHilfe: stapel /?\n";
#else
const std::string help_line = "\nHilfe: stapel --help\n";
#endif

void keep(const char* bytes, std::size_t count) {
    writes.emplace_back(bytes, count);
}

std::string written() {
    std::string all;
    for (const std::string& part : writes)
        all += part;
    return all;
}

// Appends whole patterns until the length is reached, then cuts the excess: "abc" to 1024 grows to
// 1026 bytes and ends in "a". The pattern must not be empty, or the loop would not end.
std::string repeated(std::string_view pattern, std::size_t length) {
    std::string text;
    while (text.size() < length)
        text += pattern;
    text.resize(length);
    return text;
}

struct Case {
    const char* name;
    std::string argument;
    // Only what stands between the quotes; the test adds the text around it.
    std::string shown;
};

// Mirrors repeated("\x01\x7f", length): even positions hold byte 1, odd ones 127, and each becomes
// four characters, so 1025 bytes give 4100.
std::string escaped_repeats(std::size_t length) {
    std::string shown;
    for (std::size_t i = 0; i < length; ++i)
        shown += i % 2 == 0 ? "\\001" : "\\177";
    return shown;
}

const Case cases[] = {
    {"letters", "--hilfe", "--hilfe"},
    {"empty", "", ""},
    {"every printable byte", " ~!09AZaz", " ~!09AZaz"},
    {"control bytes", std::string("\x1b[2J\a\t\r\n\0x", 10), "\\033[2J\\007\\011\\015\\012\\000x"},
    {"delete", "x\x7f", "x\\177"},
    {"backslash", "a\\033", "a\\\\033"},
    {"quote", "'a'b'", "\\047a\\047b\\047"},
    {"UTF-8 letters", "Gr\xc3\xb6\xc3\x9f" "e", "Gr\\303\\266\\303\\237e"},
    {"invisible characters", "--he\xe2\x80\xa8lp\xe2\x80\x8b\xef\xb8\x8f\xf3\xa0\x80\x81",
     "--he\\342\\200\\250lp\\342\\200\\213\\357\\270\\217\\363\\240\\200\\201"},
    {"invalid UTF-8", "\xc3(\xff\xfe\x80", "\\303(\\377\\376\\200"},
    {"single-byte letters", "Stra\xdf" "e \xe4", "Stra\\337e \\344"},
    {"200 escaped bytes", repeated("\x01\x7f", 200), escaped_repeats(200)},
    // About the size of the text's buffer, 1 KiB: past its edge by a letter
    // and by an escape that does not fit whole.
    {"1023 letters", repeated("abc", 1023), repeated("abc", 1023)},
    {"1024 letters", repeated("abc", 1024), repeated("abc", 1024)},
    {"1025 letters", repeated("abc", 1025), repeated("abc", 1025)},
    {"100000 letters", repeated("abc", 100000), repeated("abc", 100000)},
    {"1023 escaped bytes", repeated("\x01\x7f", 1023), escaped_repeats(1023)},
    {"1024 escaped bytes", repeated("\x01\x7f", 1024), escaped_repeats(1024)},
    {"1025 escaped bytes", repeated("\x01\x7f", 1025), escaped_repeats(1025)},
    {"100000 escaped bytes", repeated("\x01\x7f", 100000), escaped_repeats(100000)},
};

// The whole text for every argument, in one write for one of usual length:
// up to 200 bytes, each of them shown as an escape.
TEST(UsageErrorTest, ShowsTheArgumentByOneRule) {
    for (const Case& c : cases) {
        writes.clear();
        write_usage_error("unerwartetes Argument", c.argument, keep);
        EXPECT_EQ(written(), "stapel: unerwartetes Argument '" + c.shown + "'" + help_line)
            << c.name;
        if (c.argument.size() <= 200) {
            EXPECT_EQ(writes.size(), 1u) << c.name;
        }
    }
}

TEST(UsageErrorTest, ProblemAloneIsOneWrite) {
    writes.clear();
    write_usage_error("zu viele Argumente", keep);
    EXPECT_EQ(writes, std::vector<std::string>{"stapel: zu viele Argumente" + help_line});
}

}  // namespace
