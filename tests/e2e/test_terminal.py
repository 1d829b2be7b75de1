"""The program at a terminal, as a person uses it: through a pseudo-terminal,
which echoes what is typed and shows each line end as CR LF."""

import os
import shlex
import signal
import termios
import time

import pexpect
import pytest

from sessions import BANNER, PROMPT, UNDERFLOW

pytestmark = pytest.mark.posix_terminal


def on_screen(text):
    return text.replace(b"\n", b"\r\n")


def spawn(command, args=(), **options):
    return pexpect.spawn(command, list(args), timeout=30, dimensions=(24, 100), **options)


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
    assert_waits(child)
    child.send(key)
    child.expect(pexpect.EOF)
    assert child.before == b""  # the key is not echoed
    child.close()
    assert child.exitstatus == 1 and child.signalstatus is None


def test_key_comes_from_the_terminal_when_input_is_a_pipe(stapel):
    child = spawn("/bin/sh", ["-c", 'printf "0\\n" | "$0"', stapel])
    child.expect_exact(on_screen(BANNER) + PROMPT + on_screen(UNDERFLOW))
    assert_waits(child)
    child.send(b"k")
    assert finish(child) == 1


# A shell around the program shows the terminal's mode before and after it,
# and then reads one line, which would hold whatever the program left unread.
AROUND = ('stty -g; printf "0\\n" | "$0"; echo "status=$?"; '
          'IFS= read -r line; echo "line=[$line]"; stty -g')


def program_under(shell_pid, stapel):
    """The program's process among the shell's children; a child that ends
    while it is looked at is passed over."""
    deadline = time.monotonic() + 30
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
    pytest.fail("the program did not start")


def in_line_mode(child):
    return bool(termios.tcgetattr(child.child_fd)[3] & termios.ICANON)


def wait_for_mode(child, line_mode):
    deadline = time.monotonic() + 30
    while in_line_mode(child) != line_mode:
        if time.monotonic() > deadline:
            pytest.fail("the terminal stayed " + ("in" if not line_mode else "out of") +
                        " line mode")
        time.sleep(0.05)


def run_around(stapel):
    child = spawn("/bin/sh", ["-c", AROUND, stapel])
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


@pytest.mark.parametrize("sig", [signal.SIGTERM, signal.SIGHUP, signal.SIGINT, signal.SIGQUIT],
                         ids=lambda s: s.name)
def test_termination_signal_during_the_wait_restores_the_mode(stapel, sig):
    child, mode_before, pid = run_around(stapel)
    os.kill(pid, sig)
    end_around(child, mode_before, 128 + sig)


SHELL_PROMPT = b"[shell]$ "


@pytest.mark.parametrize("sig", [signal.SIGTSTP, signal.SIGSTOP], ids=lambda s: s.name)
def test_key_wait_goes_on_after_a_stop_and_fg(stapel, sig):
    # A job of an interactive shell that reads in line mode itself; the shell
    # puts the terminal into its own mode while the job is stopped.
    shell = spawn("bash", ["--norc", "--noprofile", "--noediting", "-i"],
                  env=dict(os.environ, PS1=SHELL_PROMPT.decode(), TERM="dumb"))
    shell.expect_exact(SHELL_PROMPT)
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
