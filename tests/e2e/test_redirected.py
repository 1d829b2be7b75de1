"""The program with standard input and output redirected to files, in a new
session without a controlling terminal, so that a stop ends without a wait."""

import contextlib
import os
import select
import subprocess
import threading
import time

import pytest

from conftest import patience, read_to_end
from sessions import (BAD_DESCRIPTOR, BANNER, BROKEN_PIPE, IS_A_DIRECTORY, NO_SPACE, PROMPT,
                      READ_FAILED, SESSIONS, WRITE_FAILED, answer, as_written, assert_failures)


def run(command, data, tmp_path, **redirects):
    source = tmp_path / "input"
    source.write_bytes(data)
    with open(source, "rb") as stdin:
        return subprocess.run(command, stdin=stdin, stderr=subprocess.PIPE,
                              start_new_session=True, timeout=patience(), **redirects)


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
        assert read_to_end(program.stdout) == as_written(output, windows)
        assert program.wait(timeout=patience()) == 0


@pytest.mark.parametrize("data", [b"-1\n", b"0\n"], ids=["after minus one", "after a stop"])
def test_full_disk_is_a_failure(command, windows, tmp_path, data):
    with open("/dev/full", "wb") as full:
        done = run(command, data, tmp_path, stdout=full)
    assert done.returncode == 1
    assert_failures(done.stderr, [(WRITE_FAILED, NO_SPACE)], windows)


def test_closed_output_is_a_failure(command, windows, tmp_path):
    done = run(["sh", "-c", 'exec "$@" >&-', "sh", *command], b"5\n0\n-1\n", tmp_path)
    assert done.returncode == 1
    assert_failures(done.stderr, [(WRITE_FAILED, BAD_DESCRIPTOR)], windows)


# Output that cannot be written, with input that never ends: the program must
# stop at the first write that fails instead of reading on.  Each sink gives
# the command line and the standard output to run it with.

def into_a_full_disk(command, stack):
    return command, stack.enter_context(open("/dev/full", "wb"))


def into_a_closed_output(command, stack):
    return ["sh", "-c", 'exec "$@" >&-', "sh", *command], None


def into_a_pipe_without_reader(command, stack):
    # As a child of many services and language runtimes inherits it.
    read_end, write_end = os.pipe()
    os.close(read_end)
    stack.callback(os.close, write_end)
    return ["sh", "-c", 'trap "" PIPE; exec "$@"', "sh", *command], write_end


def feed_endlessly(pipe, taken):
    """Writes "5 0" lines until the program stops taking them."""
    lines = b"5 0\n" * 1024
    try:
        while True:
            pipe.write(lines)
            pipe.flush()
            taken[0] += len(lines)
    except (BrokenPipeError, ValueError):
        pass


SINKS = {
    "full disk": (into_a_full_disk, NO_SPACE),
    "closed output": (into_a_closed_output, BAD_DESCRIPTOR),
    "pipe whose reader has gone, SIGPIPE ignored": (into_a_pipe_without_reader, BROKEN_PIPE),
}


@pytest.mark.parametrize("sink, reason", SINKS.values(), ids=SINKS.keys())
def test_failed_write_ends_endless_input_at_once(command, windows, sink, reason):
    with contextlib.ExitStack() as stack:
        command_line, stdout = sink(command, stack)
        program = subprocess.Popen(command_line, stdin=subprocess.PIPE, stdout=stdout,
                                   stderr=subprocess.PIPE, start_new_session=True)
        stack.callback(program.wait)
        stack.callback(program.kill)
        taken = [0]
        feeding = threading.Thread(target=feed_endlessly, args=(program.stdin, taken),
                                   daemon=True)
        feeding.start()
        status = program.wait(timeout=patience())
        errors = read_to_end(program.stderr)
        feeding.join(timeout=patience())
        with contextlib.suppress(BrokenPipeError):
            program.stdin.close()
        program.stderr.close()
    assert status == 1
    assert_failures(errors, [(WRITE_FAILED, reason)], windows)
    # One block of output, and what the pipe held besides.
    assert taken[0] < 1 << 20


# Standard input and output as other programs may leave them: unreadable,
# closed, or non-blocking (a flag of the open pipe, shared with whoever else
# holds it).  Each case runs the program and returns its output, standard
# error and status.

def run_from_a_directory(command, stdout):
    directory = os.open("/", os.O_RDONLY)
    try:
        return subprocess.run(command, stdin=directory, stdout=stdout, stderr=subprocess.PIPE,
                              start_new_session=True, timeout=patience())
    finally:
        os.close(directory)


def from_a_directory(command, tmp_path):
    with open(tmp_path / "output", "wb") as stdout:
        done = run_from_a_directory(command, stdout)
    return (tmp_path / "output").read_bytes(), done.stderr, done.returncode


def from_a_directory_to_a_full_disk(command, tmp_path):
    with open("/dev/full", "wb") as full:
        done = run_from_a_directory(command, full)
    return b"", done.stderr, done.returncode


def with_input_closed(command, tmp_path):
    with open(tmp_path / "output", "wb") as stdout:
        done = subprocess.run(["sh", "-c", 'exec "$@" <&-', "sh", *command], stdout=stdout,
                              stderr=subprocess.PIPE, start_new_session=True, timeout=patience())
    return (tmp_path / "output").read_bytes(), done.stderr, done.returncode


def from_a_non_blocking_pipe_fed_slowly(command, tmp_path):
    # The pauses only give the program the chance to find the pipe empty.
    read_end, write_end = os.pipe()
    os.set_blocking(read_end, False)
    with open(tmp_path / "output", "wb") as stdout:
        program = subprocess.Popen(command, stdin=read_end, stdout=stdout,
                                   stderr=subprocess.PIPE, start_new_session=True)
        os.close(read_end)
        for piece in [b"5 ", b"7\n0", b" 0\n", b"-1\n"]:
            time.sleep(0.1)
            os.write(write_end, piece)
        os.close(write_end)
        errors = read_to_end(program.stderr)
        status = program.wait(timeout=patience())
    return (tmp_path / "output").read_bytes(), errors, status


def into_a_non_blocking_pipe_read_slowly(command, tmp_path):
    # Far more output than the pipe holds, taken a little at a time.
    source = tmp_path / "input"
    source.write_bytes(b"6 0 " * 20_000 + b"-1\n")
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    with open(source, "rb") as stdin:
        program = subprocess.Popen(command, stdin=stdin, stdout=write_end,
                                   stderr=subprocess.PIPE, start_new_session=True)
    os.close(write_end)
    errors = []
    reading_errors = threading.Thread(target=lambda: errors.append(read_to_end(program.stderr)),
                                      daemon=True)
    reading_errors.start()
    output = bytearray()
    try:
        while piece := read_slowly(read_end):
            output += piece
    except BaseException:
        program.kill()
        raise
    finally:
        os.close(read_end)
    reading_errors.join(timeout=patience())
    return bytes(output), errors[0], program.wait(timeout=patience())


def read_slowly(descriptor):
    """A little of the pipe, once it has some, within the patience of a wait
    for output; b"" at its end."""
    if not select.select([descriptor], [], [], patience())[0]:
        raise TimeoutError("no output came")
    time.sleep(0.005)
    return os.read(descriptor, 16384)


STREAM_CASES = {
    "directory as input": (from_a_directory, BANNER + PROMPT,
                           [(READ_FAILED, IS_A_DIRECTORY)], 1),
    "directory as input, output to a full disk": (
        from_a_directory_to_a_full_disk, b"",
        [(READ_FAILED, IS_A_DIRECTORY), (WRITE_FAILED, NO_SPACE)], 1),
    "standard input closed": (with_input_closed, BANNER + PROMPT,
                              [(READ_FAILED, BAD_DESCRIPTOR)], 1),
    "non-blocking input fed slowly": (
        from_a_non_blocking_pipe_fed_slowly,
        BANNER + PROMPT * 3 + answer(7) + PROMPT + answer(5) + PROMPT, [], 0),
    "non-blocking output read slowly": (
        into_a_non_blocking_pipe_read_slowly,
        BANNER + (PROMPT * 2 + answer(6)) * 20_000 + PROMPT, [], 0),
}


@pytest.mark.parametrize("run_case, output, reports, status", STREAM_CASES.values(),
                         ids=STREAM_CASES.keys())
def test_streams_left_unusual(command, windows, tmp_path, run_case, output, reports, status):
    got_output, got_errors, got_status = run_case(command, tmp_path)
    assert got_output == as_written(output, windows)
    assert_failures(got_errors, reports, windows)
    assert got_status == status
