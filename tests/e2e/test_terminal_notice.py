"""The stop's output and the notice where the output misses the terminal."""

import os
import select
import signal
import subprocess

import pytest

from conftest import limit_file_size, patience
from sessions import BANNER, NO_SPACE, PROMPT, UNDERFLOW, WRITE_FAILED, answer, pushes
from terminal import TERMINAL_BOUND, finish, on_screen, program_under, spawn, wait_for_key_read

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
# line shows at that terminal before the wait, on standard error where that
# is the terminal, else on the terminal itself.  The output keeps the bytes
# of the same session run without a terminal.  Each case: the shell's words
# ($0 the program, $1 its input, $2 a file, $3 another file, $4 another
# terminal), which show the program's status, where the output is (a file,
# another terminal, this one) and whether the notice shows.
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
