"""The build made a second time, from a copy of the sources in another
folder, with the same preset and the same SOURCE_DATE_EPOCH (or, where it is
not set, the last commit's time, as cpack takes it): the program and every
package, the source release included, are the same bytes as the build's own,
and each package's checksum file holds for it."""

import hashlib
import os
import pathlib
import shutil
import subprocess

import pytest

from conftest import last_commit_time, tracked_files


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
    """The files that git tracks, or outside a checkout every file but the
    build trees: what the sources are, without what a run left beside them."""
    tracked = tracked_files(sources)
    if tracked is None:
        shutil.copytree(sources, copy, ignore=lambda folder, names:
                        ["build"] if pathlib.Path(folder) == sources else [])
        return
    for name in tracked:
        (copy / name).parent.mkdir(parents=True, exist_ok=True)
        shutil.copy2(sources / name, copy / name)


@pytest.fixture(scope="module")
def rebuilt(pytestconfig, build, tmp_path_factory):
    sources = pathlib.Path(pytestconfig.getoption("sources"))
    epoch = source_date_epoch(sources)
    if epoch is None:
        pytest.skip("neither SOURCE_DATE_EPOCH nor a git checkout gives the packages a time of "
                    "their own, so no two builds can be the same")
    preset = pytestconfig.getoption("preset")
    copy = tmp_path_factory.mktemp("rebuilt") / "stapel"
    copy_sources(sources, copy)
    run("cmake", "--preset", preset, "-DSTAPEL_TESTS=OFF", cwd=copy)
    run("cmake", "--build", "--preset", preset, cwd=copy)
    rebuilt = copy / "build" / preset
    environment = dict(os.environ, SOURCE_DATE_EPOCH=epoch)
    run("cpack", cwd=rebuilt, env=environment)
    if list(build.glob("*.tar.gz.sha256")):
        run("cpack", "--config", "CPackSourceConfig.cmake", cwd=rebuilt, env=environment)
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
