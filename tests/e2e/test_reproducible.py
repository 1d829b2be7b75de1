"""The build made a second time, from a copy of the sources in another
folder, with the same preset and the same SOURCE_DATE_EPOCH: the program and
every package are the same bytes as the build's own, and each package's
checksum file holds for it."""

import hashlib
import os
import pathlib
import shutil
import subprocess

import pytest


def run(*command, cwd):
    subprocess.run([str(part) for part in command], cwd=cwd, check=True,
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


@pytest.fixture(scope="module")
def rebuilt(pytestconfig, tmp_path_factory):
    if not os.environ.get("SOURCE_DATE_EPOCH"):
        pytest.fail("SOURCE_DATE_EPOCH is not set, so the packages hold the time they were made")
    sources = pathlib.Path(pytestconfig.getoption("sources"))
    preset = pytestconfig.getoption("preset")
    copy = tmp_path_factory.mktemp("rebuilt") / "stapel"
    shutil.copytree(sources, copy, ignore=lambda folder, names:
                    ["build", ".git"] if pathlib.Path(folder) == sources else [])
    run("cmake", "--preset", preset, "-DSTAPEL_TESTS=OFF", cwd=copy)
    run("cmake", "--build", "--preset", preset, cwd=copy)
    rebuilt = copy / "build" / preset
    run("cpack", cwd=rebuilt)
    return rebuilt


def test_program_is_the_same(stapel, rebuilt):
    program = pathlib.Path(stapel)
    assert digest(rebuilt / program.name) == digest(program)


def test_packages_are_the_same(build, rebuilt):
    packages = packages_in(build)
    assert packages, "cpack made no package"
    assert [package.name for package in packages_in(rebuilt)] == \
        [package.name for package in packages]
    for package in packages:
        assert digest(rebuilt / package.name) == digest(package), package.name


def test_each_package_matches_its_checksum(build):
    for package in packages_in(build):
        run("sha256sum", "--check", "--strict", package.name + ".sha256", cwd=build)
