"""Inputs far larger than any buffer, generated while they are fed in: each is
read in constant memory, and the program goes on normally after it."""

import subprocess

import pytest

from sessions import BANNER, PROMPT, REJECTED, answer

GIB = 1 << 30
CHUNK = 1 << 20


def feed(command, parts, tmp_path):
    """Runs the program on the parts, each a byte string or (piece, repeats).
    Returns its output, exit status and peak resident memory in KiB, as
    /usr/bin/time measures it for the program alone."""
    output, peak = tmp_path / "output", tmp_path / "peak"
    with open(output, "wb") as stdout:
        program = subprocess.Popen(["/usr/bin/time", "-f", "%M", "-o", peak, *command],
                                   stdin=subprocess.PIPE, stdout=stdout,
                                   start_new_session=True)
        try:
            for part in parts:
                if isinstance(part, bytes):
                    program.stdin.write(part)
                else:
                    piece, repeats = part
                    for _ in range(repeats):
                        program.stdin.write(piece)
            program.stdin.close()
        except BrokenPipeError:
            pass
        status = program.wait()
    return output.read_bytes(), status, int(peak.read_text().split()[-1])


def one_gib_of(byte):
    return (byte * CHUNK, GIB // CHUNK)


@pytest.fixture
def linux_only(windows):
    if windows:
        pytest.skip("gigabytes through wine add nothing that Linux does not show")


SKIPPED_WORD = BANNER + PROMPT * 2 + REJECTED + PROMPT + answer(5) + PROMPT

CASES = {
    "word of letters": ([b"5 ", one_gib_of(b"a"), b" 0 -1\n"], SKIPPED_WORD),
    "word of digits": ([b"5 ", one_gib_of(b"9"), b" 0 -1\n"], SKIPPED_WORD),
    "leading zeros": ([one_gib_of(b"0"), b"42 0 -1\n"],
                      BANNER + PROMPT * 2 + answer(42) + PROMPT),
    "white space": ([b"5", one_gib_of(b" \t\n\r"), b"0 -1\n"],
                    BANNER + PROMPT * 2 + answer(5) + PROMPT),
    "a million numbers on one line": ([(b"7 0 ", 500_000), b"-1\n"],
                                      BANNER + (PROMPT * 2 + answer(7)) * 500_000 + PROMPT),
}


@pytest.mark.parametrize("parts, output", CASES.values(), ids=CASES.keys())
def test_huge_input_in_constant_memory(command, sanitized, linux_only, tmp_path, parts, output):
    written, status, peak_kib = feed(command, parts, tmp_path)
    assert written == output
    assert status == 0
    if not sanitized:
        assert peak_kib < 4096
