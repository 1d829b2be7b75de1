"""The sources configured and built in ways other than the presets, as other
systems, packagers and users build them: each build leaves out or keeps the
flags it should, and its program runs a session."""

import os
import pathlib
import subprocess

import pytest

from conftest import patience
from sessions import BANNER, PROMPT, answer

# Fails a link that passes -z to the linker, as an unknown option would, as
# the linkers of macOS and other systems do.
WITHOUT_Z = """#!/bin/sh
for argument; do
    case $argument in
    -Wl,-z*|-z) echo "ld: unknown option: $argument" >&2; exit 1 ;;
    esac
done
exec g++ "$@"
"""

# A compiler that fortifies by itself, at a level above the project's, as
# several distributions' GCC do.
FORTIFYING = """#!/bin/sh
exec g++ -D_FORTIFY_SOURCE=3 "$@"
"""


def packager_flags():
    """Debian's flags for a package build, as a packager passes them."""
    return {name: subprocess.run(["dpkg-buildflags", "--get", name], check=True,
                                 stdout=subprocess.PIPE, text=True).stdout.strip()
            for name in ["CPPFLAGS", "CXXFLAGS", "LDFLAGS"]}


def compile_lines(log):
    return [line for line in log.splitlines() if " -c " in line and "/src/" in line]


def linker_without_z(log):
    assert "-Wl,-z" not in log
    assert "-fstack-protector-strong" in log  # what the compiler takes stays


def compiler_that_fortifies(log):
    assert "redefined" not in log
    assert all("-D_FORTIFY_SOURCE=2" not in line for line in compile_lines(log))


def no_build_type(log):
    assert all(" -O3 " in line for line in compile_lines(log))  # Release


def packager_decides(log):
    lines = compile_lines(log)
    assert lines
    for line in lines:
        assert " -O2 " in line and " -O3 " not in line, line
        assert "-D_FORTIFY_SOURCE=2" in line and "-fstack-protector-strong" in line


# Each build: the compiler driver it is made with (None for the default),
# its configure options, its environment, and what its build log must show.
BUILDS = {
    "linker without -z options": (WITHOUT_Z, ["-DCMAKE_BUILD_TYPE=Release"], {},
                                  linker_without_z),
    "compiler that fortifies by itself": (FORTIFYING, ["-DCMAKE_BUILD_TYPE=Release"], {},
                                          compiler_that_fortifies),
    "no build type": (None, [], {}, no_build_type),
    "packager's flags with build type None": (None, ["-DCMAKE_BUILD_TYPE=None"], "packager",
                                              packager_decides),
}


@pytest.fixture(params=BUILDS.values(), ids=BUILDS.keys())
def built(request, pytestconfig, tmp_path):
    driver_script, options, environment, check = request.param
    if environment == "packager":
        environment = packager_flags()
    if driver_script:
        driver = tmp_path / "c++"
        driver.write_text(driver_script)
        driver.chmod(0o755)
        options = options + [f"-DCMAKE_CXX_COMPILER={driver}"]
    sources = pathlib.Path(pytestconfig.getoption("sources"))
    build = tmp_path / "build"
    configured = subprocess.run(
        ["cmake", "-S", sources, "-B", build, "-G", "Ninja", "-DSTAPEL_TESTS=OFF", *options],
        env=dict(os.environ, **environment), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        text=True)
    assert configured.returncode == 0, configured.stdout
    compiled = subprocess.run(["cmake", "--build", build, "--verbose", "--parallel", "2",
                               "--target", "stapel"],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert compiled.returncode == 0, compiled.stdout
    return build, compiled.stdout, check


def test_build_takes_the_flags_it_should_and_runs_a_session(built):
    build, log, check = built
    check(log)
    done = subprocess.run([build / "stapel"], input=b"5 7 0 -1\n", stdout=subprocess.PIPE,
                          start_new_session=True, timeout=patience())
    assert done.stdout == BANNER + PROMPT * 3 + answer(7) + PROMPT
    assert done.returncode == 0
