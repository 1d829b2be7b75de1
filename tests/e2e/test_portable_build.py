"""The sources built with a compiler driver whose linker takes no -z option,
as the linkers of macOS and other systems do not: the hardening flags that
it rejects are left out, and the program builds and runs all the same."""

import pathlib
import subprocess

import pytest

from sessions import BANNER, PROMPT, answer

# Fails a link that passes -z to the linker, as an unknown option would.
DRIVER = """#!/bin/sh
for argument; do
    case $argument in
    -Wl,-z*|-z) echo "ld: unknown option: $argument" >&2; exit 1 ;;
    esac
done
exec g++ "$@"
"""


@pytest.fixture(scope="module")
def built(pytestconfig, tmp_path_factory):
    folder = tmp_path_factory.mktemp("portable")
    driver = folder / "c++"
    driver.write_text(DRIVER)
    driver.chmod(0o755)
    sources = pathlib.Path(pytestconfig.getoption("sources"))
    build = folder / "build"
    configured = subprocess.run(
        ["cmake", "-S", sources, "-B", build, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
         f"-DCMAKE_CXX_COMPILER={driver}", "-DSTAPEL_TESTS=OFF"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert configured.returncode == 0, configured.stdout
    compiled = subprocess.run(["cmake", "--build", build, "--verbose"], stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, text=True)
    assert compiled.returncode == 0, compiled.stdout
    return build, compiled.stdout


def test_program_builds_without_the_rejected_flags(built):
    build, log = built
    assert "-Wl,-z" not in log
    assert "-fstack-protector-strong" in log  # what the compiler takes stays


def test_program_runs_a_session(built):
    build, _ = built
    done = subprocess.run([build / "stapel"], input=b"5 7 0 -1\n", stdout=subprocess.PIPE,
                          start_new_session=True, timeout=60)
    assert done.stdout == BANNER + PROMPT * 3 + answer(7) + PROMPT
    assert done.returncode == 0
