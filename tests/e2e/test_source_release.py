"""The source release that cpack made in the build tree: exactly the files
of the last commit and their list, under stapel-VERSION/, in sorted order,
and a program built from it by the README's own commands, without git, that
installs and runs.  Made from a checkout that git cannot read or that has
no commit, cpack refuses."""

import os
import pathlib
import shutil
import subprocess
import tarfile

import pytest

from conftest import RELEASE_LIST, committed_files, release_list
from sessions import BANNER, PROMPT, answer


@pytest.fixture(scope="module")
def release(pytestconfig):
    releases = list(pathlib.Path(pytestconfig.getoption("packages")).glob("stapel-*.tar.gz"))
    assert len(releases) == 1, releases
    return releases[0]


def test_holds_exactly_the_committed_files_and_their_list(pytestconfig, release):
    committed = committed_files(pytestconfig.getoption("sources"))
    if committed is None:
        pytest.skip("the sources are no git checkout, so there is no commit to compare with")
    top = release.name[:-len(".tar.gz")]
    with tarfile.open(release) as archive:
        members = archive.getmembers()
        listed = archive.extractfile(f"{top}/{RELEASE_LIST}").read().decode()
    assert [member.name for member in members] == sorted(member.name for member in members)
    assert all(member.isfile() and member.uname == "root" and member.uid == 0
               for member in members)
    files = {member.name: member.mode for member in members}
    assert files == {f"{top}/{path}": mode
                     for path, mode in {**committed, RELEASE_LIST: 0o644}.items()}
    assert listed == release_list(committed)


def test_builds_installs_and_runs_by_the_readme(release, tmp_path):
    with tarfile.open(release) as archive:
        archive.extractall(tmp_path)
    [sources] = tmp_path.iterdir()
    assert not (sources / ".git").exists()
    # The README's command that builds and starts the program, its input
    # from a pipe; then its command that installs it.
    done = subprocess.run(
        "cmake --preset release && cmake --build --preset release --target stapel && "
        "build/release/stapel", shell=True, cwd=sources, input=b"5 7 0 -1\n",
        env=dict(os.environ, CMAKE_BUILD_PARALLEL_LEVEL="2"),
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, start_new_session=True, timeout=600)
    assert done.returncode == 0, done.stderr.decode()
    assert done.stdout.endswith(BANNER + PROMPT * 3 + answer(7) + PROMPT)
    prefix = tmp_path / "installed"
    subprocess.run(["cmake", "--install", "build/release", "--prefix", prefix], cwd=sources,
                   check=True, stdout=subprocess.DEVNULL)
    installed = sorted(str(path.relative_to(prefix)) for path in prefix.rglob("*")
                       if path.is_file())
    assert installed == ["bin/stapel", "share/doc/stapel/changelog.Debian.gz",
                         "share/doc/stapel/copyright", "share/man/man1/stapel.1.gz"]


@pytest.fixture(scope="module")
def configured_clone(pytestconfig, tmp_path_factory):
    """A clone of the sources with the same files in its working tree, so
    that the build files under test are the sources' own; configured, for
    cpack's source release."""
    sources = pathlib.Path(pytestconfig.getoption("sources"))
    committed = committed_files(sources)
    if committed is None:
        pytest.skip("the sources are no git checkout to clone")
    clone = tmp_path_factory.mktemp("clone") / "stapel"
    subprocess.run(["git", "clone", "--quiet", "--no-hardlinks", sources, clone], check=True)
    for path in committed:
        if (sources / path).is_file():
            shutil.copy2(sources / path, clone / path)
    configure(clone)
    return clone


def configure(sources):
    subprocess.run(["cmake", "-S", sources, "-B", sources / "build", "-DSTAPEL_TESTS=OFF"],
                   check=True, stdout=subprocess.DEVNULL)


def make_source_release(sources, env=None):
    return subprocess.run([shutil.which("cpack"), "--config", "CPackSourceConfig.cmake"],
                          cwd=sources / "build", env=env, stdout=subprocess.PIPE,
                          stderr=subprocess.STDOUT, text=True, timeout=300)


def test_changes_not_committed_stay_out(configured_clone):
    readme = configured_clone / "README.md"
    committed = readme.read_bytes()
    readme.write_bytes(committed + b"not committed\n")
    (configured_clone / "untracked.txt").write_text("untracked\n")
    try:
        assert make_source_release(configured_clone).returncode == 0
    finally:
        readme.write_bytes(committed)
        (configured_clone / "untracked.txt").unlink()
    [release] = (configured_clone / "build").glob("stapel-*.tar.gz")
    with tarfile.open(release) as archive:
        names = archive.getnames()
        assert archive.extractfile(release.name[:-len(".tar.gz")] + "/README.md").read() == \
            committed
    assert not any(name.endswith("untracked.txt") for name in names)


def test_checkout_that_git_cannot_read_is_refused(configured_clone):
    done = make_source_release(configured_clone, env=dict(os.environ, PATH="/nonexistent"))
    assert done.returncode != 0
    assert "git cannot read the checkout" in done.stdout


def test_checkout_without_a_commit_is_refused(configured_clone, tmp_path):
    empty = tmp_path / "stapel"
    shutil.copytree(configured_clone, empty, ignore=shutil.ignore_patterns(".git", "build"))
    subprocess.run(["git", "init", "--quiet", empty], check=True)
    configure(empty)
    done = make_source_release(empty)
    assert done.returncode != 0
    assert "has no commit yet" in done.stdout
    assert not list((empty / "build").glob("stapel-*.tar.gz"))
