"""A fault in the key wait, injected with a preloaded library."""

import os
import signal

import pytest

from sessions import UNDERFLOW
from terminal import finish, on_screen, spawn, under_a_parent_that

pytestmark = pytest.mark.posix_terminal


@pytest.fixture(scope="session")
def fault_in_wait(pytestconfig, sanitized):
    if sanitized:
        pytest.skip("the sanitizers take a fault for themselves")
    library = pytestconfig.getoption("fault_in_wait")
    assert library, "needs --fault-in-wait"
    return os.path.abspath(library)


def run_with_a_fault(stapel, fault_in_wait, fault, before="", parent=None):
    """Runs the program at a terminal under dash, with its wait's sleep gone
    wrong as the fault library's STAPEL_FAULT says, the shell's words before
    it in its subshell and a parent (see under_a_parent_that); returns its
    status and whether the terminal's mode is as before.  No core dump.
    LD_PRELOAD splits its list at spaces: the library is named alone and
    found in its folder."""
    folder, name = os.path.split(fault_in_wait)
    program = under_a_parent_that(*parent, stapel) if parent else '"$0"'
    script = ('ulimit -c 0; stty -g; printf "0\\n" | '
              f'({before}exec env LD_LIBRARY_PATH="$1" LD_PRELOAD="$2" STAPEL_FAULT="$3" '
              f'{program}); echo "status=$?"; stty -g')
    child = spawn("dash", ["-c", script, stapel, folder, name, fault])
    child.expect(rb"(\S+)\r\n")
    mode_before = child.match.group(1)
    # The program came to its stop: on a small stack, the dynamic loader may
    # end it by SIGSEGV before it runs, which would pass for the fault's.
    child.expect_exact(on_screen(UNDERFLOW))
    child.expect(rb"status=(\d+)\r\n")
    status = int(child.match.group(1))
    child.expect(rb"(\S+)\r\n")
    mode_after = child.match.group(1)
    assert finish(child) == 0
    return status, mode_after == mode_before


# A fault of the program's own in the wait: also at the end of the stack,
# on a small stack, and where the parent blocked the fault's signal.  Below
# 32 KiB the dynamic loader itself may find too little room (1 run in 30 at
# 16 KiB here, most at 12 KiB).
FAULTS = {
    "null pointer": ("segv", signal.SIGSEGV, "", None),
    "abort": ("abort", signal.SIGABRT, "", None),
    "stack overflow": ("overflow", signal.SIGSEGV, "", None),
    "stack overflow, 32 KiB": ("overflow", signal.SIGSEGV, "ulimit -s 32; ", None),
    "null pointer, 32 KiB": ("segv", signal.SIGSEGV, "ulimit -s 32; ", None),
    "null pointer, SIGSEGV blocked": ("segv", signal.SIGSEGV, "", ("blocks", "SIGSEGV")),
}


@pytest.mark.parametrize("fault, sig, before, parent", FAULTS.values(), ids=FAULTS.keys())
def test_fault_in_the_wait_puts_the_mode_back_and_shows_in_the_status(
        stapel, fault_in_wait, fault, sig, before, parent):
    assert run_with_a_fault(stapel, fault_in_wait, fault, before, parent) == (128 + sig, True)


# A sleep that the system refuses, as a sandbox may, EINTR with no signal
# among the errors: the wait ends with status 1 and the mode put back, not
# by SIGXCPU after a spin.
@pytest.mark.parametrize("error", ["ENOSYS", "EPERM", "EINTR"])
def test_sleep_that_the_system_refuses_ends_the_wait(stapel, fault_in_wait, error):
    assert run_with_a_fault(stapel, fault_in_wait, error) == (1, True)
