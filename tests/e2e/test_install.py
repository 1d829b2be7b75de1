"""The README's install into a fresh prefix: the program, its man page and
the copyright file, without the files that belong to the Debian package
alone.  The tests' installs and uninstalls name a list of their own, and the
build tree's list, which names the install of whoever uses the build tree,
stays as it was."""

import os
import pathlib
import shutil
import subprocess

import pytest

# Not the Debian package's own files: its changelog and lintian's overrides.
INSTALLED = ["bin/stapel", "share/doc/stapel/copyright", "share/man/man1/stapel.1.gz"]


def files_in(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*") if path.is_file())


@pytest.fixture(scope="module")
def build(pytestconfig):
    return pathlib.Path(pytestconfig.getoption("packages"))


@pytest.fixture
def own_list(tmp_path_factory):
    """The list of the test's installs, in a folder of its own."""
    return tmp_path_factory.mktemp("list") / "installed_files.txt"


@pytest.fixture(autouse=True)
def users_list_stays(build):
    """The build tree's list, or its absence, as before the test."""
    users_list = build / "installed_files.txt"
    before = users_list.read_bytes() if users_list.exists() else None
    yield
    assert (users_list.read_bytes() if users_list.exists() else None) == before, \
        "a test's install or uninstall changed the build tree's list"


def with_list(own_list, **variables):
    return dict(os.environ, STAPEL_INSTALL_LIST=str(own_list), **variables)


def install(build, prefix, own_list, destdir=None, cwd=None):
    env = with_list(own_list, DESTDIR=str(destdir)) if destdir else with_list(own_list)
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], env=env, cwd=cwd,
                   check=True, stdout=subprocess.DEVNULL, timeout=120)


def test_installs_the_program_but_not_the_debian_files(pytestconfig, build, own_list):
    prefix = pathlib.Path(pytestconfig.getoption("prefix"))
    shutil.rmtree(prefix, ignore_errors=True)
    install(build, prefix, own_list)
    assert files_in(prefix) == INSTALLED
    assert f"prefix {prefix}\n" in own_list.read_text()
