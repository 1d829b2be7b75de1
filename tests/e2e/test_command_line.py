"""The command line: --help and --version answer on standard output and end
with status 0; any other argument is a usage error with status 2, and the
dialogue does not start."""

import os
import re
import subprocess
from pathlib import Path

import pytest

from conftest import patience
from sessions import (BANNER, NO_SPACE, PROMPT, WRITE_FAILED, answer, as_written, assert_failures,
                      escaped)


def run(command, *arguments, stdout=subprocess.PIPE, locale="C"):
    # Input that would start a dialogue, to show that none starts.
    return subprocess.run([*command, *arguments], input=b"5\n0\n-1\n", stdout=stdout,
                          stderr=subprocess.PIPE, start_new_session=True, timeout=patience(),
                          env=dict(os.environ, LC_ALL=locale))


def help_options(windows):
    return ["--help", "-h", "/?"] if windows else ["--help", "-h"]


# The help's table of commands: each at the start of a line, and what it does.
COMMANDS = {
    "-1": "beendet das Programm",
    "0": "zeigt die oberste Zahl an und nimmt sie vom Stapel",
    "jede andere Zahl": "wird auf den Stapel gelegt",
}

SOURCE_TREE = Path(__file__).resolve().parents[2]


@pytest.mark.parametrize("option", ["--help", "-h", "/?"])
def test_help_tells_the_commands_options_statuses_and_where_the_details_are(command, windows,
                                                                            option):
    if option not in help_options(windows):
        pytest.skip("/? is Windows' own")
    done = run(command, option)
    assert done.returncode == 0
    assert done.stderr == b""
    text = done.stdout.decode("ascii")  # the same in every code page
    usage = "Aufruf: stapel [/? | -h | --help | --version] [--]" if windows else \
        "Aufruf: stapel [-h | --help | --version] [--]"
    assert text.startswith(usage + "\r\n" if windows else usage + "\n")
    lines = text.splitlines()
    for word, does in COMMANDS.items():
        assert any(re.fullmatch(f"  {re.escape(word)} +{does}", line) for line in lines), word
    for option_line in [r"  -h, --help +zeigt diese Hilfe", r"  --version +zeigt die Version"]:
        assert any(re.fullmatch(option_line, line) for line in lines), option_line
    statuses = lines[lines.index("Exitcodes:" if windows else "Exit-Status:") + 1:]
    assert [line.split()[0] for line in statuses if re.match(r"  \d  ", line)] == ["0", "1", "2"]
    details = text.replace("\r\n", "\n").split("\n\n")[-1]
    if windows:
        assert "LIESMICH.txt" in details
    else:
        # The installed page, and the one that the source tree holds.
        assert "(man stapel;" in details
        page = re.search(r"man -l (\S+)\)", details).group(1)
        assert (SOURCE_TREE / page).is_file(), page
    assert BANNER not in done.stdout
    assert ("\r\n" in text) == windows  # a text file of the platform's


def test_help_tells_the_stack_size_of_the_banner(command):
    banner = run(command, stdout=subprocess.PIPE).stdout
    size = int(re.match(rb"Stack speichert bis zu (\d+) Zahlen", banner).group(1))
    text = run(command, "--help").stdout.decode("ascii")
    assert f"bis zu {size} ganze Zahlen" in text


def test_version_is_the_first_line(command, windows):
    done = run(command, "--version")
    assert done.returncode == 0
    assert done.stderr == b""
    assert done.stdout.splitlines()[0] == b"stapel 1.0"


def help_line(windows):
    # The way to ask for the help that the help lists first: on Windows its own.
    return b"Hilfe: stapel /?\n" if windows else b"Hilfe: stapel --help\n"


def usage_error(argument, windows):
    """What standard error holds after an unexpected argument, shown as told."""
    return as_written(b"stapel: unerwartetes Argument '%s'\n" % argument + help_line(windows),
                      windows)


def too_many(windows):
    return as_written(b"stapel: zu viele Argumente\n" + help_line(windows), windows)


UTF8 = "C.UTF-8"


def long_argument(pattern, length):
    return (pattern * length)[:length]


# The argument and how the message shows it, the same in every locale and on
# every platform: the message can neither change the terminal nor hide or
# reorder what it names.  Arguments of about the message's 1024-byte buffer
# pass its edge by a letter and by an escape that does not fit whole.
UNEXPECTED = {
    "unknown option": (b"-x", b"-x"),
    "German word": (b"--hilfe", b"--hilfe"),
    "number": (b"5", b"5"),
    "empty argument": (b"", b""),
    "escape sequence": (b"\x1b[2J", b"\\033[2J"),
    "bell, tab and carriage return": (b"a\ab\tc\rd", b"a\\007b\\011c\\015d"),
    "delete": (b"x\x7f", b"x\\177"),
    "backslash": (b"a\\033", b"a\\\\033"),
    "quote, which would end the word's quotes": (b"a'b", b"a\\047b"),
    "C1 control byte": (b"\x9b2J", b"\\2332J"),
    "UTF-8 letters": ("Größe €".encode(), b"Gr\\303\\266\\303\\237e \\342\\202\\254"),
    "line separator inside an option": ("--he\u2028lp".encode(), b"--he\\342\\200\\250lp"),
    "zero width space and right-to-left override": (
        "a\u200bb\u202ec".encode(), b"a\\342\\200\\213b\\342\\200\\256c"),
    "invalid UTF-8": (b"\xc3(\xff\xfe", b"\\303(\\377\\376"),
    "Latin-1 letter": (b"Stra\xdfe", b"Stra\\337e"),
    **{f"{length} letters": (long_argument(b"abc", length), long_argument(b"abc", length))
       for length in [1023, 1024, 1025, 100_000]},
    **{f"{length} escaped bytes": (long_argument(b"\x01\x7f", length),
                                   escaped(long_argument(b"\x01\x7f", length)))
       for length in [1023, 1024, 1025, 100_000]},
}

# Windows takes a command line of at most 32767 characters, and wine hands
# the program its arguments in the ANSI code page, not as typed.
NOT_UNDER_WINE = {"C1 control byte", "UTF-8 letters", "line separator inside an option",
                  "zero width space and right-to-left override", "invalid UTF-8", "Latin-1 letter",
                  "100000 letters", "100000 escaped bytes"}


@pytest.mark.parametrize("locale", [UTF8, "C"])
@pytest.mark.parametrize("name", UNEXPECTED.keys())
def test_other_arguments_are_a_usage_error(command, windows, locale, name):
    if windows and (name in NOT_UNDER_WINE or locale != UTF8):
        pytest.skip("Windows' command line")
    argument, shown = UNEXPECTED[name]
    done = run(command, argument, locale=locale)
    assert done.returncode == 2
    assert done.stdout == b""
    assert done.stderr == usage_error(shown, windows)


# Wine takes the arguments in the locale's character set and passes them on
# in Windows-1252, the ANSI code page, whose letters from 0x80 up are shown
# in octal like every other byte outside printable ASCII.
def test_letters_of_the_code_page_are_escaped_on_windows(command, windows):
    if not windows:
        pytest.skip("Windows' code page")
    done = run(command, "„Hallo“ €ß", locale=UTF8)
    assert done.returncode == 2
    assert done.stderr == usage_error(b"\\204Hallo\\223 \\200\\337", windows)


def test_double_dash_alone_runs_the_dialogue(command, windows):
    done = run(command, "--")
    assert done.returncode == 0
    assert done.stderr == b""
    assert done.stdout == as_written(BANNER + PROMPT * 2 + answer(5) + PROMPT, windows)


# Of several arguments the first that the program does not take is named,
# whatever follows: an option that it does not know, else the first operand.
# Only where every one is an option that it knows are there too many (None).
# "--" ends the options, as for every utility: after it, an option's name is
# an operand, and after an operand it is an operand itself.
SEVERAL_ARGUMENTS = {
    "foo bar": (["foo", "bar"], b"foo"),
    "5 0 -1": (["5", "0", "-1"], b"5"),
    "--version extra": (["--version", "extra"], b"extra"),
    "x --help": (["x", "--help"], b"x"),
    "-x -y -z": (["-x", "-y", "-z"], b"-x"),
    "--help -x": (["--help", "-x"], b"-x"),
    "escape sequence, then more": (["\x1b[2J", "x"], b"\\033[2J"),
    "--help --help": (["--help", "--help"], None),
    "--help --version": (["--help", "--version"], None),
    "-h --version --": (["-h", "--version", "--"], None),
    "-- x": (["--", "x"], b"x"),
    "-- --help": (["--", "--help"], b"--help"),
    "-- -h": (["--", "-h"], b"-h"),
    "-- --version": (["--", "--version"], b"--version"),
    "-- --": (["--", "--"], b"--"),
    "-- x y": (["--", "x", "y"], b"x"),
    "--version -- x": (["--version", "--", "x"], b"x"),
    "--help -- --": (["--help", "--", "--"], b"--"),
    "x --": (["x", "--"], b"x"),
    "-x --": (["-x", "--"], b"-x"),
}


@pytest.mark.parametrize("arguments, shown", SEVERAL_ARGUMENTS.values(),
                         ids=SEVERAL_ARGUMENTS.keys())
def test_the_first_argument_not_taken_is_named(command, windows, arguments, shown):
    done = run(command, *arguments)
    assert done.returncode == 2
    assert done.stdout == b""
    assert done.stderr == (too_many(windows) if shown is None else usage_error(shown, windows))


@pytest.mark.parametrize("option, first_line", [("--version", b"stapel 1.0"),
                                                ("--help", b"Aufruf: stapel [")])
def test_an_option_before_the_end_of_options_answers(command, option, first_line):
    done = run(command, option, "--")
    assert done.returncode == 0
    assert done.stderr == b""
    assert done.stdout.startswith(first_line)


def test_slash_question_mark_is_no_option_on_posix(command, windows):
    if windows:
        pytest.skip("Windows' own help option")
    assert run(command, "/?").stderr == usage_error(b"/?", windows)


def test_help_that_cannot_be_written_is_a_failure(command, windows):
    with open("/dev/full", "wb") as full:
        done = run(command, "--help", stdout=full)
    assert done.returncode == 1
    assert_failures(done.stderr, [(WRITE_FAILED, NO_SPACE)], windows)
