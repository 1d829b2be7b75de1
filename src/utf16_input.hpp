// The input as the reader takes it: its bytes as they come, or, where it
// begins with a UTF-16 byte-order mark (Notepad's "Unicode" and "Unicode big
// endian", every file that Windows PowerShell 5.1's > writes), its text
// converted to UTF-8 as it is read, so that a word has the bytes that it has
// in a UTF-8 file.  The mark becomes UTF-8's, which the reader skips at the
// start as it skips it in a UTF-8 file.  A terminal's input is its bytes: a
// person types in the terminal's own encoding, never UTF-16.
#pragma once

#include <cstddef>

class Utf16Input {
public:
    // Fills buffer with up to capacity bytes and returns how many; 0 means
    // the input has ended, -1 that it could not be read, with errno saying
    // why.
    using Fill = std::ptrdiff_t (*)(char* buffer, std::size_t capacity);

    // The most bytes of UTF-16 read at once, and the most UTF-8 that they
    // make: three bytes for a code unit of two.
    static constexpr std::size_t utf16_capacity = 32 * 1024;
    static constexpr std::size_t most_converted = utf16_capacity / 2 * 3;

    explicit Utf16Input(Fill source) : fill_(source) {}

    // As Fill does, from the input; capacity is at least most_converted.
    std::ptrdiff_t fill(char* buffer, std::size_t capacity) {
        if (form_ == Form::bytes) [[likely]]
            return fill_(buffer, capacity);
        return fill_otherwise(buffer, capacity);
    }

private:
    enum class Form { unknown, bytes, little_endian, big_endian, ended };

    std::ptrdiff_t fill_otherwise(char* buffer, std::size_t capacity);
    std::ptrdiff_t first_fill(char* buffer, std::size_t capacity);
    std::ptrdiff_t next_converted(char* buffer);
    char* convert_held(char* out);
    unsigned unit_at(std::size_t at) const;

    Fill fill_;
    Form form_ = Form::unknown;
    // What the input's end returned, once UTF-16 has ended, and errno then.
    std::ptrdiff_t end_count_ = 0;
    int end_error_ = 0;
    // UTF-16 read and not yet converted: at most the start of a character.
    std::size_t held_ = 0;
    char utf16_[utf16_capacity];
};
