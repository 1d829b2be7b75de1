// A deliberately plain reading of the whole input at once, to check the real
// reader against: no buffer, no refills, no arithmetic on the fly.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "reader.hpp"

struct ReferenceRead {
    Token token;
    std::int32_t value;
    std::string word;  // the word passed over, for Token::not_a_number
};

inline bool reference_is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline bool reference_is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Every read until the end of input, the end included: a failed read when
// the input ends in one.  A UTF-8 byte-order mark at the start is skipped.
inline std::vector<ReferenceRead> reference_reads(std::string_view input, bool fails_at_end) {
    std::vector<ReferenceRead> reads;
    std::size_t at = input.starts_with("\xef\xbb\xbf") ? 3 : 0;  // a byte-order mark
    for (;;) {
        while (at < input.size() && reference_is_space(input[at]))
            ++at;
        if (at == input.size()) {
            reads.push_back({fails_at_end ? Token::input_failed : Token::end_of_input, 0, {}});
            return reads;
        }
        const std::size_t start = at;
        const bool negative = input[at] == '-';
        if (input[at] == '+' || input[at] == '-')
            ++at;
        const std::size_t first_digit = at;
        while (at < input.size() && reference_is_digit(input[at]))
            ++at;
        std::string digits(input.substr(first_digit, at - first_digit));

        bool fits = false;
        long long value = 0;
        if (!digits.empty()) {
            digits.erase(0, std::min(digits.find_first_not_of('0'), digits.size() - 1));
            if (digits.size() <= 10) {
                value = std::stoll(digits);
                if (negative)
                    value = -value;
                fits = value >= -2147483648LL && value <= 2147483647LL;
            }
        }
        if (fits) {
            reads.push_back({Token::number, static_cast<std::int32_t>(value), {}});
        } else {
            while (at < input.size() && !reference_is_space(input[at]))
                ++at;
            reads.push_back({Token::not_a_number, 0, std::string(input.substr(start, at - start))});
        }
    }
}

// Bytes from outside as a message shows them: printable ASCII but the quote
// as it is, a backslash doubled, every other byte in octal.
inline std::string reference_shown(std::string_view bytes) {
    std::string text;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte == '\\') {
            text += "\\\\";
        } else if (byte >= 0x20 && byte <= 0x7e && byte != '\'') {
            text += c;
        } else {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", byte);
            text += octal;
        }
    }
    return text;
}
