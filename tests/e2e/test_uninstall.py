"""The README's uninstall: after the install of test_install.py and the
packages made and checked in the same build tree since, nothing of the
program is left.  Then, one after the other, installs into folders of the
test's own: the uninstall removes what the last install put there and the
folders it made, and leaves every other file and folder."""

import os
import pathlib
import subprocess

import pytest

from test_install import INSTALLED, files_in


@pytest.fixture(scope="module")
def build(pytestconfig):
    return pathlib.Path(pytestconfig.getoption("packages"))


def install(build, prefix, destdir=None, cwd=None):
    env = dict(os.environ, DESTDIR=str(destdir)) if destdir else None
    subprocess.run(["cmake", "--install", build, "--prefix", prefix], env=env, cwd=cwd,
                   check=True, stdout=subprocess.DEVNULL, timeout=120)


def uninstall(build):
    done = subprocess.run(["cmake", "--build", build, "--target", "uninstall"],
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=120)
    assert done.returncode == 0, done.stdout
    return done.stdout


def everything_in(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*"))


def test_nothing_is_left_after_the_packages_were_made(pytestconfig, build):
    prefix = pathlib.Path(pytestconfig.getoption("prefix"))
    assert list(build.glob("*.deb")), "cpack made no package in the build tree since the install"
    assert files_in(prefix) == INSTALLED
    uninstall(build)
    assert not prefix.exists(), everything_in(prefix)
    assert "Nothing to uninstall" in uninstall(build)


def test_nothing_is_left_of_an_install_into_the_same_prefix_twice(build, tmp_path):
    prefix = tmp_path / "pre fix 'twice'"
    install(build, prefix)
    install(build, prefix)
    uninstall(build)
    assert everything_in(tmp_path) == []


def test_nothing_is_left_under_destdir(build, tmp_path):
    staged = tmp_path / "staged here"
    install(build, "/usr", destdir=staged)
    assert files_in(staged / "usr") == INSTALLED
    uninstall(build)
    assert everything_in(tmp_path) == []


def test_nothing_is_left_of_an_install_into_a_relative_prefix(build, tmp_path):
    install(build, "pre fix", cwd=tmp_path)
    assert files_in(tmp_path / "pre fix") == INSTALLED
    uninstall(build)
    assert everything_in(tmp_path) == []


def test_folders_that_were_there_before_stay(build, tmp_path):
    (tmp_path / "share/man").mkdir(parents=True)
    install(build, tmp_path)
    uninstall(build)
    assert everything_in(tmp_path) == ["share", "share/man"]


def test_a_file_changed_since_the_install_stays(build, tmp_path):
    install(build, tmp_path)
    changed = tmp_path / "share/doc/stapel/copyright"
    changed.write_text("another's\n")
    assert "changed after the install" in uninstall(build)
    assert everything_in(tmp_path) == ["share", "share/doc", "share/doc/stapel",
                                       "share/doc/stapel/copyright"]
    assert changed.read_text() == "another's\n"


def test_an_earlier_install_elsewhere_stays(build, tmp_path):
    install(build, tmp_path / "earlier")
    install(build, tmp_path / "last")
    uninstall(build)
    assert files_in(tmp_path / "earlier") == INSTALLED
    assert not (tmp_path / "last").exists()


@pytest.mark.parametrize("name", ["notes", ".notes"])
def test_a_file_put_into_a_folder_the_install_made_stays(build, tmp_path, name):
    install(build, tmp_path)
    (tmp_path / "share/doc/stapel" / name).write_text("another's\n")
    uninstall(build)
    assert everything_in(tmp_path) == ["share", "share/doc", "share/doc/stapel",
                                       f"share/doc/stapel/{name}"]
