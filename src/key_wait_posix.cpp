// The key wait at a POSIX terminal.  Signal handlers only record, but that
// of a fault.  One loop does the rest: each pass changes the terminal's mode
// at most once and then ends the wait or sleeps, so that no state, foreseen
// or not, makes it spin.
#include "key_wait.hpp"

#include <atomic>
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
// No pass sleeps longer, so that the wait soon notices a lost foreground.
constexpr long long pause_ms = 100;

// What comes with the key is discarded for at most this long, so that a key
// held down cannot hold the program.
constexpr long long after_key_ms = 1000;

// Raised by a fault of the program's own, or by abort().  Never blocked:
// blocking one that a fault raises is undefined.
constexpr int fault_signals[] = {SIGABRT, SIGBUS, SIGFPE, SIGILL, SIGSEGV, SIGSYS, SIGTRAP};

// The other signals whose default action ends the process, where the system
// has them; the real-time ones are counted at run time, from the first that
// the C library leaves to programs.
constexpr int ending_signals[] = {
    SIGHUP, SIGINT, SIGQUIT, SIGUSR1, SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ,
    SIGVTALRM, SIGPROF,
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

struct Terminal {
    int tty = -1;
    termios saved{};  // the mode to put back
    termios key{};    // the wait's mode, as the terminal took it
    // Set only while saved and key are whole, for the fault's handler.
    std::atomic<bool> has_key_mode{false};
};
static_assert(std::atomic<bool>::is_always_lock_free, "read by a signal handler");

// Static, for the fault's handler.
Terminal terminal;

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

bool same_mode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool has_the_waits_mode() {
    termios now;
    return terminal.has_key_mode.load(std::memory_order_acquire) &&
           tcgetattr(terminal.tty, &now) == 0 && same_mode(now, terminal.key);
}

// No loop runs after a fault, so its handler puts the mode back itself, and
// discards what came in the foreground, as the loop would; SIGTTOU is
// blocked meanwhile, so that the kernel lets it do so from the background
// too.  The signal is at its default again (SA_RESETHAND), and raised once
// more it ends the process as it would have, with a core dump, also when it
// was sent from outside.
void put_back_and_fault(int signal) {
    if (has_the_waits_mode()) {
        tcsetattr(terminal.tty, TCSANOW, &terminal.saved);
        if (tcgetpgrp(terminal.tty) == getpgrp())
            tcflush(terminal.tty, TCIFLUSH);
    }
    raise(signal);
}

// The signals whose handler only records: blocked but while the wait sleeps.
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

sigset_t fault_set() {
    sigset_t faults;
    sigemptyset(&faults);
    for (const int signal : fault_signals)
        sigaddset(&faults, signal);
    return faults;
}

bool is_job_control(int signal) {
    return signal == SIGTTIN || signal == SIGTTOU || signal == SIGCONT;
}

struct sigaction actions_before[signal_slots];
sigset_t mask_before;
sigset_t mask_asleep;

// A signal that the parent ignored stays ignored (nohup's SIGHUP, a shell's
// SIGTSTP), and one that it blocked stays blocked, but for SIGTTIN, SIGTTOU
// and SIGCONT, which job control needs, and the faults.
void catch_signals() {
    const sigset_t caught = signals_of_the_wait();
    const sigset_t faults = fault_set();
    sigprocmask(SIG_BLOCK, &caught, &mask_before);
    sigprocmask(SIG_UNBLOCK, &faults, nullptr);
    mask_asleep = mask_before;
    struct sigaction recording {}, faulting {};
    recording.sa_handler = record;
    faulting.sa_handler = put_back_and_fault;
    faulting.sa_flags = static_cast<int>(SA_RESETHAND);
    sigaddset(&faulting.sa_mask, SIGTTOU);
    for (int signal = 1; signal < signal_slots; ++signal) {
        const bool fault = sigismember(&faults, signal) == 1;
        if (fault || is_job_control(signal))
            sigdelset(&mask_asleep, signal);
        sigaction(signal, nullptr, &actions_before[signal]);
        if (actions_before[signal].sa_handler == SIG_IGN && !is_job_control(signal))
            continue;
        if (sigismember(&caught, signal) == 1)
            sigaction(signal, &recording, nullptr);
        else if (fault)
            sigaction(signal, &faulting, nullptr);
    }
}

// A signal that comes after the wait takes the action it had before.
void release_signals() {
    const sigset_t caught = signals_of_the_wait();
    const sigset_t faults = fault_set();
    for (int signal = 1; signal < signal_slots; ++signal) {
        if (sigismember(&caught, signal) == 1 || sigismember(&faults, signal) == 1)
            sigaction(signal, &actions_before[signal], nullptr);
    }
    sigprocmask(SIG_SETMASK, &mask_before, nullptr);
}

// Returns where the kernel discards the signal: a stop where no shell could
// continue the process, any signal for the first process of a PID
// namespace.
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

// One key at a time, not echoed; Ctrl+C, Ctrl+Z, Ctrl+\, Ctrl+S and Ctrl+Q
// are keys like any other.
termios key_mode_of(termios mode) {
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    return mode;
}

// Only where nobody has changed the mode since the wait set it.  TCSAFLUSH
// where what came is the wait's; TCSANOW where it may be another program's.
void give_back(int when) {
    if (has_the_waits_mode())
        tcsetattr(terminal.tty, when, &terminal.saved);
    terminal.has_key_mode.store(false, std::memory_order_release);
}

enum class Hold { gone, background, foreground };

// tcgetpgrp fails once the terminal is no longer the process's controlling
// terminal: it has hung up, the session's leader has ended, or another
// session has taken it.  Such a terminal can never be had again, and the
// kernel's job control no longer guards it.
Hold hold_on_the_terminal() {
    const pid_t foreground = tcgetpgrp(terminal.tty);
    if (foreground == -1)
        return Hold::gone;
    return foreground == getpgrp() ? Hold::foreground : Hold::background;
}

// The mode to put back is read afresh each time, unless the terminal still
// has the wait's (a SIGSTOP leaves it): the user may have set another while
// the program was stopped.  False where no shell could ever bring the
// process to the foreground (its process group is orphaned).
bool take_terminal() {
    // With SIGTTOU blocked the kernel would let a process in the background
    // set the mode.  Unblocked, it sends SIGTTOU instead, which the loop
    // takes as a stop; a mode read there is read again at the next try.
    sigset_t mask_awake;
    sigprocmask(SIG_SETMASK, &mask_asleep, &mask_awake);
    termios now;
    int result = tcgetattr(terminal.tty, &now);
    if (result == 0) {
        const bool has_the_waits = terminal.has_key_mode && same_mode(now, terminal.key);
        terminal.has_key_mode.store(false, std::memory_order_release);
        if (!has_the_waits) {
            terminal.saved = now;
            terminal.key = key_mode_of(now);
        }
        result = tcsetattr(terminal.tty, TCSAFLUSH, &terminal.key);
        if (result == 0)
            result = tcgetattr(terminal.tty, &terminal.key);
    }
    const int error = errno;
    sigprocmask(SIG_SETMASK, &mask_awake, nullptr);
    if (result == 0)
        terminal.has_key_mode.store(true, std::memory_order_release);
    return result == 0 || error == EINTR;
}

// refused: the kernel refuses a read from the background with EIO while
// SIGTTIN is blocked.  That tells a lost foreground where tcgetpgrp cannot:
// inside a PID namespace, the groups outside it all read as 0.
enum class Input { came, none, refused, unknown };

// Reads what the terminal holds, up to a buffer's worth, and throws it away.
Input discard_input() {
    char discarded[4096];
    const ssize_t count = read(terminal.tty, discarded, sizeof discarded);
    if (count > 0)
        return Input::came;
    if (count < 0 && errno == EAGAIN)
        return Input::none;
    return count < 0 && errno == EIO ? Input::refused : Input::unknown;
}

long long milliseconds_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Sleeps until a signal of the wait comes, milliseconds have passed or,
// when told, the terminal has input.  Only a terminal just read empty is
// watched: one that shows input that no read gets would never let it sleep.
void sleep_until_woken(bool watch_input, long long milliseconds) {
    fd_set readable;
    FD_ZERO(&readable);
    if (watch_input)
        FD_SET(terminal.tty, &readable);
    const timespec timeout{static_cast<time_t>(milliseconds / 1000),
                           static_cast<long>(milliseconds % 1000 * 1000000)};
    pselect(watch_input ? terminal.tty + 1 : 0, &readable, nullptr, nullptr, &timeout,
            &mask_asleep);
}

enum class Phase { before_key, key, after_key };

// Discards input until the terminal has been quiet for a pause, then takes
// the first input as the key, then discards what follows it until the next
// pause, for at most after_key_ms.
void run_wait() {
    Phase phase = Phase::before_key;
    long long last_input = milliseconds_now();
    long long key_time = 0;
    for (;;) {
        bool watch_input = false;
        long long sleep_ms = pause_ms;
        if (const int signal = ending_signal ? ending_signal : stop_signal) {
            ending_signal = 0;  // one that the kernel discards is gone
            stop_signal = 0;
            give_back(hold_on_the_terminal() == Hold::foreground ? TCSAFLUSH : TCSANOW);
            take_default_action(signal);
        } else if (const Hold hold = hold_on_the_terminal(); hold == Hold::gone) {
            give_back(TCSANOW);
            return;
        } else if (terminal.has_key_mode && hold == Hold::background) {
            give_back(TCSANOW);  // what is typed now is the shell's
        } else if (!terminal.has_key_mode || continued) {
            continued = 0;
            if (!take_terminal())
                return;
            phase = Phase::before_key;  // after fg, a key of its own
            last_input = milliseconds_now();  // quiet counts from here
        } else if (const Input input = discard_input(); input == Input::refused) {
            give_back(TCSANOW);
        } else {
            const long long now = milliseconds_now();
            watch_input = input != Input::unknown;
            if (input == Input::came)
                last_input = now;
            const long long quiet_left = last_input + pause_ms - now;
            if (phase == Phase::before_key && quiet_left <= 0) {
                phase = Phase::key;
            } else if (phase == Phase::before_key) {
                sleep_ms = quiet_left;
            } else if (phase == Phase::key && input == Input::came) {
                phase = Phase::after_key;
                key_time = now;
            }
            if (phase == Phase::after_key) {
                const long long bound_left = key_time + after_key_ms - now;
                if (quiet_left <= 0 || bound_left <= 0)
                    return;
                sleep_ms = quiet_left < bound_left ? quiet_left : bound_left;
            }
        }
        sleep_until_woken(watch_input, sleep_ms);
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

void wait_for_key(std::string_view /*notice*/) {
    if (started_in_the_background_by_a_script())
        return;
    const int tty = open("/dev/tty", O_RDONLY | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (tty < 0)
        return;
    if (tty < FD_SETSIZE) {  // pselect cannot watch a descriptor above it
        terminal.tty = tty;
        catch_signals();
        run_wait();
        give_back(TCSAFLUSH);  // what came with the key goes with it
        release_signals();
    }
    close(tty);
}
