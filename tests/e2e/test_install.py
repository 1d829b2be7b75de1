"""The README's install into a fresh prefix, before cpack makes the packages
in the same build tree and their suites run; the uninstall suite
(test_uninstall.py) comes after them."""

import pathlib
import shutil
import subprocess

# Not the Debian package's own files: its changelog and lintian's overrides.
INSTALLED = ["bin/stapel", "share/doc/stapel/copyright", "share/man/man1/stapel.1.gz"]


def files_in(folder):
    return sorted(str(path.relative_to(folder)) for path in folder.rglob("*") if path.is_file())


def test_installs_into_a_fresh_prefix(pytestconfig):
    prefix = pathlib.Path(pytestconfig.getoption("prefix"))
    shutil.rmtree(prefix, ignore_errors=True)
    subprocess.run(["cmake", "--install", pytestconfig.getoption("packages"), "--prefix", prefix],
                   check=True, stdout=subprocess.DEVNULL, timeout=300)
    assert files_in(prefix) == INSTALLED
