#include "platform.hpp"

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <langinfo.h>
#include <poll.h>
#include <termios.h>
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

const std::string_view platform_help_option;

void end_program(int status) {
    std::exit(status);
}

// The locale is taken from the environment only here, as the program ends:
// the dialogue and its start never depend on it.
const char* error_text(int error) {
    std::setlocale(LC_CTYPE, "");
    std::setlocale(LC_MESSAGES, "");
    return std::strerror(error);
}

ArgumentBytes how_arguments_are_shown() {
    std::setlocale(LC_CTYPE, "");
    return std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0 ? ArgumentBytes::utf8
                                                           : ArgumentBytes::with_c1_controls;
}

namespace {

// The terminal of the key wait, its mode before the wait and the mode of the
// wait, for the signal handlers that switch between them.  The modes are
// written before the terminal is stored, and the handlers read the terminal
// first, so that they see the modes as written.
std::atomic<int> terminal{-1};
static_assert(std::atomic<int>::is_always_lock_free, "read by signal handlers");
termios saved_mode;
termios key_mode;

// Changes the terminal's mode only while the process is in the terminal's
// foreground: in the background the terminal belongs to the shell, in a
// mode of its own, and the change would stop the process with SIGTTOU.
// Every caller has SIGTTOU blocked, so that a move to the background between
// the test and the change cannot stop the process there, with every signal
// of the wait blocked.  when is TCSANOW or TCSAFLUSH.
void set_mode_in_foreground(const termios& mode, int when) {
    const int tty = terminal.load(std::memory_order_acquire);
    if (tty >= 0 && tcgetpgrp(tty) == getpgrp())
        tcsetattr(tty, when, &mode);
}

// A signal that ends the process, during the wait: put the terminal's mode
// back, then end as the signal would.  SA_RESETHAND has restored its default
// action, so the signal raised again ends the process once this handler
// returns.
void restore_mode_and_end(int signal) {
    set_mode_in_foreground(saved_mode, TCSANOW);
    raise(signal);
}

// A stop from outside (Ctrl+Z itself is a key here): the shell gets the
// terminal in the mode it had before, and the process stops as the signal's
// default action would, right here, until it is continued.  The kernel
// discards the stop when no shell could continue the process (it leads a
// session of its own, as when a terminal window starts it), and the wait
// goes on at once.  Either way the wait's mode is set again, if the process
// is in the foreground; continued in the background, it stops again when it
// reads the terminal, and gets the wait's mode when it is brought back.
void restore_mode_and_stop(int signal) {
    const int saved_errno = errno;
    set_mode_in_foreground(saved_mode, TCSANOW);
    struct sigaction stop_action {}, this_action;
    stop_action.sa_handler = SIG_DFL;
    sigaction(signal, &stop_action, &this_action);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    raise(signal);
    sigaction(signal, &this_action, nullptr);
    set_mode_in_foreground(key_mode, TCSANOW);
    errno = saved_errno;
}

// Continued after any stop, SIGSTOP included: the shell has put the terminal
// into its own mode meanwhile, so the wait's mode is set again, once the
// process has the terminal.
void apply_key_mode(int) {
    const int saved_errno = errno;
    set_mode_in_foreground(key_mode, TCSANOW);
    errno = saved_errno;
}

// Every signal whose default action ends the process, with or without a
// core, where the system has it; the real-time signals, which do too, are
// counted at run time.
constexpr int ending_signals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV,
    SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
    SIGSTKFLT,
#endif
#ifdef SIGPOLL
    SIGPOLL,
#endif
#ifdef SIGPWR
    SIGPWR,
#endif
#ifdef SIGEMT
    SIGEMT,
#endif
};

sigset_t signals_of_the_wait() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : ending_signals)
        sigaddset(&signals, signal);
#ifdef SIGRTMIN
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        sigaddset(&signals, signal);
#endif
    sigaddset(&signals, SIGTSTP);
    sigaddset(&signals, SIGCONT);
    return signals;
}

// What the handlers run with blocked: the other signals of the wait, and
// SIGTTOU (see set_mode_in_foreground).
sigset_t signals_blocked_in_handlers() {
    sigset_t signals = signals_of_the_wait();
    sigaddset(&signals, SIGTTOU);
    return signals;
}

// Room for every signal number: NSIG is not always above the real-time
// signals (FreeBSD numbers them from 65 to 126 with NSIG 32).
constexpr int signal_slots = NSIG > 129 ? NSIG : 129;
struct sigaction previous_actions[signal_slots];

// A signal that the program was started to ignore (as nohup does with SIGHUP)
// stays ignored.  While one handler runs, the others wait.
void catch_signals_of_the_wait() {
    const sigset_t signals = signals_of_the_wait();
    struct sigaction action {};
    action.sa_mask = signals_blocked_in_handlers();
    for (int signal = 1; signal < signal_slots; ++signal) {
        if (sigismember(&signals, signal) != 1)
            continue;
        action.sa_handler = signal == SIGTSTP   ? restore_mode_and_stop
                            : signal == SIGCONT ? apply_key_mode
                                                : restore_mode_and_end;
        action.sa_flags = signal == SIGTSTP || signal == SIGCONT ? 0 : static_cast<int>(SA_RESETHAND);
        sigaction(signal, nullptr, &previous_actions[signal]);
        if (previous_actions[signal].sa_handler != SIG_IGN)
            sigaction(signal, &action, nullptr);
    }
}

// In the background the change stops the process (SIGTTOU), until the shell
// brings it to the foreground; a handler that runs meanwhile interrupts the
// call, which is then made again.  TCSAFLUSH discards what was typed or
// pasted before the wait and not read: it neither ends the wait nor reaches
// the program that reads the terminal after this one.
void apply_key_mode_for_the_wait(int tty) {
    while (tcsetattr(tty, TCSAFLUSH, &key_mode) != 0 && errno == EINTR) {
    }
}

// Puts the terminal's mode back for good, discarding whatever else came
// during the wait: no handler may set the wait's mode again after it.  A
// signal that comes meanwhile takes its previous action afterwards.
void restore_mode_and_release_signals() {
    const sigset_t signals = signals_of_the_wait();
    const sigset_t blocked = signals_blocked_in_handlers();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &blocked, &before);
    set_mode_in_foreground(saved_mode, TCSAFLUSH);
    for (int signal = 1; signal < signal_slots; ++signal) {
        if (sigismember(&signals, signal) == 1)
            sigaction(signal, &previous_actions[signal], nullptr);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

bool read_byte(int tty, unsigned char& byte) {
    for (;;) {
        const ssize_t count = read(tty, &byte, 1);
        if (count == 1)
            return true;
        if (count == 0 || errno != EINTR)
            return false;
    }
}

// The bytes of one key arrive together; a byte that has not come within a
// tenth of a second belongs to no key pressed so far.  Where poll cannot
// watch a terminal (it reports it invalid), the key ends with its first
// byte, and the rest is discarded with the mode.
bool read_byte_of_same_key(int tty, unsigned char& byte) {
    pollfd ready{tty, POLLIN, 0};
    return poll(&ready, 1, 100) == 1 && (ready.revents & POLLIN) && read_byte(tty, byte);
}

// Reads what is left of a key that sends several bytes, so that nothing of it
// reaches the shell after the program ends: the escape sequences of cursor and
// function keys, and the UTF-8 bytes of a non-ASCII letter.
void consume_rest_of_key(int tty, unsigned char first) {
    unsigned char byte;
    if (first == 0x1b) {
        if (!read_byte_of_same_key(tty, byte))
            return;  // the Escape key itself
        if (byte == '[') {
            // Parameters and intermediates up to the final byte.
            while (read_byte_of_same_key(tty, byte) && !(byte >= 0x40 && byte <= 0x7e)) {
            }
        } else if (byte == 'O') {
            read_byte_of_same_key(tty, byte);
        }
        return;
    }
    int continuation = first >= 0xf8 ? 0 : first >= 0xf0 ? 3 : first >= 0xe0 ? 2 : first >= 0xc0 ? 1 : 0;
    while (continuation-- > 0 && read_byte_of_same_key(tty, byte)) {
    }
}

}  // namespace

void wait_for_key() {
    const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (tty < 0)
        return;
    if (tcgetattr(tty, &saved_mode) != 0) {
        close(tty);
        return;
    }

    // One key at a time, not echoed; Ctrl+C, Ctrl+Z, Ctrl+\, Ctrl+S and
    // Ctrl+Q are keys like any other.
    key_mode = saved_mode;
    key_mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    key_mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
    key_mode.c_cc[VMIN] = 1;
    key_mode.c_cc[VTIME] = 0;
    terminal.store(tty, std::memory_order_release);

    catch_signals_of_the_wait();
    apply_key_mode_for_the_wait(tty);
    unsigned char first;
    if (read_byte(tty, first))
        consume_rest_of_key(tty, first);
    restore_mode_and_release_signals();
    close(tty);
}
