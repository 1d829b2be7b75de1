"""What the terminal suites share: starting the program at a pseudo-terminal,
which echoes what is typed and shows each line end as CR LF, and looking at
it there and in /proc, with a deadline for each wait."""

import collections
import ctypes
import errno
import fcntl
import os
import resource
import select
import shlex
import signal
import struct
import subprocess
import termios
import threading
import time

import pexpect
import pytest

from conftest import ReadBound, limit_file_size, patience
from sessions import BANNER, PROMPT, UNDERFLOW


def on_screen(text):
    return text.replace(b"\n", b"\r\n")


def default_signals():
    # Python ignores these two, and its children would inherit that.
    for sig in [signal.SIGPIPE, signal.SIGXFSZ]:
        signal.signal(sig, signal.SIG_DFL)


# The most a test takes from the terminal, and the largest file its processes
# may write: a little above what any test expects (a paste of 100 KB and its
# echo), so that a program that writes without end fails the test at once.
TERMINAL_BOUND = 1 << 20


# The most processor time a process that a test starts may take, far above
# what the program, the shells and the parents take in any test, so that a
# spin anywhere ends its process by SIGXCPU and fails the test.
PROCESSOR_SECONDS = 2


def prepare_child():
    default_signals()
    limit_file_size(TERMINAL_BOUND)()
    resource.setrlimit(resource.RLIMIT_CPU, (PROCESSOR_SECONDS, PROCESSOR_SECONDS + 1))


def spawn(command, args=(), **options):
    # pexpect splits a command given without arguments at its spaces: quoted,
    # a path with spaces stays whole.
    child = pexpect.spawn(command if args else shlex.quote(command), list(args),
                          timeout=patience(), dimensions=(24, 100), preexec_fn=prepare_child,
                          **options)
    child.logfile_read = ReadBound(TERMINAL_BOUND)
    return child


def start(stapel):
    child = spawn(stapel)
    child.expect_exact(on_screen(BANNER) + PROMPT)
    return child


def wait_for(what, condition, interval=0.02):
    """Looks every interval seconds until condition() gives a true value,
    and returns that value; a condition may raise to end the wait early.
    Once patience has run out, raises TimeoutError that names what it waited
    for."""
    seconds = patience()
    deadline = time.monotonic() + seconds
    while not (result := condition()):
        if time.monotonic() > deadline:
            raise TimeoutError(f"waited {seconds:g} s in vain for {what}")
        time.sleep(interval)
    return result


def proc_number(pid, name, field):
    try:
        with open(f"/proc/{pid}/{name}") as listed:
            for line in listed:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return None


def bytes_read(pid):
    return proc_number(pid, "io", "rchar")


def stat_fields(pid):
    """The fields of /proc/PID/stat after the command's name, from the state
    on, or None once the process has gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()
    except OSError:
        return None


def parent_of(pid):
    fields = stat_fields(pid)
    assert fields, "the process has gone"
    return int(fields[1])


def process_group_of(pid):
    fields = stat_fields(pid)
    assert fields, "the process has gone"
    return int(fields[2])


def process_state(pid):
    """The state letter of the process (S asleep, T when stopped, t when
    held by a debugger), or None once it has gone."""
    fields = stat_fields(pid)
    return fields[0] if fields else None


def fail_if_gone(pid):
    if process_state(pid) in {None, "Z"}:
        raise AssertionError("the program ended instead of waiting")


def wait_for_a_read(pid, taken_before):
    """Waits until the program has read more than taken_before bytes."""
    def read_more():
        fail_if_gone(pid)
        return bytes_read(pid) != taken_before

    wait_for("the program to read what was typed", read_more, interval=0.01)


def waiting_at(tty):
    """How many bytes the terminal holds for its reader."""
    return struct.unpack("i", fcntl.ioctl(tty, termios.FIONREAD, b"\0" * 4))[0]


# What a look at the program shows, as a person at its terminal and ps see
# it: its state letter, whether its process group has the terminal, the
# terminal's local modes, the bytes that wait at the terminal to be read, and
# the bytes that the program has read so far.
Look = collections.namedtuple("Look", "state foreground local_modes waiting taken")


def controlling_terminal(device):
    """The path of the pseudo-terminal with that device number, or None."""
    for name in os.listdir("/dev/pts"):
        path = os.path.join("/dev/pts", name)
        try:
            if os.stat(path).st_rdev == device:
                return path
        except OSError:
            pass
    return None


def look_at(pid):
    """A Look at the program and its controlling terminal; raises
    AssertionError once it has ended."""
    fields = stat_fields(pid) or ["Z"]
    if fields[0] in {"Z", "X"}:
        raise AssertionError("the program ended instead of waiting")
    state, group, device, foreground = fields[0], int(fields[2]), int(fields[4]), int(fields[5])
    taken = bytes_read(pid)
    path = controlling_terminal(device) if device else None
    if path is None:
        return Look(state, False, None, 0, taken)
    tty = os.open(path, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        return Look(state, foreground == group, termios.tcgetattr(tty)[3], waiting_at(tty), taken)
    finally:
        os.close(tty)


def wait_until_reading(pid):
    """Waits until the program waits for a line typed at its terminal: it is
    asleep with the terminal in its hands in line mode, and the terminal
    holds nothing for it, so that everything typed so far was taken and it
    has shown its prompt.  Two looks in a row must agree, with no byte read
    between them, so that a look in a moment of the start-up cannot pass."""
    before = None

    def reading():
        nonlocal before
        look = look_at(pid)
        now = (look.state == "S" and look.foreground and look.local_modes is not None and
               look.local_modes & termios.ICANON and look.waiting == 0)
        agreed = now and before == look
        before = look if now else None
        return agreed

    wait_for("the program to read its standard input", reading)


# The pause that the man page states: the wait discards input until the
# terminal has been quiet this long, and then takes the next key.
PAUSE = 0.1
# The man page's bound on what comes with the key: the wait discards it for
# at most this long after the key.
AFTER_THE_KEY = 1.0
# More than the kernel adds to a timed sleep (at most 0.1 % of the time and
# a twentieth of a millisecond for a process at its normal priority).
TIMER_SLACK = 0.02


def in_the_waits_mode(look):
    return (look.foreground and look.local_modes is not None and
            not look.local_modes & (termios.ICANON | termios.ECHO))


def wait_for_key_read(pid):
    """Waits until the wait takes the next key typed.  The wait counts its
    quiet from when it set its mode or last read a byte, discards what
    comes before the quiet has passed, and sleeps no longer than the quiet
    has left; a key typed before it has woken to see the quiet pass is
    discarded too, rightly, so the test may type only once the program has
    observably passed the quiet.

    So: a first look finds it asleep, its process group holding the terminal
    in the wait's mode (neither line mode nor echo; bash's line editor sets
    such a mode too, but only with its own group in the foreground) and
    nothing waiting there.  That sleep began after the wait set its mode and
    after its last read, and
    ends at most a pause later.  A look more than a pause (and the kernel's
    slack on a timed sleep) after the first that finds it asleep again, with
    no byte read, nothing waiting and the mode held all along, finds it in a
    sleep that began after the quiet had passed: it has woken, seen the
    quiet, and slept again.  However slow the machine, only a sleep proves
    this; a process that was woken but not run yet is not asleep.  Which
    call it sleeps in and which descriptor it watches tell nothing here.  A
    stop between the looks starts afresh, as the wait does after one; the
    caller waits for a signal that it sent to be taken first."""
    first = None

    def passed_the_quiet():
        nonlocal first
        begun = time.monotonic()
        look = look_at(pid)
        if (look.state in {"T", "t"} or not in_the_waits_mode(look) or look.waiting or
                (first and look.taken != first[1])):
            first = None
        elif look.state == "S" and first is None:
            first = (time.monotonic(), look.taken)
        elif look.state == "S":
            return begun - first[0] > PAUSE + TIMER_SLACK
        return False

    wait_for("the wait to pass its quiet before the key", passed_the_quiet, interval=0.01)


def finish(child):
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus

# A parent that leaves the program a signal ignored (as nohup and trap '' do)
# or blocked, and otherwise the dispositions of a shell's child.
PARENT = """import os, signal, sys
how, name, program = sys.argv[1:]
for python_ignores in signal.SIGPIPE, signal.SIGXFSZ:
    signal.signal(python_ignores, signal.SIG_DFL)
sig = getattr(signal, name)
if how == "ignores":
    signal.signal(sig, signal.SIG_IGN)
else:
    signal.pthread_sigmask(signal.SIG_BLOCK, [sig])
os.execv(program, [program])
"""


def under_a_parent_that(how, name, stapel):
    """The shell words that start the program under such a parent."""
    return f"/usr/bin/python3 -c {shlex.quote(PARENT)} {how} {name} {shlex.quote(stapel)}"


def program_under(pid, stapel):
    """The program's process anywhere below the process (a subshell, a
    parent of the test's, unshare may stand between), once it has started;
    one that ends while it is looked at is passed over."""
    def found():
        below = children(pid)
        while below:
            process = below.pop()
            try:
                if os.readlink(f"/proc/{process}/exe") == stapel:
                    return process
            except OSError:
                pass
            below += children(process)
        return None

    return wait_for("the program to start", found, interval=0.05)


def in_line_mode(child):
    return bool(termios.tcgetattr(child.child_fd)[3] & termios.ICANON)


def wait_for_mode(child, line_mode):
    wait_for("the terminal to go " + ("into" if line_mode else "out of") + " line mode",
             lambda: in_line_mode(child) == line_mode, interval=0.05)


SHELL_PROMPT = b"[shell]$ "


def interactive_shell(name):
    """An interactive shell with job control: dash, which leaves the
    terminal's mode as its jobs leave it, or bash with its line editor,
    which sets a mode of its own at each prompt and puts the terminal back
    into the mode it had before a job that stops.  With HISTFILE empty, bash
    keeps no history file."""
    args = ["-i"] if name == "dash" else ["--norc", "--noprofile", "-i"]
    shell = spawn(name, args, env=dict(os.environ, PS1=SHELL_PROMPT.decode(), TERM="dumb",
                                       HISTFILE=""))
    shell.expect_exact(SHELL_PROMPT)
    return shell


def wait_at(shell, command_line, stapel):
    """Runs the command line at the shell, which queries the empty stack, and
    waits until the program waits for its key; returns its process."""
    shell.sendline(command_line.encode())
    shell.expect_exact(on_screen(UNDERFLOW))
    pid = program_under(shell.pid, stapel)
    wait_for_key_read(pid)
    return pid


def bring_back_for_a_key(shell, pid, key=b"x"):
    """fg at the shell: the wait takes a key of its own, not echoed, and the
    program ends with status 1."""
    shell.sendline(b'fg; echo "status=$?"')
    wait_for_key_read(pid)
    shell.send(key)
    shell.expect_exact(b"status=1\r\n")
    assert not shell.before.endswith(key)  # not echoed
    shell.expect_exact(SHELL_PROMPT)


def end_shell(shell):
    shell.sendline(b"exit 0")
    assert finish(shell) == 0


def wait_for_state(pid, states):
    wait_for(f"the process to come to one of the states {sorted(states, key=str)}",
             lambda: process_state(pid) in states, interval=0.05)


def signal_bits(pid, field):
    with open(f"/proc/{pid}/status") as status:
        for line in status:
            if line.startswith(field + ":"):
                return int(line.split()[1], 16)
    raise LookupError(field)


def wait_until_taken(pid, sig, blocked_before):
    """Waits until the program has taken the signal and its handler has
    returned: the signal no longer pending, the signals blocked as before and
    the program asleep again."""
    def taken():
        state = process_state(pid)
        return (not pending_signals(pid) & 1 << (sig - 1) and
                signal_bits(pid, "SigBlk") == blocked_before and state == "S")

    wait_for(f"the program to take {sig.name}", taken, interval=0.05)


def pending_signals(pid):
    return signal_bits(pid, "SigPnd") | signal_bits(pid, "ShdPnd")


def wait_until_pending(pid, sig):
    wait_for(f"{sig.name} to become pending", lambda: pending_signals(pid) & 1 << (sig - 1))


class Continuer:
    """Sends SIGCONT to the process ten times a second from a thread of its
    own, as a process that was never stopped may get it, until told to stop
    or at a deadline."""

    def __init__(self, pid):
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._send, args=(pid,), daemon=True)
        self.thread.start()

    def _send(self, pid):
        deadline = time.monotonic() + patience()
        while not self.stopped.wait(0.1) and time.monotonic() < deadline:
            try:
                os.kill(pid, signal.SIGCONT)
            except ProcessLookupError:
                return

    def stop(self):
        self.stopped.set()
        self.thread.join(patience())


def in_a_pid_namespace():
    """The words of unshare that start a command as the first process of a
    PID namespace, as in a container; the test is skipped where none can be
    made."""
    namespace = ["unshare", "--pid", "--fork", "--kill-child"]
    if os.geteuid() != 0:
        namespace += ["--user", "--map-root-user"]
    if subprocess.run([*namespace, "true"], stderr=subprocess.DEVNULL).returncode:
        pytest.skip("no PID namespace can be made here")
    return namespace


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listed:
            return [int(child) for child in listed.read().split()]
    except OSError:
        return []


class Writer:
    """Writes to a terminal from a thread of its own, as a terminal writes a
    paste or a key held down: piece after piece, each as fast as the line
    takes it, with a gap between them.  It stops when told, at its end or at
    a deadline, so that it never outlives the test."""

    def __init__(self, fd, pieces, gap=0.0):
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._write, args=(fd, pieces, gap), daemon=True)
        self.thread.start()

    def _write(self, fd, pieces, gap):
        deadline = time.monotonic() + patience()
        for piece in pieces:
            view = memoryview(piece)
            while view:
                if self.stopped.is_set() or time.monotonic() > deadline:
                    return
                if select.select([], [fd], [], 0.05)[1]:
                    try:
                        view = view[os.write(fd, view[:512]):]
                    except OSError:
                        return
            if gap and self.stopped.wait(gap):
                return

    def stop(self):
        self.stopped.set()
        self.thread.join(patience())

    def finish(self, child):
        """Waits for the writer's end while reading what the terminal shows,
        so that nobody waits on a full terminal; what it read stays for the
        expects that follow."""
        def through():
            child.expect([pexpect.TIMEOUT], timeout=0.05)
            return not self.thread.is_alive()

        try:
            wait_for("the writer to get its pieces through", through, interval=0)
        finally:
            self.stop()


# Shell commands that show when they run: their output is not their echo.
RAN = b"L42X"
PASTED_LINE = b"echo L$((6*7))X\n"


def pasted_commands(size):
    return PASTED_LINE * (size // len(PASTED_LINE))


def assert_nothing_of_the_paste_ran(shell):
    shell.sendline(b"echo MARK$((1))ER")
    shell.expect_exact(b"MARK1ER\r\n")
    assert RAN not in shell.before
    shell.expect_exact(SHELL_PROMPT)


def on_a_terminal_of_its_own(stapel):
    """The program as the leader of a session whose terminal is a new
    pseudo-terminal, with SIGHUP ignored (as nohup leaves it), its input "0"
    from a pipe and its output to /dev/null: it waits at once.  Returns its
    process, the terminal's master side and the terminal's mode before."""
    master, slave = os.openpty()
    name = os.ttyname(slave)
    mode = termios.tcgetattr(master)

    def prepare():
        prepare_child()
        signal.signal(signal.SIGHUP, signal.SIG_IGN)
        os.setsid()
        os.close(os.open(name, os.O_RDWR))  # now the session's terminal

    program = subprocess.Popen([stapel], stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                               preexec_fn=prepare)
    os.close(slave)
    program.stdin.write(b"0\n")
    program.stdin.close()
    return program, master, mode


def wait_for_end(pid):
    """The process's status and its processor time, once it has ended."""
    def ended():
        ended, status, usage = os.wait4(pid, os.WNOHANG)
        return ended and (status, usage.ru_utime + usage.ru_stime)

    try:
        return wait_for("the program to end", ended)
    except TimeoutError:
        os.kill(pid, signal.SIGKILL)
        raise


def open_for_writing(fifo):
    """The fifo opened for writing, once its reader has opened it."""
    def opened():
        try:
            return [os.open(fifo, os.O_WRONLY | os.O_NONBLOCK)]
        except OSError as error:
            if error.errno != errno.ENXIO:
                raise
            return None

    return wait_for("the fifo's reader", opened)[0]


def held_asleep(pid):
    """Holds the program (see Held) once a look has found it asleep, so that
    a signal sent meanwhile comes to it as it wakes.  The wait is awake for
    a moment each tenth of a second at most, so nearly always it is held in
    its sleep; held in such a moment, it takes a signal that it records in
    its next sleep all the same."""
    wait_for("the program to sleep", lambda: process_state(pid) == "S", interval=0.01)
    return Held(pid).__enter__()



def shell_has_the_foreground(shell):
    wait_for("the shell to take the terminal back",
             lambda: os.tcgetpgrp(shell.child_fd) == shell.pid)


PR_SET_CHILD_SUBREAPER = 36


class Subreaper:
    """Makes the test the reaper of the processes orphaned under it, so that
    it can wait for a program whose shell it killed."""

    def __enter__(self):
        self._set(1)
        return self

    def __exit__(self, *exc):
        self._set(0)

    @staticmethod
    def _set(on):
        libc = ctypes.CDLL(None, use_errno=True)
        if libc.prctl(PR_SET_CHILD_SUBREAPER, on, 0, 0, 0) != 0:
            raise OSError(ctypes.get_errno(), "prctl")


def processor_seconds(pid):
    """The processor time the process has taken so far (also as a zombie),
    or None once it has gone."""
    fields = stat_fields(pid)
    if fields is None:
        return None
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def assert_lets_go_within_a_second(pid, master):
    """Watches the program and the terminal's mode for a second: by then the
    program has ended or sleeps, it has not spun, and it has changed the
    mode at most twice (given it back, or taken it once more).  Returns its
    state: None once gone, Z once ended, S asleep."""
    changes, most_time = 0, 0.0
    mode = termios.tcgetattr(master)
    deadline = time.monotonic() + 1
    while time.monotonic() < deadline:
        now = termios.tcgetattr(master)
        changes += now != mode
        mode = now
        most_time = max(most_time, processor_seconds(pid) or 0.0)
        time.sleep(0.001)
    state = process_state(pid)
    assert state in {None, "Z", "S"}, f"the program is in state {state}"
    assert most_time < 0.25, f"the program took {most_time} s of processor time"
    assert changes <= 2, f"the terminal's mode changed {changes} times"
    return state


def terminal_name(shell):
    shell.sendline(b"tty")
    shell.expect(rb"tty\r\n(/dev/\S+)\r\n")
    name = shell.match.group(1).decode()
    shell.expect_exact(SHELL_PROMPT)
    return name


def assert_a_new_session_reads_a_line(shell, name):
    """A new session that makes the terminal its own reads a line typed
    there: nobody else takes what is typed."""
    tty = os.open(name, os.O_RDWR | os.O_NOCTTY)
    try:
        reader = subprocess.Popen(
            ["setsid", "--ctty", "sh", "-c", 'IFS= read -r line; echo "line=[$line]"'],
            stdin=tty, stdout=tty, stderr=tty, preexec_fn=prepare_child)
    finally:
        os.close(tty)
    try:
        os.write(shell.child_fd, b"hello\n")
        shown = bytearray()

        def line_shown():
            assert len(shown) < TERMINAL_BOUND
            if select.select([shell.child_fd], [], [], 0.05)[0]:
                shown.extend(os.read(shell.child_fd, 4096))
            return b"line=[hello]\r\n" in shown

        try:
            wait_for("the new session to show the line", line_shown, interval=0)
        except TimeoutError as error:
            raise TimeoutError(f"{error}; it showed {bytes(shown)}") from None
    finally:
        reader.kill()
        reader.wait()


PTRACE_DETACH, PTRACE_SEIZE, PTRACE_INTERRUPT = 17, 0x4206, 0x4207


class Held:
    """Holds the program as a debugger does, without its shell seeing a
    stop: what comes meanwhile is there at once when it runs again, as for a
    process that the scheduler did not run while a paste arrived."""

    def __init__(self, pid):
        self.pid = pid
        self.libc = ctypes.CDLL(None, use_errno=True)
        self.libc.ptrace.argtypes = [ctypes.c_long, ctypes.c_int, ctypes.c_void_p,
                                     ctypes.c_void_p]

    def _ptrace(self, request):
        if self.libc.ptrace(request, self.pid, None, None) != 0:
            raise OSError(ctypes.get_errno(), "ptrace")

    def __enter__(self):
        self._ptrace(PTRACE_SEIZE)
        self._ptrace(PTRACE_INTERRUPT)
        os.waitpid(self.pid, 0x40000000)  # __WALL: a tracee that is not a child
        return self

    def __exit__(self, *exc):
        self._ptrace(PTRACE_DETACH)


def wait_until_the_terminal_holds(name, count):
    """Waits until count bytes wait to be read at the terminal."""
    tty = os.open(name, os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        wait_for("the paste to reach the terminal", lambda: waiting_at(tty) >= count,
                 interval=0.01)
    finally:
        os.close(tty)
