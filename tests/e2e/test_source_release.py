"""The source release that the build made by git archive: exactly the files
of the last commit under stapel-VERSION/, owned by root with the modes 644
and 755, the same bytes when made again from a clone, and a program built
from it by the README's own commands, without git, that installs, runs and
is packed without the time of a checkout that it lies in.  Sources that are
no checkout of their own, or a checkout that git cannot read or that has no
commit, are refused, and so is cpack's own source package, with the command
that makes the release."""

import hashlib
import io
import os
import pathlib
import shutil
import subprocess
import tarfile
import time

import pytest

from conftest import committed_files, copy_of_the_sources
from sessions import BANNER, PROMPT, answer
from test_install import INSTALLED, files_in


@pytest.fixture(scope="module")
def sources(pytestconfig):
    return pathlib.Path(pytestconfig.getoption("sources"))


@pytest.fixture(scope="module")
def release(pytestconfig, sources):
    if committed_files(sources) is None:
        pytest.skip("the sources are no git checkout, of whose last commit a release is made")
    releases = list(pathlib.Path(pytestconfig.getoption("packages")).glob("stapel-*.tar.gz"))
    assert len(releases) == 1, releases
    return releases[0]


def test_holds_exactly_the_committed_files(sources, release):
    committed = committed_files(sources)
    top = release.name[:-len(".tar.gz")]
    with tarfile.open(release) as archive:
        members = archive.getmembers()
    files = [member for member in members if member.isfile()]
    assert [member.name for member in files] == [f"{top}/{path}" for path in committed]
    assert {member.name: member.mode for member in files} == {
        f"{top}/{path}": mode for path, mode in committed.items()}
    assert all(member.isdir() and member.mode == 0o755 for member in members
               if member not in files)
    assert all(member.uname == "root" and member.uid == 0 and member.gid == 0
               for member in members)


# The last commit's time of a checkout that the release is unpacked in,
# which is not the release's own: no file of its packages may carry it.
OUTER_COMMIT_TIME = 1000000000


def checkout_with_a_commit(folder, time):
    subprocess.run(["git", "init", "--quiet", folder], check=True)
    subprocess.run(["git", "-c", "user.name=outer", "-c", "user.email=outer@example.org",
                    "commit", "--quiet", "--allow-empty", "--message=outer"], cwd=folder,
                   env=dict(os.environ, GIT_AUTHOR_DATE=f"@{time} +0000",
                            GIT_COMMITTER_DATE=f"@{time} +0000"), check=True)


def without_a_time():
    return {name: value for name, value in os.environ.items() if name != "SOURCE_DATE_EPOCH"}


def unpack(release, folder):
    with tarfile.open(release) as archive:
        archive.extractall(folder)
    [unpacked] = folder.glob("stapel-*")
    assert not (unpacked / ".git").exists()
    return unpacked


def build_and_run_by_the_readme(unpacked):
    """The README's command that builds and starts the program, its input
    from a pipe."""
    return subprocess.run(
        "cmake --preset release && cmake --build --preset release --target stapel && "
        "build/release/stapel", shell=True, cwd=unpacked, input=b"5 7 0 -1\n",
        env=dict(without_a_time(), CMAKE_BUILD_PARALLEL_LEVEL="2"),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True, timeout=600)


def debian_package_made(unpacked):
    """The README's command that makes the Debian package, without git and
    without SOURCE_DATE_EPOCH."""
    subprocess.run(["cpack", "-G", "DEB"], cwd=unpacked / "build/release", env=without_a_time(),
                   check=True, stdout=subprocess.DEVNULL, timeout=300)
    [package] = (unpacked / "build/release").glob("stapel_*.deb")
    return package


@pytest.fixture(scope="module")
def first_copy(release, tmp_path_factory):
    """The release unpacked inside another checkout, as a packager's export
    may be, built and run by the README, and its Debian package made."""
    outer = tmp_path_factory.mktemp("outer")
    checkout_with_a_commit(outer, OUTER_COMMIT_TIME)
    unpacked = unpack(release, outer)
    done = build_and_run_by_the_readme(unpacked)
    assert done.returncode == 0, done.stderr.decode()
    package = debian_package_made(unpacked)
    return unpacked, done, package, time.time()


def test_builds_installs_and_runs_by_the_readme(first_copy, tmp_path):
    unpacked, done, _, _ = first_copy
    assert done.stdout.endswith(BANNER + PROMPT * 3 + answer(7) + PROMPT)
    # A release knows the time its packages carry.
    assert b"the packages carry the time they are made" not in done.stderr
    prefix = tmp_path / "installed"
    subprocess.run(["cmake", "--install", "build/release", "--prefix", prefix], cwd=unpacked,
                   check=True, stdout=subprocess.DEVNULL)
    assert files_in(prefix) == INSTALLED
    subprocess.run(["cmake", "--build", "build/release", "--target", "uninstall"], cwd=unpacked,
                   check=True, stdout=subprocess.DEVNULL, timeout=300)
    assert not prefix.exists()
    # An unpacked release is no checkout: it makes no release of its own.
    assert "is no git checkout" in joined(make_source_release(unpacked / "build/release").stdout)


def times_in(package):
    files = subprocess.run(["dpkg-deb", "--fsys-tarfile", package], check=True,
                           stdout=subprocess.PIPE).stdout
    with tarfile.open(fileobj=io.BytesIO(files)) as archive:
        return {member.name: member.mtime for member in archive.getmembers()}


def test_packages_carry_the_release_time_and_are_the_same_when_made_again(first_copy, release,
                                                                          tmp_path):
    _, _, package, made = first_copy
    with tarfile.open(release) as archive:
        [commit_time] = {member.mtime for member in archive.getmembers()}
    # Not the time of the checkout around the sources, nor the time made.
    assert set(times_in(package).values()) == {commit_time}
    second = unpack(release, tmp_path)
    assert build_and_run_by_the_readme(second).returncode == 0
    while time.time() < made + 1:
        time.sleep(0.1)
    assert digest(debian_package_made(second)) == digest(package)


@pytest.fixture
def clone(sources, tmp_path):
    """A clone of the sources with the same files in its working tree, so
    that the build files under test are the sources' own."""
    if committed_files(sources) is None:
        pytest.skip("the sources are no git checkout to clone")
    clone = tmp_path / "stapel"
    subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", sources, clone], check=True)
    copy_of_the_sources(sources, clone)
    return clone


def configure(sources, folder="build"):
    build = sources / folder
    subprocess.run(["cmake", "-S", sources, "-B", build, "-G", "Ninja", "-DSTAPEL_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    return build


def make_source_release(build, env=None):
    return subprocess.run(["cmake", "--build", build, "--target", "source_release"], env=env,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=300)


def joined(text):
    """The text with each run of white space one space: CMake wraps its
    messages where the length of the paths in them puts the line ends."""
    return " ".join(text.split())


def digest(path):
    return hashlib.sha256(path.read_bytes()).hexdigest()


def test_made_again_from_a_clone_is_the_same_and_holds_only_what_is_committed(clone, release):
    # Changes not yet committed and untracked files stay out.
    readme = clone / "README.md"
    readme.write_bytes(readme.read_bytes() + b"not committed\n")
    (clone / "untracked.txt").write_text("untracked\n")
    build = configure(clone)
    done = make_source_release(build)
    assert done.returncode == 0, done.stdout
    made = build / release.name
    assert digest(made) == digest(release)
    subprocess.run(["sha256sum", "--check", "--strict", made.name + ".sha256"], cwd=build,
                   check=True, stdout=subprocess.DEVNULL)


def test_checkout_that_git_cannot_read_is_refused(clone):
    build = configure(clone)
    done = make_source_release(build, env=dict(os.environ, GIT_DIR=str(clone / "nonexistent")))
    assert done.returncode != 0
    assert "is no git checkout that git can read" in joined(done.stdout)
    assert not list(build.glob("stapel-*.tar.gz"))


def test_checkout_without_a_commit_is_refused(clone, tmp_path):
    empty = tmp_path / "empty"
    shutil.copytree(clone, empty, ignore=shutil.ignore_patterns(".git", "build"))
    subprocess.run(["git", "init", "--quiet", empty], check=True)
    build = configure(empty)
    done = make_source_release(build)
    assert done.returncode != 0
    assert "has no commit yet" in joined(done.stdout)
    assert not list(build.glob("stapel-*.tar.gz"))


def test_cpack_refuses_a_source_package_and_names_the_command_that_makes_the_release(clone):
    # A build folder whose name a shell would split and whose quote would
    # end a quoted word.
    build = configure(clone, "build 'of' it")
    done = subprocess.run(["cpack", "--config", "CPackSourceConfig.cmake"], cwd=build,
                          stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                          timeout=300)
    assert done.returncode != 0
    assert "made by git archive, not by cpack" in joined(done.stdout)
    [command] = [line.strip() for line in done.stdout.splitlines()
                 if line.strip().startswith("cmake --build ")]
    subprocess.run(command, shell=True, check=True, stdout=subprocess.DEVNULL, timeout=300)
    assert sorted(path.name for path in build.glob("stapel-*")) == [
        "stapel-1.0.tar.gz", "stapel-1.0.tar.gz.sha256"]
