"""The command line: --help and --version answer on standard output and end
with status 0; any other argument is a usage error with status 2, and the
dialogue does not start."""

import re
import subprocess

import pytest

from sessions import BANNER, WRITE_FAILED, as_written


def run(command, *arguments, stdout=subprocess.PIPE):
    # Input that would start a dialogue, to show that none starts.
    return subprocess.run([*command, *arguments], input=b"5\n0\n-1\n", stdout=stdout,
                          stderr=subprocess.PIPE, start_new_session=True, timeout=60)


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
    assert text.startswith("Aufruf: stapel [-h | --help | --version]")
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


# Control characters in an argument are named escaped, so that the error
# cannot clear the screen or move the cursor; the letters of other
# languages stay as typed.
UNEXPECTED = {
    "unknown option": ([b"-x"], b"-x"),
    "German word": ([b"--hilfe"], b"--hilfe"),
    "number": ([b"5"], b"5"),
    "empty argument": ([b""], b""),
    "second argument after --help": ([b"--help", b"extra"], b"extra"),
    "second argument after --version": ([b"--version", b"--help"], b"--help"),
    "escape sequence": ([b"\x1b[2J"], b"\\033[2J"),
    "bell and carriage return": ([b"a\ab\rc"], b"a\\007b\\015c"),
    "delete": ([b"x\x7f"], b"x\\177"),
    "C1 control byte": ([b"\x9b2J"], b"\\2332J"),
    "C1 control in UTF-8": ([b"\xc2\x9b2J"], b"\xc2\\2332J"),
    "UTF-8 letters": (["Größe €".encode()], "Größe €".encode()),
}


@pytest.mark.parametrize("arguments, named", UNEXPECTED.values(), ids=UNEXPECTED.keys())
def test_other_arguments_are_a_usage_error(command, windows, arguments, named):
    if windows and any(byte >= 0x80 for argument in arguments for byte in argument):
        pytest.skip("Windows passes arguments in its own code page")
    done = run(command, *arguments)
    assert done.returncode == 2
    assert done.stdout == b""
    assert done.stderr == as_written(usage_error(named), windows)


def test_slash_question_mark_is_no_option_on_posix(command, windows):
    if windows:
        pytest.skip("Windows' own help option")
    assert run(command, "/?").stderr == usage_error(b"/?")


def test_help_that_cannot_be_written_is_a_failure(command, windows):
    with open("/dev/full", "wb") as full:
        done = run(command, "--help", stdout=full)
    assert done.returncode == 1
    assert done.stderr == as_written(WRITE_FAILED, windows)
