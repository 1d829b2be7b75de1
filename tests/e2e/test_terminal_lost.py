"""The key wait when the terminal stops being its own: the foreground lost,
the session's leader dead, the terminal taken or hung up."""

import itertools
import os
import shlex
import signal
import subprocess
import termios

import pytest

from terminal import (SHELL_PROMPT, Subreaper, Writer, assert_a_new_session_reads_a_line,
                      assert_lets_go_within_a_second, bytes_read, end_shell, held_asleep,
                      in_a_pid_namespace, in_line_mode, interactive_shell, on_a_terminal_of_its_own,
                      open_for_writing, parent_of, prepare_child, process_group_of, program_under,
                      shell_has_the_foreground, terminal_name, wait_at, wait_for, wait_for_a_read,
                      wait_for_end, wait_for_key_read, wait_for_mode, wait_for_state,
                      wait_until_the_terminal_holds)

pytestmark = pytest.mark.posix_terminal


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


# The program directly, and inside a PID namespace whose processes see
# neither their own process group nor the terminal's foreground (both read
# as 0 there), as in a container started from a shell; and a signal that
# reaches the program asleep just after it has lost the foreground: SIGTERM,
# and a fault's signal (no core file: the subshell sets their limit to 0).
LOSING_THE_FOREGROUND = {
    # id: (in a PID namespace, signal sent as the foreground goes)
    "directly": (False, None),
    "in a PID namespace": (True, None),
    "SIGTERM as it goes": (False, "SIGTERM"),
    "SIGSEGV as it goes": (False, "SIGSEGV"),
}


@pytest.mark.parametrize("namespaced, name", LOSING_THE_FOREGROUND.values(),
                         ids=LOSING_THE_FOREGROUND.keys())
def test_wait_that_loses_the_foreground_gives_the_terminal_back(stapel, tmp_path, namespaced,
                                                               name):
    # The program in the foreground job's process group with SIGINT and
    # SIGQUIT at their defaults; the job's subshell ends, dash takes the
    # terminal back and leaves its mode alone.  The wait puts its mode back
    # from the background and, in a process group that no shell can bring
    # back, ends at once: with status 1, or by the signal sent, having taken
    # little processor time.  The test adopts the orphaned program (or
    # unshare, its parent) to see that.
    program = shlex.quote(stapel)
    if namespaced:
        program = f"{shlex.join(in_a_pid_namespace())} {program}"
    go = tmp_path / "go"
    os.mkfifo(go)
    with Subreaper():
        shell = interactive_shell("dash")
        mode_before = termios.tcgetattr(shell.child_fd)
        shell.sendline(f"(ulimit -c 0; echo 0 | env --default-signal=INT,QUIT {program} "
                       f">/dev/null & read line <{shlex.quote(str(go))})".encode())
        pid = program_under(shell.pid, stapel)
        wait_for_key_read(pid)
        orphan = parent_of(pid) if namespaced else pid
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
        status, processor_time = wait_for_end(orphan)
    assert os.waitstatus_to_exitcode(status) == (-getattr(signal, name) if name else 1)
    assert processor_time < 0.25  # a wait that spun would take far more
    assert termios.tcgetattr(shell.child_fd) == mode_before
    shell.sendline(b"echo HELLO$((2+3))")
    shell.expect_exact(b"HELLO5\r\n")
    shell.expect_exact(SHELL_PROMPT)
    end_shell(shell)


# A signal that reaches the wait asleep just after it has lost the
# foreground, with a line typed for the shell meanwhile, while the shell
# does not read yet (its builtin read waits on a fifo): the line stays for
# the shell.  The job's subshell ends, and the program's process group is
# orphaned, also inside a PID namespace; or the subshell stops, and a shell
# could bring the group back.  With SIGTERM and with a fault's signal.
LOSING_WITH_A_LINE_TYPED = {
    # id: (in a PID namespace, what the job's subshell does, signal)
    "directly-SIGTERM": (False, "ends", "SIGTERM"),
    "directly-SIGSEGV": (False, "ends", "SIGSEGV"),
    "in a PID namespace-SIGTERM": (True, "ends", "SIGTERM"),
    "in a PID namespace-SIGSEGV": (True, "ends", "SIGSEGV"),
    "subshell stopped-SIGTERM": (False, "stops", "SIGTERM"),
    "subshell stopped-SIGSEGV": (False, "stops", "SIGSEGV"),
}


@pytest.mark.parametrize("namespaced, subshell, name", LOSING_WITH_A_LINE_TYPED.values(),
                         ids=LOSING_WITH_A_LINE_TYPED.keys())
def test_line_typed_for_the_shell_stays_when_a_signal_comes_as_the_wait_loses_it(
        stapel, tmp_path, namespaced, subshell, name):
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
    job = process_group_of(pid)  # led by the subshell
    held = held_asleep(pid)
    try:
        if subshell == "ends":
            os.close(open_for_writing(go))  # the subshell's read gets its end
        else:
            os.kill(job, signal.SIGSTOP)
        shell_has_the_foreground(shell)
        os.write(shell.child_fd, b"echo HELLO$((2+3))\n")
        wait_until_the_terminal_holds(tty, 1)
        os.kill(pid, getattr(signal, name))
    finally:
        held.__exit__()
    wait_for_state(pid, {None, "Z"})
    if subshell == "stops":
        os.kill(job, signal.SIGKILL)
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
