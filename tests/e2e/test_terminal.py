"""The program at a terminal, as a person uses it: through a pseudo-terminal,
which echoes what is typed and shows each line end as CR LF."""

import os
import signal
import termios
import time

import pexpect
import pytest

from sessions import BANNER, PROMPT, UNDERFLOW

pytestmark = pytest.mark.posix_terminal


def on_screen(text):
    return text.replace(b"\n", b"\r\n")


def spawn(command, args=()):
    return pexpect.spawn(command, list(args), timeout=10, dimensions=(24, 100))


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


@pytest.mark.parametrize("key", [b"x", b"\r", b"\x03", b"\x1a", b"\x1c", b"\x1b[A", b"\xc3\xa4"],
                         ids=["letter", "Enter", "Ctrl+C", "Ctrl+Z", "Ctrl+backslash",
                              "arrow", "umlaut"])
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
    for _ in range(100):
        with open(f"/proc/{shell_pid}/task/{shell_pid}/children") as children:
            for pid in children.read().split():
                if os.path.realpath(f"/proc/{pid}/exe") == stapel:
                    return int(pid)
        time.sleep(0.05)
    pytest.fail("the program did not start")


def run_around(stapel):
    child = spawn("/bin/sh", ["-c", AROUND, stapel])
    child.expect(rb"(\S+)\r\n")
    mode_before = child.match.group(1)
    child.expect_exact(on_screen(UNDERFLOW))
    # Wait until the program has put the terminal into its key mode.
    for _ in range(100):
        if not termios.tcgetattr(child.child_fd)[3] & termios.ICANON:
            break
        time.sleep(0.05)
    else:
        pytest.fail("the terminal never left line mode")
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
