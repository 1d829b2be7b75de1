"""The key wait under a shell's job control: stops, the background, fg and
bg."""

import os
import shlex
import signal
import termios

import pytest

from sessions import BANNER, PROMPT, UNDERFLOW
from terminal import (SHELL_PROMPT, assert_lets_go_within_a_second, bring_back_for_a_key, end_shell,
                      in_a_pid_namespace, interactive_shell, program_under, under_a_parent_that,
                      wait_at, wait_for_key_read, wait_for_state)

pytestmark = pytest.mark.posix_terminal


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


@pytest.mark.parametrize("sig, told", [("TERM", b"Terminated"), ("INT", b"Interrupt"),
                                       ("HUP", b"Hangup")])
def test_signal_ends_a_job_stopped_in_the_background(stapel, tmp_path, sig, told):
    # Sent the signal while stopped in the background, then continued, the
    # job ends without stopping again, and the shell's mode stays as it was.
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
    # With SIGTTOU ignored, the job in the background leaves the terminal's
    # mode alone until it has the terminal, and what is typed at the shell's
    # prompt meanwhile reaches the shell.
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


@pytest.mark.parametrize("shell_name", ["dash", "bash"])
def test_program_started_in_the_background_by_a_script_does_not_wait(stapel, shell_name):
    # A script's `cmd &` (SIGINT and SIGQUIT ignored) does not wait: its
    # subshell ends first, no notice shows, and the shell takes the next line
    # typed with its mode unchanged.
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


def test_wait_of_the_first_process_of_a_pid_namespace_sleeps_in_the_background(stapel):
    # Started in the background, the wait sleeps there without spinning, and
    # takes a key once brought to the foreground.
    namespace = shlex.join(in_a_pid_namespace())
    shell = interactive_shell("bash")
    shell.sendline(f"echo 0 | {namespace} {shlex.quote(stapel)} >/dev/null &".encode())
    shell.expect_exact(SHELL_PROMPT)
    pid = program_under(shell.pid, stapel)
    assert_lets_go_within_a_second(pid, shell.child_fd)
    assert_lets_go_within_a_second(pid, shell.child_fd)
    bring_back_for_a_key(shell, pid)
    end_shell(shell)


# The mode that the user sets while the program is stopped is the one that it
# puts back after the key.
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
