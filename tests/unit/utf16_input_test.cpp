// The conversion of UTF-16 input, with a platform layer of the test's own
// that notes when the input is read as stored and says whether it is a
// terminal.
#include <gtest/gtest.h>

#include <cctype>
#include <cerrno>
#include <string>
#include <vector>

#include "chunked_input.hpp"
#include "platform.hpp"
#include "utf16_input.hpp"

namespace {

using chunked_input::failure;

// Set once the input has ended or failed: no read may come after.
bool ended;

// How many bytes had been read when the input was switched to its bytes as
// stored; npos while it was not.
std::size_t bytes_given_as_stored;

bool at_terminal;

std::ptrdiff_t fill_from_chunks(char* buffer, std::size_t capacity) {
    EXPECT_FALSE(ended) << "a read after the end";
    const std::ptrdiff_t count = chunked_input::fill(buffer, capacity);
    ended = count <= 0;
    return count;
}

// All that the input gives until its end, and how it ended: "" for the
// end, " (failed: EIO)" for a failed read with the error number kept.
void start_input(std::vector<std::string> input) {
    chunked_input::start(std::move(input));
    ended = false;
    bytes_given_as_stored = std::string::npos;
}

std::string convert_all(std::vector<std::string> input) {
    start_input(std::move(input));
    Utf16Input source(fill_from_chunks);
    std::vector<char> buffer(Utf16Input::most_converted);
    std::string converted;
    for (int i = 0; i < 1000; ++i) {
        errno = 0;
        const std::ptrdiff_t count = source.fill(buffer.data(), buffer.size());
        if (count == 0)
            return converted;
        if (count < 0)
            return converted + (errno == EIO ? " (failed: EIO)" : " (failed)");
        converted.append(buffer.data(), static_cast<std::size_t>(count));
    }
    return converted + " (no end)";
}

const std::string le = "\xff\xfe";
const std::string be = "\xfe\xff";
const std::string mark = "\xef\xbb\xbf";          // U+FEFF, the mark, in UTF-8
const std::string replacement = "\xef\xbf\xbd";   // U+FFFD in UTF-8
const std::string grinning_le("\x3d\xd8\x00\xde", 4);  // U+1F600, a surrogate pair

struct Case {
    const char* name;
    std::vector<std::string> input;
    std::string converted;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class Utf16InputTable : public testing::TestWithParam<Case> {};

TEST_P(Utf16InputTable, ConvertsAsItIsRead) {
    EXPECT_EQ(convert_all(GetParam().input), GetParam().converted);
    // Read as stored from right after a mark on, else never.
    std::string input;
    for (const std::string& chunk : GetParam().input)
        input += chunk;
    const bool marked = input.starts_with(le) || input.starts_with(be);
    EXPECT_EQ(bytes_given_as_stored, marked ? 2 : std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Utf16Input, Utf16InputTable, testing::Values(
    // Without a mark the bytes pass as they come.
    Case{"bytes", {"5 6\n", "ab"}, "5 6\nab"},
    Case{"empty", {}, ""},
    Case{"start of a mark alone", {"\xff"}, "\xff"},
    Case{"start of a mark, then more", {"\xff", "\xff" "5"}, "\xff\xff" "5"},
    Case{"mark of the other order twice", {"\xfe\xfe\xff"}, "\xfe\xfe\xff"},
    Case{"UTF-8 mark", {"\xef\xbb\xbf" "5"}, "\xef\xbb\xbf" "5"},
    Case{"failure at once", {failure}, " (failed: EIO)"},
    Case{"failure after the start of a mark", {"\xfe", failure}, "\xfe (failed: EIO)"},
    // UTF-16 of either byte order, the mark read in pieces too.
    Case{"mark alone", {le}, mark},
    Case{"little endian", {le + std::string("5\0\r\0\n\0\xe4\0\xac\x20", 10) + grinning_le},
         mark + "5\r\n\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"},
    Case{"big endian", {be + std::string("\0" "5\0\r\0\n\0\xe4\x20\xac\xd8\x3d\xde\x00", 14)},
         mark + "5\r\n\xc3\xa4\xe2\x82\xac\xf0\x9f\x98\x80"},
    Case{"mark in pieces", {"\xfe", std::string("\xff\0" "5", 3)}, mark + "5"},
    Case{"mark twice", {le + le}, mark + mark},
    Case{"NUL", {le + std::string("\0\0", 2)}, mark + std::string(1, '\0')},
    Case{"code unit across reads", {le + "5", std::string("\0", 1)}, mark + "5"},
    Case{"code units byte by byte", {le, "5", std::string("\0", 1), "\xe4", std::string("\0", 1)},
         mark + "5\xc3\xa4"},
    // Units that are no character, each U+FFFD; what is left at the end
    // that is no character, one.
    Case{"high surrogate before a character", {le + std::string("\x00\xd8" "5\0", 4)},
         mark + replacement + "5"},
    Case{"low surrogate alone", {le + std::string("\x00\xdc" "5\0", 4)}, mark + replacement + "5"},
    Case{"high surrogate before a pair", {le + std::string("\x00\xd8", 2) + grinning_le},
         mark + replacement + "\xf0\x9f\x98\x80"},
    Case{"pair in the wrong order", {le + std::string("\x00\xde\x3d\xd8", 4)}, mark + replacement + replacement},
    Case{"odd last byte", {le + std::string("5\0", 2) + "5"}, mark + "5" + replacement},
    Case{"high surrogate at the end", {le + std::string("\x00\xd8", 2)}, mark + replacement},
    Case{"high surrogate and odd byte at the end", {le + std::string("\x00\xd8" "5", 3)},
         mark + replacement},
    // A failed read ends the input too, after what came before it.
    Case{"failure after the mark", {le, failure}, mark + " (failed: EIO)"},
    Case{"failure after an odd byte", {le + "5", failure}, mark + replacement + " (failed: EIO)"},
    Case{"failure after a high surrogate", {le + std::string("\x3d\xd8", 2), failure},
         mark + replacement + " (failed: EIO)"}),
    [](const testing::TestParamInfo<Case>& param) {
        std::string name = param.param.name;
        for (char& c : name)
            c = std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
        return name;
    });

TEST(Utf16Input, SurrogatePairAcrossReads) {
    for (std::size_t split = 1; split < grinning_le.size(); ++split) {
        EXPECT_EQ(convert_all({le + grinning_le.substr(0, split), grinning_le.substr(split) + "5"}),
                  mark + "\xf0\x9f\x98\x80" + replacement)
            << "split after byte " << split;
    }
}

TEST(Utf16Input, WholeReadOfThreeByteCharactersFits) {
    // The euro sign, U+20AC, takes three bytes of UTF-8 for two of UTF-16.
    std::string euros;
    for (std::size_t i = 0; i < Utf16Input::utf16_capacity / 2 + 100; ++i)
        euros += "\xac\x20";
    std::string expected = mark;
    for (std::size_t i = 0; i < euros.size() / 2; ++i)
        expected += "\xe2\x82\xac";
    EXPECT_EQ(convert_all({le + euros}), expected);
}

TEST(Utf16Input, TerminalGivesItsBytesAndItsWholeLineAtOnce) {
    // A person types no UTF-16.  A first read of two bytes would leave the
    // rest of the line to the shell, which runs it as a command where the
    // program ends at once: the stop after "0" does not wait without a
    // terminal of its own (setsid).
    at_terminal = true;
    const std::string line = "0 echo x\n";
    start_input({line, "5\n"});
    Utf16Input source(fill_from_chunks);
    std::vector<char> buffer(Utf16Input::most_converted);
    EXPECT_EQ(source.fill(buffer.data(), buffer.size()), static_cast<std::ptrdiff_t>(line.size()));
    EXPECT_EQ(std::string(buffer.data(), line.size()), line);

    const std::string marked = le + std::string("5\0\n\0", 4);
    EXPECT_EQ(convert_all({marked, "6"}), marked + "6");
    EXPECT_EQ(bytes_given_as_stored, std::string::npos);
    at_terminal = false;
}

TEST(Utf16Input, DoesNotAskForMoreInputThanTheCharacterNeeds) {
    // At a terminal or a pipe, asking for more than has come would block.
    start_input({le + "5", std::string("\0", 1) + "6", std::string("\0", 1)});
    Utf16Input source(fill_from_chunks);
    std::vector<char> buffer(Utf16Input::most_converted);
    ASSERT_EQ(source.fill(buffer.data(), buffer.size()), 3);  // the mark
    EXPECT_EQ(source.fill(buffer.data(), buffer.size()), 1);
    EXPECT_EQ(buffer[0], '5');
    EXPECT_EQ(chunked_input::chunks_given, 2u);
}

}  // namespace

void read_input_as_stored() {
    EXPECT_EQ(bytes_given_as_stored, std::string::npos) << "switched twice";
    bytes_given_as_stored = chunked_input::bytes_given;
}

bool input_is_terminal() {
    return at_terminal;
}
