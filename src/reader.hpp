// Reads whole numbers the way C's scanf("%d") does, but with every outcome
// defined: white space is skipped, then an optional '+' or '-' and decimal
// digits make the number.  The first character after the digits stays unread
// for the next call ("5-3" is 5, then -3).  A UTF-8 byte-order mark at the
// very start of the input is skipped; UTF-16 input is read as UTF-8
// (utf16_input.hpp).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "utf16_input.hpp"

enum class Token {
    number,        // value holds the number read
    not_a_number,  // no digits, or outside the 32-bit range; the word is skipped
    end_of_input,
    input_failed,  // the input could not be read; it has ended all the same
};

class Reader {
public:
    // Where the input comes from, as Utf16Input::Fill tells.
    using Fill = Utf16Input::Fill;

    // The most one fill is asked for: blocks of 64 KiB make the system calls
    // a small part of the time, as they do for the output.
    static constexpr std::size_t capacity = 64 * 1024;
    static_assert(capacity >= Utf16Input::most_converted);

    explicit Reader(Fill fill) : input_(fill) {}

    // Reads the next number.  When the input at hand is not a number, the
    // rest of it up to the next white space is passed over and value is left
    // as it was.  Asks for more input only when it needs another character.
    Token next(std::int32_t& value);

    // After Token::input_failed: the error number of the read that failed.
    int read_error() const { return read_error_; }

    // After Token::not_a_number: the first word_kept bytes of the word that
    // was passed over, and whether it was longer.
    static constexpr std::size_t word_kept = 20;
    std::string_view passed_over() const {
        return {passed_over_, std::min(passed_over_size_, word_kept)};
    }
    bool passed_over_cut_short() const { return passed_over_size_ > word_kept; }

private:
    static constexpr int no_more_input = -1;
    static constexpr char stop_mark = '\0';
    // How far the common case looks at once: ten digits and one more.
    static constexpr std::size_t lookahead = 11;

    bool next_in_buffer(std::int32_t& value);
    Token next_in_general(std::int32_t& value);
    int peek();
    int refill();
    bool skip_byte_order_mark();
    Token read_word(int c, std::int32_t& value);
    void start_word();
    void keep_word(std::size_t end);
    Token reject_word();

    Utf16Input input_;
    bool ended_ = false;
    bool failed_ = false;
    int read_error_ = 0;
    std::size_t next_ = 0;
    std::size_t end_ = 0;
    bool at_start_ = true;
    // The word being read: where it starts in the buffer, and its first
    // bytes as they pass, one more than shown to tell a longer word.
    bool in_word_ = false;
    std::size_t word_ = 0;
    char passed_over_[word_kept + 1] = {};
    std::size_t passed_over_size_ = 0;
    char buffer_[capacity + 1] = {stop_mark};  // the input and the stop mark
};
