"""The build made a second time from a copy of the sources without git, in
another folder on another file system where there is one (/dev/shm), under
the umask 077 and, when run as root, as the user nobody, with the build's
generator and settings, preset or none, and the same SOURCE_DATE_EPOCH (or,
where it is not set, the last commit's time or a source release's, as cpack
takes it): the program and every package are the same bytes as the build's
own, and each package's checksum file holds for it."""

import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import tempfile

import pytest

from conftest import as_nobody, copy_of_the_sources, last_commit_time
from rebuild import configure_like

# A bounded build, beside the other tests that CTest runs at the same time.
BUILD_JOBS = 2
UMASK = 0o077


def run(command, cwd, env=None):
    """The command under the umask, as nobody when run as root."""
    options = dict(stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                   preexec_fn=lambda: os.umask(UMASK), timeout=1200)
    if os.geteuid() == 0:
        done = as_nobody(command, cwd, **options) if env is None else \
            as_nobody(["env", *[f"{key}={value}" for key, value in env.items()], *command], cwd,
                      **options)
    else:
        done = subprocess.run([str(part) for part in command], cwd=cwd,
                              env=dict(os.environ, **(env or {})), **options)
    assert done.returncode == 0, done.stdout


def packages_in(build):
    """The packages that cpack made in a build tree, each with its checksum
    file beside it, but the source release, which git archive makes of the
    last commit."""
    return sorted(checksum.with_suffix("") for checksum in build.glob("*.sha256")
                  if not checksum.name.endswith(".tar.gz.sha256"))


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


@pytest.fixture(scope="module")
def build(pytestconfig):
    return pathlib.Path(pytestconfig.getoption("packages"))


def release_time(sources):
    """The commit's time that git archive wrote into a source release, or
    None."""
    found = re.search(r'"([0-9]+)"', (sources / "cmake/release_time.cmake").read_text())
    return found[1] if found else None


def source_date_epoch(sources):
    """The time the packages carry: SOURCE_DATE_EPOCH, else the last commit's,
    else a source release's, as cpack takes it (cmake/cpack_options.cmake);
    None in sources that are neither a checkout nor a release."""
    return os.environ.get("SOURCE_DATE_EPOCH") or last_commit_time(sources) or \
        release_time(sources)


def other_file_system():
    """A folder on a file system other than the build's, where there is one."""
    shm = pathlib.Path("/dev/shm")
    where = shm if shm.is_dir() and os.access(shm, os.W_OK) else None
    return pathlib.Path(tempfile.mkdtemp(prefix="stapel-rebuilt-", dir=where))


@pytest.fixture(scope="module")
def rebuilt(pytestconfig, build):
    sources = pathlib.Path(pytestconfig.getoption("sources"))
    epoch = source_date_epoch(sources)
    if epoch is None:
        pytest.skip("neither SOURCE_DATE_EPOCH nor a git checkout nor a source release gives the "
                    "packages a time of their own, so no two builds can be the same")
    folder = other_file_system()
    try:
        copy = folder / "stapel"
        copy_of_the_sources(sources, copy)
        if os.geteuid() == 0:
            subprocess.run(["chown", "-R", "nobody:nogroup", folder], check=True)
        rebuilt = copy / "build"
        run(configure_like(build, sources, copy, rebuilt, "-DSTAPEL_TESTS=OFF"), copy)
        run(["cmake", "--build", rebuilt, "--parallel", str(BUILD_JOBS)], copy)
        run(["cpack"], rebuilt, env={"SOURCE_DATE_EPOCH": epoch})
        yield rebuilt
    finally:
        shutil.rmtree(folder, ignore_errors=True)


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
        subprocess.run(["sha256sum", "--check", "--strict", package.name + ".sha256"], cwd=build,
                       check=True, stdout=subprocess.DEVNULL)
