#include "output.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform.hpp"

namespace {

bool write_failed;
int write_error;  // why the write failed

// Writes out the buffer, in as many writes as the system takes.  After a
// failed write nothing more is written.
void write_buffer() {
    using namespace output_detail;
    for (const char* next = buffer; next != buffer + used && !write_failed;) {
        const std::size_t written = write_output(next, static_cast<std::size_t>(buffer + used - next));
        if (written == 0) {
            write_failed = true;
            write_error = errno;
        }
        next += written;
    }
    used = 0;
}

}  // namespace

namespace output_detail {

char buffer[capacity];
std::size_t used;
bool at_terminal;

// Output that cannot be written ends the program at once: nothing that it
// reads or waits for afterwards could be answered.
void flush() {
    write_buffer();
    if (write_failed)
        end_program(finish_output(1));
}

void append_in_parts(std::string_view text) {
    while (!text.empty()) {
        const std::size_t part = std::min(text.size(), capacity - used);
        std::memcpy(buffer + used, text.data(), part);
        used += part;
        text.remove_prefix(part);
        if (used == capacity)
            flush();
    }
}

}  // namespace output_detail

void start_output() {
    output_detail::at_terminal = output_is_terminal();
    output_detail::used = 0;
    write_failed = false;
}

void flush_output() {
    output_detail::flush();
}

int finish_output(int status) {
    write_buffer();
    if (!write_failed)
        return status;
    report_failure("Die Ausgabe konnte nicht geschrieben werden", write_error);
    return 1;
}

int finish_output_after_failed_input(int error) {
    write_buffer();
    report_failure("Die Eingabe konnte nicht gelesen werden", error);
    return finish_output(1);
}
