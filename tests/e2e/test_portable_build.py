"""The sources configured and built in ways other than the presets, as other
systems, packagers and users build them: each build leaves out or keeps the
flags it should, and its program runs a session; a fuzz build without Clang
is refused at configure, and a build without a preset keeps every suite."""

import json
import os
import pathlib
import re
import shutil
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


def compile_lines(build):
    """The commands that compile the program's own sources, as CMake
    records them."""
    cache = (build / "CMakeCache.txt").read_text()
    sources = pathlib.Path(re.search(r"^CMAKE_HOME_DIRECTORY:INTERNAL=(.*)$", cache,
                                     re.MULTILINE).group(1)).resolve() / "src"
    commands = json.loads((build / "compile_commands.json").read_text())
    lines = [entry["command"] for entry in commands
             if pathlib.Path(entry["file"]).resolve().parent == sources]
    assert lines
    return lines


def linker_without_z(build, log):
    assert "-Wl,-z" not in log
    assert "-fstack-protector-strong" in log  # what the compiler takes stays


def compiler_that_fortifies(build, log):
    assert "redefined" not in log
    assert all("-D_FORTIFY_SOURCE=2" not in line for line in compile_lines(build))


def no_build_type(build, log):
    assert all(" -O3 " in line for line in compile_lines(build))  # Release


def fuzzer_instrumentation(build, log):
    # Release, but without link-time optimisation, whose link would discard
    # the sections of the coverage hooks.
    for line in compile_lines(build):
        assert " -O3 " in line and "-fsanitize=fuzzer-no-link" in line and "-flto" not in line
    assert (build / "tests/fuzz/fuzz_usage_error").exists()


def packager_decides(build, log):
    for line in compile_lines(build):
        assert " -O2 " in line and " -O3 " not in line, line
        assert "-D_FORTIFY_SOURCE=2" in line and "-fstack-protector-strong" in line


# Each build: the compiler driver it is made with (None for the default, a
# name for one on the PATH), its configure options, its environment, the
# target it builds (None for all), and what it must show.
BUILDS = {
    "linker without -z options": (WITHOUT_Z, ["-DCMAKE_BUILD_TYPE=Release"], {}, "stapel",
                                  linker_without_z),
    "compiler that fortifies by itself": (FORTIFYING, ["-DCMAKE_BUILD_TYPE=Release"], {},
                                          "stapel", compiler_that_fortifies),
    "no build type": (None, [], {}, "stapel", no_build_type),
    "packager's flags with build type None": (None, ["-DCMAKE_BUILD_TYPE=None"], "packager",
                                              "stapel", packager_decides),
    "fuzz targets with Clang and no build type": ("clang++", ["-DSTAPEL_FUZZ=ON"], {}, None,
                                                   fuzzer_instrumentation),
}


@pytest.fixture(params=BUILDS.values(), ids=BUILDS.keys())
def built(request, pytestconfig, tmp_path):
    driver_script, options, environment, target, check = request.param
    if environment == "packager":
        environment = packager_flags()
    tests = "ON" if target is None else "OFF"
    if driver_script and "\n" not in driver_script:
        options = options + [f"-DCMAKE_CXX_COMPILER={shutil.which(driver_script)}"]
    elif driver_script:
        driver = tmp_path / "c++"
        driver.write_text(driver_script)
        driver.chmod(0o755)
        options = options + [f"-DCMAKE_CXX_COMPILER={driver}"]
    sources = pathlib.Path(pytestconfig.getoption("sources"))
    build = tmp_path / "build"
    configured = subprocess.run(
        ["cmake", "-S", sources, "-B", build, "-G", "Ninja", f"-DSTAPEL_TESTS={tests}",
         "-DCMAKE_EXPORT_COMPILE_COMMANDS=ON", *options],
        env=dict(os.environ, **environment), stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
        text=True)
    assert configured.returncode == 0, configured.stdout
    compiled = subprocess.run(["cmake", "--build", build, "--verbose", "--parallel", "2",
                               *(["--target", target] if target else [])],
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert compiled.returncode == 0, compiled.stdout
    return build, compiled.stdout, check


def test_build_takes_the_flags_it_should_and_runs_a_session(built):
    build, log, check = built
    check(build, log)
    done = subprocess.run([build / "stapel"], input=b"5 7 0 -1\n", stdout=subprocess.PIPE,
                          start_new_session=True, timeout=patience())
    assert done.stdout == BANNER + PROMPT * 3 + answer(7) + PROMPT
    assert done.returncode == 0


def configure(sources, build, *options):
    return subprocess.run(["cmake", "-S", sources, "-B", build, "-G", "Ninja", *options],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def test_fuzz_targets_with_gcc_are_refused_naming_clang(pytestconfig, tmp_path):
    done = configure(pytestconfig.getoption("sources"), tmp_path / "build",
                     f"-DCMAKE_CXX_COMPILER={shutil.which('g++')}", "-DSTAPEL_FUZZ=ON")
    assert done.returncode != 0
    assert "need Clang" in done.stdout and "-DCMAKE_CXX_COMPILER=clang++" in done.stdout


def test_debug_build_without_a_preset_keeps_every_suite_and_skips_the_package_checks(
        pytestconfig, tmp_path):
    build = tmp_path / "build"
    done = configure(pytestconfig.getoption("sources"), build, "-DCMAKE_BUILD_TYPE=Debug",
                     "-DSTAPEL_REQUIRE_TESTS=ON")
    assert done.returncode == 0, done.stdout
    listed = subprocess.run(["ctest", "--test-dir", build, "-N"], check=True,
                            stdout=subprocess.PIPE, text=True).stdout
    for suite in ["debian_package", "source_release", "reproducible_build",
                  "unprivileged_packages"]:
        assert f": {suite}\n" in listed, listed
    # The Debian package's checks run no case and need no build to say so.
    skipped = subprocess.run(["ctest", "--test-dir", build, "-R", "^debian_package$", "-V"],
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    assert skipped.returncode == 0, skipped.stdout
    assert "(Skipped)" in skipped.stdout and "need an optimised build" in skipped.stdout
