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

inline void reference_append_utf8(std::string& text, unsigned long c) {
    if (c < 0x80) {
        text += static_cast<char>(c);
    } else if (c < 0x800) {
        text += {static_cast<char>(0xc0 + c / 64), static_cast<char>(0x80 + c % 64)};
    } else if (c < 0x10000) {
        text += {static_cast<char>(0xe0 + c / 4096), static_cast<char>(0x80 + c / 64 % 64),
                 static_cast<char>(0x80 + c % 64)};
    } else {
        text += {static_cast<char>(0xf0 + c / 262144), static_cast<char>(0x80 + c / 4096 % 64),
                 static_cast<char>(0x80 + c / 64 % 64), static_cast<char>(0x80 + c % 64)};
    }
}

// UTF-16 as UTF-8, the byte-order mark included: a surrogate without its
// pair is U+FFFD, and so is what is left at the end that is no character (a
// last byte alone, a high surrogate, or both).
inline std::string reference_utf8_of_utf16(std::string_view input, bool big_endian) {
    std::vector<unsigned long> units;
    for (std::size_t i = 0; i + 1 < input.size(); i += 2) {
        const auto first = static_cast<unsigned char>(input[i]);
        const auto second = static_cast<unsigned char>(input[i + 1]);
        units.push_back(big_endian ? first * 256ul + second : second * 256ul + first);
    }
    const auto is_high = [](unsigned long unit) { return unit >= 0xd800 && unit < 0xdc00; };
    const auto is_low = [](unsigned long unit) { return unit >= 0xdc00 && unit < 0xe000; };
    std::string text;
    bool left_at_end = input.size() % 2 != 0;
    for (std::size_t i = 0; i < units.size(); ++i) {
        if (is_high(units[i]) && i + 1 < units.size() && is_low(units[i + 1])) {
            reference_append_utf8(text, 0x10000 + (units[i] - 0xd800) * 1024 + units[i + 1] - 0xdc00);
            ++i;
        } else if (is_high(units[i]) && i + 1 == units.size()) {
            left_at_end = true;
        } else if (is_high(units[i]) || is_low(units[i])) {
            reference_append_utf8(text, 0xfffd);
        } else {
            reference_append_utf8(text, units[i]);
        }
    }
    if (left_at_end)
        reference_append_utf8(text, 0xfffd);
    return text;
}

// Every read until the end of input, the end included: a failed read when
// the input ends in one.  Input that begins with a UTF-16 byte-order mark is
// read as UTF-8, but at a terminal, and a UTF-8 byte-order mark at the start
// is skipped.
inline std::vector<ReferenceRead> reference_reads(std::string_view bytes, bool fails_at_end,
                                                  bool at_terminal) {
    std::string utf8;
    if (!at_terminal && (bytes.starts_with("\xff\xfe") || bytes.starts_with("\xfe\xff")))
        utf8 = reference_utf8_of_utf16(bytes, bytes[0] == '\xfe');
    const std::string_view input = utf8.empty() ? bytes : utf8;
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
