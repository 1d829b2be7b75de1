#include "platform.hpp"

#include <cerrno>
#include <csignal>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

std::size_t read_input(char* buffer, std::size_t capacity) {
    for (;;) {
        const ssize_t count = read(STDIN_FILENO, buffer, capacity);
        if (count >= 0)
            return static_cast<std::size_t>(count);
        if (errno != EINTR)
            return 0;
    }
}

std::size_t write_output(const char* bytes, std::size_t count) {
    for (;;) {
        const ssize_t written = write(STDOUT_FILENO, bytes, count);
        if (written >= 0)
            return static_cast<std::size_t>(written);
        if (errno != EINTR)
            return 0;
    }
}

bool output_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

namespace {

// The terminal of the key wait and its mode before the wait, for the signal
// handler that puts the mode back.
int terminal = -1;
termios saved_mode;

constexpr int termination_signals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
struct sigaction previous_actions[std::size(termination_signals)];

// A termination signal during the wait: put the terminal's mode back, then
// end as the signal would.  SA_RESETHAND has restored its default action, so
// the signal raised again ends the process once this handler returns.
void restore_mode_and_end(int signal) {
    tcsetattr(terminal, TCSANOW, &saved_mode);
    raise(signal);
}

// A signal that the program was started to ignore (as nohup does with SIGHUP)
// stays ignored.
void catch_termination_signals() {
    struct sigaction action {};
    action.sa_handler = restore_mode_and_end;
    action.sa_flags = static_cast<int>(SA_RESETHAND);
    sigemptyset(&action.sa_mask);
    for (std::size_t i = 0; i < std::size(termination_signals); ++i) {
        sigaction(termination_signals[i], nullptr, &previous_actions[i]);
        if (previous_actions[i].sa_handler != SIG_IGN)
            sigaction(termination_signals[i], &action, nullptr);
    }
}

void release_termination_signals() {
    for (std::size_t i = 0; i < std::size(termination_signals); ++i)
        sigaction(termination_signals[i], &previous_actions[i], nullptr);
}

bool read_byte(unsigned char& byte) {
    for (;;) {
        const ssize_t count = read(terminal, &byte, 1);
        if (count == 1)
            return true;
        if (count == 0 || errno != EINTR)
            return false;
    }
}

// The bytes of one key arrive together; a byte that has not come within a
// tenth of a second belongs to no key pressed so far.
bool read_byte_of_same_key(unsigned char& byte) {
    pollfd ready{terminal, POLLIN, 0};
    return poll(&ready, 1, 100) == 1 && read_byte(byte);
}

// Reads what is left of a key that sends several bytes, so that nothing of it
// reaches the shell after the program ends: the escape sequences of cursor and
// function keys, and the UTF-8 bytes of a non-ASCII letter.
void consume_rest_of_key(unsigned char first) {
    unsigned char byte;
    if (first == 0x1b) {
        if (!read_byte_of_same_key(byte))
            return;  // the Escape key itself
        if (byte == '[') {
            // Parameters and intermediates up to the final byte.
            while (read_byte_of_same_key(byte) && !(byte >= 0x40 && byte <= 0x7e)) {
            }
        } else if (byte == 'O') {
            read_byte_of_same_key(byte);
        }
        return;
    }
    int continuation = first >= 0xf8 ? 0 : first >= 0xf0 ? 3 : first >= 0xe0 ? 2 : first >= 0xc0 ? 1 : 0;
    while (continuation-- > 0 && read_byte_of_same_key(byte)) {
    }
}

}  // namespace

void wait_for_key() {
    terminal = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (terminal < 0)
        return;
    if (tcgetattr(terminal, &saved_mode) != 0) {
        close(terminal);
        return;
    }

    // One key at a time, not echoed; Ctrl+C, Ctrl+Z, Ctrl+\, Ctrl+S and
    // Ctrl+Q are keys like any other.  TCSANOW keeps a key typed before the
    // wait, so that it ends the wait at once.
    termios key_mode = saved_mode;
    key_mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    key_mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
    key_mode.c_cc[VMIN] = 1;
    key_mode.c_cc[VTIME] = 0;

    catch_termination_signals();
    tcsetattr(terminal, TCSANOW, &key_mode);
    unsigned char first;
    if (read_byte(first))
        consume_rest_of_key(first);
    tcsetattr(terminal, TCSANOW, &saved_mode);
    release_termination_signals();
    close(terminal);
}
