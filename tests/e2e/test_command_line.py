"""The command line: --help and --version answer on standard output and end
with status 0; any other argument is a usage error with status 2, and the
dialogue does not start."""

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
    text = done.stdout.decode("ascii")
    assert text.startswith("Aufruf: stapel [--help | --version]")
    for told in ["-1 ", "0 ", "jede andere", "--version", "Exit-Status", "  2  "]:
        assert told in text
    assert BANNER not in done.stdout
    assert ("\r\n" in text) == windows  # a text file of the platform's


def test_version_is_the_first_line(command, windows):
    done = run(command, "--version")
    assert done.returncode == 0
    assert done.stderr == b""
    assert done.stdout.splitlines()[0] == b"stapel 1.0"


def usage_error(argument):
    return b"stapel: unerwartetes Argument '%s'\nHilfe: stapel --help\n" % argument


UNEXPECTED = {
    "unknown option": (["-x"], b"-x"),
    "German word": (["--hilfe"], b"--hilfe"),
    "number": (["5"], b"5"),
    "empty argument": ([""], b""),
    "second argument after --help": (["--help", "extra"], b"extra"),
    "second argument after --version": (["--version", "--help"], b"--help"),
}


@pytest.mark.parametrize("arguments, named", UNEXPECTED.values(), ids=UNEXPECTED.keys())
def test_other_arguments_are_a_usage_error(command, windows, arguments, named):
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
