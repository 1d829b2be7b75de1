"""Generated sessions against an executable model of the program in batch
use: input from a file, output into a file, no terminal.  Every output byte
and the exit status must match."""

import re
import subprocess

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from conftest import limit_file_size, output_bound, patience, read_within
from sessions import BANNER, OVERFLOW, PROMPT, UNDERFLOW, answer, rejected, to_windows

WHITE_SPACE = b" \t\n\v\f\r"
NUMBER = re.compile(rb"[+-]?[0-9]+")
BYTE_ORDER_MARK = b"\xef\xbb\xbf"
UTF16_CODECS = {b"\xff\xfe": "utf-16-le", b"\xfe\xff": "utf-16-be"}


def as_read(data):
    """The bytes that the program reads: input that begins with a UTF-16
    byte-order mark in UTF-8, the mark with it, each code unit that is no
    character and a last byte alone as U+FFFD, as Python decodes it."""
    codec = UTF16_CODECS.get(data[:2])
    return data.decode(codec, "replace").encode() if codec else data


def model(data):
    """What the program writes for this input, and its exit status."""
    data = as_read(data)
    out, stack, at = BANNER, [], 0
    if data.startswith(BYTE_ORDER_MARK):
        at = len(BYTE_ORDER_MARK)
    while True:
        out += PROMPT
        while at < len(data) and data[at] in WHITE_SPACE:
            at += 1
        if at == len(data):
            return out, 0
        number = NUMBER.match(data, at)
        if not number or not -2**31 <= int(number.group()) < 2**31:
            word = at
            while at < len(data) and data[at] not in WHITE_SPACE:
                at += 1
            out += rejected(data[word:at])
            continue
        at, value = number.end(), int(number.group())
        if value == -1:
            return out, 0
        if value == 0:
            if not stack:
                return out + UNDERFLOW, 1
            out += answer(stack.pop())
        elif len(stack) == 50:
            return out + OVERFLOW, 1
        else:
            stack.append(value)


def windows_model(data):
    """Windows' text mode ends the input at Ctrl+Z and writes LF as CR LF;
    UTF-16 is read as its bytes are stored."""
    out, status = model(data if data[:2] in UTF16_CODECS else data.split(b"\x1a")[0])
    return to_windows(out), status


@st.composite
def numbers(draw):
    value = draw(st.one_of(
        st.integers(-2**31, 2**31 - 1),
        st.integers(-10**25, 10**25),
        st.sampled_from([0, 1, -1, 2**31 - 1, 2**31, -2**31, -2**31 - 1, 10**10])))
    sign = b"-" if value < 0 else draw(st.sampled_from([b"", b"", b"+"]))
    if value == 0:
        sign = draw(st.sampled_from([b"", b"-", b"+"]))
    zeros = b"0" * draw(st.integers(0, 12)) if draw(st.integers(0, 4)) == 0 else b""
    return sign + zeros + str(abs(value)).encode()


words = st.one_of(
    st.sampled_from([b"abc", b"+", b"-", b"+-3", b"--5", b"-+", b"\x00", b"\xff", b"\x7f",
                     b"\x1b[A", b"\xc3\xa4", b"\x1a", b"12abc", b"5-3", b"x-3", b"\\", b"a'b",
                     BYTE_ORDER_MARK, b"\xef\xbb", b"a" * 20, b"b" * 21]),
    st.binary(min_size=1, max_size=6),
    st.binary(min_size=19, max_size=40))

separators = st.sampled_from([b" ", b" ", b"\n", b"\n", b"\r\n", b"\t", b"\v", b"\f", b"\r",
                              b"\n\n", b"  \n \n", b""])

commands = st.one_of(
    numbers(),
    words,
    st.just(b"0"),
    st.integers(45, 52).map(lambda count: b" ".join(b"%d" % (n + 2) for n in range(count))))


@st.composite
def sessions(draw):
    parts = draw(st.lists(commands, max_size=30))
    data = draw(st.sampled_from([b"", b"", b"", BYTE_ORDER_MARK, b"\xef", b"\xef\xbb", b"\xff",
                                 *UTF16_CODECS]))
    for part in parts:
        data += part + draw(separators)
    if draw(st.booleans()):
        data += b"-1" + draw(st.sampled_from([b"", b"\n", b"\r\n", b"\n0\n", b" 5 abc"]))
    return data


# Characters of two and three bytes in UTF-8 and of two code units in UTF-16,
# units that are no character, and characters whose units hold the bytes of
# Ctrl+Z and CR LF.
unicode_words = st.sampled_from(["Größe", "€", "😀", "\ud800", "\udc00", "\ud800\ud800\udc00",
                                 "5\udfff", "\u041a\u0d0a\u0d0a\u1a00", "\ufeff"])


@st.composite
def utf16_sessions(draw):
    """A session's text in UTF-16 of either byte order, at times with a last
    byte alone."""
    parts = draw(st.lists(st.one_of(commands.map(lambda part: part.decode("latin-1")),
                                    unicode_words), max_size=30))
    text = "".join(part + draw(separators).decode() for part in parts)
    if draw(st.booleans()):
        text += "-1" + draw(st.sampled_from(["", "\r\n", "\r\n0\r\n"]))
    data = ("\ufeff" + text).encode(draw(st.sampled_from([*UTF16_CODECS.values()])),
                                    "surrogatepass")
    return data + draw(st.sampled_from([b"", b"", b"5", b"\x00"]))


@pytest.fixture(scope="session")
def files(tmp_path_factory):
    """The folder of the sessions' files, one session at a time."""
    return tmp_path_factory.mktemp("sessions")


@settings(max_examples=200, deadline=None, database=None,
          suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
@given(data=st.one_of(sessions(), utf16_sessions()))
def test_program_matches_the_model(command, windows, files, data):
    expected_output, expected_status = (windows_model if windows else model)(data)
    bound = output_bound(expected_output)
    source, output, errors = files / "input", files / "output", files / "errors"
    source.write_bytes(data)
    with open(source, "rb") as stdin, open(output, "wb") as stdout, open(errors, "wb") as stderr:
        done = subprocess.run(command, stdin=stdin, stdout=stdout, stderr=stderr,
                              start_new_session=True, timeout=patience(),
                              preexec_fn=limit_file_size(bound))
    assert read_within(output, bound) == expected_output
    assert done.returncode == expected_status
    assert read_within(errors, bound) == b""
