#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "chunked_input.hpp"
#include "reader.hpp"

namespace {

using chunked_input::chunks_given;
using chunked_input::failure;

// What a read gives, written as in the table: a number, "?'word'" for input
// that is not a number, with the bytes passed over as the reader keeps them
// ("..." after them when the word was longer), "end" for the end of input,
// "failed" for a failed read.
std::string describe(const Reader& reader, Token token, std::int32_t value) {
    switch (token) {
    case Token::number:
        return std::to_string(value);
    case Token::not_a_number:
        return "?'" + std::string(reader.passed_over()) +
               (reader.passed_over_cut_short() ? "...'" : "'");
    case Token::end_of_input:
        return "end";
    case Token::input_failed:
        return "failed";
    }
    return "";
}

// Reads until the end of input and lists what each read gave.
std::string read_all(std::vector<std::string> input) {
    chunked_input::start(std::move(input));
    Reader reader(chunked_input::fill);
    std::string reads;
    for (int i = 0; i < 100; ++i) {
        std::int32_t value = 12345;
        const Token token = reader.next(value);
        if (token != Token::number) {
            EXPECT_EQ(value, 12345) << "a read without a number changed the value";
        }
        reads += describe(reader, token, value);
        if (token == Token::end_of_input || token == Token::input_failed)
            return reads;
        reads += ' ';
    }
    return reads + "(no end)";
}

// The input in pieces of size bytes and the rest.
std::vector<std::string> in_pieces(std::string_view input, std::size_t size) {
    std::vector<std::string> pieces;
    for (; !input.empty(); input.remove_prefix(std::min(size, input.size())))
        pieces.emplace_back(input.substr(0, size));
    return pieces;
}

struct Case {
    const char* name;
    std::vector<std::string> input;
    std::string reads;
};

void PrintTo(const Case& c, std::ostream* out) {
    *out << c.name;
}

class ReaderTable : public testing::TestWithParam<Case> {};

TEST_P(ReaderTable, ReadsAsScanfAndRejectsTheRest) {
    EXPECT_EQ(read_all(GetParam().input), GetParam().reads);
}

INSTANTIATE_TEST_SUITE_P(Reader, ReaderTable, testing::Values(
    // Numbers, signs and the white space between them.
    Case{"empty", {""}, "end"},
    Case{"one_number", {"42"}, "42 end"},
    Case{"white_space_before", {" \t\n\v\f\r-7\n"}, "-7 end"},
    Case{"signs_and_zeros", {"+7 -0 +0"}, "7 0 0 end"},
    Case{"leading_zeros", {"0000000000042"}, "42 end"},
    Case{"range_edges", {"2147483647 -2147483648"}, "2147483647 -2147483648 end"},
    // The first character after the digits is left for the next read.
    Case{"minus_ends_number", {"5-3"}, "5 -3 end"},
    Case{"plus_ends_number", {"5+3"}, "5 3 end"},
    Case{"letters_end_number", {"12abc 7"}, "12 ?'abc' 7 end"},
    Case{"comma_ends_number", {"1,5 2"}, "1 ?',5' 2 end"},
    // A word that is not a number is passed over up to the next white space,
    // and kept as far as it is shown.
    Case{"letters", {"abc 7"}, "?'abc' 7 end"},
    Case{"two_signs", {"+-3 7"}, "?'+-3' 7 end"},
    Case{"lone_sign_then_blank", {"- 7"}, "?'-' 7 end"},
    Case{"lone_sign_at_end", {"-"}, "?'-' end"},
    Case{"letter_then_sign", {"x-3"}, "?'x-3' end"},
    Case{"nul_byte", {std::string("\0" "5 6", 4)}, "?'" + std::string("\0" "5", 2) + "' 6 end"},
    Case{"umlaut_and_escape", {"\xc3\xa4 \x1b[A 8"}, "?'\xc3\xa4' ?'\x1b[A' 8 end"},
    Case{"each_word_its_own", {"abcdefgh xy"}, "?'abcdefgh' ?'xy' end"},
    Case{"twenty_bytes_whole", {"abcdefghijklmnopqrst 1"}, "?'abcdefghijklmnopqrst' 1 end"},
    Case{"twenty_one_bytes_cut", {"abcdefghijklmnopqrstu 1"}, "?'abcdefghijklmnopqrst...' 1 end"},
    Case{"long_word_cut", in_pieces(std::string(100000, 'a') + " 1", 4096),
         "?'aaaaaaaaaaaaaaaaaaaa...' 1 end"},
    // Outside the 32-bit range, including anything stuck to the digits.
    Case{"just_past_range", {"2147483648 -2147483649 1"}, "?'2147483648' ?'-2147483649' 1 end"},
    Case{"too_long_then_letter", {"99999999999x 1"}, "?'99999999999x' 1 end"},
    Case{"too_long_then_sign", {"99999999999-3 1"}, "?'99999999999-3' 1 end"},
    Case{"far_too_long", {"-99999999999999999999999999 1"}, "?'-9999999999999999999...' 1 end"},
    // Numbers and words that span the pieces in which the input arrives.
    Case{"number_across_pieces", {"12", "34", "\n"}, "1234 end"},
    Case{"sign_across_pieces", {"-", "5"}, "-5 end"},
    Case{"too_large_across_pieces", {"2147483", "648 3"}, "?'2147483648' 3 end"},
    Case{"word_across_pieces", {"ab", "c", " 4"}, "?'abc' 4 end"},
    Case{"word_byte_by_byte", in_pieces("5,abcdefghijklmnopqrstuvwxyz 4", 1),
         "5 ?',abcdefghijklmnopqrs...' 4 end"},
    Case{"empty_piece_ends_input", {"4", " ", "", "5"}, "4 end"},
    // A UTF-8 byte-order mark at the very start is skipped, also in pieces;
    // anywhere else, or only part of one, it is part of a word.
    Case{"byte_order_mark", {"\xef\xbb\xbf" "5 6"}, "5 6 end"},
    Case{"byte_order_mark_alone", {"\xef\xbb\xbf"}, "end"},
    Case{"byte_order_mark_then_blank", {"\xef\xbb\xbf -2"}, "-2 end"},
    Case{"byte_order_mark_in_pieces", {"\xef", "\xbb", "\xbf" "5"}, "5 end"},
    Case{"byte_order_mark_twice", {"\xef\xbb\xbf\xef\xbb\xbf" "5 6"},
         "?'\xef\xbb\xbf" "5' 6 end"},
    Case{"byte_order_mark_after_blank", {" \xef\xbb\xbf" "5 6"}, "?'\xef\xbb\xbf" "5' 6 end"},
    Case{"byte_order_mark_later", {"5 \xef\xbb\xbf" "6"}, "5 ?'\xef\xbb\xbf" "6' end"},
    Case{"part_of_byte_order_mark", {"\xef\xbb" "5 6"}, "?'\xef\xbb" "5' 6 end"},
    Case{"part_of_byte_order_mark_in_pieces", {"\xef", "\xbb", "x 6"}, "?'\xef\xbbx' 6 end"},
    Case{"part_of_byte_order_mark_at_end", {"\xef", "\xbb"}, "?'\xef\xbb' end"},
    // UTF-16 is read as UTF-8, its mark as UTF-8's.
    Case{"utf16_little_endian", {"\xff\xfe" + std::string("-\0" "7\0 \0\xe4\0", 8)},
         "-7 ?'\xc3\xa4' end"},
    Case{"utf16_big_endian_in_pieces", {"\xfe", "\xff", std::string("\0" "5\0", 3), "0"},
         "50 end"},
    Case{"utf16_byte_order_mark_twice", {"\xff\xfe\xff\xfe" + std::string("5\0", 2)},
         "?'\xef\xbb\xbf" "5' end"},
    // A failed read ends the input too, after what came before it.
    Case{"failure_at_once", {failure}, "failed"},
    Case{"failure_after_a_number", {"4 ", failure}, "4 failed"},
    Case{"failure_cuts_a_number", {"12", failure, "34"}, "12 failed"},
    Case{"failure_cuts_a_word", {"ab", failure}, "?'ab' failed"}),
    [](const testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

TEST(Reader, DoesNotAskForMoreInputThanTheNumberNeeds) {
    // At a terminal, asking for more than the line typed would block.
    chunked_input::start({"5\n", "6\n"});
    Reader reader(chunked_input::fill);
    std::int32_t value = 0;
    ASSERT_EQ(reader.next(value), Token::number);
    EXPECT_EQ(value, 5);
    EXPECT_EQ(chunks_given, 1u);
    ASSERT_EQ(reader.next(value), Token::number);
    EXPECT_EQ(value, 6);
    EXPECT_EQ(chunks_given, 2u);
}

TEST(Reader, KeepsReportingTheEndOnceReached) {
    for (const std::string& end : {std::string(), failure}) {
        chunked_input::start({"1", end, "2"});
        Reader reader(chunked_input::fill);
        std::int32_t value = 0;
        const Token ended = end == failure ? Token::input_failed : Token::end_of_input;
        EXPECT_EQ(reader.next(value), Token::number);
        EXPECT_EQ(reader.next(value), ended);
        EXPECT_EQ(reader.next(value), ended);
        EXPECT_EQ(chunks_given, 2u);
    }
}

TEST(Reader, RefillsAcrossFullBuffers) {
    // A long run of white space and a number across the buffer's edge.
    // The first fill takes two bytes, the next whole buffers.
    const std::string spaces(Reader::capacity - 2, ' ');
    EXPECT_EQ(read_all({"  ", spaces + "12", "34 5"}), "1234 5 end");
    const std::string block_of_x(Reader::capacity, 'x'), block_of_y(Reader::capacity, 'y');
    EXPECT_EQ(read_all({"  ", block_of_x, block_of_y, " 9"}),
              "?'xxxxxxxxxxxxxxxxxxxx...' 9 end");
    // A word that starts at a buffer's last byte is kept whole.
    EXPECT_EQ(read_all({"  ", spaces + "1,", "5 6"}), "1 ?',5' 6 end");
}

}  // namespace
