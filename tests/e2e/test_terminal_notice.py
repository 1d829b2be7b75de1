"""The stop's output and the notice where the output misses the terminal."""

import os
import select
import shlex
import signal
import subprocess
import termios

import pytest

from conftest import limit_file_size, patience
from sessions import BANNER, NO_SPACE, PROMPT, UNDERFLOW, WRITE_FAILED, answer, pushes
from terminal import (SHELL_PROMPT, TERMINAL_BOUND, end_shell, finish, in_a_pid_namespace,
                      in_the_waits_mode, interactive_shell, look_at, on_screen, parent_of,
                      program_under, spawn, wait_for, wait_for_key_read, wait_for_state,
                      wait_until_pending)

pytestmark = pytest.mark.posix_terminal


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


# Where the output misses the terminal that the wait reads, a notice of one
# line shows at that terminal once the wait has it, also where standard
# error cannot take it.  The output keeps the bytes of the same session run
# without a terminal.  Each case: the shell's words ($0 the program, $1 its
# input, $2 a file, $3 another file, $4 another terminal), which show the
# program's status, where the output is (a file, another terminal, this
# one) and whether the notice shows.
NOTICE_CASES = {
    "output into a file": ('"$0" <"$1" >"$2"; echo "status=$?"', "file", True),
    "output into a pipe": ('("$0" <"$1"; echo "status=$?" >&2) | cat >"$2"', "file", True),
    "output and errors into files": ('"$0" <"$1" >"$2" 2>"$3"; echo "status=$?"', "file", True),
    "output into a file, errors closed": ('"$0" <"$1" >"$2" 2>&-; echo "status=$?"', "file", True),
    "output into a file, errors read-only at the terminal":
        ('"$0" <"$1" >"$2" 2</dev/tty; echo "status=$?"', "file", True),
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
UNDERFLOW_NOTICE = on_screen(NOTICES["underflow"][1])


def assert_fg_shows_the_notice_and_a_key_ends(shell, pid):
    shell.sendline(b'fg; echo "status=$?"')
    shell.expect_exact(UNDERFLOW_NOTICE)
    wait_for_key_read(pid)
    shell.send(b"x")
    shell.expect_exact(b"status=1\r\n")
    shell.expect_exact(SHELL_PROMPT)
    end_shell(shell)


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
    # The whole session is in the file, also when a signal ends the wait.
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


def a_query(tmp_path):
    """A file that holds "0", a query of the empty stack."""
    zero = tmp_path / "zero"
    zero.write_bytes(b"0\n")
    return shlex.quote(str(zero))


# A job in the background shows no notice at the shell's prompt, where a key
# goes to the shell: its wait stops before it has the terminal.  After fg
# it shows the notice, and a key ends it.
@pytest.mark.parametrize("shell_name", ["dash", "bash"])
def test_job_in_the_background_shows_the_notice_after_fg(stapel, tmp_path, shell_name):
    shell = interactive_shell(shell_name)
    output = shlex.quote(str(tmp_path / "out"))
    shell.sendline(f"{shlex.quote(stapel)} <{a_query(tmp_path)} >{output} &".encode())
    shell.expect_exact(SHELL_PROMPT)
    shown = shell.before
    pid = program_under(shell.pid, stapel)
    wait_for_state(pid, {"T"})
    shell.sendline(b"echo MARK$((1))ER")
    shell.expect_exact(b"MARK1ER\r\n")
    assert UNDERFLOW_NOTICE not in shown + shell.before
    shell.expect_exact(SHELL_PROMPT)
    assert_fg_shows_the_notice_and_a_key_ends(shell, pid)


def test_orphaned_job_shows_no_notice_and_ends(stapel, tmp_path):
    # The job's shell (bash -ic) ends at once, so no shell can bring the job
    # to the foreground: the program does not wait, and says nothing of a
    # wait.  SIGHUP ignored, so that a job stopped as its shell ends, which
    # the kernel sends SIGHUP and SIGCONT, goes on.
    shell = interactive_shell("dash")
    mode_before = termios.tcgetattr(shell.child_fd)
    job = '{ trap "" HUP; "$0" <"$1" >"$2"; echo "status=$?"; } &'
    shell.sendline(f"bash --norc --noprofile -ic {shlex.quote(job)} {shlex.quote(stapel)} "
                   f"{a_query(tmp_path)} {shlex.quote(str(tmp_path / 'out'))}".encode())
    shell.expect_exact(b"status=1\r\n")
    assert UNDERFLOW_NOTICE not in shell.before
    assert termios.tcgetattr(shell.child_fd) == mode_before
    end_shell(shell)


# After a stop and fg the wait shows the notice again before it goes on,
# wherever the output is: the shell's lines now stand below the message.
# Ctrl+Z, and SIGSTOP, which the wait sees only by the mode that bash has
# set meanwhile; and Ctrl+Z in a PID namespace, where the kernel discards
# the program's own stop and stops only unshare, its parent: the wait sees
# only the foreground that it lost to the shell.  Each case: the shell,
# where the output goes, the stop, whether in a PID namespace.
AFTER_A_STOP = {
    "Ctrl+Z, output at the terminal, dash": ("dash", "", b"\x1a", False),
    "Ctrl+Z, output at the terminal, bash": ("bash", "", b"\x1a", False),
    "Ctrl+Z, output into a file, dash": ("dash", ">/dev/null", b"\x1a", False),
    "SIGSTOP, output at the terminal, bash": ("bash", "", signal.SIGSTOP, False),
    "Ctrl+Z in a PID namespace, output at the terminal, dash": ("dash", "", b"\x1a", True),
    "Ctrl+Z in a PID namespace, output into a file, bash": ("bash", ">/dev/null", b"\x1a", True),
}


@pytest.mark.parametrize("shell_name, redirection, stop, namespaced", AFTER_A_STOP.values(),
                         ids=AFTER_A_STOP.keys())
def test_notice_shows_again_after_a_stop(stapel, shell_name, redirection, stop, namespaced):
    shell = interactive_shell(shell_name)
    program = shlex.quote(stapel)
    if namespaced:
        program = f"{shlex.join(in_a_pid_namespace())} {program}"
    shell.sendline(f"echo 0 | {program} {redirection}".encode())
    shell.expect_exact(UNDERFLOW_NOTICE if redirection else on_screen(UNDERFLOW))
    pid = program_under(shell.pid, stapel)
    wait_for_key_read(pid)
    if stop == signal.SIGSTOP:
        os.kill(pid, stop)
    else:
        shell.send(stop)
    shell.expect_exact(b"Stopped")
    shell.expect_exact(SHELL_PROMPT)
    if namespaced:
        # As slow as a person who types fg: the wait has tried to take the
        # terminal from the background, for which the kernel has sent its
        # process group SIGTTOU, held by unshare while it is stopped.
        wait_until_pending(parent_of(pid), signal.SIGTTOU)
    assert_fg_shows_the_notice_and_a_key_ends(shell, pid)


# With "leave" leaves the terminal non-blocking (O_NONBLOCK), as a crashed
# program can leave it; with "hold" also holds its output as a program can
# (tcflow), which neither Ctrl+Q nor turning flow control off lets go; with
# "mend" and a status makes it blocking again and shows the status once the
# terminal takes it.
TERMINAL = """import fcntl, os, sys, termios
how = sys.argv[1]
flags = fcntl.fcntl(2, fcntl.F_GETFL)
if how == "mend":
    fcntl.fcntl(2, fcntl.F_SETFL, flags & ~os.O_NONBLOCK)
    print("status=" + sys.argv[2])
else:
    fcntl.fcntl(2, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    if how == "hold":
        termios.tcflow(2, termios.TCOOFF)
"""


def run_on_a_left_terminal(stapel, tmp_path, how):
    """Starts the program under dash with the output into a file and the
    terminal left as TERMINAL does it with how, once a line has been typed.
    The shell shows the terminal's name and mode first, and the status and
    the mode after the program; its trap keeps it going when Ctrl+C ends the
    program, and leaves SIGINT at its default there."""
    script = ('trap : INT; tty; stty -g; IFS= read -r line; /usr/bin/python3 -c "$3" "$4"; '
              '"$0" <"$1" >"$2"; /usr/bin/python3 -c "$3" mend $?; stty -g')
    (tmp_path / "zero").write_bytes(b"0\n")
    child = spawn("dash", ["-c", script, stapel, str(tmp_path / "zero"), str(tmp_path / "out"),
                           TERMINAL, how])
    child.expect(rb"(/dev/\S+)\r\n(\S+)\r\n")
    return child, child.match.group(1).decode(), child.match.group(2)


def test_notice_shows_on_a_terminal_held_by_ctrl_s(stapel, tmp_path):
    # Ctrl+S holds the output, and the wait's write of the notice would
    # block: the wait turns flow control off as it takes the terminal, which
    # lets the held output go, the line's echo first, then the notice.
    child, _, _ = run_on_a_left_terminal(stapel, tmp_path, "leave")
    child.send(b"\x13")
    child.sendline(b"go")
    child.expect_exact(b"go\r\n" + UNDERFLOW_NOTICE)
    wait_for_key_read(program_under(child.pid, stapel))
    child.send(b"x")
    child.expect_exact(b"status=1\r\n")
    assert finish(child) == 0


def wait_until_held_in_the_wait(pid):
    """Waits until the program is asleep with the terminal in the wait's
    mode."""
    def held():
        look = look_at(pid)
        return look.state == "S" and in_the_waits_mode(look)

    wait_for("the wait to take the terminal", held)


# Output held by a program: the notice waits for the terminal, asleep, with
# the signal keys working meanwhile, and shows once the output goes on.
@pytest.mark.parametrize("then", ["output goes on", "Ctrl+C"])
def test_notice_waits_for_output_held_by_a_program(stapel, tmp_path, then):
    child, name, mode_before = run_on_a_left_terminal(stapel, tmp_path, "hold")
    child.sendline(b"go")
    pid = program_under(child.pid, stapel)
    wait_until_held_in_the_wait(pid)
    tty = os.open(name, os.O_RDWR | os.O_NOCTTY)
    try:
        if then == "Ctrl+C":
            child.send(b"\x03")
            wait_for_state(pid, {None, "Z"})
        termios.tcflow(tty, termios.TCOON)
    finally:
        os.close(tty)
    if then == "Ctrl+C":
        child.expect_exact(b"status=130\r\n")
    else:
        child.expect_exact(UNDERFLOW_NOTICE)
        wait_for_key_read(pid)
        child.send(b"x")
        child.expect_exact(b"status=1\r\n")
    child.expect(rb"(\S+)\r\n")
    assert child.match.group(1) == mode_before
    assert finish(child) == 0
