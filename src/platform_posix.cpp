#include "platform.hpp"

#include <atomic>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <time.h>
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
// mode of its own.  The test is the common case; a move to the background
// after it cannot let the change through either, as during the wait SIGTTOU
// is caught and never blocked: the kernel then refuses a change from the
// background (EINTR) without stopping the process.  when is TCSANOW or
// TCSAFLUSH.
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

// A change of the terminal's mode tried from the background: caught only so
// that the change fails instead of stopping the process.
void refuse_change_from_background(int) {}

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

// The signals whose handlers change the terminal's mode; while one of them
// runs, the others wait.  SIGTTOU is not among them: it must reach its
// handler at any time, also inside these.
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

sigset_t just(int signal) {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, signal);
    return signals;
}

// Room for every signal number: NSIG is not always above the real-time
// signals (FreeBSD numbers them from 65 to 126 with NSIG 32).
constexpr int signal_slots = NSIG > 129 ? NSIG : 129;
struct sigaction previous_actions[signal_slots];
sigset_t mask_before_the_wait;

// The signals of the wait and SIGTTOU: those whose actions the wait sets.
sigset_t caught_signals() {
    sigset_t signals = signals_of_the_wait();
    sigaddset(&signals, SIGTTOU);
    return signals;
}

// A signal that the program was started to ignore (as nohup does with SIGHUP)
// stays ignored, but for SIGTTOU, which the wait needs whatever the parent
// chose, and unblocks.
void catch_signals_of_the_wait() {
    const sigset_t caught = caught_signals();
    struct sigaction action {};
    action.sa_mask = signals_of_the_wait();
    for (int signal = 1; signal < signal_slots; ++signal) {
        if (sigismember(&caught, signal) != 1)
            continue;
        const bool ends = signal != SIGTSTP && signal != SIGCONT && signal != SIGTTOU;
        action.sa_handler = signal == SIGTSTP   ? restore_mode_and_stop
                            : signal == SIGCONT ? apply_key_mode
                            : signal == SIGTTOU ? refuse_change_from_background
                                                : restore_mode_and_end;
        action.sa_flags = ends ? static_cast<int>(SA_RESETHAND) : 0;
        sigaction(signal, nullptr, &previous_actions[signal]);
        if (previous_actions[signal].sa_handler != SIG_IGN || signal == SIGTTOU)
            sigaction(signal, &action, nullptr);
    }
    const sigset_t ttou = just(SIGTTOU);
    sigprocmask(SIG_UNBLOCK, &ttou, &mask_before_the_wait);
}

// Puts the terminal's mode back for good, discarding whatever else came
// during the wait: no handler may set the wait's mode again after it.  A
// signal that comes meanwhile takes its previous action afterwards.
void restore_mode_and_release_signals() {
    const sigset_t signals = signals_of_the_wait();
    sigprocmask(SIG_BLOCK, &signals, nullptr);
    set_mode_in_foreground(saved_mode, TCSAFLUSH);
    const sigset_t caught = caught_signals();
    for (int signal = 1; signal < signal_slots; ++signal) {
        if (sigismember(&caught, signal) == 1)
            sigaction(signal, &previous_actions[signal], nullptr);
    }
    sigprocmask(SIG_SETMASK, &mask_before_the_wait, nullptr);
}

// Returns once the process is in the terminal's foreground.  In the
// background tcdrain stops it with SIGTTOU, as a change of the terminal from
// there would, until a shell brings it back; for this SIGTTOU has its
// default action and is not blocked, whatever it had before.  False where
// no shell can bring it back (its process group is orphaned).
bool wait_for_foreground(int tty) {
    struct sigaction stop_action {}, before;
    stop_action.sa_handler = SIG_DFL;
    sigaction(SIGTTOU, &stop_action, &before);
    const sigset_t ttou = just(SIGTTOU);
    sigset_t mask;
    sigprocmask(SIG_UNBLOCK, &ttou, &mask);
    int drained;
    while ((drained = tcdrain(tty)) != 0 && errno == EINTR) {
    }
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    sigaction(SIGTTOU, &before, nullptr);
    return drained == 0;
}

// Sets the wait's mode, in the foreground, with the mode that the terminal
// has there kept to be put back: read in the background, it would be the
// mode of whatever owns the terminal then (a shell's line editor).  One key
// at a time, not echoed; Ctrl+C, Ctrl+Z, Ctrl+\, Ctrl+S and Ctrl+Q are keys
// like any other.  TCSAFLUSH discards what the terminal holds now.
bool take_terminal(int tty) {
    if (!wait_for_foreground(tty) || tcgetattr(tty, &saved_mode) != 0)
        return false;
    key_mode = saved_mode;
    key_mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    key_mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
    key_mode.c_cc[VMIN] = 1;
    key_mode.c_cc[VTIME] = 0;
    terminal.store(tty, std::memory_order_release);
    catch_signals_of_the_wait();
    // Moved to the background meanwhile, the change fails: it waits for the
    // foreground again, where the handler of SIGCONT may have set the mode.
    while (tcsetattr(tty, TCSAFLUSH, &key_mode) != 0) {
        if (errno != EINTR || !wait_for_foreground(tty)) {
            restore_mode_and_release_signals();
            return false;
        }
    }
    return true;
}

long long milliseconds_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// A paste, the bytes of one key (an arrow's escape sequence, a letter's
// UTF-8 bytes) and a burst of typing come with gaps far shorter than this,
// while a person takes longer to react to the message.
constexpr int pause_ms = 100;

// Reads and throws away what the terminal gives until it has been quiet for
// a pause, or for at most longest_ms (-1: no bound).  Ends early where the
// terminal cannot be watched or read.
void discard_until_quiet(int tty, long long longest_ms) {
    const long long end = milliseconds_now() + longest_ms;
    char discarded[4096];
    for (;;) {
        int timeout = pause_ms;
        if (longest_ms >= 0) {
            const long long left = end - milliseconds_now();
            if (left <= 0)
                return;
            timeout = static_cast<int>(left < pause_ms ? left : pause_ms);
        }
        pollfd ready{tty, POLLIN, 0};
        const int count = poll(&ready, 1, timeout);
        if (count == 0 || (count < 0 && errno != EINTR))
            return;
        if (count > 0 && (!(ready.revents & POLLIN) ||
                          (read(tty, discarded, sizeof discarded) < 0 && errno != EINTR)))
            return;
    }
}

// The key: the first input that arrives once all before it has been
// discarded.  What comes with it in the same burst is discarded too, but
// for no longer than a second, so that a stream that never pauses (a key
// held down) cannot hold the program.
void await_key(int tty) {
    discard_until_quiet(tty, -1);
    char key[4096];
    ssize_t count;
    while ((count = read(tty, key, sizeof key)) < 0 && errno == EINTR) {
    }
    if (count > 0)
        discard_until_quiet(tty, 1000);
}

}  // namespace

void wait_for_key() {
    const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC);
    if (tty < 0)
        return;
    if (take_terminal(tty)) {
        await_key(tty);
        restore_mode_and_release_signals();
    }
    close(tty);
}
