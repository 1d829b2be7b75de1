// The key wait at a POSIX terminal, in plain steps: take the terminal, show
// the notice where it is owed, discard input until it is quiet, take the
// key, discard what follows it, give the terminal back.  Signal handlers
// only record, but that of a fault, which puts the mode back.  A signal
// that cuts a step short has its action taken, and the wait starts again
// from the take.  Each step sleeps between its looks at the terminal.
#include "key_wait.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <ctime>
#include <initializer_list>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// A paste, the bytes of one key and a burst of typing come with gaps far
// shorter than this, while a person takes longer to react to the message.
// No sleep is longer, so that the wait soon notices a lost foreground.
constexpr long long pause_ms = 100;

// What comes with the key is discarded for at most this long, so that a key
// held down cannot hold the program.
constexpr long long after_key_ms = 1000;

// No bound: before the key, input is discarded for as long as it comes.
constexpr long long unbounded_ms = 1LL << 50;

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

bool is_stop(int signal) {
    return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU;
}

bool is_ending(int signal) {
    return signal != 0 && signal != SIGCONT && !is_stop(signal);
}

// What the handlers record.  The steps read and clear it only with the
// wait's signals blocked, and the take reads it before it unblocks them.
// pending: the signal to act on, an ending one or a stop, 0 for none; an
// ending one stays, and a SIGCONT discards a stop, as the kernel would.
// continued: a SIGCONT came.  woken: a signal came since the sleep began.
volatile std::sig_atomic_t pending;
volatile std::sig_atomic_t continued;
volatile std::sig_atomic_t woken;

void record(int signal) {
    woken = 1;
    if (signal == SIGCONT) {
        continued = 1;
        if (is_stop(pending))
            pending = 0;
    } else if (!is_ending(pending)) {
        pending = signal;
    }
}

struct Terminal {
    int tty = -1;
    termios saved{};  // the mode to put back
    termios key{};    // the wait's mode, as the terminal took it
    // False after a read that failed: such a terminal would show input for
    // good and never let the wait sleep.
    bool watched = false;
    // Set only while saved and key are whole, for the fault's handler.
    std::atomic<bool> has_key_mode{false};
};
static_assert(std::atomic<bool>::is_always_lock_free, "read by a signal handler");

// Static, for the fault's handler.
Terminal terminal;

// What is read to be thrown away, static so that the wait takes little of
// a small stack.
char discarded[4096];

// The stack of the fault's handler: a fault may be the stack's own end.
// Room for the kernel's frame (a few KiB with the widest vector registers)
// and the handler's calls.
alignas(16) char fault_stack[1 << 16];

bool same_mode(const termios& a, const termios& b) {
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

bool has_the_waits_mode() {
    termios now;
    return terminal.has_key_mode.load(std::memory_order_acquire) &&
           tcgetattr(terminal.tty, &now) == 0 && same_mode(now, terminal.key);
}

// What a look at the terminal found, and why a step ended.  nothing: no
// input came, or a step has done its part.  input: input came, and was
// thrown away.  signal: a signal to act on came.  stopped: a continued
// program finds a mode not the wait's (a shell set its own at a SIGSTOP).
// lost: the foreground is lost (a read refused, a take answered by SIGTTOU,
// which the kernel sends only to the background).  gone: the terminal
// can never be had again, or the wait cannot sleep.
enum class Found { nothing, input, signal, stopped, lost, gone };

// Reads what the terminal holds, up to a buffer's worth, and throws it away;
// returns what read returned.
ssize_t discard_input() {
    return read(terminal.tty, discarded, sizeof discarded);
}

// The kernel refuses a read from the background with EIO while SIGTTIN is
// blocked: that sign of a lost foreground holds everywhere, also inside a
// PID namespace, where the process groups outside it all read as 0.
bool is_refused(ssize_t count) {
    return count < 0 && errno == EIO;
}

// No step runs after a fault, so its handler puts the mode back itself, and
// discards what came, as giving the terminal back does, unless the read is
// refused: what is typed in the background is the shell's.  SIGTTIN and
// SIGTTOU are blocked meanwhile, so that the kernel refuses that read
// instead of stopping the process, and lets it set the mode from the
// background.  The signal is at its default again (SA_RESETHAND), and
// raised once more and let through it ends the process as it would have,
// with a core dump, also when it was sent from outside.  As the first
// process of a PID namespace the kernel discards it: the program then ends
// itself with the status that the shell shows for the signal, as for the
// wait's other ending signals.
void put_back_and_fault(int signal) {
    if (has_the_waits_mode()) {
        if (!is_refused(discard_input()))
            tcflush(terminal.tty, TCIFLUSH);
        tcsetattr(terminal.tty, TCSANOW, &terminal.saved);
    }
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal);
    raise(signal);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    _exit(128 + signal);
}

// The signals whose handler only records: blocked but while the wait sleeps
// or takes the terminal.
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
stack_t stack_before;

// A signal that the parent ignored stays ignored (nohup's SIGHUP, a shell's
// SIGTSTP), and one that it blocked stays blocked, but for SIGTTIN, SIGTTOU
// and SIGCONT, which job control needs, and the faults.
void catch_signals() {
    const sigset_t caught = signals_of_the_wait();
    const sigset_t faults = fault_set();
    sigprocmask(SIG_BLOCK, &caught, &mask_before);
    sigprocmask(SIG_UNBLOCK, &faults, nullptr);
    mask_asleep = mask_before;
    stack_t own_stack{};
    own_stack.ss_sp = fault_stack;
    own_stack.ss_size = sizeof fault_stack;
    sigaltstack(&own_stack, &stack_before);
    struct sigaction recording {}, faulting {};
    recording.sa_handler = record;
    faulting.sa_handler = put_back_and_fault;
    faulting.sa_flags = static_cast<int>(SA_RESETHAND | SA_ONSTACK);
    sigaddset(&faulting.sa_mask, SIGTTIN);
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
    sigaltstack(&stack_before, nullptr);
    sigprocmask(SIG_SETMASK, &mask_before, nullptr);
}

// Takes the pending signal's default action: an ending signal ends the
// process here.  The kernel discards it for the first process of a PID
// namespace: the program then ends itself with the status that the shell
// shows for the signal.  Returns after a stop, once the process is
// continued, and at once where the kernel discards the stop (no shell could
// continue the process, or the first process of a PID namespace).  True
// where the process was stopped: raising the stop discarded any SIGCONT
// that was pending, so one pending now continued it.
bool take_pending_action() {
    const int signal = pending;
    pending = 0;
    struct sigaction by_default {}, caught;
    by_default.sa_handler = SIG_DFL;
    sigaction(signal, &by_default, &caught);
    sigset_t just_this;
    sigemptyset(&just_this);
    sigaddset(&just_this, signal);
    raise(signal);
    sigprocmask(SIG_UNBLOCK, &just_this, nullptr);
    sigprocmask(SIG_BLOCK, &just_this, nullptr);
    if (is_ending(signal))
        _exit(128 + signal);
    sigaction(signal, &caught, nullptr);
    sigset_t waiting;
    sigpending(&waiting);
    return sigismember(&waiting, SIGCONT) == 1;
}

// One key at a time, not echoed; Ctrl+S and Ctrl+Q are keys like any other.
// The keys that send signals (Ctrl+C, Ctrl+\, Ctrl+Z) keep their meaning:
// another reader of the terminal (`cat file - | stapel`) may take every
// other key, and the program must still be ended or stopped.
termios key_mode_of(termios mode) {
    mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | IEXTEN);
    mode.c_iflag &= ~static_cast<tcflag_t>(IXON);
    mode.c_cc[VMIN] = 1;
    mode.c_cc[VTIME] = 0;
    return mode;
}

// Sets the wait's mode, made from the one the terminal has now (the user may
// have set another while the program was stopped), and discards what came
// before.  With SIGTTOU blocked the kernel would let a process in the
// background change the terminal; unblocked, it sends SIGTTOU instead, and
// the take is cut short with the foreground lost, or refuses with EIO where
// no shell could ever bring the process to the foreground (its process
// group is orphaned).
Found take_terminal() {
    continued = 0;  // the mode is read afresh all the same
    if (pending != 0)
        return Found::signal;
    sigset_t mask_awake;
    sigprocmask(SIG_SETMASK, &mask_asleep, &mask_awake);
    termios now;
    int result = tcgetattr(terminal.tty, &now);
    if (result == 0) {
        terminal.saved = now;
        terminal.key = key_mode_of(now);
        result = tcflush(terminal.tty, TCIFLUSH);
    }
    if (result == 0)
        result = tcsetattr(terminal.tty, TCSANOW, &terminal.key);
    if (result == 0)
        result = tcgetattr(terminal.tty, &terminal.key);
    const int error = errno;
    sigprocmask(SIG_SETMASK, &mask_awake, nullptr);
    if (result != 0 && error == EINTR)
        return pending == SIGTTOU ? Found::lost : Found::signal;
    if (result != 0)
        return Found::gone;
    terminal.watched = true;
    terminal.has_key_mode.store(true, std::memory_order_release);
    return Found::nothing;
}

// Puts back the mode that the terminal had, only where it still has the
// wait's: another program may have set its own since.  discard: what came
// is the wait's.  Both at once, not with TCSAFLUSH, which first waits until
// the output has drained, with the wait's signals blocked: on a line held
// by flow control only SIGKILL would end the program.  (Linux's
// pseudo-terminals never hold it there.)
void give_back(bool discard) {
    if (has_the_waits_mode()) {
        if (discard)
            tcflush(terminal.tty, TCIFLUSH);
        tcsetattr(terminal.tty, TCSANOW, &terminal.saved);
    }
    terminal.has_key_mode.store(false, std::memory_order_release);
}

long long milliseconds_now() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000LL + now.tv_nsec / 1000000;
}

// Sleeps until a signal of the wait comes, milliseconds have passed or,
// where watched, the terminal has input.  False where the sleep fails
// otherwise than by a signal that the wait recorded (a sandbox that refuses
// the call, even with EINTR): the wait then ends rather than spin.
bool sleep_until_woken(bool watch_input, long long milliseconds) {
    pollfd watched{watch_input ? terminal.tty : -1, POLLIN, 0};
    const timespec timeout{static_cast<time_t>(milliseconds / 1000),
                           static_cast<long>(milliseconds % 1000 * 1000000)};
    woken = 0;
    return ppoll(&watched, 1, &timeout, &mask_asleep) >= 0 || (errno == EINTR && woken);
}

// Sleeps, then looks at the terminal once: still the controlling terminal
// (tcgetpgrp fails once it has hung up, its session's leader has ended, or
// another session has taken it), what came, and the signals recorded.
Found sleep_and_look(long long milliseconds) {
    if (!sleep_until_woken(terminal.watched, milliseconds) || tcgetpgrp(terminal.tty) == -1)
        return Found::gone;
    const ssize_t count = discard_input();
    if (is_refused(count))
        return Found::lost;
    terminal.watched = count > 0 || (count < 0 && errno == EAGAIN);
    if (pending != 0)
        return Found::signal;
    if (continued) {  // without a stop of its own, nothing changes
        continued = 0;
        if (!has_the_waits_mode())
            return Found::stopped;
    }
    return count > 0 ? Found::input : Found::nothing;
}

// Writes the notice at the terminal.  A write that the terminal holds up
// (flow control, a full line) waits for it, as the other steps wait, so
// that the signal keys work meanwhile; one that fails otherwise gives up.
Found show_notice(std::string_view notice) {
    while (!notice.empty()) {
        const ssize_t written = write(terminal.tty, notice.data(), notice.size());
        if (written > 0) {
            notice.remove_prefix(static_cast<std::size_t>(written));
        } else if (written < 0 && errno == EAGAIN) {
            const Found found = sleep_and_look(pause_ms);
            if (found != Found::nothing && found != Found::input)
                return found;
        } else {
            break;
        }
    }
    return Found::nothing;
}

// Discards input until the terminal has been quiet for a pause, for at most
// longest_ms.
Found discard_until_quiet(long long longest_ms) {
    const long long start = milliseconds_now();
    long long last_input = start;
    for (;;) {
        const long long left =
            std::min(last_input + pause_ms, start + longest_ms) - milliseconds_now();
        if (left <= 0)
            return Found::nothing;
        const Found found = sleep_and_look(left);
        if (found == Found::input)
            last_input = milliseconds_now();
        else if (found != Found::nothing)
            return found;
    }
}

// Waits for the first input, the key.
Found take_key() {
    for (;;) {
        const Found found = sleep_and_look(pause_ms);
        if (found == Found::input)
            return Found::nothing;
        if (found != Found::nothing)
            return found;
    }
}

// tcgetsid fails but on the process's controlling terminal, the one that
// /dev/tty opens (whose own device number names no terminal).
bool is_the_terminal(int descriptor) {
    return tcgetsid(descriptor) != -1;
}

// The notice is owed where the output misses the terminal, and again after
// a stop or a lost foreground: the shell's lines then stand below the
// message.  (In a PID namespace the kernel discards the program's stop, and
// only its parent stops: the lost foreground is then the one sign.)
void run_wait(std::string_view notice) {
    bool notice_owed = !is_the_terminal(STDOUT_FILENO);
    for (;;) {
        Found cut = take_terminal();
        if (cut == Found::nothing && notice_owed) {
            cut = show_notice(notice);
            notice_owed = cut != Found::nothing;
        }
        if (cut == Found::nothing)
            cut = discard_until_quiet(unbounded_ms);
        if (cut == Found::nothing)
            cut = take_key();
        if (cut == Found::nothing)
            cut = discard_until_quiet(after_key_ms);
        give_back(cut != Found::lost);
        if (cut == Found::stopped || cut == Found::lost)
            notice_owed = true;
        if (pending == 0 && (cut == Found::nothing || cut == Found::gone))
            return;
        const bool acted = pending != 0;
        if (acted && take_pending_action())
            notice_owed = true;
        // After a signal's action or a lost foreground the take may be
        // refused at once again (a stop that the kernel discards): that
        // costs a wake-up, never a core.  After a stop, SIGCONT wakes it.
        if ((acted || cut == Found::lost) && !sleep_until_woken(false, pause_ms))
            return;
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

// The terminal, for the wait's reads and the notice's writes; only for
// reading where the system allows no more, so that the wait still waits.
int open_terminal() {
    const int flags = O_NOCTTY | O_CLOEXEC | O_NONBLOCK;
    const int tty = open("/dev/tty", O_RDWR | flags);
    return tty >= 0 ? tty : open("/dev/tty", O_RDONLY | flags);
}

}  // namespace

void wait_for_key(std::string_view notice) {
    if (started_in_the_background_by_a_script())
        return;
    const int tty = open_terminal();
    if (tty < 0)
        return;
    terminal.tty = tty;
    catch_signals();
    run_wait(notice);
    release_signals();
    close(tty);
}
