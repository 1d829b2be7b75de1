"""The command line: --help and --version answer on standard output and end
with status 0; any other argument is a usage error with status 2, and the
dialogue does not start."""

import os
import re
import subprocess

import pytest

from conftest import patience
from sessions import BANNER, NO_SPACE, WRITE_FAILED, as_written, assert_failures


def run(command, *arguments, stdout=subprocess.PIPE, locale="C"):
    # Input that would start a dialogue, to show that none starts.
    return subprocess.run([*command, *arguments], input=b"5\n0\n-1\n", stdout=stdout,
                          stderr=subprocess.PIPE, start_new_session=True, timeout=patience(),
                          env=dict(os.environ, LC_ALL=locale))


def help_options(windows):
    return ["--help", "-h", "/?"] if windows else ["--help", "-h"]


@pytest.mark.parametrize("option", ["--help", "-h", "/?"])
def test_help_tells_the_inputs_options_and_statuses(command, windows, option):
    if option not in help_options(windows):
        pytest.skip("/? is Windows' own")
    done = run(command, option)
    assert done.returncode == 0
    assert done.stderr == b""
    text = done.stdout.decode("ascii")  # the same in every code page
    usage = "Aufruf: stapel [/? | -h | --help | --version]" if windows else \
        "Aufruf: stapel [-h | --help | --version]"
    assert text.startswith(usage + "\r\n" if windows else usage + "\n")
    for told in ["-1 ", "0 ", "jede andere", "1,5", "--version", "Exit-Status", "  2  "]:
        assert told in text
    assert BANNER not in done.stdout
    assert ("\r\n" in text) == windows  # a text file of the platform's


def test_help_tells_the_stack_size_of_the_banner(command):
    # Both come from the one constant: the size, and the value that no
    # longer fits.
    banner = run(command, stdout=subprocess.PIPE).stdout
    size = int(re.match(rb"Stack speichert bis zu (\d+) Zahlen", banner).group(1))
    text = run(command, "--help").stdout.decode("ascii")
    assert f"bis zu {size} ganze Zahlen" in text
    assert f"Wird eine {size + 1}. Zahl abgelegt" in text


def test_version_is_the_first_line(command, windows):
    done = run(command, "--version")
    assert done.returncode == 0
    assert done.stderr == b""
    assert done.stdout.splitlines()[0] == b"stapel 1.0"


def usage_error(argument):
    return b"stapel: unerwartetes Argument '%s'\nHilfe: stapel --help\n" % argument


TOO_MANY = b"stapel: zu viele Argumente\nHilfe: stapel --help\n"

UTF8 = "C.UTF-8"
EVERYWHERE = ["posix utf8", "posix bytes", "windows"]
POSIX = ["posix utf8", "posix bytes"]

# The argument as the terminal shows it, but control characters escaped,
# so that the error cannot clear the screen or move the cursor, and a
# backslash doubled.  How the bytes from 0x80 up are shown depends on where:
# in a UTF-8 locale letters of other languages stay as typed and characters
# that show nothing or reorder the line are escaped; in a locale of single
# bytes 0x80 to 0x9F are controls; in Windows' code page every one is a
# letter.  Each case: the argument, how it is named, where that holds.
UNEXPECTED = {
    "unknown option": (b"-x", b"-x", EVERYWHERE),
    "German word": (b"--hilfe", b"--hilfe", EVERYWHERE),
    "number": (b"5", b"5", EVERYWHERE),
    "empty argument": (b"", b"", EVERYWHERE),
    "escape sequence": (b"\x1b[2J", b"\\033[2J", EVERYWHERE),
    "bell and carriage return": (b"a\ab\rc", b"a\\007b\\015c", EVERYWHERE),
    "delete": (b"x\x7f", b"x\\177", EVERYWHERE),
    "backslash": (b"a\\033", b"a\\\\033", EVERYWHERE),
    "C1 control byte": (b"\x9b2J", b"\\2332J", POSIX),
    "C1 control in UTF-8": (b"\xc2\x9b2J", b"\\u009b2J", ["posix utf8"]),
    "UTF-8 letters": ("Größe €".encode(), "Größe €".encode(), ["posix utf8"]),
    "UTF-8 letters in a locale of single bytes": (
        "Größe €".encode(), b"Gr\xc3\xb6\xc3\\237e \xe2\\202\xac", ["posix bytes"]),
    "Arabic letter in a locale of single bytes": (b"\xdb\x9b2J", b"\xdb\\2332J", ["posix bytes"]),
    "zero width space": ("--help\u200b".encode(), b"--help\\u200b", ["posix utf8"]),
    "soft hyphen, direction marks and byte order mark": (
        "a\u00adb\u061c\u200f\u202e\u2066\u2064\ufeffc".encode(),
        b"a\\u00adb\\u061c\\u200f\\u202e\\u2066\\u2064\\ufeffc", ["posix utf8"]),
}


def where_run(windows, locale):
    return "windows" if windows else ("posix utf8" if locale == UTF8 else "posix bytes")


@pytest.mark.parametrize("locale", [UTF8, "C"])
@pytest.mark.parametrize("argument, named, where", UNEXPECTED.values(), ids=UNEXPECTED.keys())
def test_other_arguments_are_a_usage_error(command, windows, locale, argument, named, where):
    if where_run(windows, locale) not in where:
        pytest.skip("shown so elsewhere")
    done = run(command, argument, locale=locale)
    assert done.returncode == 2
    assert done.stdout == b""
    assert done.stderr == as_written(usage_error(named), windows)


# Windows passes the arguments in its ANSI code page, where 0x80 to 0x9F are
# letters and quotation marks, and the console interprets no C1 control.
# Wine takes the arguments in the locale's character set and passes them on
# in Windows-1252.
def test_letters_of_the_code_page_stay_as_typed_on_windows(command, windows):
    if not windows:
        pytest.skip("Windows' code page")
    argument = "„Hallo“ €ß"
    done = run(command, argument, locale=UTF8)
    assert done.returncode == 2
    assert done.stderr == as_written(usage_error(argument.encode("cp1252")), windows)


@pytest.mark.parametrize("arguments", [["--help", "--help"], ["--version", "extra"],
                                       ["-x", "-y", "-z"]], ids=" ".join)
def test_more_than_one_argument_is_a_usage_error(command, windows, arguments):
    done = run(command, *arguments)
    assert done.returncode == 2
    assert done.stdout == b""
    assert done.stderr == as_written(TOO_MANY, windows)


def test_slash_question_mark_is_no_option_on_posix(command, windows):
    if windows:
        pytest.skip("Windows' own help option")
    assert run(command, "/?").stderr == usage_error(b"/?")


def test_help_that_cannot_be_written_is_a_failure(command, windows):
    with open("/dev/full", "wb") as full:
        done = run(command, "--help", stdout=full)
    assert done.returncode == 1
    assert_failures(done.stderr, [(WRITE_FAILED, NO_SPACE)], windows)
