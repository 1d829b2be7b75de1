// How a message shows bytes that it quotes from outside the program, an
// argument or a word of the input, by one rule on every platform and in
// every locale: printable ASCII (0x20 to 0x7E) but the quote as it is, a
// backslash doubled, every other byte as a backslash and three octal digits
// (\047 for the quote, \033 for Escape, \303\237 for the UTF-8 bytes of ß).
// So the message cannot change the terminal that shows it, nor hide or
// reorder what it names (the quotes around it are its only ones), and it is
// ASCII, which every console code page shows alike.
#pragma once

#include <cstddef>

// The most that one byte takes when shown: a backslash and three digits.
inline constexpr std::size_t longest_shown_byte = 4;

// Writes how c is shown at `at` and returns the end of what it wrote.
inline char* show_byte(char c, char* at) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '\\') {
        at[0] = '\\';
        at[1] = '\\';
        return at + 2;
    }
    if (byte >= 0x20 && byte <= 0x7e && byte != '\'') {
        at[0] = c;
        return at + 1;
    }
    at[0] = '\\';
    at[1] = static_cast<char>('0' + (byte >> 6));
    at[2] = static_cast<char>('0' + (byte >> 3 & 7));
    at[3] = static_cast<char>('0' + (byte & 7));
    return at + 4;
}
