"""The source release that cpack made in the build tree: exactly the files
that git tracks, under stapel-VERSION/, and a program built from it by the
README's own commands, without git, that installs and runs."""

import pathlib
import subprocess
import tarfile

import pytest

from conftest import tracked_files
from sessions import BANNER, PROMPT, answer


@pytest.fixture(scope="module")
def release(pytestconfig):
    releases = list(pathlib.Path(pytestconfig.getoption("packages")).glob("stapel-*.tar.gz"))
    assert len(releases) == 1, releases
    return releases[0]


def test_holds_exactly_the_tracked_files(pytestconfig, release):
    tracked = tracked_files(pytestconfig.getoption("sources"))
    if tracked is None:
        pytest.skip("the sources are no git checkout, so there is no list to compare with")
    top = release.name[:-len(".tar.gz")]
    with tarfile.open(release) as archive:
        files = {member.name: member.mode for member in archive.getmembers() if member.isfile()}
        assert all(member.name.startswith(top + "/") for member in archive.getmembers())
    assert files == {f"{top}/{path}": mode for path, mode in tracked.items()}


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
