// The input of a unit test, handed out one chunk per read, as a terminal
// hands out one line at a time, and a chunk larger than the read asks for
// in parts.  A chunk that is `failure` stands for a read that fails with
// EIO.
#pragma once

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

namespace chunked_input {

inline std::vector<std::string> chunks;
inline std::size_t chunks_given;
inline std::size_t chunk_taken;
inline std::size_t bytes_given;
inline const std::string failure = "(read fails)";

inline void start(std::vector<std::string> input) {
    chunks = std::move(input);
    chunks_given = chunk_taken = bytes_given = 0;
}

// As the platform's read_input: how many bytes, 0 at the end, -1 for a
// failed read.
inline std::ptrdiff_t fill(char* buffer, std::size_t capacity) {
    if (chunks_given == chunks.size())
        return 0;
    const std::string& chunk = chunks[chunks_given];
    if (chunk == failure) {
        ++chunks_given;
        errno = EIO;
        return -1;
    }
    const std::size_t size = std::min(chunk.size() - chunk_taken, capacity);
    std::memcpy(buffer, chunk.data() + chunk_taken, size);
    chunk_taken += size;
    if (chunk_taken == chunk.size()) {
        ++chunks_given;
        chunk_taken = 0;
    }
    bytes_given += size;
    return static_cast<std::ptrdiff_t>(size);
}

}  // namespace chunked_input
