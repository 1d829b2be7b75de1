"""The README's uninstall, after installs into folders of the test's own,
one after the other: it removes what the last install put there and the
folders it made, also after cpack has made the packages from the build tree
since, and leaves every other file and folder."""

import subprocess

import pytest

# With the install suite's fixtures: the build tree, the test's own list, and
# the check that the build tree's list stays as it was.
from test_install import INSTALLED, build, files_in, install, own_list, users_list_stays, \
    with_list


def uninstall(build, own_list):
    done = subprocess.run(["cmake", "--build", build, "--target", "uninstall"],
                          env=with_list(own_list), stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=120)
    assert done.returncode == 0, done.stdout
    return done.stdout


def everything_in(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*"))


def test_nothing_is_left_after_cpack_made_the_packages(build, own_list, tmp_path):
    # cpack installs from the build tree too; pointed at the test's list, it
    # leaves it alone all the same.
    prefix = tmp_path / "prefix"
    install(build, prefix, own_list)
    subprocess.run(["cpack", "-G", "DEB", "-B", tmp_path / "packages",
                    "--config", build / "CPackConfig.cmake"], env=with_list(own_list),
                   check=True, stdout=subprocess.DEVNULL, timeout=300)
    assert list((tmp_path / "packages").glob("*.deb"))
    uninstall(build, own_list)
    assert not prefix.exists(), everything_in(prefix)
    assert not own_list.exists()
    assert "Nothing to uninstall" in uninstall(build, own_list)


def test_nothing_is_left_of_an_install_into_the_same_prefix_twice(build, own_list, tmp_path):
    prefix = tmp_path / "pre fix 'twice'"
    install(build, prefix, own_list)
    install(build, prefix, own_list)
    uninstall(build, own_list)
    assert everything_in(tmp_path) == []


def test_nothing_is_left_under_destdir(build, own_list, tmp_path):
    staged = tmp_path / "staged here"
    install(build, "/usr", own_list, destdir=staged)
    assert files_in(staged / "usr") == INSTALLED
    uninstall(build, own_list)
    assert everything_in(tmp_path) == []


def test_nothing_is_left_of_an_install_into_a_relative_prefix(build, own_list, tmp_path):
    install(build, "pre fix", own_list, cwd=tmp_path)
    assert files_in(tmp_path / "pre fix") == INSTALLED
    uninstall(build, own_list)
    assert everything_in(tmp_path) == []


def test_folders_that_were_there_before_stay(build, own_list, tmp_path):
    (tmp_path / "share/man").mkdir(parents=True)
    install(build, tmp_path, own_list)
    uninstall(build, own_list)
    assert everything_in(tmp_path) == ["share", "share/man"]


def test_a_file_changed_since_the_install_stays(build, own_list, tmp_path):
    install(build, tmp_path, own_list)
    changed = tmp_path / "share/doc/stapel/copyright"
    changed.write_text("another's\n")
    assert "changed after the install" in uninstall(build, own_list)
    assert everything_in(tmp_path) == ["share", "share/doc", "share/doc/stapel",
                                       "share/doc/stapel/copyright"]
    assert changed.read_text() == "another's\n"


def test_an_earlier_install_elsewhere_stays(build, own_list, tmp_path):
    install(build, tmp_path / "earlier", own_list)
    install(build, tmp_path / "last", own_list)
    uninstall(build, own_list)
    assert files_in(tmp_path / "earlier") == INSTALLED
    assert not (tmp_path / "last").exists()


@pytest.mark.parametrize("name", ["notes", ".notes"])
def test_a_file_put_into_a_folder_the_install_made_stays(build, own_list, tmp_path, name):
    install(build, tmp_path, own_list)
    (tmp_path / "share/doc/stapel" / name).write_text("another's\n")
    uninstall(build, own_list)
    assert everything_in(tmp_path) == ["share", "share/doc", "share/doc/stapel",
                                       f"share/doc/stapel/{name}"]
