"""The Debian package that cpack makes from the build: its name, fields and
files, the program unpacked from it running a session, and what Debian's
package checker says of it."""

import gzip
import subprocess

import pytest

from sessions import BANNER, PROMPT, answer


def output_of(*command, **options):
    return subprocess.run([str(part) for part in command], check=True, stdout=subprocess.PIPE,
                          **options).stdout


@pytest.fixture(scope="module")
def package(pytestconfig, tmp_path_factory):
    folder = tmp_path_factory.mktemp("package")
    output_of("cpack", "--config", pytestconfig.getoption("cpack_config"), "-G", "DEB",
              "-B", folder)
    packages = list(folder.glob("*.deb"))
    assert len(packages) == 1, packages
    return packages[0]


def test_name_and_fields(package):
    architecture = output_of("dpkg", "--print-architecture").decode().strip()
    assert package.name == f"stapel_1.0-1_{architecture}.deb"
    fields = output_of("dpkg-deb", "--field", package, "Package", "Version", "Depends").decode()
    assert "Package: stapel\n" in fields
    assert "Version: 1.0-1\n" in fields
    assert "Depends: libc6 (>= " in fields  # worked out by dpkg-shlibdeps


def test_files(package):
    listing = output_of("dpkg-deb", "--contents", package).decode().splitlines()
    files = {line.split()[-1]: line.split()[0] for line in listing if not line.startswith("d")}
    assert files == {
        "./usr/bin/stapel": "-rwxr-xr-x",
        "./usr/share/man/man1/stapel.1.gz": "-rw-r--r--",
        "./usr/share/doc/stapel/copyright": "-rw-r--r--",
        "./usr/share/doc/stapel/changelog.Debian.gz": "-rw-r--r--",
    }


def test_unpacked_program_runs_a_session(package, tmp_path):
    output_of("dpkg", "--extract", package, tmp_path)
    done = subprocess.run([tmp_path / "usr/bin/stapel"], input=b"5 7 0 -1\n",
                          stdout=subprocess.PIPE, start_new_session=True, timeout=60)
    assert done.stdout == BANNER + PROMPT * 3 + answer(7) + PROMPT
    assert done.returncode == 0
    man_page = gzip.decompress((tmp_path / "usr/share/man/man1/stapel.1.gz").read_bytes())
    assert man_page.startswith(b".TH STAPEL 1 ")


def test_package_checker_finds_no_error(package):
    report = subprocess.run(["lintian", package], stdout=subprocess.PIPE,
                            stderr=subprocess.STDOUT, text=True)
    assert not [line for line in report.stdout.splitlines() if line.startswith("E:")], \
        report.stdout
