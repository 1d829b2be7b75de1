"""The program at a terminal, as a person uses it: through a pseudo-terminal,
which echoes what is typed and shows each line end as CR LF."""

import collections
import ctypes
import errno
import fcntl
import itertools
import os
import resource
import select
import shlex
import shutil
import signal
import struct
import subprocess
import termios
import threading
import time

import pexpect
import pytest

from conftest import ReadBound, limit_file_size, patience
from sessions import (BANNER, NO_SPACE, OVERFLOW, PROMPT, UNDERFLOW, WRITE_FAILED, answer,
                      pushes)

pytestmark = pytest.mark.posix_terminal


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


def test_banner_and_prompt_show_before_the_first_read(stapel):
    child = start(stapel)
    wait_until_reading(child.pid)
    child.sendline(b"-1")
    assert finish(child) == 0


def test_numbers_on_one_line_are_taken_one_per_prompt(stapel):
    child = start(stapel)
    child.sendline(b"3 4 0")
    child.expect_exact(b"3 4 0\r\n" + PROMPT * 2 + b"Der oberste Wert ist 4\r\n" + PROMPT)
    wait_until_reading(child.pid)
    child.sendline(b"0")
    child.expect_exact(b"0\r\nDer oberste Wert ist 3\r\n" + PROMPT)
    child.sendline(b"-1")
    assert finish(child) == 0


def test_empty_lines_do_not_repeat_the_prompt(stapel):
    child = start(stapel)
    child.send(b"\n\n   \n7\n")
    child.expect_exact(b"\r\n\r\n   \r\n7\r\n" + PROMPT)
    child.sendline(b"-1")
    child.expect_exact(b"-1\r\n")
    assert finish(child) == 0


def test_end_of_input_at_a_prompt_ends_normally(stapel):
    child = start(stapel)
    child.sendeof()
    assert finish(child) == 0


# The end of input typed at the terminal (Ctrl+D) is echoed without a line
# end, so the program ends the prompt's line itself, before the shell goes
# on; output into a file keeps the dialogue's bytes, and input from a pipe
# gets no line end of the program's either.  Each case: the shell's words,
# whether 7 and the end are typed, what the screen shows up to the end, what
# it shows between that and the shell's next line, and the file's bytes.
ENDS_OF_INPUT = {
    "typed, output at the terminal":
        ('"$0"', True, on_screen(BANNER) + PROMPT + b"7\r\n" + PROMPT, b"\r\n", None),
    "typed, output into a file":
        ('"$0" >"$1"', True, b"7\r\n", b"", BANNER + PROMPT * 2),
    "from a pipe, output at the terminal":
        ('printf "7\\n" | "$0"', False, on_screen(BANNER) + PROMPT * 2, b"", None),
}


@pytest.mark.parametrize("program, typed, shown, line_end, in_file", ENDS_OF_INPUT.values(),
                         ids=ENDS_OF_INPUT.keys())
def test_end_of_input_typed_at_the_terminal_ends_the_prompts_line(stapel, tmp_path, program,
                                                                  typed, shown, line_end,
                                                                  in_file):
    output = tmp_path / "output"
    child = spawn("/bin/sh", ["-c", program + '; echo "status=$?"', stapel, str(output)])
    if typed:
        # Once it reads, the banner and the prompt are on the screen, before
        # the echo of what is typed.
        wait_until_reading(program_under(child.pid, stapel))
        child.sendline(b"7")
        child.sendeof()
    child.expect_exact(shown)
    child.expect_exact(b"status=0\r\n")
    assert child.before == line_end
    assert finish(child) == 0
    if in_file is not None:
        assert output.read_bytes() == in_file


# With flow control left on, Ctrl+S would stop the terminal's output instead
# of ending the wait.  The keys that send signals keep their meaning (see
# SIGNAL_KEYS).
@pytest.mark.parametrize("key", [b"x", b"\r", b"\x13", b"\x11", b"\x1b[A", b"\xc3\xa4"],
                         ids=["letter", "Enter", "Ctrl+S", "Ctrl+Q", "arrow", "umlaut"])
def test_stop_waits_for_one_key_without_echo(stapel, key):
    child = start(stapel)
    child.sendline(b"0")
    child.expect_exact(b"0\r\n" + on_screen(UNDERFLOW))
    wait_for_key_read(child.pid)
    child.send(key)
    child.expect(pexpect.EOF)
    assert child.before == b""  # the key is not echoed
    child.close()
    assert child.exitstatus == 1 and child.signalstatus is None


# The keys that send signals keep their meaning during the wait, as at the
# shell: Ctrl+C and Ctrl+\\ end the program by their signal, with the mode
# put back, and Ctrl+Z stops it until fg.  Also where another reader of the
# terminal in the pipeline takes every other key.  Each case: the command
# line, which queries the empty stack, and the line typed for it, if any.
PIPELINES = {
    "cat file -": ('cat "$ZERO" - | {program}', None),
    "tee": ("tee /dev/null | {program}", b"0"),
    "cat file; cat": ('(cat "$ZERO"; cat) | {program}', None),
    "alone": ("echo 0 | {program}", None),
}
SIGNAL_KEYS = {"Ctrl+C": (b"\x03", signal.SIGINT), "Ctrl+backslash": (b"\x1c", signal.SIGQUIT)}


def wait_in_pipeline(shell, pipeline, stapel, tmp_path):
    """Starts the pipeline at the shell, with $ZERO a file that holds "0",
    and returns the program's process once it waits for its key."""
    words, typed = PIPELINES[pipeline]
    zero = tmp_path / "zero"
    zero.write_bytes(b"0\n")
    shell.sendline(f"ulimit -c 0; ZERO={shlex.quote(str(zero))}".encode())
    shell.expect_exact(SHELL_PROMPT)
    shell.sendline(words.format(program=shlex.quote(stapel)).encode())
    if typed:
        shell.sendline(typed)  # read by tee once it starts
    shell.expect_exact(on_screen(UNDERFLOW))
    pid = program_under(shell.pid, stapel)
    wait_for_key_read(pid)
    return pid


@pytest.mark.parametrize("pipeline", PIPELINES.keys())
@pytest.mark.parametrize("key, sig", SIGNAL_KEYS.values(), ids=SIGNAL_KEYS.keys())
@pytest.mark.parametrize("shell_name", ["dash", "bash"])
def test_signal_key_ends_the_wait_by_its_signal(stapel, tmp_path, shell_name, key, sig,
                                                pipeline):
    shell = interactive_shell(shell_name)
    mode_before = termios.tcgetattr(shell.child_fd)
    pid = wait_in_pipeline(shell, pipeline, stapel, tmp_path)
    shell.send(key)
    wait_for_state(pid, {None, "Z"})
    shell.expect_exact(SHELL_PROMPT)
    assert termios.tcgetattr(shell.child_fd) == mode_before
    shell.sendline(b'echo "status=$?"')
    shell.expect_exact(b"status=%d\r\n" % (128 + sig))
    shell.expect_exact(SHELL_PROMPT)
    end_shell(shell)


@pytest.mark.parametrize("shell_name", ["dash", "bash"])
def test_ctrl_z_stops_the_wait_until_fg(stapel, tmp_path, shell_name):
    shell = interactive_shell(shell_name)
    mode_before = termios.tcgetattr(shell.child_fd)
    pid = wait_in_pipeline(shell, "alone", stapel, tmp_path)
    shell.send(b"\x1a")
    shell.expect_exact(b"Stopped")
    shell.expect_exact(SHELL_PROMPT)
    assert termios.tcgetattr(shell.child_fd) == mode_before
    bring_back_for_a_key(shell, pid)
    assert termios.tcgetattr(shell.child_fd) == mode_before
    end_shell(shell)


def test_key_comes_from_the_terminal_when_input_is_a_pipe(stapel):
    child = spawn("/bin/sh", ["-c", 'printf "0\\n" | "$0"', stapel])
    child.expect_exact(on_screen(BANNER) + PROMPT + on_screen(UNDERFLOW))
    wait_for_key_read(program_under(child.pid, stapel))
    child.send(b"k")
    assert finish(child) == 1


def test_output_into_a_pipe_is_written_before_the_wait(stapel):
    # The reader of the pipe shows the message while the program waits.
    child = spawn("/bin/sh", ["-c", 'printf "5 0 0\\n" | "$0" | cat', stapel])
    child.expect_exact(on_screen(BANNER + PROMPT * 2 + answer(5) + PROMPT + UNDERFLOW))
    wait_for_key_read(program_under(child.pid, stapel))
    child.send(b"k")
    assert finish(child) == 0  # cat's status


def test_output_that_cannot_be_written_at_the_stop_ends_without_a_wait(stapel):
    child = spawn("/bin/sh", ["-c", 'printf "0\\n" | "$0" >/dev/full; echo "status=$?"', stapel])
    child.expect_exact(on_screen(WRITE_FAILED + b": " + NO_SPACE + b"\n") + b"status=1\r\n")
    assert finish(child) == 0


# Where the output misses the terminal that the wait reads, the person there
# would see nothing of the stop: the wait first shows a notice of one line
# at that terminal, on standard error where that is the terminal, else on
# the terminal itself.  The output keeps the bytes of the same session run
# without a terminal.  Each case: the shell's words ($0 the program, $1 its
# input, $2 a file, $3 another file, $4 another terminal), which show the
# program's status, where the output is (a file, another terminal, this
# one) and whether the notice shows.
NOTICE_CASES = {
    "output into a file": ('"$0" <"$1" >"$2"; echo "status=$?"', "file", True),
    "output into a pipe": ('("$0" <"$1"; echo "status=$?" >&2) | cat >"$2"', "file", True),
    "output and errors into files": ('"$0" <"$1" >"$2" 2>"$3"; echo "status=$?"', "file", True),
    "output into a file, errors closed": ('"$0" <"$1" >"$2" 2>&-; echo "status=$?"', "file", True),
    "output at another terminal": ('"$0" <"$1" >"$4"; echo "status=$?"', "other terminal",
                                   True),
    "output at the terminal": ('"$0" <"$1"; echo "status=$?"', "terminal", False),
}
NOTICES = {
    "overflow": (pushes(51),
                 b"stapel: Stack-Overflow. Das Programm endet nach einem Tastendruck.\n"),
    "underflow": (b"5 0 0\n",
                  b"stapel: Stack-Underflow. Das Programm endet nach einem Tastendruck.\n"),
}


def output_without_a_terminal(stapel, source, tmp_path):
    """The program's output for the input, run in a session of its own,
    without a terminal, where it does not wait."""
    reference = tmp_path / "reference"
    with open(source, "rb") as stdin, open(reference, "wb") as stdout:
        done = subprocess.run([stapel], stdin=stdin, stdout=stdout, stderr=subprocess.PIPE,
                              start_new_session=True, timeout=patience(),
                              preexec_fn=limit_file_size(TERMINAL_BOUND))
    assert (done.returncode, done.stderr) == (1, b"")
    return reference.read_bytes()


def drain(master):
    """What a terminal's master side holds to be read."""
    shown = bytearray()
    while select.select([master], [], [], 0)[0]:
        shown += os.read(master, 4096)
        assert len(shown) < TERMINAL_BOUND
    return bytes(shown)


@pytest.mark.parametrize("words, output_at, noticed", NOTICE_CASES.values(),
                         ids=NOTICE_CASES.keys())
@pytest.mark.parametrize("typed, notice", NOTICES.values(), ids=NOTICES.keys())
def test_notice_shows_at_the_terminal_where_the_output_misses_it(stapel, tmp_path, typed, notice,
                                                                  words, output_at, noticed):
    source, output, errors = tmp_path / "input", tmp_path / "output", tmp_path / "errors"
    source.write_bytes(typed)
    session = output_without_a_terminal(stapel, source, tmp_path)
    master, slave = os.openpty()
    try:
        child = spawn("/bin/sh", ["-c", words, stapel, str(source),
                                  str(output), str(errors), os.ttyname(slave)])
        shown = notice if noticed else b""
        if output_at == "terminal":
            shown = session + shown
        child.expect_exact(on_screen(shown))
        assert child.before == b""
        wait_for_key_read(program_under(child.pid, stapel))
        child.send(b"x")
        child.expect_exact(b"status=1\r\n")
        assert child.before == b""  # nothing more, nor the key
        assert finish(child) == 0
        if output_at == "file":
            assert output.read_bytes() == session
        if output_at == "other terminal":
            assert drain(master) == on_screen(session)
        assert not errors.exists() or errors.read_bytes() == b""
    finally:
        os.close(master)
        os.close(slave)


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP], ids=lambda s: s.name)
def test_session_is_in_the_file_when_the_wait_is_ended_by_a_signal(stapel, tmp_path, sig):
    # Into a file the output collects in a buffer, which the stop writes out
    # before it waits.
    output = tmp_path / "output"
    child = spawn("/bin/sh", ["-c", 'printf "5 7 0 0 0\\n" | "$0" >"$1"; echo "status=$?"',
                              stapel, str(output)])
    pid = program_under(child.pid, stapel)
    wait_for_key_read(pid)
    os.kill(pid, sig)
    child.expect_exact(b"status=%d\r\n" % (128 + sig))
    assert finish(child) == 0
    assert output.read_bytes() == (BANNER + PROMPT * 3 + answer(7) + PROMPT + answer(5) + PROMPT +
                                   UNDERFLOW)


def test_input_pasted_ahead_neither_ends_the_wait_nor_reaches_the_shell(stapel):
    # Fifty-five numbers pasted one per line: the fifty-first overflows, and
    # the four lines after it are discarded, not taken as the key or read by
    # the shell, which reads the next line typed.
    child = spawn("/bin/sh", ["-c", '"$0"; echo "status=$?"; IFS= read -r line; '
                                    'echo "line=[$line]"', stapel])
    child.expect_exact(on_screen(BANNER) + PROMPT)
    child.send(pushes(55))
    child.expect_exact(on_screen(OVERFLOW))
    wait_for_key_read(program_under(child.pid, stapel))
    child.send(b"x")
    child.expect_exact(b"status=1\r\n")
    wait_for_mode(child, line_mode=True)
    child.sendline(b"ok")
    child.expect_exact(b"line=[ok]\r\n")
    assert finish(child) == 0


# A shell around the program shows the terminal's mode before and after it,
# and then reads one line, which would hold whatever the program left unread.
# It is dash, run without job control, so that it leaves the terminal's mode
# as the program left it.  A signal that dumps core dumps none here.
AROUND = ('ulimit -c 0; stty -g; printf "0\\n" | {program}; echo "status=$?"; '
          'IFS= read -r line; echo "line=[$line]"; stty -g')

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


def run_around(stapel, program='"$0"'):
    child = spawn("dash", ["-c", AROUND.format(program=program), stapel])
    child.expect(rb"(\S+)\r\n")
    mode_before = child.match.group(1)
    child.expect_exact(on_screen(UNDERFLOW))
    pid = program_under(child.pid, stapel)
    wait_for_key_read(pid)
    return child, mode_before, pid


def end_around(child, mode_before, status):
    child.expect_exact(b"status=%d\r\n" % status)
    child.sendline(b"ok")
    child.expect_exact(b"line=[ok]\r\n")
    child.expect(rb"(\S+)\r\n")
    assert child.match.group(1) == mode_before
    assert finish(child) == 0


@pytest.mark.parametrize("key", [b"\x1b[1;5C", b"\x1bOP", b"\xe2\x82\xac"],
                         ids=["Ctrl+Right", "F1", "euro sign"])
def test_key_wait_consumes_the_whole_key_and_restores_the_mode(stapel, key):
    child, mode_before, _ = run_around(stapel)
    child.send(key)
    end_around(child, mode_before, 1)


# Every signal whose default action ends the process, those that dump core
# (a fault's, here sent from outside) included, and real-time signals from
# both ends of the range that the C library leaves to programs (it keeps 32
# and 33 for itself).
ENDING_SIGNALS = {name: getattr(signal, name) for name in [
    "SIGHUP", "SIGINT", "SIGQUIT", "SIGILL", "SIGTRAP", "SIGABRT", "SIGBUS", "SIGFPE",
    "SIGUSR1", "SIGSEGV", "SIGUSR2", "SIGPIPE", "SIGALRM", "SIGTERM", "SIGSTKFLT",
    "SIGXCPU", "SIGXFSZ", "SIGVTALRM", "SIGPROF", "SIGIO", "SIGPWR", "SIGSYS"]}
ENDING_SIGNALS.update({"SIGRTMIN": signal.SIGRTMIN, "SIGRTMIN+1": signal.SIGRTMIN + 1,
                       "SIGRTMAX": signal.SIGRTMAX})


@pytest.mark.parametrize("sig", ENDING_SIGNALS.values(), ids=ENDING_SIGNALS.keys())
def test_ending_signal_during_the_wait_restores_the_mode(stapel, sig):
    child, mode_before, pid = run_around(stapel)
    os.kill(pid, sig)
    end_around(child, mode_before, 128 + sig)


@pytest.mark.parametrize("how, name", [("ignores", "SIGUSR1"), ("ignores", "SIGHUP"),
                                       ("ignores", "SIGTSTP"), ("blocks", "SIGTERM"),
                                       ("blocks", "SIGHUP"), ("blocks", "SIGTSTP")])
def test_signal_that_the_parent_ignored_or_blocked_stays_so_during_the_wait(stapel, how, name):
    sig = getattr(signal, name)
    child, mode_before, pid = run_around(stapel, under_a_parent_that(how, name, stapel))
    blocked = signal_bits(pid, "SigBlk")
    os.kill(pid, sig)
    if how == "ignores":
        wait_until_taken(pid, sig, blocked)
    else:
        wait_until_pending(pid, sig)
    wait_for_key_read(pid)
    child.send(b"x")
    end_around(child, mode_before, 1)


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


# Stops from outside during the wait, under dash, which puts no mode back
# itself, and under bash with its line editor, which puts back its own when a
# job stops; some with a parent that left a signal of job control ignored or
# blocked.  Each stop but SIGSTOP puts the mode back first.  Continued in the
# background (bg), the program stops again before it touches the terminal;
# brought back (fg), it sets the wait's mode again and takes a key.
STOPS = [
    # shell, signal, what the parent left, how the job is brought back
    ("dash", "SIGTSTP", None, "bg"),
    ("dash", "SIGTTIN", None, "fg"),
    ("dash", "SIGTTOU", None, "bg"),
    ("dash", "SIGSTOP", None, "fg"),
    ("dash", "SIGSTOP", None, "bg"),
    ("bash", "SIGTSTP", None, "fg"),
    ("bash", "SIGTTIN", None, "bg"),
    ("bash", "SIGSTOP", None, "fg"),
    ("bash", "SIGSTOP", None, "bg"),
    ("bash", "SIGSTOP", ("ignores", "SIGCONT"), "fg"),
    ("bash", "SIGSTOP", ("blocks", "SIGCONT"), "fg"),
    ("bash", "SIGTSTP", ("ignores", "SIGTTIN"), "bg"),
    ("dash", "SIGTSTP", ("blocks", "SIGTTIN"), "bg"),
    ("dash", "SIGTTIN", ("ignores", "SIGTTIN"), "fg"),
    ("dash", "SIGTSTP", ("ignores", "SIGTTOU"), "bg"),
    ("bash", "SIGTSTP", ("blocks", "SIGTTOU"), "bg"),
]


@pytest.mark.parametrize("shell_name, name, parent, back", STOPS,
                         ids=["-".join(filter(None, [shell, name, parent and " ".join(parent), back]))
                              for shell, name, parent, back in STOPS])
def test_key_wait_goes_on_after_a_stop(stapel, shell_name, name, parent, back):
    shell = interactive_shell(shell_name)
    mode_before = termios.tcgetattr(shell.child_fd)
    program = under_a_parent_that(*parent, stapel) if parent else shlex.quote(stapel)
    pid = wait_at(shell, f"echo 0 | {program}", stapel)

    os.kill(pid, getattr(signal, name))
    shell.expect_exact(b"Stopped")
    shell.expect_exact(SHELL_PROMPT)
    if name != "SIGSTOP" or shell_name == "bash":
        assert termios.tcgetattr(shell.child_fd) == mode_before
    if back == "bg":
        shell.sendline(b"bg")
        shell.expect_exact(SHELL_PROMPT)
        wait_for_state(pid, {"T"})
        assert termios.tcgetattr(shell.child_fd) == mode_before

    bring_back_for_a_key(shell, pid)
    assert termios.tcgetattr(shell.child_fd) == mode_before
    end_shell(shell)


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


# A SIGCONT without a stop changes nothing while the wait has the terminal in
# its mode: the first key ends it.  cpulimit sends one every time slot, busy
# or idle, and a SIGSTOP where the program has used its share.
@pytest.mark.parametrize("continued_by", ["cpulimit", "kill -CONT"])
def test_continue_without_a_stop_leaves_the_wait_going(stapel, continued_by):
    if continued_by == "cpulimit":
        if not shutil.which("cpulimit"):
            pytest.skip("needs cpulimit (Debian: cpulimit)")
        child = spawn("cpulimit", ["-q", "-l", "50", "-f", "--", stapel])
    else:
        child = spawn(stapel)
    child.expect_exact(on_screen(BANNER) + PROMPT)
    child.sendline(b"0")
    child.expect_exact(b"0\r\n" + on_screen(UNDERFLOW))
    pid = program_under(child.pid, stapel) if continued_by == "cpulimit" else child.pid
    continuer = Continuer(pid) if continued_by == "kill -CONT" else None
    try:
        wait_for_key_read(pid)
        child.send(b"x")
        wait_for_state(pid, {None, "Z"})
    finally:
        if continuer:
            continuer.stop()
    child.expect(pexpect.EOF)
    assert child.before == b""  # the key is not echoed
    child.close()
    if continued_by == "kill -CONT":
        assert child.exitstatus == 1


def test_stop_that_no_shell_could_continue_keeps_the_key_wait(stapel):
    # pexpect starts the program as the leader of a session of its own, as a
    # terminal window or `tmux new stapel` does: no shell could continue it,
    # so the kernel discards the stop, and the wait takes the terminal again.
    child = start(stapel)
    child.sendline(b"0")
    child.expect_exact(b"0\r\n" + on_screen(UNDERFLOW))
    wait_for_key_read(child.pid)
    blocked = signal_bits(child.pid, "SigBlk")
    os.kill(child.pid, signal.SIGTSTP)
    wait_until_taken(child.pid, signal.SIGTSTP, blocked)
    wait_for_key_read(child.pid)
    local_modes = termios.tcgetattr(child.child_fd)[3]
    assert not local_modes & (termios.ICANON | termios.ECHO)
    child.send(b"x")
    child.expect(pexpect.EOF)
    assert child.before == b""  # the key is not echoed
    child.close()
    assert child.exitstatus == 1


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


def test_ending_signal_that_the_kernel_discards_leaves_the_wait_going(stapel):
    # The first process of a PID namespace is not ended by a signal at its
    # default action: the wait goes on, asleep, and a key ends it.
    namespace = in_a_pid_namespace()
    child = spawn(namespace[0], [*namespace[1:], stapel])
    child.expect_exact(on_screen(BANNER) + PROMPT)
    child.sendline(b"0")
    child.expect_exact(b"0\r\n" + on_screen(UNDERFLOW))
    pid = program_under(child.pid, stapel)
    wait_for_key_read(pid)
    blocked = signal_bits(pid, "SigBlk")
    os.kill(pid, signal.SIGTERM)
    wait_until_taken(pid, signal.SIGTERM, blocked)
    wait_for_key_read(pid)
    child.send(b"x")
    assert finish(child) == 1


def start_in_the_background(shell, stapel, tmp_path, before=""):
    """The program started as a background job on an empty stack, with its
    output into a file: its wait needs the terminal, so it stops before it
    touches it."""
    shell.sendline(f"({before}echo 0 | exec {shlex.quote(stapel)} "
                   f">{shlex.quote(str(tmp_path / 'out'))}) &".encode())
    shell.expect_exact(SHELL_PROMPT)
    pid = program_under(shell.pid, stapel)
    wait_for_state(pid, {"T"})
    return pid


def children(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as listed:
            return [int(child) for child in listed.read().split()]
    except OSError:
        return []


@pytest.mark.parametrize("sig, told", [("TERM", b"Terminated"), ("INT", b"Interrupt"),
                                       ("HUP", b"Hangup")])
def test_signal_ends_a_job_stopped_in_the_background(stapel, tmp_path, sig, told):
    # The program continued by SIGCONT must not stop again on its way out,
    # nor change a terminal that is not its own.  SIGINT takes effect once
    # the job is continued.
    shell = interactive_shell("dash")
    mode_before = termios.tcgetattr(shell.child_fd)
    pid = start_in_the_background(shell, stapel, tmp_path)
    shell.sendline(f"kill -{sig} %1; kill -CONT %1".encode())
    wait_for_state(pid, {None, "Z"})
    shell.sendline(b"wait; echo done")
    shell.expect_exact(b"done\r\n")
    shell.expect_exact(SHELL_PROMPT)
    assert termios.tcgetattr(shell.child_fd) == mode_before
    end_shell(shell)


def test_job_continued_in_the_background_waits_once_brought_to_the_foreground(stapel, tmp_path):
    shell = interactive_shell("dash")
    mode_before = termios.tcgetattr(shell.child_fd)
    pid = start_in_the_background(shell, stapel, tmp_path)
    shell.sendline(b"bg")
    shell.expect_exact(SHELL_PROMPT)
    wait_for_state(pid, {"T"})  # it stops again, before it touches the terminal
    assert termios.tcgetattr(shell.child_fd) == mode_before
    shell.sendline(b'fg; echo "status=$?"')
    shell.expect_exact(b'fg; echo "status=$?"\r\n')
    wait_for_key_read(pid)
    shell.send(b"x")
    shell.expect_exact(b"status=1\r\n")
    shell.expect_exact(SHELL_PROMPT)
    assert termios.tcgetattr(shell.child_fd) == mode_before
    assert (tmp_path / "out").read_bytes() == BANNER + PROMPT + UNDERFLOW
    end_shell(shell)


def test_job_whose_parent_ignores_sigttou_leaves_the_terminal_alone_in_the_background(
        stapel, tmp_path):
    # With SIGTTOU ignored a change of the terminal from the background would
    # go through; the wait stops all the same until the job has the terminal,
    # and what is typed at the shell's prompt meanwhile reaches the shell.
    shell = interactive_shell("dash")
    mode_before = termios.tcgetattr(shell.child_fd)
    pid = start_in_the_background(shell, stapel, tmp_path, before="trap '' TTOU; ")
    assert termios.tcgetattr(shell.child_fd) == mode_before
    shell.sendline(b"echo typed-$((1+1))")
    shell.expect_exact(b"typed-2\r\n")
    shell.expect_exact(SHELL_PROMPT)
    assert termios.tcgetattr(shell.child_fd) == mode_before
    shell.sendline(b"fg")
    shell.expect_exact(b"fg\r\n")
    wait_for_key_read(pid)
    shell.send(b"x")
    wait_for_state(pid, {None, "Z"})
    shell.expect_exact(SHELL_PROMPT)
    assert termios.tcgetattr(shell.child_fd) == mode_before
    end_shell(shell)


def test_stop_reached_in_the_background_puts_back_the_mode_of_the_foreground(stapel, tmp_path):
    # bash's line editor has the terminal in a mode of its own at its prompt,
    # while the job waits in the background; the mode that the program puts
    # back is the one the job has in the foreground, read by stty right
    # after the program, in the same job.
    shell = interactive_shell("bash")
    shell.sendline(b"stty -g")
    shell.expect(rb"stty -g\r\n(\S+)\r\n")
    mode_of_a_job = shell.match.group(1)
    shell.expect_exact(SHELL_PROMPT)
    shell.sendline(f"(echo 0 | {shlex.quote(stapel)} >{shlex.quote(str(tmp_path / 'out'))}; "
                   f"echo \"after=$(stty -g)\") &".encode())
    shell.expect_exact(SHELL_PROMPT)
    pid = program_under(shell.pid, stapel)
    wait_for_state(pid, {"T"})
    shell.sendline(b"fg")
    wait_for_key_read(pid)
    shell.send(b"x")
    shell.expect(rb"after=(\S+)\r\n")
    assert shell.match.group(1) == mode_of_a_job
    shell.expect_exact(SHELL_PROMPT)
    end_shell(shell)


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


# Pastes far larger than the terminal holds at once, written as fast as it
# takes them, and a paste of lines with gaps well under the pause, as a slow
# link or fast typing gives: each is one burst, discarded whole.
PASTES = {"10 KB": ([pasted_commands(10_000)], 0), "100 KB": ([pasted_commands(100_000)], 0),
          "slow": ([PASTED_LINE] * 8, 0.03)}


@pytest.mark.parametrize("pieces, gap", PASTES.values(), ids=PASTES.keys())
def test_paste_ahead_of_the_wait_is_discarded_whole(stapel, pieces, gap):
    # The program reads its numbers from the terminal: the paste's first
    # line is a query of the empty stack, and the rest is ahead of the wait.
    shell = interactive_shell("dash")
    shell.sendline(f'{shlex.quote(stapel)}; echo "status=$?"'.encode())
    shell.expect_exact(PROMPT)
    pid = program_under(shell.pid, stapel)
    writer = Writer(shell.child_fd, [b"0\n"] + pieces, gap)
    shell.expect_exact(on_screen(UNDERFLOW))
    writer.finish(shell)
    wait_for_key_read(pid)  # the wait goes on after the paste
    shell.send(b"x")
    shell.expect_exact(b"status=1\r\n")
    assert RAN not in shell.before
    shell.expect_exact(SHELL_PROMPT)
    assert_nothing_of_the_paste_ran(shell)
    end_shell(shell)


@pytest.mark.parametrize("pieces, gap", PASTES.values(), ids=PASTES.keys())
def test_paste_during_the_wait_ends_it_and_goes_with_it(stapel, pieces, gap):
    shell = interactive_shell("dash")
    wait_at(shell, f'echo 0 | {shlex.quote(stapel)}; echo "status=$?"', stapel)
    writer = Writer(shell.child_fd, pieces, gap)
    shell.expect_exact(b"status=1\r\n")
    writer.finish(shell)
    shell.expect_exact(SHELL_PROMPT)
    assert_nothing_of_the_paste_ran(shell)
    end_shell(shell)


def test_key_held_down_ends_the_wait_all_the_same(stapel):
    # Auto-repeat sends the key again and again, never pausing: what comes
    # with the key is discarded for a bounded time only.
    child = spawn("/bin/sh", ["-c", 'printf "0\\n" | "$0"; echo "status=$?"', stapel])
    wait_for_key_read(program_under(child.pid, stapel))
    repeater = Writer(child.child_fd, itertools.repeat(b"x"), gap=0.02)
    try:
        child.expect_exact(b"status=1\r\n")
    finally:
        repeater.stop()
    assert finish(child) == 0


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


# A hang-up of the terminal (SIGHUP ignored) and an ending signal in each
# phase of the wait: while keys stream in ahead of it, while it waits for the
# key, and while keys stream in after it.  Each ends the program at once,
# without spinning on the terminal, and an ending signal puts the mode back.
@pytest.mark.parametrize("event", ["hang-up", "SIGTERM"])
@pytest.mark.parametrize("phase", ["ahead", "key", "after"])
def test_hang_up_or_signal_in_each_phase_ends_the_wait_at_once(stapel, phase, event):
    program, master, mode_before = on_a_terminal_of_its_own(stapel)
    keys = None
    try:
        if phase == "ahead":
            keys = Writer(master, itertools.repeat(b"y"), gap=0.02)
            wait_for("the wait to set its mode",
                     lambda: not termios.tcgetattr(master)[3] & termios.ICANON)
        else:
            wait_for_key_read(program.pid)
        if phase == "after":
            before_the_key = bytes_read(program.pid)
            keys = Writer(master, itertools.repeat(b"y"), gap=0.02)
            wait_for_a_read(program.pid, before_the_key)
        if event == "SIGTERM":
            os.kill(program.pid, signal.SIGTERM)
        if keys:
            keys.stop()
        if event == "hang-up":
            os.close(master)
        status, processor_time = wait_for_end(program.pid)
    finally:
        if keys:
            keys.stop()
    if event == "hang-up":
        assert os.WIFEXITED(status) and os.WEXITSTATUS(status) == 1
    else:
        assert os.WIFSIGNALED(status) and os.WTERMSIG(status) == signal.SIGTERM
        assert termios.tcgetattr(master) == mode_before
        os.close(master)
    assert processor_time < 0.25  # a wait that spun on the terminal would take far more


@pytest.mark.parametrize("shell_name", ["dash", "bash"])
def test_program_started_in_the_background_by_a_script_does_not_wait(stapel, shell_name):
    # A script's `cmd &` runs with SIGINT and SIGQUIT ignored, and nobody is
    # there to press its key: here its subshell ends first, and the shell
    # takes the terminal back while the program would still wait.
    shell = interactive_shell(shell_name)
    mode_before = termios.tcgetattr(shell.child_fd)
    shell.sendline(f"(echo 0 | {shlex.quote(stapel)} >/dev/null & sleep 1)".encode())
    shell.expect_exact(SHELL_PROMPT)
    shown = shell.before
    shell.sendline(b"echo HELLO$((2+3))")
    shell.expect_exact(b"HELLO5\r\n")
    shell.expect_exact(SHELL_PROMPT)
    assert termios.tcgetattr(shell.child_fd) == mode_before
    assert b"stapel:" not in shown + shell.before  # no notice of a wait
    end_shell(shell)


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


# The program directly, and inside a PID namespace whose processes see
# neither their own process group nor the terminal's foreground (both read
# as 0 there), as in a container started from a shell; and a signal that
# reaches the program asleep just after it has lost the foreground, before
# it has noticed: one that the loop takes, and a fault's, which its handler
# takes (no core file: the subshell sets their limit to 0).
LOSING_THE_FOREGROUND = {
    # id: (in a PID namespace, signal sent as the foreground goes)
    "directly": (False, None),
    "in a PID namespace": (True, None),
    "SIGTERM as it goes": (False, "SIGTERM"),
    "SIGSEGV as it goes": (False, "SIGSEGV"),
}


def held_asleep(pid):
    """Holds the program (see Held) once a look has found it asleep, so that
    a signal sent meanwhile comes to it as it wakes.  The wait is awake for
    a moment each tenth of a second at most, so nearly always it is held in
    its sleep; held in such a moment, it takes a signal that it records in
    its next sleep all the same."""
    wait_for("the program to sleep", lambda: process_state(pid) == "S", interval=0.01)
    return Held(pid).__enter__()


@pytest.mark.parametrize("namespaced, name", LOSING_THE_FOREGROUND.values(),
                         ids=LOSING_THE_FOREGROUND.keys())
def test_wait_that_loses_the_foreground_gives_the_terminal_back(stapel, tmp_path, namespaced,
                                                               name):
    # The program in the foreground job's process group with SIGINT and
    # SIGQUIT at their defaults; the job's subshell ends, dash takes the
    # terminal back and leaves its mode alone.  The wait puts its mode back
    # from the background and, in a process group that no shell can bring
    # back, ends.
    program = shlex.quote(stapel)
    if namespaced:
        program = f"{shlex.join(in_a_pid_namespace())} {program}"
    go = tmp_path / "go"
    os.mkfifo(go)
    shell = interactive_shell("dash")
    mode_before = termios.tcgetattr(shell.child_fd)
    shell.sendline(f"(ulimit -c 0; echo 0 | env --default-signal=INT,QUIT {program} >/dev/null & "
                   f"read line <{shlex.quote(str(go))})".encode())
    pid = program_under(shell.pid, stapel)
    wait_for_key_read(pid)
    assert not in_line_mode(shell)
    held = held_asleep(pid) if name else None
    try:
        os.close(open_for_writing(go))  # the subshell's read gets its end
        shell.expect_exact(SHELL_PROMPT)
        if name:
            os.kill(pid, getattr(signal, name))
    finally:
        if held:
            held.__exit__()
    wait_for_mode(shell, True)
    wait_for_state(pid, {None, "Z"})
    assert termios.tcgetattr(shell.child_fd) == mode_before
    shell.sendline(b"echo HELLO$((2+3))")
    shell.expect_exact(b"HELLO5\r\n")
    shell.expect_exact(SHELL_PROMPT)
    end_shell(shell)



def shell_has_the_foreground(shell):
    wait_for("the shell to take the terminal back",
             lambda: os.tcgetpgrp(shell.child_fd) == shell.pid)


# A signal that reaches the wait asleep just after it has lost the
# foreground, with a line typed for the shell meanwhile, while the shell
# does not read yet (its builtin read waits on a fifo): the line is the
# shell's, and the wait, seeing its read refused, leaves it.  Also inside a
# PID namespace, where the process groups tell nothing; a fault's signal is
# taken by its handler.
@pytest.mark.parametrize("name", ["SIGTERM", "SIGSEGV"])
@pytest.mark.parametrize("namespaced", [False, True], ids=["directly", "in a PID namespace"])
def test_line_typed_for_the_shell_stays_when_a_signal_comes_as_the_wait_loses_it(
        stapel, tmp_path, namespaced, name):
    program = shlex.quote(stapel)
    if namespaced:
        program = f"{shlex.join(in_a_pid_namespace())} {program}"
    go, then = tmp_path / "go", tmp_path / "then"
    os.mkfifo(go)
    os.mkfifo(then)
    shell = interactive_shell("dash")
    mode_before = termios.tcgetattr(shell.child_fd)
    tty = terminal_name(shell)
    shell.sendline(f"(ulimit -c 0; echo 0 | env --default-signal=INT,QUIT {program} >/dev/null & "
                   f"read line <{shlex.quote(str(go))}); "
                   f"read line <{shlex.quote(str(then))}".encode())
    pid = program_under(shell.pid, stapel)
    wait_for_key_read(pid)
    held = held_asleep(pid)
    try:
        os.close(open_for_writing(go))  # the subshell's read gets its end
        shell_has_the_foreground(shell)
        os.write(shell.child_fd, b"echo HELLO$((2+3))\n")
        wait_until_the_terminal_holds(tty, 1)
        os.kill(pid, getattr(signal, name))
    finally:
        held.__exit__()
    wait_for_state(pid, {None, "Z"})
    os.close(open_for_writing(then))  # the shell reads the terminal again
    shell.sendline(b"echo MARK$((1))ER")
    shell.expect_exact(b"MARK1ER\r\n")
    assert b"HELLO5\r\n" in shell.before
    shell.expect_exact(SHELL_PROMPT)
    assert termios.tcgetattr(shell.child_fd) == mode_before
    end_shell(shell)


def test_mode_that_the_shell_set_since_is_not_overwritten(stapel, tmp_path):
    # bash's line editor sets a mode of its own at its prompt.  The wait,
    # held asleep, loses the foreground to it; let go, it finds a mode not
    # its own on the terminal, and leaves it.
    go = tmp_path / "go"
    os.mkfifo(go)
    shell = interactive_shell("bash")
    shell.sendline(f"(echo 0 | env --default-signal=INT,QUIT {shlex.quote(stapel)} >/dev/null & "
                   f"read line <{shlex.quote(str(go))})".encode())
    pid = program_under(shell.pid, stapel)
    wait_for_key_read(pid)
    waits_mode = termios.tcgetattr(shell.child_fd)
    held = held_asleep(pid)
    try:
        os.close(open_for_writing(go))
        shell.expect_exact(SHELL_PROMPT)
        shells_mode = wait_for("bash to leave the wait's mode",
                               lambda: (mode := termios.tcgetattr(shell.child_fd)) != waits_mode
                               and mode)
    finally:
        held.__exit__()
    wait_for_state(pid, {None, "Z"})
    assert termios.tcgetattr(shell.child_fd) == shells_mode
    shell.sendline(b"echo HELLO$((2+3))")
    shell.expect_exact(b"HELLO5\r\n")
    end_shell(shell)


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


# A terminal that stops being the program's while it waits: the session's
# leader, the shell, is killed while the terminal stays open (as screen keeps
# a window), with the job running or stopped (the kernel then continues the
# orphaned job).  SIGHUP is ignored, as nohup leaves it, so only the terminal
# tells.  The wait puts the mode back where it still has its own (a stopped
# job has given it back already, and the killed shell leaves its own) and
# ends; a new session then has the terminal to itself.
@pytest.mark.parametrize("stopped", [False, True], ids=["running", "stopped"])
@pytest.mark.parametrize("shell_name", ["dash", "bash"])
def test_wait_ends_once_the_session_leader_has_died(stapel, shell_name, stopped):
    with Subreaper():
        shell = interactive_shell(shell_name)
        name = terminal_name(shell)
        pid = wait_at(shell, f"trap '' HUP; echo 0 | {shlex.quote(stapel)}", stapel)
        if stopped:
            os.kill(pid, signal.SIGTSTP)
            shell.expect_exact(b"Stopped")
            shell.expect_exact(SHELL_PROMPT)
        os.kill(shell.pid, signal.SIGKILL)
        assert assert_lets_go_within_a_second(pid, shell.child_fd) in {None, "Z"}
        status, _ = wait_for_end(pid)
        assert os.waitstatus_to_exitcode(status) == 1
        if not stopped:
            assert in_line_mode(shell)
        assert_a_new_session_reads_a_line(shell, name)
        shell.close(force=True)


def test_wait_ends_once_another_session_has_taken_the_terminal(stapel):
    # SIGHUP at its default, which the theft does not send.
    if os.geteuid() != 0:
        pytest.skip("only root may take a terminal from another session")
    shell = interactive_shell("dash")
    name = terminal_name(shell)
    pid = wait_at(shell, f"echo 0 | {shlex.quote(stapel)}", stapel)
    tty = os.open(name, os.O_RDWR | os.O_NOCTTY)
    try:
        thief = subprocess.Popen(["setsid", "--ctty", "sleep", "60"], stdin=tty,
                                 preexec_fn=prepare_child)
    finally:
        os.close(tty)
    try:
        assert assert_lets_go_within_a_second(pid, shell.child_fd) in {None, "Z"}
        assert in_line_mode(shell)
    finally:
        thief.kill()
        thief.wait()
    shell.close(force=True)


def test_wait_of_the_first_process_of_a_pid_namespace_sleeps_in_the_background(stapel):
    # A stop is discarded for such a process: the wait sleeps until it has
    # the foreground, and then takes a key.
    namespace = shlex.join(in_a_pid_namespace())
    shell = interactive_shell("bash")
    shell.sendline(f"echo 0 | {namespace} {shlex.quote(stapel)} >/dev/null &".encode())
    shell.expect_exact(SHELL_PROMPT)
    pid = program_under(shell.pid, stapel)
    assert_lets_go_within_a_second(pid, shell.child_fd)
    assert_lets_go_within_a_second(pid, shell.child_fd)
    bring_back_for_a_key(shell, pid)
    end_shell(shell)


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


# A paste that arrived while the program was not run, and a signal in the
# same wake-up: the paste came while the wait had the terminal, so it is the
# wait's, and giving the terminal back in the foreground discards it.  What
# the shell shows then: the status, nothing (a job ended by SIGINT ends the
# shell's command line, as Ctrl+C would), or the stop.  A fault's signal sent
# from outside ends the program as any other does (no core file: the command
# line sets their limit to 0).
SIGNALS_WITH_A_PASTE = {"SIGTERM": b"status=143\r\n", "SIGINT": b"", "SIGTSTP": b"Stopped",
                        "SIGSEGV": b"status=139\r\n", "SIGABRT": b"status=134\r\n"}


@pytest.mark.parametrize("name, shown", SIGNALS_WITH_A_PASTE.items(),
                         ids=SIGNALS_WITH_A_PASTE.keys())
@pytest.mark.parametrize("shell_name", ["dash", "bash"])
def test_input_that_comes_with_a_signal_does_not_reach_the_shell(stapel, shell_name, name,
                                                                  shown):
    sig = getattr(signal, name)
    shell = interactive_shell(shell_name)
    tty = terminal_name(shell)
    pid = wait_at(shell, f'ulimit -c 0; echo 0 | {shlex.quote(stapel)}; echo "status=$?"',
                  stapel)
    with Held(pid):
        os.write(shell.child_fd, PASTED_LINE)
        wait_until_the_terminal_holds(tty, len(PASTED_LINE))
        os.kill(pid, sig)
    shell.expect_exact(shown)
    shell.expect_exact(SHELL_PROMPT)
    assert RAN not in shell.before
    assert_nothing_of_the_paste_ran(shell)
    if sig == signal.SIGTSTP:
        bring_back_for_a_key(shell, pid)
    end_shell(shell)


@pytest.fixture(scope="session")
def fault_in_wait(pytestconfig, sanitized):
    if sanitized:
        pytest.skip("the sanitizers take a fault for themselves")
    library = pytestconfig.getoption("fault_in_wait")
    assert library, "needs --fault-in-wait"
    return os.path.abspath(library)


def run_with_a_fault(stapel, fault_in_wait, fault, before="", parent=None):
    """Runs the program at a terminal under dash, with its wait's sleep gone
    wrong as the fault library's STAPEL_FAULT says, the shell's words before
    it in its subshell and a parent (see under_a_parent_that); returns its
    status and whether the terminal's mode is as before.  No core dump.
    LD_PRELOAD splits its list at spaces: the library is named alone and
    found in its folder."""
    folder, name = os.path.split(fault_in_wait)
    program = under_a_parent_that(*parent, stapel) if parent else '"$0"'
    script = ('ulimit -c 0; stty -g; printf "0\\n" | '
              f'({before}exec env LD_LIBRARY_PATH="$1" LD_PRELOAD="$2" STAPEL_FAULT="$3" '
              f'{program}); echo "status=$?"; stty -g')
    child = spawn("dash", ["-c", script, stapel, folder, name, fault])
    child.expect(rb"(\S+)\r\n")
    mode_before = child.match.group(1)
    # The program came to its stop: on a small stack, the dynamic loader may
    # end it by SIGSEGV before it runs, which would pass for the fault's.
    child.expect_exact(on_screen(UNDERFLOW))
    child.expect(rb"status=(\d+)\r\n")
    status = int(child.match.group(1))
    child.expect(rb"(\S+)\r\n")
    mode_after = child.match.group(1)
    assert finish(child) == 0
    return status, mode_after == mode_before


# A fault of the program's own in the wait: also at the end of the stack,
# on a small stack, and where the parent blocked the fault's signal.  Below
# 32 KiB the dynamic loader itself may find too little room (1 run in 30 at
# 16 KiB here, most at 12 KiB).
FAULTS = {
    "null pointer": ("segv", signal.SIGSEGV, "", None),
    "abort": ("abort", signal.SIGABRT, "", None),
    "stack overflow": ("overflow", signal.SIGSEGV, "", None),
    "stack overflow, 32 KiB": ("overflow", signal.SIGSEGV, "ulimit -s 32; ", None),
    "null pointer, 32 KiB": ("segv", signal.SIGSEGV, "ulimit -s 32; ", None),
    "null pointer, SIGSEGV blocked": ("segv", signal.SIGSEGV, "", ("blocks", "SIGSEGV")),
}


@pytest.mark.parametrize("fault, sig, before, parent", FAULTS.values(), ids=FAULTS.keys())
def test_fault_in_the_wait_puts_the_mode_back_and_shows_in_the_status(
        stapel, fault_in_wait, fault, sig, before, parent):
    assert run_with_a_fault(stapel, fault_in_wait, fault, before, parent) == (128 + sig, True)


# A sandbox that refuses the call the wait sleeps in: the wait ends with the
# mode put back, as after a hang-up, instead of spinning until its processor
# time runs out (SIGXCPU).
# EINTR with no signal of the wait's: the wait must not take it for one.
@pytest.mark.parametrize("error", ["ENOSYS", "EPERM", "EINTR"])
def test_sleep_that_the_system_refuses_ends_the_wait(stapel, fault_in_wait, error):
    assert run_with_a_fault(stapel, fault_in_wait, error) == (1, True)


# The mode that the user sets while the program is stopped is the one that it
# puts back after the key: it reads the mode again when it has the terminal
# back.
@pytest.mark.parametrize("shell_name", ["dash", "bash"])
def test_mode_set_while_the_wait_is_stopped_is_the_one_put_back(stapel, shell_name):
    shell = interactive_shell(shell_name)
    pid = wait_at(shell, f'echo 0 | {shlex.quote(stapel)}; echo "status=$?"', stapel)
    os.kill(pid, signal.SIGTSTP)
    shell.expect_exact(b"Stopped")
    shell.expect_exact(SHELL_PROMPT)
    shell.sendline(b"stty -echoctl; stty -g")
    shell.expect(rb"stty -g\r\n(\S+)\r\n")
    mode_set = shell.match.group(1)
    shell.expect_exact(SHELL_PROMPT)
    shell.sendline(b'fg; echo "status=$?"; stty -g')
    wait_for_key_read(pid)
    shell.send(b"x")
    shell.expect(rb"status=1\r\n(\S+)\r\n")
    assert shell.match.group(1) == mode_set
    shell.expect_exact(SHELL_PROMPT)
    end_shell(shell)


def test_stop_among_what_comes_with_the_key_waits_for_a_key_of_its_own_after_fg(stapel):
    # A key held down, and the program stopped while it discards what comes
    # with the key: brought back, it waits for a new key.
    shell = interactive_shell("dash")
    pid = wait_at(shell, f'echo 0 | {shlex.quote(stapel)}; echo "status=$?"', stapel)
    before_the_key = bytes_read(pid)
    repeater = Writer(shell.child_fd, itertools.repeat(b"x"), gap=0.02)
    try:
        wait_for_a_read(pid, before_the_key)
        with Held(pid):
            repeater.stop()
            os.kill(pid, signal.SIGTSTP)
    finally:
        repeater.stop()
    shell.expect_exact(b"Stopped")
    shell.expect_exact(SHELL_PROMPT)
    bring_back_for_a_key(shell, pid, key=b"y")
    end_shell(shell)


# Typed at a terminal with the output into a pipe (stapel | tee protokoll.txt),
# each prompt and answer shows before the program reads the next line.
def test_output_into_a_pipe_shows_each_prompt_and_answer_at_once(stapel):
    # The program's status goes past the pipe, straight to the terminal.
    child = spawn("dash", ["-c", '{ "$0"; echo "status=$?" >&2; } | cat', stapel])
    child.expect_exact(on_screen(BANNER) + PROMPT)
    child.sendline(b"5")
    child.expect_exact(on_screen(b"5\n") + PROMPT)
    child.sendline(b"0")
    child.expect_exact(on_screen(b"0\n" + answer(5)) + PROMPT)
    child.sendline(b"-1")
    child.expect_exact(on_screen(b"-1\nstatus=0\n"))
    assert finish(child) == 0
