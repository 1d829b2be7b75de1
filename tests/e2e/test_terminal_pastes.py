"""Pastes and held keys before, during and after the key wait."""

import itertools
import os
import shlex
import signal
import time

import pytest

from sessions import BANNER, OVERFLOW, PROMPT, UNDERFLOW, pushes
from terminal import (AFTER_THE_KEY, PASTED_LINE, RAN, SHELL_PROMPT, TIMER_SLACK, Held, Writer,
                      assert_nothing_of_the_paste_ran, bring_back_for_a_key, bytes_read, end_shell,
                      finish, interactive_shell, on_screen, pasted_commands, program_under, spawn,
                      terminal_name, wait_at, wait_for_a_read, wait_for_key_read, wait_for_mode,
                      wait_until_the_terminal_holds)

pytestmark = pytest.mark.posix_terminal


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


# Pastes far larger than the terminal holds at once, written as fast as it
# takes them, and a paste of lines with gaps well under the pause, as a slow
# link or fast typing gives: each is one burst, discarded whole.
PASTES = {"10 KB": ([pasted_commands(10_000)], 0), "100 KB": ([pasted_commands(100_000)], 0),
          "slow": ([PASTED_LINE] * 8, 0.03)}


def assert_the_wait_goes_on_after_the_paste(shell, pid):
    """The wait takes a key of its own after the paste, the program ends
    with status 1, and the shell ran nothing of the paste."""
    wait_for_key_read(pid)
    shell.send(b"x")
    shell.expect_exact(b"status=1\r\n")
    assert RAN not in shell.before
    shell.expect_exact(SHELL_PROMPT)
    assert_nothing_of_the_paste_ran(shell)
    end_shell(shell)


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
    assert_the_wait_goes_on_after_the_paste(shell, pid)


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


# A paste that arrives while the program is held, and a signal with it: the
# paste never reaches the shell, one line or more than one read of the
# terminal takes.  What the shell shows then: the status, nothing (a job
# ended by SIGINT ends the shell's command line, as Ctrl+C would), or the
# stop.  A fault's signal sent from outside ends the program as any other
# does (no core file: the command line sets their limit to 0).
SIGNALS_WITH_A_PASTE = {"SIGTERM": b"status=143\r\n", "SIGINT": b"", "SIGTSTP": b"Stopped",
                        "SIGSEGV": b"status=139\r\n", "SIGABRT": b"status=134\r\n"}
HELD_PASTES = {"one line": PASTED_LINE, "10 KB": pasted_commands(10_000)}


@pytest.mark.parametrize("paste", HELD_PASTES.values(), ids=HELD_PASTES.keys())
@pytest.mark.parametrize("name, shown", SIGNALS_WITH_A_PASTE.items(),
                         ids=SIGNALS_WITH_A_PASTE.keys())
@pytest.mark.parametrize("shell_name", ["dash", "bash"])
def test_input_that_comes_with_a_signal_does_not_reach_the_shell(stapel, shell_name, name,
                                                                  shown, paste):
    sig = getattr(signal, name)
    shell = interactive_shell(shell_name)
    tty = terminal_name(shell)
    pid = wait_at(shell, f'ulimit -c 0; echo 0 | {shlex.quote(stapel)}; echo "status=$?"',
                  stapel)
    with Held(pid):
        Writer(shell.child_fd, [paste]).finish(shell)
        wait_until_the_terminal_holds(tty, len(PASTED_LINE))
        os.kill(pid, sig)
    shell.expect_exact(shown)
    shell.expect_exact(SHELL_PROMPT)
    assert RAN not in shell.before
    assert_nothing_of_the_paste_ran(shell)
    if sig == signal.SIGTSTP:
        bring_back_for_a_key(shell, pid)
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


@pytest.mark.parametrize("shell_name", ["dash", "bash"])
def test_paste_held_past_the_second_after_the_key_does_not_reach_the_shell(stapel, shell_name):
    # The key, held down, and the program held from among its repeats until
    # more than a second after the key while a paste of 10 KB arrives: let
    # go, the wait ends, and the paste does not reach the shell.
    shell = interactive_shell(shell_name)
    tty = terminal_name(shell)
    pid = wait_at(shell, f'echo 0 | {shlex.quote(stapel)}; echo "status=$?"', stapel)
    before_the_key = bytes_read(pid)
    repeater = Writer(shell.child_fd, itertools.repeat(b"x"), gap=0.02)
    try:
        wait_for_a_read(pid, before_the_key)
        key_read = time.monotonic()
        with Held(pid):
            repeater.stop()
            Writer(shell.child_fd, [pasted_commands(10_000)]).finish(shell)
            wait_until_the_terminal_holds(tty, len(PASTED_LINE))
            time.sleep(max(0.0, key_read + AFTER_THE_KEY + TIMER_SLACK - time.monotonic()))
    finally:
        repeater.stop()
    shell.expect_exact(b"status=1\r\n")
    shell.expect_exact(SHELL_PROMPT)
    assert RAN not in shell.before
    assert_nothing_of_the_paste_ran(shell)
    end_shell(shell)


# A paste that starts as fg is typed and goes on until the wait, brought
# back after a stop, has read from it: it is discarded, and the wait goes
# on until a key of its own.  Stopped by SIGTSTP, and by SIGSTOP under
# bash, which puts back a mode of its own meanwhile.
COMING_BACK = [("dash", "SIGTSTP"), ("bash", "SIGTSTP"), ("bash", "SIGSTOP")]


@pytest.mark.parametrize("shell_name, name", COMING_BACK,
                         ids=[f"{shell}-{name}" for shell, name in COMING_BACK])
def test_paste_as_the_wait_comes_back_after_fg_is_discarded(stapel, shell_name, name):
    shell = interactive_shell(shell_name)
    pid = wait_at(shell, f"echo 0 | {shlex.quote(stapel)}", stapel)
    os.kill(pid, getattr(signal, name))
    shell.expect_exact(b"Stopped")
    shell.expect_exact(SHELL_PROMPT)
    taken_before = bytes_read(pid)
    shell.sendline(b'fg; echo "status=$?"')
    paste = Writer(shell.child_fd, itertools.repeat(PASTED_LINE))
    try:
        wait_for_a_read(pid, taken_before)
    finally:
        paste.stop()
    assert_the_wait_goes_on_after_the_paste(shell, pid)
