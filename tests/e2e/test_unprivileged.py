"""The packages made by a user who is not root, in a build tree of their
own: cpack and the source release write nothing outside the build tree and
leave no temporary file, and the package suites that look at what was made
pass.  Run as root, the test makes a clone of the sources owned by nobody
and runs them as nobody."""

import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from conftest import as_nobody, committed_files, copy_of_the_sources
from rebuild import configure_like


def test_packages_are_made_by_a_user_who_is_not_root(pytestconfig):
    if os.geteuid() != 0:
        pytest.skip("the suites run as a user who is not root already")
    sources = pathlib.Path(pytestconfig.getoption("sources"))
    home = pathlib.Path(tempfile.mkdtemp(prefix="stapel-nobody-"))
    try:
        copy = home / "stapel"
        # Temporary files go into a folder of the run's own, where no other
        # run on the machine puts any.
        temporary = home / "tmp"
        temporary.mkdir()
        if committed_files(sources) is not None:
            subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", sources, copy],
                           check=True)
        copy_of_the_sources(sources, copy)
        subprocess.run(["chown", "-R", "nobody:nogroup", home], check=True)
        build = copy / "build"
        for step in [configure_like(pytestconfig.getoption("packages"), sources, copy, build,
                                    "-DSTAPEL_REQUIRE_TESTS=ON"),
                     ["cmake", "--build", build, "--parallel", "2"],
                     ["ctest", "--test-dir", build, "-L", "package", "-LE", "rebuild",
                      "--output-on-failure", "--parallel", "2"]]:
            done = as_nobody(["env", f"TMPDIR={temporary}", *step], copy, home=home,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                             timeout=800)
            assert done.returncode == 0, done.stdout
        assert "tests passed" in done.stdout
        written = [path for path in home.iterdir() if path.name not in ("stapel", "tmp")]
        assert not written, written
        left = list(temporary.iterdir())
        assert not left, left
    finally:
        shutil.rmtree(home, ignore_errors=True)
