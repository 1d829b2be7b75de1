"""The Debian package that cpack made from the build: its name, fields and
files, the program unpacked from it running a session with Debian's
hardening, and what Debian's package checker says of it."""

import gzip
import os
import pathlib
import shutil
import re
import subprocess

import pytest

from sessions import BANNER, PROMPT, answer


def output_of(*command, **options):
    return subprocess.run([str(part) for part in command], check=True, stdout=subprocess.PIPE,
                          **options).stdout


@pytest.fixture(scope="module")
def package(pytestconfig):
    packages = list(pathlib.Path(pytestconfig.getoption("packages")).glob("*.deb"))
    assert len(packages) == 1, packages
    return packages[0]


@pytest.fixture(scope="module")
def unpacked(package, tmp_path_factory):
    folder = tmp_path_factory.mktemp("unpacked")
    output_of("dpkg", "--extract", package, folder)
    return folder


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
        "./usr/share/lintian/overrides/stapel": "-rw-r--r--",
    }


def test_unpacked_program_runs_a_session(unpacked):
    done = subprocess.run([unpacked / "usr/bin/stapel"], input=b"5 7 0 -1\n",
                          stdout=subprocess.PIPE, start_new_session=True, timeout=60)
    assert done.stdout == BANNER + PROMPT * 3 + answer(7) + PROMPT
    assert done.returncode == 0
    man_page = gzip.decompress((unpacked / "usr/share/man/man1/stapel.1.gz").read_bytes())
    assert man_page.startswith(b".TH STAPEL 1 ")


def test_unpacked_program_is_hardened(unpacked):
    program = unpacked / "usr/bin/stapel"
    header = output_of("readelf", "--file-header", program).decode()
    dynamic = output_of("readelf", "--dynamic", "--wide", program).decode()
    segments = output_of("readelf", "--program-headers", "--wide", program).decode()
    symbols = output_of("readelf", "--dyn-syms", "--wide", program).decode()
    assert re.search(r"Type:\s+DYN \(Position-Independent Executable", header), header
    assert re.search(r"\(FLAGS_1\)\s+Flags:.*\bPIE\b", dynamic), dynamic
    # All symbols bound at start-up, so that the relocations can be made
    # read-only before the program runs.
    assert re.search(r"\(FLAGS\)\s+BIND_NOW\b", dynamic), dynamic
    assert re.search(r"^\s*GNU_RELRO\s", segments, re.MULTILINE), segments
    stack = [line.split() for line in segments.splitlines() if line.split()[:1] == ["GNU_STACK"]]
    assert len(stack) == 1, segments
    flags = "".join(stack[0][6:-1])  # between the sizes and the alignment: R, W, E
    assert flags == "RW", segments  # not executable
    assert re.search(r"\s__stack_chk_fail\b", symbols), symbols


def test_unpacked_program_needs_only_the_c_library(unpacked):
    # The C++ library is linked as usual, but the program uses none of it.
    dynamic = output_of("readelf", "--dynamic", "--wide", unpacked / "usr/bin/stapel").decode()
    assert re.findall(r"\(NEEDED\)\s+Shared library: \[(.+)\]", dynamic) == ["libc.so.6"]


def test_package_checker_reports_nothing(package, tmp_path):
    # --pedantic and -I show all tags but the experimental ones, the
    # overrides that the package ships (doc/lintian-overrides) hide what is
    # meant so, and an override that no longer matches is a tag of its own.
    # lintian's temporary folders go into the suite's own, not /tmp, where
    # it would leave one behind.
    report = subprocess.run(["lintian", "--pedantic", "-I", package], stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, text=True, timeout=300,
                            env=dict(os.environ, TMPDIR=str(tmp_path)))
    assert report.returncode == 0, report.stdout + report.stderr
    assert report.stdout == "", report.stdout + report.stderr


def test_whatis_reads_the_manual_page(unpacked):
    # The German section name BEZEICHNUNG is the NAME that man-db reads.
    page = unpacked / "usr/share/man/man1/stapel.1.gz"
    assert output_of("lexgrog", page).decode().strip() == \
        f'{page}: "stapel - ganze Zahlen auf einem Stapel ablegen und wieder abfragen"'



def test_package_is_refused_without_dpkg_shlibdeps(pytestconfig, tmp_path):
    # Without it cpack would write a package that declares no dependencies.
    # It is hidden in a mount namespace of the test's own, which needs root.
    if os.geteuid() != 0 or not shutil.which("unshare"):
        pytest.skip("hiding dpkg-shlibdeps needs root and unshare")
    hidden = shutil.which("dpkg-shlibdeps")
    done = subprocess.run(
        ["unshare", "--mount", "sh", "-c", 'mount --bind /dev/null "$0" && exec "$@"', hidden,
         "cpack", "-G", "DEB", "-B", tmp_path,
         "--config", pathlib.Path(pytestconfig.getoption("packages")) / "CPackConfig.cmake"],
        stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, timeout=300)
    assert done.returncode != 0, done.stdout
    assert "install dpkg-dev" in done.stdout
    assert not list(tmp_path.glob("*.deb"))
