"""The package suites run by a user who is not root, on a build tree of their
own: making the packages and the source release writes nothing outside the
build tree, and every package suite passes.  Run as root, the test makes a
copy of the sources owned by nobody and runs the suites as nobody."""

import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from conftest import RELEASE_LIST, committed_files, copy_files, working_tree_files

# Where an earlier version of the build staged the source release, outside
# every build tree.
OUTSIDE = pathlib.Path("/release_files")


def copy_sources(sources, copy):
    """A clone with the sources' working tree, or a copy of an unpacked
    release's files and their list."""
    files = working_tree_files(sources)
    if committed_files(sources) is None:
        files[RELEASE_LIST] = 0o644
    else:
        subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", sources, copy], check=True)
    copy_files(sources, copy, files)


def as_nobody(command, cwd, home):
    return subprocess.run(["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
                           *command], cwd=cwd, env=dict(os.environ, HOME=str(home)),
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=1500)


def test_package_suites_pass_for_a_user_who_is_not_root(pytestconfig):
    if os.geteuid() != 0:
        pytest.skip("the suites run as a user who is not root already")
    sources = pathlib.Path(pytestconfig.getoption("sources"))
    preset = pytestconfig.getoption("preset")
    outside_before = OUTSIDE.stat().st_mtime_ns if OUTSIDE.exists() else None
    home = pathlib.Path(tempfile.mkdtemp(prefix="stapel-nobody-"))
    try:
        copy = home / "stapel"
        copy_sources(sources, copy)
        subprocess.run(["chown", "-R", "nobody:nogroup", home], check=True)
        for step in [["cmake", "--preset", preset, "-DSTAPEL_REQUIRE_TESTS=ON"],
                     ["cmake", "--build", "--preset", preset, "--parallel", "2"],
                     ["ctest", "--preset", preset, "-L", "package", "--parallel", "2"]]:
            done = as_nobody(step, copy, home)
            assert done.returncode == 0, done.stdout
        assert "tests passed" in done.stdout
    finally:
        shutil.rmtree(home, ignore_errors=True)
    outside_after = OUTSIDE.stat().st_mtime_ns if OUTSIDE.exists() else None
    assert outside_after == outside_before
