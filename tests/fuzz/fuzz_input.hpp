// The fuzzers' input: the first byte chooses how the rest arrives.  Its low
// seven bits choose pieces of varying size as from a terminal or a pipe:
// from 1 to 61 bytes for 1 to 63, from 1 byte to the reader's whole buffer
// for 64 to 127, and for 0 whole buffers as from a file.
// Its high bit makes the input end in a read that fails instead of the end
// of input.  The rest is what the program reads.  Input that begins with a
// UTF-16 byte-order mark must be switched to its bytes as stored right after
// the mark, and other input never, as Windows' text mode needs; a fuzzer
// whose input is a terminal clears marked_as_utf16, as that input is bytes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include <unistd.h>

#include "platform.hpp"

// Reports on the descriptor itself, which the dialogue's fuzzer keeps apart
// from the program's own standard error.
#define CHECK(condition)                                                       \
    do {                                                                       \
        if (!(condition)) {                                                    \
            dprintf(STDERR_FILENO, "%s:%d: %s\n", __FILE__, __LINE__, #condition); \
            std::abort();                                                      \
        }                                                                      \
    } while (false)

inline std::string_view unread_input;
inline bool marked_as_utf16;
inline bool read_as_stored;
inline std::size_t bytes_given;
inline unsigned piece_seed;
inline bool ends_in_failure;
inline std::size_t pieces_given;
inline bool input_ended;

// Splits the fuzzer's bytes; false when there is not even the first byte.
inline bool start_input(const std::uint8_t* data, std::size_t size) {
    if (size == 0)
        return false;
    piece_seed = data[0] & 0x7fu;
    ends_in_failure = (data[0] & 0x80u) != 0;
    unread_input = {reinterpret_cast<const char*>(data) + 1, size - 1};
    marked_as_utf16 = unread_input.starts_with("\xff\xfe") || unread_input.starts_with("\xfe\xff");
    read_as_stored = false;
    bytes_given = 0;
    pieces_given = 0;
    input_ended = false;
    return true;
}

inline std::ptrdiff_t fill_from_input(char* buffer, std::size_t capacity) {
    CHECK(!input_ended);  // the end of input is final: no more reads after it
    const std::size_t largest = piece_seed < 64 ? 61 : capacity;
    std::size_t size = piece_seed == 0 ? capacity : 1 + (piece_seed * 40503u * ++pieces_given) % largest;
    size = std::min({size, capacity, unread_input.size()});
    CHECK(bytes_given + size <= 2 || read_as_stored == marked_as_utf16);
    std::memcpy(buffer, unread_input.data(), size);
    unread_input.remove_prefix(size);
    bytes_given += size;
    input_ended = size == 0;
    return input_ended && ends_in_failure ? -1 : static_cast<std::ptrdiff_t>(size);
}

// The platform's switch for UTF-16: once, right after the mark.
void read_input_as_stored() {
    CHECK(marked_as_utf16 && !read_as_stored && bytes_given == 2);
    read_as_stored = true;
}
