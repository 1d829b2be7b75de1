"""The program with standard input and output redirected to files, in a new
session without a controlling terminal, so that a stop ends without a wait."""

import subprocess

import pytest

from sessions import BANNER, PROMPT, SESSIONS, WRITE_FAILED, answer, to_windows


def run(command, data, tmp_path, **redirects):
    source = tmp_path / "input"
    source.write_bytes(data)
    with open(source, "rb") as stdin:
        return subprocess.run(command, stdin=stdin, stderr=subprocess.PIPE,
                              start_new_session=True, timeout=60, **redirects)


def error_text(windows):
    return to_windows(WRITE_FAILED) if windows else WRITE_FAILED


@pytest.mark.parametrize("session", SESSIONS, ids=[s.name for s in SESSIONS])
def test_session_into_a_file(command, windows, tmp_path, session):
    target = tmp_path / "output"
    with open(target, "wb") as stdout:
        done = run(command, session.input, tmp_path, stdout=stdout)
    assert target.read_bytes() == session.expected_output(windows)
    assert done.returncode == session.status
    assert done.stderr == b""


def test_output_into_a_pipe_is_held_until_the_end(command, windows):
    # Reading a number does not write out what has collected so far.
    with subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          start_new_session=True) as program:
        program.stdin.write(b"5\n")
        program.stdin.flush()
        ready = subprocess.run(["timeout", "0.5", "cat"], stdin=program.stdout,
                               stdout=subprocess.PIPE).stdout
        assert ready == b""
        program.stdin.write(b"0\n")
        program.stdin.close()
        output = BANNER + PROMPT * 2 + answer(5) + PROMPT
        assert program.stdout.read() == (to_windows(output) if windows else output)
        assert program.wait(timeout=60) == 0


@pytest.mark.parametrize("data", [b"-1\n", b"0\n"], ids=["after minus one", "after a stop"])
def test_full_disk_is_a_failure(command, windows, tmp_path, data):
    with open("/dev/full", "wb") as full:
        done = run(command, data, tmp_path, stdout=full)
    assert done.returncode == 1
    assert done.stderr == error_text(windows)


def test_closed_output_is_a_failure(command, windows, tmp_path):
    done = run(["sh", "-c", 'exec "$@" >&-', "sh", *command], b"5\n0\n-1\n", tmp_path)
    assert done.returncode == 1
    assert done.stderr == error_text(windows)
