// The key wait at a POSIX terminal.  The signal handlers only record what
// came.  One loop does the rest: the wait's signals are blocked except while
// it sleeps (in pselect, and where the kernel may stop it in the background),
// and each time it wakes it looks, in this order, at a recorded signal, the
// foreground (which a terminal that has hung up no longer has) and input.  Only the loop changes the terminal's
// mode.
#include "key_wait.hpp"

#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <fcntl.h>
#include <sys/select.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A paste, the bytes of one key and a burst of typing come with gaps far
// shorter than this, while a person takes longer to react to the message.
// The loop never sleeps longer, so that it soon notices a lost foreground.
constexpr long long pause_ms = 100;

// What comes with the key is discarded for at most this long, so that a key
// held down cannot hold the program.
constexpr long long after_key_ms = 1000;

// Every signal whose default action ends the process, where the system has
// it; the real-time signals, which do too, are counted at run time.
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

// Room for every signal number: NSIG is not always above the real-time
// signals (FreeBSD numbers them from 65 to 126 with NSIG 32).
constexpr int signal_slots = NSIG > 129 ? NSIG : 129;

volatile std::sig_atomic_t ending_signal;
volatile std::sig_atomic_t stop_signal;
volatile std::sig_atomic_t continued;

bool is_stop(int signal) {
    return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

void record(int signal) {
    if (signal == SIGCONT)
        continued = 1;
    else if (is_stop(signal))
        stop_signal = signal;
    else
        ending_signal = signal;
}

// The signals that the wait handles: those that end the process, and those
// of job control.  A fault of the program's own (SIGSEGV and its kind) comes
// while they are blocked, and so ends the process at once, as by default.
sigset_t signals_of_the_wait() {
    sigset_t signals;
    sigemptyset(&signals);
    for (const int signal : ending_signals)
        sigaddset(&signals, signal);
#ifdef SIGRTMIN
    for (int signal = SIGRTMIN; signal <= SIGRTMAX; ++signal)
        sigaddset(&signals, signal);
#endif
    for (const int signal : {SIGTSTP, SIGTTIN, SIGTTOU, SIGCONT})
        sigaddset(&signals, signal);
    return signals;
}

struct sigaction actions_before[signal_slots];
sigset_t mask_before;
sigset_t mask_asleep;

// A signal that the parent ignored stays ignored (nohup's SIGHUP, a shell's
// SIGTSTP), and one that it blocked stays blocked, but for SIGTTIN, SIGTTOU
// and SIGCONT: job control needs them whatever the parent left.
void catch_signals() {
    const sigset_t caught = signals_of_the_wait();
    sigprocmask(SIG_BLOCK, &caught, &mask_before);
    mask_asleep = mask_before;
    struct sigaction recording {};
    recording.sa_handler = record;
    for (int signal = 1; signal < signal_slots; ++signal) {
        if (sigismember(&caught, signal) != 1)
            continue;
        sigaction(signal, nullptr, &actions_before[signal]);
        const bool job_control = signal == SIGTTIN || signal == SIGTTOU || signal == SIGCONT;
        if (job_control)
            sigdelset(&mask_asleep, signal);
        if (job_control || actions_before[signal].sa_handler != SIG_IGN)
            sigaction(signal, &recording, nullptr);
    }
}

// A signal that comes after the wait takes the action it had before.
void release_signals() {
    const sigset_t caught = signals_of_the_wait();
    for (int signal = 1; signal < signal_slots; ++signal) {
        if (sigismember(&caught, signal) == 1)
            sigaction(signal, &actions_before[signal], nullptr);
    }
    sigprocmask(SIG_SETMASK, &mask_before, nullptr);
}

// Lets a recorded signal take its default action here: an ending signal ends
// the process; a stop stops it until it is continued.  The kernel discards a
// stop where no shell could continue the process (its process group is
// orphaned), and any signal at its default action sent to the first process
// of a PID namespace (a container's), which then goes on waiting.
void take_default_action(int signal) {
    struct sigaction by_default {}, caught;
    by_default.sa_handler = SIG_DFL;
    sigaction(signal, &by_default, &caught);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal);
    raise(signal);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    sigprocmask(SIG_BLOCK, &just_this, nullptr);
    sigaction(signal, &caught, nullptr);
}

struct Terminal {
    int tty;
    termios saved;      // the mode to put back
    termios key;        // the wait's mode
    bool has_key_mode;  // the wait set its mode and has not put the saved one back
};

bool same_mode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// One key at a time, not echoed; Ctrl+C, Ctrl+Z, Ctrl+\, Ctrl+S and Ctrl+Q
// are keys like any other.
termios key_mode_of(termios mode) {
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    return mode;
}

// Puts the saved mode back where the terminal still has the wait's, in the
// foreground or not: nobody has changed it since, so this overwrites no
// other program's mode.  TCSAFLUSH at the end discards what came with the
// key; TCSANOW leaves alone what is typed for a shell meanwhile.
void give_back(Terminal& terminal, int when) {
    termios now;
    if (terminal.has_key_mode && tcgetattr(terminal.tty, &now) == 0 &&
        same_mode(now, terminal.key)) {
        while (tcsetattr(terminal.tty, when, &terminal.saved) != 0 && errno == EINTR) {
        }
    }
    terminal.has_key_mode = false;
}

// Sets the wait's mode, in the terminal's foreground, with the mode to put
// back read there afresh, unless the terminal still has the wait's own
// (after a SIGSTOP, which leaves it).  From the background the kernel
// refuses tcdrain and sends SIGTTOU, which the loop takes as a stop: like
// the wait's other signals, it is unblocked here, and the loop then looks at
// it.  False where the wait can never have the terminal: it has hung up, or
// no shell could bring the process back (its process group is orphaned).
bool take_terminal(Terminal& terminal) {
    sigset_t mask_awake;
    sigprocmask(SIG_SETMASK, &mask_asleep, &mask_awake);
    termios now;
    int result = tcdrain(terminal.tty);
    if (result == 0)
        result = tcgetattr(terminal.tty, &now);
    if (result == 0) {
        if (!terminal.has_key_mode || !same_mode(now, terminal.key)) {
            terminal.saved = now;
            terminal.key = key_mode_of(now);
        }
        result = tcsetattr(terminal.tty, TCSAFLUSH, &terminal.key);
        if (result == 0)  // the mode as the terminal took it, to compare with later
            result = tcgetattr(terminal.tty, &terminal.key);
    }
    const int error = errno;
    sigprocmask(SIG_SETMASK, &mask_awake, nullptr);
    if (result == 0)
        terminal.has_key_mode = true;
    return result == 0 || error == EINTR;
}

// Reads what the terminal holds, up to a buffer's worth, throws it away and
// says whether there was any.
bool discard_input(int tty) {
    char discarded[4096];
    return read(tty, discarded, sizeof discarded) > 0;
}

long long milliseconds_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Sleeps until the terminal has input or hangs up, a signal of the wait
// comes, or milliseconds have passed.
void sleep_until_woken(int tty, long long milliseconds) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(tty, &readable);
    const timespec timeout{static_cast<time_t>(milliseconds / 1000),
                           static_cast<long>(milliseconds % 1000 * 1000000)};
    pselect(tty + 1, &readable, nullptr, nullptr, &timeout, &mask_asleep);
}

enum class Phase { before_key, key, after_key };

// Discards input until the terminal has been quiet for a pause, then takes
// the first input as the key, then discards what follows it until the next
// pause, for at most after_key_ms.
void run_wait(Terminal& terminal) {
    Phase phase = Phase::before_key;
    long long last_input = milliseconds_now();
    long long key_time = 0;
    for (;;) {
        if (const int signal = ending_signal ? ending_signal : stop_signal) {
            ending_signal = 0;  // one that the kernel discards is gone
            stop_signal = 0;
            give_back(terminal, TCSANOW);
            take_default_action(signal);
        }
        if (tcgetpgrp(terminal.tty) != getpgrp())  // lost, or hung up: then it has none
            give_back(terminal, TCSANOW);
        if (!terminal.has_key_mode || continued) {
            continued = 0;
            if (!take_terminal(terminal))
                return;
            last_input = milliseconds_now();  // quiet counts from here
            continue;
        }

        const long long now = milliseconds_now();
        const bool came = discard_input(terminal.tty);
        if (came)
            last_input = now;
        const long long quiet_left = last_input + pause_ms - now;
        long long sleep_ms = quiet_left;
        if (phase == Phase::before_key && quiet_left <= 0) {
            phase = Phase::key;
        } else if (phase == Phase::key && came) {
            phase = Phase::after_key;
            key_time = now;
        } else if (phase == Phase::after_key) {
            const long long bound_left = key_time + after_key_ms - now;
            if (quiet_left <= 0 || bound_left <= 0)
                return;
            sleep_ms = quiet_left < bound_left ? quiet_left : bound_left;
        }
        if (phase == Phase::key)
            sleep_ms = pause_ms;
        sleep_until_woken(terminal.tty, sleep_ms);
    }
}

// A program that a script starts in the background (`cmd &` without job
// control) has SIGINT and SIGQUIT ignored: nobody is there to press its key,
// and its wait would take a key typed for the shell.
bool started_in_the_background_by_a_script() {
    struct sigaction action;
    for (const int signal : {SIGINT, SIGQUIT}) {
        if (sigaction(signal, nullptr, &action) != 0 || action.sa_handler != SIG_IGN)
            return false;
    }
    return true;
}

}  // namespace

void wait_for_key() {
    if (started_in_the_background_by_a_script())
        return;
    const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (tty < 0)
        return;
    if (tty < FD_SETSIZE) {  // pselect cannot watch a descriptor above it
        Terminal terminal{tty, {}, {}, false};
        catch_signals();
        run_wait(terminal);
        give_back(terminal, TCSAFLUSH);
        release_signals();
    }
    close(tty);
}
