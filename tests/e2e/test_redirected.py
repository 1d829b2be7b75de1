"""The program with standard input and output redirected to files, in a new
session without a controlling terminal, so that a stop ends without a wait."""

import subprocess

import pytest

from sessions import BANNER, PROMPT, SESSIONS, WRITE_FAILED


def run(stapel, data, tmp_path, **redirects):
    source = tmp_path / "input"
    source.write_bytes(data)
    with open(source, "rb") as stdin:
        return subprocess.run([stapel], stdin=stdin, stderr=subprocess.PIPE,
                              start_new_session=True, timeout=20, **redirects)


@pytest.mark.parametrize("data, output, status",
                         [s[1:] for s in SESSIONS], ids=[s[0] for s in SESSIONS])
def test_session_into_a_file(stapel, tmp_path, data, output, status):
    target = tmp_path / "output"
    with open(target, "wb") as stdout:
        done = run(stapel, data, tmp_path, stdout=stdout)
    assert target.read_bytes() == output
    assert done.returncode == status
    assert done.stderr == b""


def test_output_into_a_pipe_is_held_until_the_end(stapel):
    # Reading a number does not write out what has collected so far.
    with subprocess.Popen([stapel], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          start_new_session=True) as program:
        program.stdin.write(b"5\n")
        program.stdin.flush()
        ready = subprocess.run(["timeout", "0.5", "cat"], stdin=program.stdout,
                               stdout=subprocess.PIPE).stdout
        assert ready == b""
        program.stdin.write(b"0\n")
        program.stdin.close()
        assert program.stdout.read() == BANNER + PROMPT * 2 + b"Der oberste Wert ist 5\n" + PROMPT
        assert program.wait(timeout=20) == 0


@pytest.mark.parametrize("data", [b"-1\n", b"0\n"], ids=["after minus one", "after a stop"])
def test_full_disk_is_a_failure(stapel, tmp_path, data):
    with open("/dev/full", "wb") as full:
        done = run(stapel, data, tmp_path, stdout=full)
    assert done.returncode == 1
    assert done.stderr == WRITE_FAILED


def test_closed_output_is_a_failure(stapel, tmp_path):
    source = tmp_path / "input"
    source.write_bytes(b"5\n0\n-1\n")
    done = subprocess.run(["sh", "-c", 'exec "$0" <"$1" >&-', stapel, source],
                          stderr=subprocess.PIPE, start_new_session=True, timeout=20)
    assert done.returncode == 1
    assert done.stderr == WRITE_FAILED
