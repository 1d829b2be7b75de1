"""The dialogue at a terminal: prompts, lines and the end of input."""

import shlex

import pytest

from sessions import BANNER, PROMPT, UNDERFLOW, answer
from terminal import (PASTED_LINE, RAN, SHELL_PROMPT, assert_nothing_of_the_paste_ran, end_shell,
                      finish, interactive_shell, on_screen, program_under, spawn, start,
                      wait_until_reading)

pytestmark = pytest.mark.posix_terminal


def test_banner_and_prompt_show_before_the_first_read(stapel):
    child = start(stapel)
    wait_until_reading(child.pid)
    child.sendline(b"-1")
    assert finish(child) == 0


def test_numbers_on_one_line_are_taken_one_per_prompt(stapel):
    child = start(stapel)
    child.sendline(b"3 4 0")
    child.expect_exact(b"3 4 0\r\n" + PROMPT * 2 + b"Der oberste Wert ist 4\r\n" + PROMPT)
    wait_until_reading(child.pid)
    child.sendline(b"0")
    child.expect_exact(b"0\r\nDer oberste Wert ist 3\r\n" + PROMPT)
    child.sendline(b"-1")
    assert finish(child) == 0


def test_empty_lines_do_not_repeat_the_prompt(stapel):
    child = start(stapel)
    child.send(b"\n\n   \n7\n")
    child.expect_exact(b"\r\n\r\n   \r\n7\r\n" + PROMPT)
    child.sendline(b"-1")
    child.expect_exact(b"-1\r\n")
    assert finish(child) == 0


def test_end_of_input_at_a_prompt_ends_normally(stapel):
    child = start(stapel)
    child.sendeof()
    assert finish(child) == 0


# At the end of input typed at the terminal (Ctrl+D) the program ends the
# prompt's line itself, before the shell goes on; output into a file keeps
# the dialogue's bytes, and input from a pipe gets no line end of the
# program's either.  Each case: the shell's words, whether 7 and the end are
# typed, what the screen shows up to the end, what it shows between that and
# the shell's next line, and the file's bytes.
ENDS_OF_INPUT = {
    "typed, output at the terminal":
        ('"$0"', True, on_screen(BANNER) + PROMPT + b"7\r\n" + PROMPT, b"\r\n", None),
    "typed, output into a file":
        ('"$0" >"$1"', True, b"7\r\n", b"", BANNER + PROMPT * 2),
    "from a pipe, output at the terminal":
        ('printf "7\\n" | "$0"', False, on_screen(BANNER) + PROMPT * 2, b"", None),
}


@pytest.mark.parametrize("program, typed, shown, line_end, in_file", ENDS_OF_INPUT.values(),
                         ids=ENDS_OF_INPUT.keys())
def test_end_of_input_typed_at_the_terminal_ends_the_prompts_line(stapel, tmp_path, program,
                                                                  typed, shown, line_end,
                                                                  in_file):
    output = tmp_path / "output"
    child = spawn("/bin/sh", ["-c", program + '; echo "status=$?"', stapel, str(output)])
    if typed:
        # Once it reads, the banner and the prompt are on the screen, before
        # the echo of what is typed.
        wait_until_reading(program_under(child.pid, stapel))
        child.sendline(b"7")
        child.sendeof()
    child.expect_exact(shown)
    child.expect_exact(b"status=0\r\n")
    assert child.before == line_end
    assert finish(child) == 0
    if in_file is not None:
        assert output.read_bytes() == in_file


# Typed at a terminal with the output into a pipe (stapel | tee protokoll.txt),
# each prompt and answer shows before the program reads the next line.
def test_output_into_a_pipe_shows_each_prompt_and_answer_at_once(stapel):
    # The program's status goes past the pipe, straight to the terminal.
    child = spawn("dash", ["-c", '{ "$0"; echo "status=$?" >&2; } | cat', stapel])
    child.expect_exact(on_screen(BANNER) + PROMPT)
    child.sendline(b"5")
    child.expect_exact(on_screen(b"5\n") + PROMPT)
    child.sendline(b"0")
    child.expect_exact(on_screen(b"0\n" + answer(5)) + PROMPT)
    child.sendline(b"-1")
    child.expect_exact(on_screen(b"-1\nstatus=0\n"))
    assert finish(child) == 0


@pytest.mark.parametrize("shell_name", ["dash", "bash"])
def test_rest_of_the_first_line_never_reaches_the_shell(stapel, shell_name):
    # A stop that does not wait (SIGINT and SIGQUIT ignored) right after the
    # first line typed: the rest of that line went with the program, and the
    # shell runs none of it.
    shell = interactive_shell(shell_name)
    shell.sendline(f"(trap '' INT QUIT; exec {shlex.quote(stapel)})".encode())
    shell.expect_exact(PROMPT)
    shell.send(b"0 " + PASTED_LINE)
    shell.expect_exact(on_screen(UNDERFLOW))
    shell.expect_exact(SHELL_PROMPT)
    shell.sendline(b'echo "status=$?"')
    shell.expect_exact(b"status=1\r\n")
    assert RAN not in shell.before
    shell.expect_exact(SHELL_PROMPT)
    assert_nothing_of_the_paste_ran(shell)
    end_shell(shell)
