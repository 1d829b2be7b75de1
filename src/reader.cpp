#include "reader.hpp"

#include <cerrno>
#include <cstring>

namespace {

// The C locale's white space, which is all that "%d" skips.
bool is_space(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(int c) {
    return c >= '0' && c <= '9';
}

// The number of a magnitude up to 2147483648 and its sign.  The two's
// complement is taken with a mask, not a choice: a sign that changes at
// random from number to number would make a branch here miss half the time.
std::int32_t with_sign(std::uint64_t magnitude, bool negative) {
    const std::uint32_t mask = 0u - static_cast<std::uint32_t>(negative);
    return static_cast<std::int32_t>((static_cast<std::uint32_t>(magnitude) ^ mask) - mask);
}

}  // namespace

// The character at the read position; no_more_input once the input has ended.
inline int Reader::peek() {
    if (next_ == end_) [[unlikely]]
        return refill();
    return static_cast<unsigned char>(buffer_[next_]);
}

// Fetches more input when all is used.  Once the input has ended or failed,
// it stays so.
int Reader::refill() {
    if (ended_)
        return no_more_input;
    if (in_word_) {
        keep_word(end_);
        word_ = 0;
    }
    const std::ptrdiff_t count = input_.fill(buffer_, capacity);
    next_ = 0;
    end_ = count > 0 ? static_cast<std::size_t>(count) : 0;
    buffer_[end_] = stop_mark;
    if (count <= 0) {
        ended_ = true;
        failed_ = count < 0;
        read_error_ = failed_ ? errno : 0;
        return no_more_input;
    }
    return static_cast<unsigned char>(buffer_[0]);
}

// The common case, tried first: a number of at most 10 digits that stands
// whole in the buffer, with the character that ends it.  The stop mark after
// the buffered input is no white space, sign or digit, so the scan needs no
// bounds checks.  Anything else is left to the general path, which starts
// from the same place.
inline bool Reader::next_in_buffer(std::int32_t& value) {
    const char* at = buffer_ + next_;
    while (is_space(*at))
        ++at;
    const bool negative = *at == '-';
    at += negative || *at == '+';

    // At most eleven steps, each taking a digit, left at the first byte that
    // is none: the stop mark at the latest.  The compiler unrolls it: each
    // step looks at a fixed offset, with no loop test, and the way out after
    // each length is a branch of its own, which predicts better than one loop
    // end for all lengths.  The way out is a break, not a flag that keeps the
    // later steps from taking: Clang compiled the flag as written, with no
    // branch, so that every number paid for all eleven steps (a third more
    // time than GCC's build, which made branches of it).
    const char* const digits = at;
    std::uint64_t magnitude = 0;
    for (std::size_t i = 0; i < lookahead; ++i) {
        const unsigned digit = static_cast<unsigned char>(digits[i]) - unsigned{'0'};
        if (digit >= 10)
            break;
        magnitude = magnitude * 10 + digit;
        ++at;
    }

    // No digits (the count wraps) or more than ten, the end of what is
    // buffered, or past the range.
    const auto digit_count = static_cast<std::size_t>(at - digits);
    if (digit_count - 1 >= 10 || at == buffer_ + end_ || magnitude > 2147483647u + negative)
        return false;
    next_ = static_cast<std::size_t>(at - buffer_);
    value = with_sign(magnitude, negative);
    return true;
}

// The word starts at the read position.
void Reader::start_word() {
    in_word_ = true;
    word_ = next_;
    passed_over_size_ = 0;
}

// Keeps the word's bytes in the buffer up to end, as far as they are shown.
void Reader::keep_word(std::size_t end) {
    const std::size_t count = std::min(end - word_, sizeof passed_over_ - passed_over_size_);
    std::memcpy(passed_over_ + passed_over_size_, buffer_ + word_, count);
    passed_over_size_ += count;
}

// Passes over the rest of the word, up to the next white space.
Token Reader::reject_word() {
    for (int c = peek(); c != no_more_input && !is_space(c); c = peek())
        ++next_;
    keep_word(next_);
    in_word_ = false;
    return Token::not_a_number;
}

// Notepad's "UTF-8 with BOM" begins the file with a byte-order mark, which
// is no number: it is skipped.  Returns false when the input begins with a
// part of one only, which then begins a word.
bool Reader::skip_byte_order_mark() {
    constexpr unsigned char mark[] = {0xef, 0xbb, 0xbf};
    start_word();
    std::size_t matched = 0;
    while (matched < sizeof mark && peek() == mark[matched]) {
        ++next_;
        ++matched;
    }
    in_word_ = matched != 0 && matched != sizeof mark;
    return !in_word_;
}

Token Reader::next(std::int32_t& value) {
    if (next_in_buffer(value))
        return Token::number;
    return next_in_general(value);
}

// Everything but the common case, out of line: inlined, it cost the loop
// around the common case a few registers, and the dialogue 3 to 5 percent of
// its time.  The first call always comes here, as the buffer is empty: the
// fast path finds no digits in it.
[[gnu::noinline]] Token Reader::next_in_general(std::int32_t& value) {
    if (at_start_) [[unlikely]] {
        at_start_ = false;
        if (!skip_byte_order_mark())
            return reject_word();
    }
    int c = peek();
    while (is_space(c)) {
        ++next_;
        c = peek();
    }
    if (c == no_more_input)
        return failed_ ? Token::input_failed : Token::end_of_input;
    start_word();
    return read_word(c, value);
}

// A sign and digits from c on, the word's first character.
Token Reader::read_word(int c, std::int32_t& value) {
    const bool negative = c == '-';
    if (c == '-' || c == '+') {
        ++next_;
        c = peek();
    }
    if (!is_digit(c))
        return reject_word();

    // The magnitude may reach 2147483648 only for a negative number.  Past
    // the limit the rest of the word is skipped, so 64 bits always hold it.
    const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
    std::uint64_t magnitude = 0;
    do {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
        if (magnitude > limit)
            return reject_word();
        ++next_;
        c = peek();
    } while (is_digit(c));

    in_word_ = false;
    value = with_sign(magnitude, negative);
    return Token::number;
}
