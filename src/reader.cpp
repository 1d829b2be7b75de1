#include "reader.hpp"

namespace {

// The C locale's white space, which is all that "%d" skips.
bool is_space(int c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

bool is_digit(int c) {
    return c >= '0' && c <= '9';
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
    const std::ptrdiff_t count = fill_(buffer_, sizeof buffer_);
    next_ = 0;
    if (count <= 0) {
        end_ = 0;
        ended_ = true;
        failed_ = count < 0;
        return no_more_input;
    }
    end_ = static_cast<std::size_t>(count);
    return static_cast<unsigned char>(buffer_[0]);
}

void Reader::discard_word() {
    for (int c = peek(); c != no_more_input && !is_space(c); c = peek())
        ++next_;
}

Token Reader::next(std::int32_t& value) {
    int c = peek();
    while (is_space(c)) {
        ++next_;
        c = peek();
    }
    if (c == no_more_input)
        return failed_ ? Token::input_failed : Token::end_of_input;

    const bool negative = c == '-';
    if (c == '-' || c == '+') {
        ++next_;
        c = peek();
    }
    if (!is_digit(c)) {
        discard_word();
        return Token::not_a_number;
    }

    // The magnitude may reach 2147483648 only for a negative number.  Past
    // the limit the rest of the word is skipped, so 64 bits always hold it.
    const std::uint64_t limit = negative ? 2147483648u : 2147483647u;
    std::uint64_t magnitude = 0;
    do {
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
        if (magnitude > limit) {
            discard_word();
            return Token::not_a_number;
        }
        ++next_;
        c = peek();
    } while (is_digit(c));

    const auto bits = static_cast<std::uint32_t>(magnitude);
    value = static_cast<std::int32_t>(negative ? 0u - bits : bits);
    return Token::number;
}
