#include "platform.hpp"

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>

#include <poll.h>
#include <unistd.h>

namespace {

// After a failed read or write: true when it is worth trying again, after an
// interrupted call, or once a descriptor that another program left
// non-blocking is ready (it gives EAGAIN instead of waiting); false for a
// real failure, with errno saying why.  A descriptor that poll reports as
// invalid or in error counts as failed, so that a system whose poll cannot
// watch it never makes this spin; a hang-up of the input is readiness, as
// the read then sees the end.
bool can_retry(int descriptor, short events) {
    if (errno == EINTR)
        return true;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
        return false;
    pollfd ready{descriptor, events, 0};
    while (poll(&ready, 1, -1) < 0) {
        if (errno != EINTR)
            return false;
    }
    const short hang_up = events == POLLIN ? POLLHUP : 0;
    if (!(ready.revents & POLLNVAL) && (ready.revents & (events | hang_up)))
        return true;
    errno = ready.revents & POLLNVAL ? EBADF : ready.revents & POLLHUP ? EPIPE : EIO;
    return false;
}

}  // namespace

std::ptrdiff_t read_input(char* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t count = read(STDIN_FILENO, buffer, capacity);
        if (count >= 0)
            return count;
        if (!can_retry(STDIN_FILENO, POLLIN))
            return -1;
    }
}

void read_input_as_stored() {}

std::size_t write_output(const char* bytes, std::size_t count) {
    for (;;) {
        const ssize_t written = write(STDOUT_FILENO, bytes, count);
        if (written > 0)
            return static_cast<std::size_t>(written);
        if (written == 0) {
            errno = EIO;  // a write that takes nothing, and says no more
            return 0;
        }
        if (!can_retry(STDOUT_FILENO, POLLOUT))
            return 0;
    }
}

bool output_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

bool input_is_terminal() {
    return isatty(STDIN_FILENO) == 1;
}

bool input_end_leaves_line_open() {
    return input_is_terminal();
}

// One line, in one write where the C library makes it so: glibc writes what
// one call prints to its unbuffered standard error through a buffer of its
// own.  The locale is taken from the environment only here, as the program
// ends: the dialogue and its start never depend on it.
void report_failure(const char* what, int error) {
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_MESSAGES, "");
    std::fprintf(stderr, "stapel: %s: %s\n", what, std::strerror(error));
}
