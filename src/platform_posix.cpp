#include "platform.hpp"

#include <cerrno>
#include <csignal>
#include <iterator>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// After a failed read or write: true when it is worth trying again, after an
// interrupted call, or once a descriptor that another program left
// non-blocking is ready (it gives EAGAIN instead of waiting); false for a
// real failure.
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
    return true;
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

std::size_t write_output(const char* bytes, std::size_t count) {
    for (;;) {
        const ssize_t written = write(STDOUT_FILENO, bytes, count);
        if (written >= 0)
            return static_cast<std::size_t>(written);
        if (!can_retry(STDOUT_FILENO, POLLOUT))
            return 0;
    }
}

bool output_is_terminal() {
    return isatty(STDOUT_FILENO) == 1;
}

bool is_platform_help_option(std::string_view) {
    return false;
}

namespace {

// The terminal of the key wait, its mode before the wait and the mode of the
// wait, for the signal handlers that switch between them.
int terminal = -1;
termios saved_mode;
termios key_mode;

// A termination signal during the wait: put the terminal's mode back, then
// end as the signal would.  SA_RESETHAND has restored its default action, so
// the signal raised again ends the process once this handler returns.
void restore_mode_and_end(int signal) {
    tcsetattr(terminal, TCSANOW, &saved_mode);
    raise(signal);
}

// A stop from outside (Ctrl+Z itself is a key here): the shell gets the
// terminal in the mode it had before, and the process stops as the signal's
// default action would, right here, until it is continued.
void restore_mode_and_stop(int signal) {
    const int saved_errno = errno;
    tcsetattr(terminal, TCSANOW, &saved_mode);
    struct sigaction stop_action {}, this_action;
    stop_action.sa_handler = SIG_DFL;
    sigaction(signal, &stop_action, &this_action);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal);
    sigaction(signal, &this_action, nullptr);
    errno = saved_errno;
}

// Continued after any stop, SIGSTOP included: the shell has put the terminal
// into its own mode meanwhile, so the wait's mode is set again.
void apply_key_mode(int) {
    const int saved_errno = errno;
    tcsetattr(terminal, TCSANOW, &key_mode);
    errno = saved_errno;
}

struct Handler {
    int signal;
    void (*handle)(int);
    int flags;
};

constexpr int once = static_cast<int>(SA_RESETHAND);
constexpr Handler wait_handlers[] = {
    {SIGTERM, restore_mode_and_end, once},
    {SIGHUP, restore_mode_and_end, once},
    {SIGINT, restore_mode_and_end, once},
    {SIGQUIT, restore_mode_and_end, once},
    {SIGTSTP, restore_mode_and_stop, 0},
    {SIGCONT, apply_key_mode, 0},
};
struct sigaction previous_actions[std::size(wait_handlers)];

sigset_t signals_of_the_wait() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const Handler& handler : wait_handlers)
        sigaddset(&signals, handler.signal);
    return signals;
}

// A signal that the program was started to ignore (as nohup does with SIGHUP)
// stays ignored.  While one handler runs, the others wait.
void catch_signals_of_the_wait() {
    struct sigaction action {};
    action.sa_mask = signals_of_the_wait();
    for (std::size_t i = 0; i < std::size(wait_handlers); ++i) {
        action.sa_handler = wait_handlers[i].handle;
        action.sa_flags = wait_handlers[i].flags;
        sigaction(wait_handlers[i].signal, nullptr, &previous_actions[i]);
        if (previous_actions[i].sa_handler != SIG_IGN)
            sigaction(wait_handlers[i].signal, &action, nullptr);
    }
}

// Puts the terminal's mode back for good: no handler may set the wait's mode
// again after it.  A signal that comes meanwhile takes its previous action
// afterwards.
void restore_mode_and_release_signals() {
    const sigset_t signals = signals_of_the_wait();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &signals, &before);
    tcsetattr(terminal, TCSANOW, &saved_mode);
    for (std::size_t i = 0; i < std::size(wait_handlers); ++i)
        sigaction(wait_handlers[i].signal, &previous_actions[i], nullptr);
    sigprocmask(SIG_SETMASK, &before, nullptr);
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
    key_mode = saved_mode;
    key_mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    key_mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
    key_mode.c_cc[VMIN] = 1;
    key_mode.c_cc[VTIME] = 0;

    catch_signals_of_the_wait();
    tcsetattr(terminal, TCSANOW, &key_mode);
    unsigned char first;
    if (read_byte(first))
        consume_rest_of_key(first);
    restore_mode_and_release_signals();
    close(terminal);
}
