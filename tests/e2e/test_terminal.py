"""The program at a terminal, as a person uses it: through a pseudo-terminal,
which echoes what is typed and shows each line end as CR LF."""

import os
import platform
import shlex
import signal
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


def prepare_child():
    default_signals()
    limit_file_size(TERMINAL_BOUND)()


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


# The number of the read system call, as /proc/PID/syscall shows it.
READ_SYSCALL = {"x86_64": 0, "aarch64": 63, "i686": 3, "i386": 3}[platform.machine()]


def wait_until_reading(pid, from_terminal):
    """Waits until the program is blocked in a read: of its standard input,
    or of the terminal it opened for the key (a descriptor above 2), which
    it reads only once all input before the wait is discarded.  A process
    that ends meanwhile fails the wait."""
    deadline = time.monotonic() + patience()
    while True:
        try:
            with open(f"/proc/{pid}/syscall") as syscall:
                fields = syscall.read().split()
        except OSError:
            fields = []
        if (len(fields) > 1 and fields[0] == str(READ_SYSCALL) and
                (int(fields[1], 16) > 2) == from_terminal):
            return
        if process_state(pid) in {None, "Z"}:
            raise AssertionError("the program ended instead of waiting")
        if time.monotonic() > deadline:
            raise TimeoutError("the program did not come to its read")
        time.sleep(0.02)


def wait_for_key_read(pid):
    wait_until_reading(pid, from_terminal=True)


def finish(child):
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus


def test_banner_and_prompt_show_before_the_first_read(stapel):
    child = start(stapel)
    wait_until_reading(child.pid, from_terminal=False)
    child.sendline(b"-1")
    assert finish(child) == 0


def test_numbers_on_one_line_are_taken_one_per_prompt(stapel):
    child = start(stapel)
    child.sendline(b"3 4 0")
    child.expect_exact(b"3 4 0\r\n" + PROMPT * 2 + b"Der oberste Wert ist 4\r\n" + PROMPT)
    wait_until_reading(child.pid, from_terminal=False)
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


# With flow control left on, Ctrl+S would stop the terminal's output instead
# of ending the wait.
@pytest.mark.parametrize("key", [b"x", b"\r", b"\x03", b"\x1a", b"\x1c", b"\x13", b"\x11",
                                 b"\x1b[A", b"\xc3\xa4"],
                         ids=["letter", "Enter", "Ctrl+C", "Ctrl+Z", "Ctrl+backslash", "Ctrl+S",
                              "Ctrl+Q", "arrow", "umlaut"])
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
AROUND = ('ulimit -c 0; stty -g; printf "0\\n" | "$0"; echo "status=$?"; '
          'IFS= read -r line; echo "line=[$line]"; stty -g')


def program_under(shell_pid, stapel, seconds=None):
    """The program's process among the shell's children; a child that ends
    while it is looked at is passed over."""
    deadline = time.monotonic() + (patience() if seconds is None else seconds)
    while True:
        for pid in children(shell_pid):
            try:
                if os.readlink(f"/proc/{pid}/exe") == stapel:
                    return pid
            except OSError:
                pass
        if time.monotonic() >= deadline:
            raise TimeoutError("the program did not start")
        time.sleep(0.05)


def in_line_mode(child):
    return bool(termios.tcgetattr(child.child_fd)[3] & termios.ICANON)


def wait_for_mode(child, line_mode):
    deadline = time.monotonic() + patience()
    while in_line_mode(child) != line_mode:
        if time.monotonic() > deadline:
            raise TimeoutError("the terminal stayed " + ("in" if not line_mode else "out of") +
                               " line mode")
        time.sleep(0.05)


def run_around(stapel, before=""):
    child = spawn("dash", ["-c", before + AROUND, stapel])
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
# included, and real-time signals from both ends of their range.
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


def test_signal_ignored_from_the_start_stays_ignored_during_the_wait(stapel):
    # As nohup leaves SIGHUP.
    child, mode_before, pid = run_around(stapel, before="trap '' USR1; ")
    blocked = signal_bits(pid, "SigBlk")
    os.kill(pid, signal.SIGUSR1)
    wait_until_taken(pid, signal.SIGUSR1, blocked)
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


def end_shell(shell):
    shell.sendline(b"exit 0")
    assert finish(shell) == 0


def process_state(pid):
    """The state letter of the process (T when stopped), or None once it has
    gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


def wait_for_state(pid, states):
    deadline = time.monotonic() + patience()
    while (state := process_state(pid)) not in states:
        if time.monotonic() > deadline:
            raise TimeoutError(f"the process stayed in state {state}")
        time.sleep(0.05)


# Under dash, which restores no mode itself.  SIGTSTP goes to the program's
# handler, which puts the terminal's mode back before it stops; SIGSTOP
# cannot be caught, so the terminal keeps the wait's mode while the program
# is stopped.  Either way the program puts the mode back after its key.
@pytest.mark.parametrize("sig", [signal.SIGTSTP, signal.SIGSTOP], ids=lambda s: s.name)
def test_key_wait_goes_on_after_a_stop_and_fg(stapel, sig):
    shell = interactive_shell("dash")
    mode_before = termios.tcgetattr(shell.child_fd)
    shell.sendline(f"echo 0 | {shlex.quote(stapel)}".encode())
    shell.expect_exact(on_screen(UNDERFLOW))
    pid = program_under(shell.pid, stapel)
    wait_for_key_read(pid)

    os.kill(pid, sig)
    shell.expect_exact(b"Stopped")
    shell.expect_exact(SHELL_PROMPT)
    if sig == signal.SIGTSTP:
        assert termios.tcgetattr(shell.child_fd) == mode_before

    shell.sendline(b'fg; echo "status=$?"')
    wait_for_key_read(pid)
    shell.send(b"x")
    shell.expect_exact(b"status=1\r\n")
    assert not shell.before.endswith(b"x")  # not echoed
    shell.expect_exact(SHELL_PROMPT)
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
    the program asleep in its read again."""
    deadline = time.monotonic() + patience()
    bit = 1 << (sig - 1)
    while True:
        state = process_state(pid)
        pending = signal_bits(pid, "SigPnd") | signal_bits(pid, "ShdPnd")
        if not pending & bit and signal_bits(pid, "SigBlk") == blocked_before and state == "S":
            return
        if time.monotonic() > deadline:
            raise TimeoutError(f"the program did not take {sig.name}")
        time.sleep(0.05)


def test_stop_that_no_shell_could_continue_keeps_the_key_wait(stapel):
    # pexpect starts the program as the leader of a session of its own, as a
    # terminal window or `tmux new stapel` does: no shell could continue it,
    # so the kernel discards the stop.
    child = start(stapel)
    child.sendline(b"0")
    child.expect_exact(b"0\r\n" + on_screen(UNDERFLOW))
    wait_for_key_read(child.pid)
    blocked = signal_bits(child.pid, "SigBlk")
    os.kill(child.pid, signal.SIGTSTP)
    wait_until_taken(child.pid, signal.SIGTSTP, blocked)
    local_modes = termios.tcgetattr(child.child_fd)[3]
    assert not local_modes & (termios.ICANON | termios.ECHO)
    child.send(b"x")
    child.expect(pexpect.EOF)
    assert child.before == b""  # the key is not echoed
    child.close()
    assert child.exitstatus == 1


def start_in_the_background(shell, stapel, tmp_path, before=""):
    """The program started as a background job on an empty stack, with its
    output into a file: its wait needs the terminal, so it stops before it
    touches it."""
    shell.sendline(f"({before}echo 0 | exec {shlex.quote(stapel)} "
                   f">{shlex.quote(str(tmp_path / 'out'))}) &".encode())
    shell.expect_exact(SHELL_PROMPT)
    pid = program_under_job(shell.pid, stapel)
    wait_for_state(pid, {"T"})
    return pid


def program_under_job(shell_pid, stapel):
    """The program, a child of the shell or of the job's subshell."""
    deadline = time.monotonic() + patience()
    while time.monotonic() < deadline:
        for pid in [shell_pid] + children(shell_pid):
            try:
                return program_under(pid, stapel, seconds=0)
            except TimeoutError:
                pass
        time.sleep(0.05)
    raise TimeoutError("the program did not start")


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
    pid = program_under_job(shell.pid, stapel)
    wait_for_state(pid, {"T"})
    shell.sendline(b"fg")
    wait_for_key_read(pid)
    shell.send(b"x")
    shell.expect(rb"after=(\S+)\r\n")
    assert shell.match.group(1) == mode_of_a_job
    shell.expect_exact(SHELL_PROMPT)
    end_shell(shell)


def write_in_full(child, data):
    """Writes data to the terminal as a terminal writes a paste: as fast as
    the line takes it."""
    view = memoryview(data)
    while view:
        view = view[os.write(child.child_fd, view):]


def paste(child, data):
    writer = threading.Thread(target=write_in_full, args=(child, data))
    writer.start()
    return writer


# Shell commands that show when they run: their output is not their echo.
RAN = b"L42X"


def pasted_commands(size):
    line = b"echo L$((6*7))X\n"
    return line * (size // len(line))


def assert_nothing_of_the_paste_ran(shell):
    shell.sendline(b"echo MARK$((1))ER")
    shell.expect_exact(b"MARK1ER\r\n")
    assert RAN not in shell.before
    shell.expect_exact(SHELL_PROMPT)


@pytest.mark.parametrize("size", [10_000, 100_000], ids=["10 KB", "100 KB"])
def test_paste_ahead_of_the_wait_is_discarded_whole(stapel, size):
    # The program reads its numbers from the terminal: the paste's first
    # line is a query of the empty stack, and the rest is ahead of the wait,
    # far more than the terminal holds at once.
    shell = interactive_shell("dash")
    shell.sendline(f'{shlex.quote(stapel)}; echo "status=$?"'.encode())
    shell.expect_exact(PROMPT)
    pid = program_under(shell.pid, stapel)
    writer = paste(shell, b"0\n" + pasted_commands(size))
    shell.expect_exact(on_screen(UNDERFLOW))
    writer.join(patience())
    assert not writer.is_alive()
    wait_for_key_read(pid)  # the wait goes on after the paste
    shell.send(b"x")
    shell.expect_exact(b"status=1\r\n")
    assert RAN not in shell.before
    shell.expect_exact(SHELL_PROMPT)
    assert_nothing_of_the_paste_ran(shell)
    end_shell(shell)


@pytest.mark.parametrize("size", [10_000, 100_000], ids=["10 KB", "100 KB"])
def test_paste_during_the_wait_ends_it_and_goes_with_it(stapel, size):
    shell = interactive_shell("dash")
    shell.sendline(f'echo 0 | {shlex.quote(stapel)}; echo "status=$?"'.encode())
    shell.expect_exact(on_screen(UNDERFLOW))
    wait_for_key_read(program_under(shell.pid, stapel))
    writer = paste(shell, pasted_commands(size))
    shell.expect_exact(b"status=1\r\n")
    writer.join(patience())
    assert not writer.is_alive()
    shell.expect_exact(SHELL_PROMPT)
    assert_nothing_of_the_paste_ran(shell)
    end_shell(shell)


def test_key_held_down_ends_the_wait_all_the_same(stapel):
    # Auto-repeat sends the key again and again, never pausing: what comes
    # with the key is discarded for a bounded time only.
    child = spawn("/bin/sh", ["-c", 'printf "0\\n" | "$0"; echo "status=$?"', stapel])
    wait_for_key_read(program_under(child.pid, stapel))
    held = threading.Event()
    held.set()

    def repeat():
        while held.is_set():
            os.write(child.child_fd, b"x")
            time.sleep(0.02)

    repeater = threading.Thread(target=repeat)
    repeater.start()
    try:
        child.expect_exact(b"status=1\r\n")
    finally:
        held.clear()
        repeater.join()
    assert finish(child) == 0
