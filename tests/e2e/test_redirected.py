"""The program with standard input and output redirected to files, in a new
session without a controlling terminal, so that a stop ends without a wait."""

import contextlib
import os
import select
import subprocess
import threading
import time

import pytest

from conftest import (fail_at_bound, limit_file_size, output_bound, patience, read_to_end,
                      read_within)
from sessions import (ASK_FOR_A_NUMBER, BAD_DESCRIPTOR, BANNER, BROKEN_PIPE, IS_A_DIRECTORY,
                      NO_SPACE, PROMPT, READ_FAILED, SESSIONS, WRITE_FAILED, answer, as_written,
                      assert_failures, in_utf16, prompts, rejected)


def run_program(command, tmp_path, bound, stdin, stdout):
    """Runs the program with its standard error into a file, and no file it
    writes past bound bytes; returns what it wrote there and its status."""
    errors = tmp_path / "errors"
    with open(errors, "wb") as stderr:
        done = subprocess.run(command, stdin=stdin, stdout=stdout, stderr=stderr,
                              start_new_session=True, timeout=patience(),
                              preexec_fn=limit_file_size(bound))
    return read_within(errors, bound), done.returncode


def run(command, data, tmp_path, bound, stdout=None):
    source = tmp_path / "input"
    source.write_bytes(data)
    with open(source, "rb") as stdin:
        return run_program(command, tmp_path, bound, stdin, stdout)


def run_into_a_file(command, data, tmp_path, bound):
    """The program's output, standard error and status."""
    target = tmp_path / "output"
    with open(target, "wb") as stdout:
        errors, status = run(command, data, tmp_path, bound, stdout)
    return read_within(target, bound), errors, status


@pytest.mark.parametrize("session", SESSIONS, ids=[s.name for s in SESSIONS])
def test_session_into_a_file(command, windows, tmp_path, session):
    expected = session.expected_output(windows)
    output, errors, status = run_into_a_file(command, session.input, tmp_path,
                                             output_bound(expected))
    assert output == expected
    assert status == session.status
    assert errors == b""


# The hint names the word it passed over: with each byte outside printable
# ASCII in octal, so that nothing of it reaches a terminal raw, and a long
# word cut short, so that the line stays short.  A number before it in the
# same word stays taken.
HINTS = {
    "comma after digits": (b"1,5\n0\n-1\n", 2, b"',5'", answer(1) + PROMPT),
    "escape sequence": (b"\x1b[2J\\x\n-1\n", 1, b"'\\033[2J\\\\x'", b""),
    "quote, which would end the word's quotes": (b"a'b\n-1\n", 1, b"'a\\047b'", b""),
    "UTF-8 letters": ("Größe\n-1\n".encode(), 1, b"'Gr\\303\\266\\303\\237e'", b""),
    "word of 100,000 letters": (b"a" * 100_000 + b"\n-1\n", 1, b"'aaaaaaaaaaaaaaaaaaaa...'", b""),
    "number out of range": (b"7 -2147483649\n0\n-1\n", 2, b"'-2147483649'",
                            answer(7) + PROMPT),
}


@pytest.mark.parametrize("data, prompts_before, named, after", HINTS.values(), ids=HINTS.keys())
def test_hint_names_the_word_passed_over(command, windows, tmp_path, data, prompts_before, named,
                                         after):
    expected = as_written(BANNER + PROMPT * prompts_before + b"Nicht verwendet: " + named
                          + b".\n" + ASK_FOR_A_NUMBER + PROMPT + after, windows)
    output, errors, status = run_into_a_file(command, data, tmp_path, output_bound(expected))
    assert output == expected
    assert (status, errors) == (0, b"")


# A file saved as UTF-16 (Notepad's "Unicode" and "Unicode big endian", and
# every file that Windows PowerShell 5.1's > writes) is read as its text:
# the session is that of the same text in UTF-8, each word named by its
# UTF-8 bytes.  The code units of Cyrillic К, Malayalam ഊ and Buginese ᨀ
# hold the bytes of Ctrl+Z and CR LF, which Windows' text mode would take
# for its own.  A -1 before a last 0 ends with status 0 only where it is
# read.
UTF16_TEXTS = {
    "as Notepad saves it": "5\r\nGröße\r\n7 0\r\n\u041a\u0d0a\u0d0a\u1a00 0\r\n-1\r\n0\r\n",
    "a stop": "3 € 0 0\r\n",
    "characters of two code units across reads": "12 x" + "😀" * 50_000 + " 0\r\n-1\r\n",
    "numbers across reads": "7 0 " * 20_000 + "-1",
}


@pytest.mark.parametrize("byte_order", ["le", "be"])
@pytest.mark.parametrize("text", UTF16_TEXTS.values(), ids=UTF16_TEXTS.keys())
def test_utf16_is_read_as_its_text(command, tmp_path, text, byte_order):
    # At most 200 bytes of output for each word, a hint included.
    bound = output_bound(BANNER) + 200 * (len(text.split()) + 1)
    as_utf8 = run_into_a_file(command, text.encode(), tmp_path, bound)
    assert run_into_a_file(command, in_utf16(text, byte_order), tmp_path, bound) == as_utf8


# A code unit that is no character, and a last byte alone, are read as
# U+FFFD, which makes its word no number: a high surrogate without its pair
# before digits, a low one after them, and a last byte that taken as it is
# would be a 5, also after a high surrogate.
REPLACEMENT = "\ufffd".encode()
BROKEN_UTF16 = {
    "unpaired surrogates": ("\ud8007 7\udc00 0 -1", b"",
                            BANNER + PROMPT + rejected(REPLACEMENT + b"7") + PROMPT * 2
                            + rejected(REPLACEMENT) + PROMPT + answer(7) + PROMPT),
    "odd last byte": ("5 0\r\n", b"5",
                      BANNER + prompts(2) + answer(5) + PROMPT + rejected(REPLACEMENT) + PROMPT),
    "high surrogate and odd last byte": ("5 0 \ud800", b"5",
                                         BANNER + prompts(2) + answer(5) + PROMPT
                                         + rejected(REPLACEMENT) + PROMPT),
}


@pytest.mark.parametrize("byte_order", ["le", "be"])
@pytest.mark.parametrize("text, last_byte, output", BROKEN_UTF16.values(), ids=BROKEN_UTF16.keys())
def test_utf16_that_is_no_text_is_a_word(command, windows, tmp_path, text, last_byte, output,
                                         byte_order):
    expected = as_written(output, windows)
    got = run_into_a_file(command, in_utf16(text, byte_order) + last_byte, tmp_path,
                          output_bound(expected))
    assert got == (expected, b"", 0)


def test_output_into_a_pipe_is_held_until_the_end(command, windows):
    # Reading a number does not write out what has collected so far.
    with subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                          start_new_session=True) as program:
        program.stdin.write(b"5\n")
        program.stdin.flush()
        assert not select.select([program.stdout], [], [], 0.5)[0]
        program.stdin.write(b"0\n")
        program.stdin.close()
        output = as_written(BANNER + PROMPT * 2 + answer(5) + PROMPT, windows)
        assert read_to_end(program.stdout, output_bound(output)) == output
        assert program.wait(timeout=patience()) == 0


@pytest.mark.parametrize("data", [b"-1\n", b"0\n"], ids=["after minus one", "after a stop"])
def test_full_disk_is_a_failure(command, windows, tmp_path, data):
    with open("/dev/full", "wb") as full:
        errors, status = run(command, data, tmp_path, output_bound(b""), full)
    assert status == 1
    assert_failures(errors, [(WRITE_FAILED, NO_SPACE)], windows)


def test_closed_output_is_a_failure(command, windows, tmp_path):
    errors, status = run(["sh", "-c", 'exec "$@" >&-', "sh", *command], b"5\n0\n-1\n",
                         tmp_path, output_bound(b""))
    assert status == 1
    assert_failures(errors, [(WRITE_FAILED, BAD_DESCRIPTOR)], windows)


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
        errors = read_to_end(program.stderr, output_bound(b""))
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
# holds it).  Each case runs the program, taking less than the bound from
# each of its outputs, and returns its output, standard error and status.

def run_from_a_directory(command, tmp_path, bound, stdout):
    directory = os.open("/", os.O_RDONLY)
    try:
        return run_program(command, tmp_path, bound, directory, stdout)
    finally:
        os.close(directory)


def from_a_directory(command, tmp_path, bound):
    with open(tmp_path / "output", "wb") as stdout:
        errors, status = run_from_a_directory(command, tmp_path, bound, stdout)
    return read_within(tmp_path / "output", bound), errors, status


def from_a_directory_to_a_full_disk(command, tmp_path, bound):
    with open("/dev/full", "wb") as full:
        errors, status = run_from_a_directory(command, tmp_path, bound, full)
    return b"", errors, status


def with_input_closed(command, tmp_path, bound):
    return run_into_a_file(["sh", "-c", 'exec "$@" <&-', "sh", *command], b"", tmp_path, bound)


def from_a_non_blocking_pipe_fed_slowly(command, tmp_path, bound):
    # The pauses only give the program the chance to find the pipe empty.
    read_end, write_end = os.pipe()
    os.set_blocking(read_end, False)
    output, errors = tmp_path / "output", tmp_path / "errors"
    with open(output, "wb") as stdout, open(errors, "wb") as stderr:
        program = subprocess.Popen(command, stdin=read_end, stdout=stdout, stderr=stderr,
                                   start_new_session=True, preexec_fn=limit_file_size(bound))
        os.close(read_end)
        for piece in [b"5 ", b"7\n0", b" 0\n", b"-1\n"]:
            time.sleep(0.1)
            os.write(write_end, piece)
        os.close(write_end)
        status = program.wait(timeout=patience())
    return read_within(output, bound), read_within(errors, bound), status


def into_a_non_blocking_pipe_read_slowly(command, tmp_path, bound):
    # Far more output than the pipe holds, taken a little at a time.
    source, errors = tmp_path / "input", tmp_path / "errors"
    source.write_bytes(b"6 0 " * 20_000 + b"-1\n")
    read_end, write_end = os.pipe()
    os.set_blocking(write_end, False)
    with open(source, "rb") as stdin, open(errors, "wb") as stderr:
        program = subprocess.Popen(command, stdin=stdin, stdout=write_end, stderr=stderr,
                                   start_new_session=True, preexec_fn=limit_file_size(bound))
    os.close(write_end)
    output = bytearray()
    try:
        while piece := read_slowly(read_end):
            output += piece
            if len(output) >= bound:
                fail_at_bound(bound)
    except BaseException:
        program.kill()
        raise
    finally:
        os.close(read_end)
    return bytes(output), read_within(errors, bound), program.wait(timeout=patience())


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
    expected = as_written(output, windows)
    got_output, got_errors, got_status = run_case(command, tmp_path, output_bound(expected))
    assert got_output == expected
    assert_failures(got_errors, reports, windows)
    assert got_status == status
