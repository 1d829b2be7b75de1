"""The Windows build at a console, under wine in a tmux window.  Wine draws
the Windows console on the terminal with cursor moves and clears, so these
tests compare what the screen shows, not bytes."""

import os
import pathlib
import shlex
import subprocess
import termios
import time
import uuid

import pytest

from conftest import limit_file_size, output_bound, patience, read_within
from sessions import BANNER, OVERFLOW, PROMPT as PROMPT_BYTES, UNDERFLOW, to_windows

pytestmark = pytest.mark.windows_console

BANNER_LINES = ["Stack speichert bis zu 50 Zahlen (FILO):",
                "(Eingabe von 0 zur Abfrage, von -1 zur Beendigung)",
                ""]
PROMPT = "Geben Sie einen Wert an:"


class Console:
    """A shell command in a tmux window of its own; the shell writes the
    command's exit status to a file when it ends.  The shell runs a trap on
    SIGINT, so that a Ctrl+C typed at the terminal does not end the shell
    itself, while the command keeps the default action.

    The tmux server is the console's own, with no configuration read, and
    runs its commands with /bin/sh: else it would take the user's login
    shell, which may refuse (nologin).  Its socket is in the test's folder,
    named relative to it, since a socket's path holds at most 107 bytes."""

    def __init__(self, command_line, tmp_path):
        self.folder = tmp_path
        self.socket = "tmux-" + uuid.uuid4().hex[:8]
        self.status_file = tmp_path / "status"
        self.keyboard_ready = False
        script = (f"trap true INT; {command_line}; echo $? >{shlex.quote(str(self.status_file))}; "
                  "sleep 600")
        self.tmux("new-session", "-d", "-x", "100", "-y", "40", script)

    def run_tmux(self, *args, **options):
        return subprocess.run(["tmux", "-f", "/dev/null", "-S", self.socket, *args],
                              cwd=self.folder, env=dict(os.environ, SHELL="/bin/sh"), **options)

    def tmux(self, *args):
        return self.run_tmux(*args, check=True, stdout=subprocess.PIPE, text=True).stdout

    def lines(self):
        return [line.rstrip() for line in self.tmux("capture-pane", "-p").splitlines()]

    def wait_for(self, lines, seconds=60):
        """Waits until the screen starts with these lines and nothing after them."""
        deadline = time.monotonic() + seconds
        while True:
            screen = self.lines()
            shown = screen[:len(lines)]
            if shown == lines and not any(screen[len(lines):]):
                return
            if time.monotonic() > deadline:
                pytest.fail("the screen shows:\n" + "\n".join(screen))
            time.sleep(0.1)

    def wait_for_keyboard(self):
        """Waits until wine has put the window's terminal out of line mode
        and echo, as its console reads keys: keys typed before would go
        through the terminal's own line editing (an Enter would arrive as a
        line feed, ^J)."""
        if self.keyboard_ready:
            return
        terminal = os.open(self.tmux("display-message", "-p", "#{pane_tty}").strip(),
                           os.O_RDONLY | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            deadline = time.monotonic() + patience()
            while termios.tcgetattr(terminal)[3] & (termios.ICANON | termios.ECHO):
                if time.monotonic() > deadline:
                    raise TimeoutError("wine's console did not take the terminal")
                time.sleep(0.05)
        finally:
            os.close(terminal)
        self.keyboard_ready = True

    def type(self, *keys):
        self.wait_for_keyboard()
        self.tmux("send-keys", "--", *keys)

    def paste(self, text, tmp_path):
        """Pastes text as a terminal does, as fast as the console takes it;
        each line end comes as Enter."""
        self.wait_for_keyboard()
        pasted = tmp_path / "pasted"
        pasted.write_bytes(text)
        self.tmux("load-buffer", str(pasted))
        self.tmux("paste-buffer", "-d")

    def history(self):
        return self.tmux("capture-pane", "-p", "-S", "-")

    def wait_for_text(self, text, seconds=60):
        deadline = time.monotonic() + seconds
        while text not in (screen := self.history()):
            if time.monotonic() > deadline:
                pytest.fail(f"no {text!r} on the screen:\n{screen}")
            time.sleep(0.1)

    def status(self, seconds=60):
        deadline = time.monotonic() + seconds
        while not self.status_file.exists() or not self.status_file.read_text():
            if time.monotonic() > deadline:
                return None
            time.sleep(0.1)
        return int(self.status_file.read_text())

    def assert_waits(self):
        time.sleep(0.5)
        assert self.status(seconds=0) is None

    def close(self):
        self.run_tmux("kill-server", stderr=subprocess.DEVNULL)
        (self.folder / self.socket).unlink(missing_ok=True)


@pytest.fixture
def console(tmp_path):
    consoles = []

    def start(command_line):
        consoles.append(Console(command_line, tmp_path))
        return consoles[-1]

    yield start
    for each in consoles:
        each.close()


def start_program(console, stapel):
    window = console(f"wine {shlex.quote(stapel)}")
    window.wait_for(BANNER_LINES + [PROMPT])
    return window


def test_banner_and_prompt_show_before_the_first_read(console, stapel):
    window = start_program(console, stapel)
    window.assert_waits()
    window.type("-1", "Enter")
    assert window.status() == 0


def test_query_shows_the_newest_value(console, stapel):
    window = start_program(console, stapel)
    window.type("5 7 0", "Enter")
    window.wait_for(BANNER_LINES + [PROMPT + " 5 7 0",
                                    PROMPT + " " + PROMPT + " Der oberste Wert ist 7",
                                    PROMPT])
    window.type("-1", "Enter")
    assert window.status() == 0


def wait_for_file(path):
    deadline = time.monotonic() + patience()
    while not path.exists():
        if time.monotonic() > deadline:
            raise TimeoutError(f"{path.name} was not made")
        time.sleep(0.1)


def cmd(line, options=("/c",)):
    """The shell command that runs a line of cmd, given as its words.  Each
    word is an argument of its own, which wine quotes where it holds a space.
    cmd strips the first and the last quote of a line that starts with one,
    so each line starts with a command of cmd's own (start, call, echo);
    start takes a first word in quotes as the window's title, so it is given
    an empty one."""
    return shlex.join(["wine", "cmd", *options, *line])


def in_console_with_the_helper(console, line, console_input, tmp_path, options=("/c",),
                               limit=None):
    """A cmd line run in a console beside the helper, which makes a file
    once the key wait has begun: keys typed before it are discarded.  Waits
    until the helper has joined the console, so that keys can be typed.
    limit is a shell command run before wine starts."""
    began = tmp_path / "wait-began"
    command_line = cmd(["start", "", "/b", windows_path(console_input), windows_path(began),
                        "&", *line], options)
    window = console(f"{limit}; {command_line}" if limit else command_line)
    wait_for_file(began.with_name(began.name + ".waiting"))
    return window, began


@pytest.mark.parametrize("key", ["Up", "Enter", "x", "F5"])
def test_stop_waits_for_a_key(console, stapel, console_input, tmp_path, key):
    window, began = in_console_with_the_helper(console, [windows_path(stapel)], console_input,
                                               tmp_path)
    window.wait_for(BANNER_LINES + [PROMPT])
    window.type("0", "Enter")
    window.wait_for(BANNER_LINES + [PROMPT + " 0", "Stack-Underflow."])
    wait_for_file(began)
    window.assert_waits()
    window.type(key)
    assert window.status() == 1
    window.wait_for(BANNER_LINES + [PROMPT + " 0", "Stack-Underflow."])  # nothing echoed


def test_key_comes_from_the_console_when_input_is_a_pipe(console, stapel, console_input,
                                                        tmp_path):
    # The pipe is made by Windows' own cmd, inside the console.  (Wine fed a
    # pipe from the Unix shell gives its console no keys at all.)
    window, began = in_console_with_the_helper(console, ["echo", "0|", windows_path(stapel)],
                                               console_input, tmp_path)
    window.wait_for(BANNER_LINES + [PROMPT + " Stack-Underflow."])
    wait_for_file(began)
    window.assert_waits()
    window.type("k")
    assert window.status() == 1


def test_keys_typed_ahead_of_the_wait_do_not_end_it(console, stapel, console_input, tmp_path):
    # The helper puts the keys into the console's input before the program
    # starts; the program reads its numbers from a pipe, so they wait there
    # until the stop, which discards them.
    typed = tmp_path / "typed-ahead"
    line = [windows_path(console_input), "--now", windows_path(typed), "f5", "enter", "up",
            "&", "echo", "0|", windows_path(stapel)]
    window, began = in_console_with_the_helper(console, line, console_input, tmp_path)
    window.wait_for(BANNER_LINES + [PROMPT + " Stack-Underflow."])
    wait_for_file(began)
    assert typed.exists()
    window.assert_waits()
    window.type("x")
    assert window.status() == 1


def test_console_input_mode_is_put_back_after_the_wait(console, stapel, console_input,
                                                      tmp_path):
    before, after = tmp_path / "mode-before", tmp_path / "mode-after"
    helper = windows_path(console_input)
    window = console(cmd(["call", helper, "--mode", windows_path(before),
                          "&", "start", "", "/b", helper, windows_path(tmp_path / "key-put"), "f5",
                          "&", "echo", "0|", windows_path(stapel),
                          "&", helper, "--mode", windows_path(after)]))
    assert window.status() == 0
    assert before.read_text() == after.read_text()
    assert int(after.read_text()) & 0x7 == 0x7  # line input, echo and processed input


def start_with_console_events(console, stapel, console_input, tmp_path, events):
    """Starts the program on the query of an empty stack, with the events put
    into the console's input beside it once its wait has begun; waits until
    they are there."""
    done = tmp_path / "events-put"
    window = console(cmd(["start", "", "/b", windows_path(console_input), windows_path(done),
                          *events, "&", "echo", "0|", windows_path(stapel)]))
    window.wait_for(BANNER_LINES + [PROMPT + " Stack-Underflow."])
    wait_for_file(done)
    return window


def test_events_other_than_a_key_press_do_not_end_the_wait(console, stapel, console_input,
                                                           tmp_path):
    window = start_with_console_events(
        console, stapel, console_input, tmp_path,
        ["shift", "control", "alt", "windows", "capslock", "numlock", "release", "mouse",
         "focus", "menu", "resize"])
    window.assert_waits()
    window.type("x")
    assert window.status() == 1


@pytest.mark.parametrize("event", ["f5", "up", "enter", "ctrl-c"])
def test_key_press_in_the_console_input_ends_the_wait(console, stapel, console_input, tmp_path,
                                                      event):
    window = start_with_console_events(console, stapel, console_input, tmp_path, [event])
    assert window.status() == 1


def test_ctrl_c_in_the_wait_does_not_end_it_as_success(console, stapel):
    # On Windows, Ctrl+C during the wait is a key like any other (a Ctrl+C
    # put into the console's input is tested above).  Wine turns Ctrl+C typed
    # at its terminal into a signal or a key depending on its console mode,
    # so all that holds here is that the program does not end with status 0:
    # either the Ctrl+C ends the wait (status 1) or the wait goes on until a
    # key.
    # A Ctrl+C that comes as a key before the wait has begun is discarded,
    # and the wait goes on until the next key.  (The program runs without
    # cmd here, which would take a Ctrl+C signal itself.)
    window = start_program(console, stapel)
    window.type("0", "Enter")
    window.wait_for(BANNER_LINES + [PROMPT + " 0", "Stack-Underflow."])
    window.type("C-c")
    status = window.status(seconds=2)
    if status is None:
        window.type("x")
        status = window.status()
    assert status == 1


def windows_path(path):
    return subprocess.run(["winepath", "-w", path], check=True, stdout=subprocess.PIPE,
                          text=True).stdout.strip()


# cmd commands that show when they run: their result is not their echo.
RAN = "1000042"


def pasted_commands(size):
    line = b"set /a 6*7+1000000\n"
    return line * (size // len(line))


@pytest.mark.parametrize("when", ["ahead of the wait", "during the wait"])
def test_paste_is_discarded_whole(console, stapel, console_input, tmp_path, when):
    # After the program cmd reads one line, which would be the first line of
    # the paste left unread.  Ahead of the wait the program reads its numbers
    # from the console: the paste's first line is a query of the empty stack.
    program = [windows_path(stapel)]
    after = ["&", "echo", "ended-!errorlevel!&", "set", "/p", "line=&", "echo", "line=[!line!]"]
    line = program + after if when == "ahead of the wait" else ["echo", "0|", *program, *after]
    window, began = in_console_with_the_helper(console, line, console_input, tmp_path,
                                               options=("/v:on", "/c"))
    if when == "ahead of the wait":
        window.wait_for(BANNER_LINES + [PROMPT])
        window.paste(b"0\n" + pasted_commands(10_000), tmp_path)
        wait_for_file(began)
        window.assert_waits()
        window.type("x")
    else:
        window.wait_for(BANNER_LINES + [PROMPT + " Stack-Underflow."])
        wait_for_file(began)
        window.paste(pasted_commands(10_000), tmp_path)
    window.wait_for_text("ended-1")
    window.type("ok", "Enter")
    window.wait_for_text("line=[ok]")
    assert RAN not in window.history()


def test_ctrl_c_at_the_prompt_ends_the_program_as_interrupted(console, stapel):
    # Windows' own handler ends the program with STATUS_CONTROL_C_EXIT, of
    # which a Unix status keeps the low byte; never 0, as for an end of input.
    window = start_program(console, stapel)
    window.type("5")
    window.type("C-c")
    assert window.status() == 0xC000013A & 0xFF


# The stop's notice at the console, where the session goes into a file.
NOTICE = "stapel: {}. Das Programm endet nach einem Tastendruck."
STOPS = {
    "underflow": (["0"], BANNER + PROMPT_BYTES + UNDERFLOW, "Stack-Underflow"),
    "overflow": ([str(value) for value in range(1, 52)], BANNER + PROMPT_BYTES * 51 + OVERFLOW,
                 "Stack-Overflow"),
}
ERRORS = {
    "standard error at the console": [],
    "standard error into a file": ["2>", "errors.txt"],
}


@pytest.mark.parametrize("errors", ERRORS.values(), ids=ERRORS.keys())
@pytest.mark.parametrize("numbers, session, stop", STOPS.values(), ids=STOPS.keys())
def test_stop_with_output_in_a_file_shows_its_notice_at_the_console(
        console, stapel, console_input, tmp_path, numbers, session, stop, errors):
    output = tmp_path / "output.txt"
    expected = to_windows(session)
    # The program writes nothing past the bound (ulimit -f counts blocks of
    # 512 bytes).
    line = ["echo", *numbers[:-1], numbers[-1] + "|", windows_path(stapel), ">", windows_path(output),
            *errors]
    window, began = in_console_with_the_helper(
        console, line, console_input, tmp_path,
        limit=f"ulimit -f {output_bound(expected) // 512 + 1}")
    wait_for_file(began)
    window.wait_for([NOTICE.format(stop)])
    window.assert_waits()
    window.type("x")
    assert window.status() == 1
    assert read_within(output, output_bound(expected)) == expected
    if errors:
        assert (tmp_path / errors[1]).read_bytes() == b""


@pytest.fixture(scope="session")
def german(tmp_path_factory):
    """An environment in which wine speaks German: its language follows the C
    library's locale, which is made for the tests in a folder of their own
    (Debian's locales package holds the sources)."""
    if not pathlib.Path("/usr/share/i18n/locales/de_DE").exists():
        pytest.fail("the German locale's sources are missing: apt-get install locales")
    folder = tmp_path_factory.mktemp("locales")
    subprocess.run(["localedef", "-i", "de_DE", "-f", "UTF-8", folder / "de_DE.UTF-8"],
                   check=True, timeout=patience())
    return dict(os.environ, LOCPATH=str(folder), LC_ALL="de_DE.UTF-8")


WRITE_FAILED = "stapel: Die Ausgabe konnte nicht geschrieben werden: Datenträger voll."
# What wine says for a folder read as a file.
READ_FAILED = "stapel: Die Eingabe konnte nicht gelesen werden: Ungültige Funktion."


def in_german(german, command_line):
    return (f"export LOCPATH={shlex.quote(german['LOCPATH'])} LC_ALL={german['LC_ALL']}; "
            + command_line)


def german_line(message):
    """A line in the OEM code page of a German Windows (850), which is its
    console's too."""
    return (message + "\r\n").encode("cp850")


def into_a_full_disk(stapel):
    return ["echo", "0|", windows_path(stapel), ">", r"Z:\dev\full"]


def test_reason_of_a_failure_at_the_console_is_the_systems_in_german(console, stapel, german):
    window = console(in_german(german, cmd(into_a_full_disk(stapel))))
    assert window.status() == 1
    window.wait_for([WRITE_FAILED])


def test_reason_in_a_file_beside_the_console_is_in_its_code_page(console, stapel, german,
                                                                   tmp_path):
    errors = tmp_path / "errors.txt"
    window = console(in_german(german, "ulimit -f 8; " +
                               cmd([*into_a_full_disk(stapel), "2>", windows_path(errors)])))
    assert window.status() == 1
    assert read_within(errors, 4096) == german_line(WRITE_FAILED)


FAILURES = {
    "write into a full disk": ("/dev/null", "/dev/full", WRITE_FAILED),
    "read from a folder": ("/", "/dev/null", READ_FAILED),
}


@pytest.mark.parametrize("source, target, message", FAILURES.values(), ids=FAILURES.keys())
def test_reason_of_a_failure_without_a_console_is_the_systems_in_german(
        stapel, german, tmp_path, source, target, message):
    errors = tmp_path / "errors"
    source_descriptor = os.open(source, os.O_RDONLY)
    try:
        with open(target, "wb") as stdout, open(errors, "wb") as stderr:
            done = subprocess.run(["wine", stapel], stdin=source_descriptor, stdout=stdout,
                                  stderr=stderr, env=german, start_new_session=True,
                                  timeout=patience(), preexec_fn=limit_file_size(4096))
    finally:
        os.close(source_descriptor)
    assert done.returncode == 1
    assert read_within(errors, 4096) == german_line(message)


@pytest.fixture(scope="module")
def window_console(tmp_path_factory):
    """The environment of a wine prefix of its own, whose console is a window
    (wineconsole) on a virtual X display: the build's prefix has no display
    driver, and its console is drawn on a terminal.  Yields it with a
    function that types keys into the console's window."""
    folder = tmp_path_factory.mktemp("window-console")
    read_end, write_end = os.pipe()
    display = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-nolisten", "tcp",
                                "-screen", "0", "800x600x24"], pass_fds=[write_end],
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    environment = dict(os.environ, WINEPREFIX=str(folder / "prefix"), TMPDIR=str(folder / "tmp"),
                       WINEDLLOVERRIDES="winemenubuilder.exe=d;mscoree=d;mshtml=d")
    try:
        with os.fdopen(read_end) as told:
            environment["DISPLAY"] = ":" + told.readline().strip()
        (folder / "tmp").mkdir()
        (folder / "prefix").mkdir()
        # Its server runs until the end, free of the limits that a test puts
        # on the program, as the build's does.
        for command in [["wineserver", "--persistent"], ["wineboot", "--init"]]:
            subprocess.run(command, env=environment, check=True, stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL, timeout=patience())

        def type_keys(*keys):
            [window] = subprocess.run(
                ["xdotool", "search", "--sync", "--onlyvisible", "--name", "cmd.exe"],
                env=environment, check=True, stdout=subprocess.PIPE, text=True,
                timeout=patience()).stdout.split()
            subprocess.run(["xdotool", "windowfocus", "--sync", window, "type", "--delay", "30",
                            *keys], env=environment, check=True, timeout=patience())

        yield environment, type_keys
    finally:
        subprocess.run(["wineserver", "--kill"], env=environment)
        display.terminate()
        display.wait()


def wait_for_status(path):
    wait_for_file(path)
    deadline = time.monotonic() + patience()
    while not (text := path.read_text().strip()):
        if time.monotonic() > deadline:
            raise TimeoutError("no status")
        time.sleep(0.1)
    return int(text)


ENDS_OF_INPUT = {
    "at the start of the line": ("", BANNER + PROMPT_BYTES),
    "after a number": ("5", BANNER + PROMPT_BYTES * 2),
}


@pytest.mark.parametrize("typed, session", ENDS_OF_INPUT.values(), ids=ENDS_OF_INPUT.keys())
def test_ctrl_z_and_enter_end_the_input_in_a_console_window(window_console, stapel, tmp_path,
                                                           typed, session):
    environment, type_keys = window_console
    output, status = tmp_path / "output.txt", tmp_path / "status"
    line = (f"{windows_path(stapel)} > {windows_path(output)} & "
            f"echo !errorlevel!> {windows_path(status)}")
    expected = to_windows(session)
    console = subprocess.Popen(["wine", "wineconsole", "cmd", "/v:on", "/c", line],
                               env=environment, stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL,
                               preexec_fn=limit_file_size(output_bound(expected)))
    try:
        type_keys(typed)
        subprocess.run(["xdotool", "key", "ctrl+z", "Return"], env=environment, check=True,
                       timeout=patience())
        assert wait_for_status(status) == 0
        assert read_within(output, output_bound(expected)) == expected
    finally:
        console.kill()
        console.wait()
