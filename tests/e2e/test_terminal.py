"""The program at a terminal, as a person uses it: through a pseudo-terminal,
which echoes what is typed and shows each line end as CR LF."""

import os
import shlex
import signal
import termios
import time

import pexpect
import pytest

from conftest import patience
from sessions import (BANNER, NO_SPACE, OVERFLOW, PROMPT, UNDERFLOW, WRITE_FAILED, answer,
                      pushes)

pytestmark = pytest.mark.posix_terminal


def on_screen(text):
    return text.replace(b"\n", b"\r\n")


def default_signals():
    # Python ignores these two, and its children would inherit that.
    for sig in [signal.SIGPIPE, signal.SIGXFSZ]:
        signal.signal(sig, signal.SIG_DFL)


def spawn(command, args=(), **options):
    return pexpect.spawn(command, list(args), timeout=patience(), dimensions=(24, 100),
                         preexec_fn=default_signals, **options)


def start(stapel):
    child = spawn(stapel)
    child.expect_exact(on_screen(BANNER) + PROMPT)
    return child


def assert_waits(child):
    time.sleep(0.3)
    assert child.isalive()


def finish(child):
    child.expect(pexpect.EOF)
    child.close()
    return child.exitstatus


def test_banner_and_prompt_show_before_the_first_read(stapel):
    child = start(stapel)
    assert_waits(child)
    child.sendline(b"-1")
    assert finish(child) == 0


def test_numbers_on_one_line_are_taken_one_per_prompt(stapel):
    child = start(stapel)
    child.sendline(b"3 4 0")
    child.expect_exact(b"3 4 0\r\n" + PROMPT * 2 + b"Der oberste Wert ist 4\r\n" + PROMPT)
    assert_waits(child)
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
    wait_for_mode(child, line_mode=False)
    assert_waits(child)
    child.send(key)
    child.expect(pexpect.EOF)
    assert child.before == b""  # the key is not echoed
    child.close()
    assert child.exitstatus == 1 and child.signalstatus is None


def test_key_comes_from_the_terminal_when_input_is_a_pipe(stapel):
    child = spawn("/bin/sh", ["-c", 'printf "0\\n" | "$0"', stapel])
    child.expect_exact(on_screen(BANNER) + PROMPT + on_screen(UNDERFLOW))
    wait_for_mode(child, line_mode=False)
    child.send(b"k")
    assert finish(child) == 1


def test_output_into_a_pipe_is_written_before_the_wait(stapel):
    # The reader of the pipe shows the message while the program waits.
    child = spawn("/bin/sh", ["-c", 'printf "5 0 0\\n" | "$0" | cat', stapel])
    child.expect_exact(on_screen(BANNER + PROMPT * 2 + answer(5) + PROMPT + UNDERFLOW))
    wait_for_mode(child, line_mode=False)
    assert_waits(child)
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
    wait_for_mode(child, line_mode=False)
    os.kill(program_under(child.pid, stapel), sig)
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
    wait_for_mode(child, line_mode=False)
    assert_waits(child)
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


def program_under(shell_pid, stapel):
    """The program's process among the shell's children; a child that ends
    while it is looked at is passed over."""
    deadline = time.monotonic() + patience()
    while time.monotonic() < deadline:
        with open(f"/proc/{shell_pid}/task/{shell_pid}/children") as children:
            pids = children.read().split()
        for pid in pids:
            try:
                if os.readlink(f"/proc/{pid}/exe") == stapel:
                    return int(pid)
            except OSError:
                pass
        time.sleep(0.05)
    raise TimeoutError("the program did not start")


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
    wait_for_mode(child, line_mode=False)  # the program's key mode
    return child, mode_before, program_under(child.pid, stapel)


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
    os.kill(pid, signal.SIGUSR1)
    assert_waits(child)
    child.send(b"x")
    end_around(child, mode_before, 1)


SHELL_PROMPT = b"[shell]$ "


def interactive_bash():
    shell = spawn("bash", ["--norc", "--noprofile", "--noediting", "-i"],
                  env=dict(os.environ, PS1=SHELL_PROMPT.decode(), TERM="dumb"))
    shell.expect_exact(SHELL_PROMPT)
    return shell


def process_state(pid):
    """The state letter of the process (T when stopped), or None once it has
    gone."""
    try:
        with open(f"/proc/{pid}/stat") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0]
    except (FileNotFoundError, ProcessLookupError):
        return None


@pytest.mark.parametrize("sig", [signal.SIGTSTP, signal.SIGSTOP], ids=lambda s: s.name)
def test_key_wait_goes_on_after_a_stop_and_fg(stapel, sig):
    # A job of an interactive shell that reads in line mode itself; the shell
    # puts the terminal into its own mode while the job is stopped.
    shell = interactive_bash()
    mode_before = termios.tcgetattr(shell.child_fd)
    shell.sendline(f"{shlex.quote(stapel)} <<< 0".encode())
    shell.expect_exact(on_screen(UNDERFLOW))
    wait_for_mode(shell, line_mode=False)

    os.kill(program_under(shell.pid, stapel), sig)
    shell.expect_exact(b"Stopped")
    shell.expect_exact(SHELL_PROMPT)
    assert termios.tcgetattr(shell.child_fd) == mode_before

    shell.sendline(b'fg; echo "status=$?"')
    shell.expect_exact(b"fg; echo \"status=$?\"\r\n")
    wait_for_mode(shell, line_mode=False)
    shell.send(b"x")
    shell.expect_exact(b"status=1\r\n")
    assert shell.before == f"{shlex.quote(stapel)} <<< 0\r\n".encode()  # fg's line, no echo
    shell.expect_exact(SHELL_PROMPT)
    assert termios.tcgetattr(shell.child_fd) == mode_before
    shell.sendline(b"exit")
    assert finish(shell) == 0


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
    wait_for_mode(child, line_mode=False)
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


def wait_for_state(pid, states):
    deadline = time.monotonic() + patience()
    while (state := process_state(pid)) not in states:
        if time.monotonic() > deadline:
            raise TimeoutError(f"the process stayed in state {state}")
        time.sleep(0.05)


def start_in_the_background(shell, stapel, tmp_path):
    """The program started as a background job on an empty stack, with its
    output into a file: its wait needs the terminal, so it stops."""
    shell.sendline(f"{shlex.quote(stapel)} <<< 0 >{shlex.quote(str(tmp_path / 'out'))} &".encode())
    shell.expect_exact(SHELL_PROMPT)
    pid = program_under(shell.pid, stapel)
    wait_for_state(pid, {"T"})
    return pid


@pytest.mark.parametrize("sig, told", [("TERM", b"Terminated"), ("INT", b"Interrupt"),
                                       ("HUP", b"Hangup")])
def test_signal_ends_a_job_stopped_in_the_background(stapel, tmp_path, sig, told):
    # bash sends SIGCONT after SIGTERM and SIGHUP itself, and the program
    # continued must not stop again on its way out by changing a terminal
    # that is not its own.  SIGINT takes effect once the job is continued.
    shell = interactive_bash()
    mode_before = termios.tcgetattr(shell.child_fd)
    pid = start_in_the_background(shell, stapel, tmp_path)
    shell.sendline(f"kill -{sig} %1; kill -CONT %1".encode())
    wait_for_state(pid, {None, "Z"})
    shell.sendline(b"jobs")
    shell.expect_exact(told)
    shell.expect_exact(SHELL_PROMPT)
    assert termios.tcgetattr(shell.child_fd) == mode_before
    shell.sendline(b"exit")
    assert finish(shell) == 0


def test_job_continued_in_the_background_waits_once_brought_to_the_foreground(stapel, tmp_path):
    shell = interactive_bash()
    mode_before = termios.tcgetattr(shell.child_fd)
    pid = start_in_the_background(shell, stapel, tmp_path)
    shell.sendline(b"bg")
    shell.expect_exact(SHELL_PROMPT)
    wait_for_state(pid, {"T"})  # it stops again when it needs the terminal
    shell.sendline(b'fg; echo "status=$?"')
    shell.expect_exact(b'fg; echo "status=$?"\r\n')
    wait_for_mode(shell, line_mode=False)
    assert_waits(shell)
    shell.send(b"x")
    shell.expect_exact(b"status=1\r\n")
    shell.expect_exact(SHELL_PROMPT)
    assert termios.tcgetattr(shell.child_fd) == mode_before
    assert (tmp_path / "out").read_bytes() == BANNER + PROMPT + UNDERFLOW
    shell.sendline(b"exit")
    assert finish(shell) == 0
