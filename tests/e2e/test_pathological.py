"""Inputs far larger than any buffer, generated while they are fed in: each is
read in constant memory, and the program goes on normally after it."""

import os
import select
import signal
import subprocess
import threading
import time

import pytest

from conftest import patience
from sessions import BANNER, PROMPT, WORD_SHOWN, answer, rejected

GIB = 1 << 30
CHUNK = 1 << 20


def stream(parts):
    """The bytes of the parts, each a byte string or (piece, repeats), in
    pieces of about CHUNK bytes."""
    for part in parts:
        if isinstance(part, bytes):
            yield part
            continue
        piece, repeats = part
        per_chunk = max(1, CHUNK // len(piece))
        while repeats > 0:
            count = min(per_chunk, repeats)
            yield piece * count
            repeats -= count


def write_all(pipe, parts, fed):
    """Writes the parts into the pipe, counting in fed[0] what it took."""
    try:
        for piece in stream(parts):
            pipe.write(piece)
            fed[0] += len(piece)
        pipe.close()
    except (BrokenPipeError, ValueError):
        pass


def size_of(parts):
    return sum(len(part) if isinstance(part, bytes) else len(part[0]) * part[1]
               for part in parts)


# A rate that a healthy run, sanitized and on two busy cores, stays far
# above: the deadline of a whole case follows its size.
SLOWEST_BYTES_PER_SECOND = 8 << 20


def feed(command, parts, expected, tmp_path):
    """Runs the program on the input parts and compares its output with the
    expected parts as it streams in, so that a wrong program is stopped as
    soon as its output differs or grows past the expected length, long before
    it could fill a disk.  A program that neither takes input nor writes
    output for patience() seconds, or is not done by a deadline that follows
    the size, fails.  Returns the exit status and peak resident memory in
    KiB, as /usr/bin/time measures it for the program alone."""
    peak = tmp_path / "peak"
    program = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak, *command],
                               stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               start_new_session=True)
    fed = [0]
    feeding = threading.Thread(target=write_all, args=(program.stdin, parts, fed), daemon=True)
    feeding.start()
    deadline = time.monotonic() + patience() + size_of(parts) / SLOWEST_BYTES_PER_SECOND
    try:
        compare_stream(program.stdout, stream(expected), fed, deadline)
    except BaseException:
        os.killpg(program.pid, signal.SIGKILL)
        raise
    finally:
        program.stdout.close()
        status = program.wait(timeout=patience())
        feeding.join(timeout=patience())
    return status, int(peak.read_text().split()[-1])


def compare_stream(output, expected, fed, deadline):
    offset, want = 0, b""
    progress, progress_time = None, time.monotonic()
    while True:
        now = time.monotonic()
        if (offset, fed[0]) != progress:
            progress, progress_time = (offset, fed[0]), now
        if now - progress_time > patience():
            raise TimeoutError(f"the program neither read nor wrote for {patience()} seconds, "
                               f"after {fed[0]} bytes in and {offset} out")
        if now > deadline:
            raise TimeoutError(f"the program was not done in time, after {fed[0]} bytes in "
                               f"and {offset} out")
        if not select.select([output], [], [], 0.5)[0]:
            continue
        piece = os.read(output.fileno(), CHUNK)
        if not piece:
            break
        while len(want) < len(piece):
            more = next(expected, None)
            if more is None:
                break
            want += more
        assert len(piece) <= len(want), f"the output goes on past the {offset + len(want)} bytes expected"
        assert piece == want[:len(piece)], f"the output differs from the expected after {offset} bytes"
        offset += len(piece)
        want = want[len(piece):]
    assert want == b"" and next(expected, None) is None, f"the output ends after {offset} bytes"


def one_gib_of(byte):
    return (byte * CHUNK, GIB // CHUNK)


@pytest.fixture
def linux_only(windows):
    if windows:
        pytest.skip("gigabytes through wine add nothing that Linux does not show")


def skipped_word(byte):
    # Its hint names only the word's start, as for any word longer than shown.
    return [BANNER + PROMPT * 2 + rejected(byte * (WORD_SHOWN + 1)) + PROMPT + answer(5) + PROMPT]


CASES = {
    "word of letters": ([b"5 ", one_gib_of(b"a"), b" 0 -1\n"], skipped_word(b"a")),
    "word of digits": ([b"5 ", one_gib_of(b"9"), b" 0 -1\n"], skipped_word(b"9")),
    "leading zeros": ([one_gib_of(b"0"), b"42 0 -1\n"],
                      [BANNER + PROMPT * 2 + answer(42) + PROMPT]),
    "white space": ([b"5", one_gib_of(b" \t\n\r"), b"0 -1\n"],
                    [BANNER + PROMPT * 2 + answer(5) + PROMPT]),
    "a million numbers on one line": ([(b"7 0 ", 500_000), b"-1\n"],
                                      [BANNER, (PROMPT * 2 + answer(7), 500_000), PROMPT]),
}


@pytest.mark.parametrize("parts, output", CASES.values(), ids=CASES.keys())
def test_huge_input_in_constant_memory(command, sanitized, linux_only, tmp_path, parts, output):
    status, peak_kib = feed(command, parts, output, tmp_path)
    assert status == 0
    if not sanitized:
        assert peak_kib < 4096
