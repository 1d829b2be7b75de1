import os
import resource
import select
import shutil
import subprocess
import time

import pexpect
import pytest


def pytest_addoption(parser):
    parser.addoption("--stapel", required=True, help="the program to test")
    parser.addoption("--wine", action="store_true",
                     help="the program is the Windows build, to run under wine")
    parser.addoption("--console-input",
                     help="the Windows helper that puts events into the console's input")
    parser.addoption("--sanitized", action="store_true",
                     help="the program is built with sanitizers, which use more memory")
    parser.addoption("--packages", help="the build tree, where cpack made the packages")
    parser.addoption("--sources", help="the sources of the build, to build again")
    parser.addoption("--fault-in-wait",
                     help="the library that, preloaded, makes the key wait fault")
    parser.addoption("--prefix", help="where the install suites install the build")


@pytest.fixture(scope="session")
def stapel(pytestconfig):
    path = os.path.abspath(pytestconfig.getoption("stapel"))
    assert os.access(path, os.R_OK), path
    return path


@pytest.fixture(scope="session")
def windows(pytestconfig):
    return pytestconfig.getoption("wine")


@pytest.fixture(scope="session")
def console_input(pytestconfig):
    path = pytestconfig.getoption("console_input")
    if not path:
        pytest.skip("needs --console-input")
    return os.path.abspath(path)


@pytest.fixture(scope="session")
def sanitized(pytestconfig):
    return pytestconfig.getoption("sanitized")


@pytest.fixture(scope="session", autouse=True)
def wine_server(windows):
    """Under wine, the server that CTest's fixture wine_start started is
    running: else the first program would start one, and the limits that a
    test puts on the program would reach the server."""
    if windows and subprocess.run(["wineserver", "-k0"]).returncode != 0:
        pytest.fail("no wine server runs for WINEPREFIX: CTest's fixture wine_start starts it")


@pytest.fixture(scope="session")
def command(stapel, windows):
    """The command line that starts the program."""
    return ["wine", stapel] if windows else [stapel]


def pytest_collection_modifyitems(config, items):
    # Each platform has its own console suite; the rest is shared.
    wine = config.getoption("wine")
    skip = pytest.mark.skip(reason="for the other platform's console")
    for item in items:
        if item.get_closest_marker("posix_terminal") and wine:
            item.add_marker(skip)
        if item.get_closest_marker("windows_console") and not wine:
            item.add_marker(skip)


def pytest_configure(config):
    # The program's failure messages end in the system's reason, in the
    # user's language: the suites read them in the C locale's English.  A
    # test that needs another locale sets its own.
    os.environ["LC_ALL"] = "C"
    config.addinivalue_line("markers", "posix_terminal: needs a POSIX pseudo-terminal")
    config.addinivalue_line("markers", "windows_console: needs the Windows console under wine")


class Patience:
    """How long a test waits for the program to show something: long enough
    for a busy machine.  Once one wait in a suite has run out, the program is
    likely hung or silent, and every later wait of the suite is short, so
    that the suite fails in minutes instead of one long wait per test."""
    seconds = 30
    after_a_wait_ran_out = 2


def patience():
    return Patience.seconds


WAITS_THAT_RAN_OUT = (pexpect.TIMEOUT, subprocess.TimeoutExpired, TimeoutError)


# How much more output than it expects a test takes from the program, into a
# file or from a pipe: there it stops and fails, so that a program that
# writes without end fills neither the disk nor the memory.
OUTPUT_SLACK = 1 << 16


def output_bound(expected):
    return len(expected) + OUTPUT_SLACK


def fail_at_bound(bound):
    pytest.fail(f"the program's output reached the test's bound of {bound} bytes")


def limit_file_size(bound):
    """A preexec_fn: no file that the child writes grows past bound bytes
    (RLIMIT_FSIZE; a write past it fails, and SIGXFSZ ends the child)."""
    def limit():
        resource.setrlimit(resource.RLIMIT_FSIZE, (bound, bound))
    return limit


def read_within(path, bound):
    """The output in a file written under limit_file_size(bound)."""
    data = path.read_bytes()
    if len(data) >= bound:
        fail_at_bound(bound)
    return data


class ReadBound:
    """A pexpect log of what it reads (logfile_read): it fails the test once
    the child has given bound bytes."""

    def __init__(self, bound):
        self.bound, self.taken = bound, 0

    def write(self, data):
        self.taken += len(data)
        if self.taken >= self.bound:
            fail_at_bound(self.bound)

    def flush(self):
        pass


def read_to_end(stream, bound, seconds=None):
    """Everything a pipe gives until its end, within a deadline (patience()
    unless told) and less than bound bytes, so that a program that hangs with
    the pipe open, or writes into it without end, fails the test instead of
    holding it up."""
    deadline = time.monotonic() + (patience() if seconds is None else seconds)
    descriptor = stream if isinstance(stream, int) else stream.fileno()
    data = bytearray()
    while True:
        left = deadline - time.monotonic()
        if left <= 0 or not select.select([descriptor], [], [], left)[0]:
            raise TimeoutError(f"the pipe did not end; it gave {len(data)} bytes")
        piece = os.read(descriptor, min(65536, bound - len(data)))
        if not piece:
            return bytes(data)
        data += piece
        if len(data) >= bound:
            fail_at_bound(bound)


def pytest_runtest_makereport(item, call):
    if call.excinfo is not None and call.excinfo.errisinstance(WAITS_THAT_RAN_OUT):
        Patience.seconds = Patience.after_a_wait_ran_out


def git(sources, *arguments):
    """What git prints for the sources when they are a checkout of their own
    that git can read (it refuses one owned by another user); else None."""
    if not os.path.exists(os.path.join(sources, ".git")):
        return None
    done = subprocess.run(["git", "-c", "core.quotePath=false", *arguments], cwd=sources,
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    return done.stdout if done.returncode == 0 else None


def committed_files(sources):
    """The files of the last commit, each with its mode, in git's order, or
    None outside a checkout."""
    listed = git(sources, "ls-tree", "-r", "--full-tree", "HEAD")
    if listed is None:
        return None
    files = {}
    for line in listed.splitlines():
        fields, path = line.split("\t", 1)
        files[path] = 0o755 if fields.split()[0] == "100755" else 0o644
    return files


def copy_of_the_sources(sources, copy):
    """The sources' files as they are, without git and without what builds
    and runs left beside them: those that git tracks, or outside a checkout
    every file but the build trees.  Only the contents are copied, not the
    modes, so that the copy can be written also where the sources are
    read-only."""
    tracked = git(sources, "ls-files")
    if tracked is None:
        names = [path.relative_to(sources) for path in sources.rglob("*")
                 if "build" not in path.relative_to(sources).parts]
    else:
        names = tracked.splitlines()
    for name in names:
        if (sources / name).is_file():
            (copy / name).parent.mkdir(parents=True, exist_ok=True)
            shutil.copyfile(sources / name, copy / name)


def last_commit_time(sources):
    shown = git(sources, "log", "-1", "--format=%ct")
    return shown.strip() if shown else None


def as_nobody(command, cwd, home=None, **options):
    """Runs the command as the user nobody, with home (else cwd) as its
    home."""
    return subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                           *[str(part) for part in command]], cwd=cwd,
                          env=dict(os.environ, HOME=str(home or cwd)), **options)
