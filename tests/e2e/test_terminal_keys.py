"""The key wait at a terminal: which keys end it, and the signals that come
during it."""

import os
import shlex
import shutil
import signal
import termios

import pexpect
import pytest

from sessions import BANNER, PROMPT, UNDERFLOW
from terminal import (SHELL_PROMPT, Continuer, bring_back_for_a_key, end_shell, finish,
                      in_a_pid_namespace, interactive_shell, on_screen, program_under, signal_bits,
                      spawn, start, under_a_parent_that, wait_at, wait_for_key_read, wait_for_state,
                      wait_until_pending, wait_until_taken)

pytestmark = pytest.mark.posix_terminal


# Any one key ends the wait, Ctrl+S and Ctrl+Q too, and is not echoed; the
# keys that send signals are in SIGNAL_KEYS.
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


def assert_ended_by_its_signal(shell, pid, sig, mode_before):
    """The program has ended, the shell shows 128 + the signal as its status,
    and the terminal has the mode it had before."""
    wait_for_state(pid, {None, "Z"})
    shell.expect_exact(SHELL_PROMPT)
    assert termios.tcgetattr(shell.child_fd) == mode_before
    shell.sendline(b'echo "status=$?"')
    shell.expect_exact(b"status=%d\r\n" % (128 + sig))
    shell.expect_exact(SHELL_PROMPT)
    end_shell(shell)


@pytest.mark.parametrize("pipeline", PIPELINES.keys())
@pytest.mark.parametrize("key, sig", SIGNAL_KEYS.values(), ids=SIGNAL_KEYS.keys())
@pytest.mark.parametrize("shell_name", ["dash", "bash"])
def test_signal_key_ends_the_wait_by_its_signal(stapel, tmp_path, shell_name, key, sig,
                                                pipeline):
    shell = interactive_shell(shell_name)
    mode_before = termios.tcgetattr(shell.child_fd)
    pid = wait_in_pipeline(shell, pipeline, stapel, tmp_path)
    shell.send(key)
    assert_ended_by_its_signal(shell, pid, sig, mode_before)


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


# A shell around the program shows the terminal's mode before and after it,
# and then reads one line, which would hold whatever the program left unread.
# It is dash, run without job control, so that it leaves the terminal's mode
# as the program left it.  A signal that dumps core dumps none here.
AROUND = ('ulimit -c 0; stty -g; printf "0\\n" | {program}; echo "status=$?"; '
          'IFS= read -r line; echo "line=[$line]"; stty -g')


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
    # terminal window or `tmux new stapel` does: after a SIGTSTP the wait has
    # the terminal in its mode again, and a key ends it.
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


# The first process of a PID namespace, as a container's (docker run -it):
# the kernel discards a signal at its default action there, so the wait ends
# the program itself, with the status that the signal gives in the shell
# and the mode put back.  Ctrl+C, and signals sent from outside, a fault's
# among them (docker kill -s ABRT).
DISCARDED = {"Ctrl+C": (b"\x03", signal.SIGINT), "SIGTERM sent": (None, signal.SIGTERM),
             "SIGABRT sent": (None, signal.SIGABRT), "SIGSEGV sent": (None, signal.SIGSEGV)}


@pytest.mark.parametrize("key, sig", DISCARDED.values(), ids=DISCARDED.keys())
def test_ending_signal_that_the_kernel_discards_ends_the_wait_all_the_same(stapel, key, sig):
    namespace = shlex.join(in_a_pid_namespace())
    shell = interactive_shell("dash")
    mode_before = termios.tcgetattr(shell.child_fd)
    pid = wait_at(shell, f"echo 0 | {namespace} {shlex.quote(stapel)}", stapel)
    if key:
        shell.send(key)
    else:
        os.kill(pid, sig)
    assert_ended_by_its_signal(shell, pid, sig, mode_before)
