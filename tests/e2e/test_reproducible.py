"""The build made a second time, from a copy of the sources in another
folder on another file system where there is one (/dev/shm), with the same
preset and the same SOURCE_DATE_EPOCH (or, where it is not set, the last
commit's time, as cpack takes it): the program and every package, the source
release included, are the same bytes as the build's own, and each package's
checksum file holds for it.  The copy is laid out as an unpacked source
release of the sources' working tree, with its list of files."""

import hashlib
import os
import pathlib
import shutil
import subprocess
import tempfile

import pytest

from conftest import (RELEASE_LIST, copy_files, git, last_commit_time, release_list,
                      working_tree_files)


# A bounded build, beside the other tests that CTest runs at the same time.
BUILD_JOBS = 2


def run(*command, cwd, env=None):
    subprocess.run([str(part) for part in command], cwd=cwd, env=env, check=True,
                   stdout=subprocess.DEVNULL)


def packages_in(build):
    """The packages that cpack made in a build tree, each with its checksum
    file beside it."""
    return sorted(checksum.with_suffix("") for checksum in build.glob("*.sha256"))


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.fixture(scope="module")
def build(pytestconfig):
    return pathlib.Path(pytestconfig.getoption("packages"))


def source_date_epoch(sources):
    """The time the packages carry: SOURCE_DATE_EPOCH, else the last commit's,
    as cpack takes it (cmake/cpack_options.cmake); None outside a checkout."""
    return os.environ.get("SOURCE_DATE_EPOCH") or last_commit_time(sources)


def copy_sources(sources, copy):
    """An unpacked release of what the sources are, without what a run left
    beside them."""
    files = working_tree_files(sources)
    copy_files(sources, copy, files)
    (copy / RELEASE_LIST).write_text(release_list(files))


def other_file_system(tmp_path_factory):
    """A folder on a file system other than the build's, where there is one."""
    shm = pathlib.Path("/dev/shm")
    if shm.is_dir() and os.access(shm, os.W_OK):
        folder = pathlib.Path(tempfile.mkdtemp(prefix="stapel-rebuilt-", dir=shm))
        return folder
    return tmp_path_factory.mktemp("rebuilt")


def committed_as_is(sources):
    """Whether the working tree holds what the last commit holds, so that a
    source release made from either is the same."""
    if git(sources, "rev-parse", "--git-dir") is None:
        return True
    return git(sources, "status", "--porcelain", "--untracked-files=no") == ""


@pytest.fixture(scope="module")
def rebuilt(pytestconfig, build, tmp_path_factory):
    sources = pathlib.Path(pytestconfig.getoption("sources"))
    epoch = source_date_epoch(sources)
    if epoch is None:
        pytest.skip("neither SOURCE_DATE_EPOCH nor a git checkout gives the packages a time of "
                    "their own, so no two builds can be the same")
    preset = pytestconfig.getoption("preset")
    folder = other_file_system(tmp_path_factory)
    copy = folder / "stapel"
    copy_sources(sources, copy)
    run("cmake", "--preset", preset, "-DSTAPEL_TESTS=OFF", cwd=copy)
    run("cmake", "--build", "--preset", preset, "--parallel", str(BUILD_JOBS), cwd=copy)
    rebuilt = copy / "build" / preset
    environment = dict(os.environ, SOURCE_DATE_EPOCH=epoch)
    run("cpack", cwd=rebuilt, env=environment)
    if list(build.glob("*.tar.gz.sha256")):
        run("cpack", "--config", "CPackSourceConfig.cmake", cwd=rebuilt, env=environment)
    yield rebuilt
    shutil.rmtree(folder, ignore_errors=True)


def test_program_is_the_same(stapel, rebuilt):
    program = pathlib.Path(stapel)
    assert digest(rebuilt / program.name) == digest(program)


def test_packages_are_the_same(build, rebuilt):
    packages = [package for package in packages_in(build) if not is_source_release(package)]
    assert packages, "cpack made no package"
    assert [package.name for package in packages_in(rebuilt)
            if not is_source_release(package)] == [package.name for package in packages]
    for package in packages:
        assert digest(rebuilt / package.name) == digest(package), package.name


def test_source_release_is_the_same(pytestconfig, build, rebuilt):
    releases = [package for package in packages_in(build) if is_source_release(package)]
    if not releases:
        pytest.skip("this build makes no source release")
    if not committed_as_is(pathlib.Path(pytestconfig.getoption("sources"))):
        pytest.skip("tracked files differ from the last commit, of which the build's source "
                    "release is made")
    for release in releases:
        assert digest(rebuilt / release.name) == digest(release), release.name


def is_source_release(package):
    return package.name.endswith(".tar.gz")


def test_each_package_matches_its_checksum(build):
    for package in packages_in(build):
        run("sha256sum", "--check", "--strict", package.name + ".sha256", cwd=build)
