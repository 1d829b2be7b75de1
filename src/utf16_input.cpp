#include "utf16_input.hpp"

#include <cerrno>
#include <cstring>

#include "platform.hpp"

namespace {

// A code unit that is no character (a surrogate without its pair, a last
// byte alone) becomes U+FFFD, the replacement character, as in every
// decoder: no white space, sign or digit, so that its word is no number and
// the hint names it (\357\277\275).  Its bytes as they are could be either:
// a last byte alone of 0x35 would be a 5.
constexpr char32_t replacement = 0xfffd;

bool is_high_surrogate(unsigned unit) {
    return unit >= 0xd800 && unit <= 0xdbff;
}

bool is_low_surrogate(unsigned unit) {
    return unit >= 0xdc00 && unit <= 0xdfff;
}

// Writes the character in UTF-8 at `at` and returns the end of what it wrote.
char* put_utf8(char32_t c, char* at) {
    if (c < 0x80) {
        *at++ = static_cast<char>(c);
    } else if (c < 0x800) {
        *at++ = static_cast<char>(0xc0 | c >> 6);
        *at++ = static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        *at++ = static_cast<char>(0xe0 | c >> 12);
        *at++ = static_cast<char>(0x80 | (c >> 6 & 0x3f));
        *at++ = static_cast<char>(0x80 | (c & 0x3f));
    } else {
        *at++ = static_cast<char>(0xf0 | c >> 18);
        *at++ = static_cast<char>(0x80 | (c >> 12 & 0x3f));
        *at++ = static_cast<char>(0x80 | (c >> 6 & 0x3f));
        *at++ = static_cast<char>(0x80 | (c & 0x3f));
    }
    return at;
}

}  // namespace

std::ptrdiff_t Utf16Input::fill_otherwise(char* buffer, std::size_t capacity) {
    switch (form_) {
    case Form::unknown:
        return first_fill(buffer, capacity);
    case Form::ended:
        errno = end_error_;
        return end_count_;
    default:
        return next_converted(buffer);
    }
}

// The first read takes at most the two bytes of a byte-order mark, and where
// it took one that may begin a mark, the next takes the other: Windows' text
// mode translates what it reads, and must not have read a byte of UTF-16
// after the mark.  Whatever else the input is, it is then read as before.
// At a terminal the first read takes the whole line, as every read there:
// what it left would reach the shell as a command if the program ended
// before it read again.
std::ptrdiff_t Utf16Input::first_fill(char* buffer, std::size_t capacity) {
    if (input_is_terminal()) {
        form_ = Form::bytes;
        return fill_(buffer, capacity);
    }
    constexpr std::size_t mark_size = 2;
    std::size_t got = 0;
    do {
        const std::ptrdiff_t count = fill_(buffer + got, mark_size - got);
        if (count <= 0) {
            form_ = Form::ended;
            end_count_ = count;
            end_error_ = errno;
            return got > 0 ? static_cast<std::ptrdiff_t>(got) : count;
        }
        got += static_cast<std::size_t>(count);
    } while (got == 1 && (buffer[0] == '\xff' || buffer[0] == '\xfe'));

    form_ = got == mark_size && buffer[0] == '\xff' && buffer[1] == '\xfe'   ? Form::little_endian
            : got == mark_size && buffer[0] == '\xfe' && buffer[1] == '\xff' ? Form::big_endian
                                                                             : Form::bytes;
    if (form_ == Form::bytes)
        return static_cast<std::ptrdiff_t>(got);
    read_input_as_stored();
    std::memcpy(utf16_, buffer, mark_size);
    held_ = mark_size;
    return next_converted(buffer);
}

// Converts what is held, and reads more while that makes no whole character.
// At the end of input, what is held is no character.
std::ptrdiff_t Utf16Input::next_converted(char* buffer) {
    for (;;) {
        const char* const end = convert_held(buffer);
        if (end != buffer)
            return end - buffer;
        const std::ptrdiff_t count = fill_(utf16_ + held_, sizeof utf16_ - held_);
        if (count > 0) {
            held_ += static_cast<std::size_t>(count);
            continue;
        }
        form_ = Form::ended;
        end_count_ = count;
        end_error_ = errno;
        if (held_ == 0)
            return count;
        held_ = 0;
        return put_utf8(replacement, buffer) - buffer;
    }
}

// The code unit that starts at `at`, in the input's byte order.
unsigned Utf16Input::unit_at(std::size_t at) const {
    const unsigned first = static_cast<unsigned char>(utf16_[at]);
    const unsigned second = static_cast<unsigned char>(utf16_[at + 1]);
    return form_ == Form::little_endian ? first | second << 8 : first << 8 | second;
}

// Writes the whole characters held in UTF-8 at out and returns the end of
// what it wrote.  Keeps the rest for the next read: a code unit's first
// byte, a high surrogate that may have its pair in the next.
char* Utf16Input::convert_held(char* out) {
    std::size_t at = 0;
    while (held_ - at >= 2) {
        const unsigned unit = unit_at(at);
        if (is_high_surrogate(unit)) {
            if (held_ - at < 4)
                break;
            const unsigned next = unit_at(at + 2);
            if (is_low_surrogate(next)) {
                out = put_utf8(0x10000 + ((unit - 0xd800) << 10 | (next - 0xdc00)), out);
                at += 4;
                continue;
            }
        }
        const bool is_character = !is_high_surrogate(unit) && !is_low_surrogate(unit);
        out = put_utf8(is_character ? unit : replacement, out);
        at += 2;
    }
    held_ -= at;
    std::memmove(utf16_, utf16_ + at, held_);
    return out;
}
