"""The packages made by a user who is not root, in a build tree of their
own, as the README tells it: the user installs the build into their home,
runs the package suites, which make and check the packages, and then the
uninstall removes the user's install.  cpack and the source release write
nothing outside the build tree and leave no temporary file.  Run as root,
the test makes a clone of the sources owned by nobody and runs all as
nobody; else as the user who runs it."""

import os
import pathlib
import shutil
import subprocess
import tempfile

from conftest import as_nobody, committed_files, copy_of_the_sources
from rebuild import configure_like
from test_install import INSTALLED, files_in


def as_the_user(command, cwd, home, **options):
    if os.geteuid() == 0:
        return as_nobody(command, cwd, home=home, **options)
    return subprocess.run([str(part) for part in command], cwd=cwd,
                          env=dict(os.environ, HOME=str(home)), **options)


def test_packages_are_made_by_a_user_who_is_not_root_beside_their_install(pytestconfig):
    sources = pathlib.Path(pytestconfig.getoption("sources"))
    home = pathlib.Path(tempfile.mkdtemp(prefix="stapel-user-"))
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
        if os.geteuid() == 0:
            subprocess.run(["chown", "-R", "nobody:nogroup", home], check=True)
        build = copy / "build"
        prefix = home / ".local"

        def step(*command):
            done = as_the_user(["env", f"TMPDIR={temporary}", *command], copy, home,
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                               timeout=800)
            assert done.returncode == 0, done.stdout
            return done.stdout

        step(*configure_like(pytestconfig.getoption("packages"), sources, copy, build,
                             "-DSTAPEL_REQUIRE_TESTS=ON"))
        step("cmake", "--build", build, "--parallel", "2")
        step("cmake", "--install", build, "--prefix", prefix)
        assert files_in(prefix) == INSTALLED
        tested = step("ctest", "--test-dir", build, "-L", "package", "-LE", "rebuild",
                      "--output-on-failure", "--parallel", "2")
        assert "tests passed" in tested
        assert files_in(prefix) == INSTALLED
        step("cmake", "--build", build, "--target", "uninstall")
        assert not prefix.exists(), files_in(prefix)
        written = [path for path in home.iterdir() if path.name not in ("stapel", "tmp")]
        assert not written, written
        left = list(temporary.iterdir())
        assert not left, left
    finally:
        shutil.rmtree(home, ignore_errors=True)
