"""The ZIP that cpack made from the Windows build, and what Windows reads from
stapel.exe itself, both as built and as packed: the version resource that its
file properties show, the manifest, the protections the loader applies and
the DLLs it needs."""

import pathlib
import subprocess
import xml.etree.ElementTree as ElementTree
import zipfile

import pefile
import pytest

GERMAN = 0x0407
UNICODE_CODE_PAGE = 1200
VERSION_RESOURCE = pefile.RESOURCE_TYPE["RT_VERSION"]
MANIFEST_RESOURCE = pefile.RESOURCE_TYPE["RT_MANIFEST"]
SUPPORTED_OS = {
    "Windows Vista": "{e2011457-1546-43c5-a5fe-008deee3d3f0}",
    "Windows 7": "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",
    "Windows 8": "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
    "Windows 8.1": "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",
    "Windows 10 and 11": "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",
}


@pytest.fixture(scope="module")
def package(pytestconfig):
    packages = list(pathlib.Path(pytestconfig.getoption("packages")).glob("*.zip"))
    assert len(packages) == 1, packages
    return packages[0]


def test_package_holds_the_program_its_text_and_the_copyright(package):
    with zipfile.ZipFile(package) as archive:
        assert sorted(archive.namelist()) == ["stapel-1.0-windows-x86/LIESMICH.txt",
                                              "stapel-1.0-windows-x86/copyright.txt",
                                              "stapel-1.0-windows-x86/stapel.exe"]
        # In sorted order, without the Unix extras that name the owner who
        # packed them, so that the ZIP is the same for everyone.
        members = archive.infolist()
        assert [member.filename for member in members] == sorted(archive.namelist())
        assert all(member.extra == b"" for member in members)
        readme = archive.read("stapel-1.0-windows-x86/LIESMICH.txt")
        copyright = archive.read("stapel-1.0-windows-x86/copyright.txt")
    # Windows text files: CR LF, and for the German text a byte-order mark,
    # so that every editor reads its umlauts as UTF-8.
    assert readme.startswith("\ufeffstapel 1.0 ".encode())
    assert "„Geben Sie einen Wert an:“".encode() in readme
    for text in [readme, copyright]:
        assert text.count(b"\n") == text.count(b"\r\n") > 0
    assert copyright.startswith(b"stapel\r\n")


@pytest.fixture(scope="module", params=["built", "packed"])
def program(request, stapel, package, tmp_path_factory):
    if request.param == "built":
        return stapel
    folder = tmp_path_factory.mktemp("unpacked")
    with zipfile.ZipFile(package) as archive:
        return archive.extract("stapel-1.0-windows-x86/stapel.exe", folder)


@pytest.fixture(scope="module")
def executable(program):
    with pefile.PE(program) as executable:
        yield executable


def told_version(program):
    """The version that stapel.exe --version prints under wine."""
    done = subprocess.run(["wine", program, "--version"], stdout=subprocess.PIPE, check=True,
                          stdin=subprocess.DEVNULL, start_new_session=True, timeout=60)
    name, version = done.stdout.split()
    assert name == b"stapel"
    return version.decode("ascii")


def resources(executable, kind):
    """The resources of one kind: (number, language, bytes) for each."""
    for entry in executable.DIRECTORY_ENTRY_RESOURCE.entries:
        if entry.id == kind:
            for named in entry.directory.entries:
                for language in named.directory.entries:
                    data = language.data.struct
                    yield (named.id, language.id,
                           executable.get_data(data.OffsetToData, data.Size))


def test_version_resource_is_the_told_version_in_german(program, executable):
    version = told_version(program)
    numbers = ([int(number) for number in version.split(".")] + [0, 0, 0])[:4]
    fixed = executable.VS_FIXEDFILEINFO[0]
    for most, least in [(fixed.FileVersionMS, fixed.FileVersionLS),
                        (fixed.ProductVersionMS, fixed.ProductVersionLS)]:
        assert [most >> 16, most & 0xFFFF, least >> 16, least & 0xFFFF] == numbers

    versions = resources(executable, VERSION_RESOURCE)
    assert [(number, language) for number, language, _ in versions] == [(1, GERMAN)]
    info = {entry.Key: entry for entry in executable.FileInfo[0]}
    [table] = info[b"StringFileInfo"].StringTable
    assert table.LangID == b"%04X%04X" % (GERMAN, UNICODE_CODE_PAGE)
    strings = {key.decode(): value.decode() for key, value in table.entries.items()}
    dotted = ".".join(map(str, numbers))
    assert strings == {
        "FileDescription": "Ganze Zahlen auf einem Stapel ablegen und wieder abfragen",
        "FileVersion": dotted,
        "LegalCopyright": "Copyright 2026 Die Entwickler von stapel",
        "ProductName": "stapel",
        "ProductVersion": dotted,
        "InternalName": "stapel",
        "OriginalFilename": "stapel.exe",
    }
    [translation] = info[b"VarFileInfo"].Var
    assert translation.entry == {b"Translation": f"0x{GERMAN:04x} 0x{UNICODE_CODE_PAGE:04x}"}


def test_manifest_runs_as_the_invoking_user_on_every_windows_since_vista(executable):
    [(number, _, manifest)] = resources(executable, MANIFEST_RESOURCE)
    assert number == 1  # the one that Windows reads when it starts a program
    assembly = ElementTree.fromstring(manifest)
    level = assembly.find("{urn:schemas-microsoft-com:asm.v3}trustInfo/"
                          "{urn:schemas-microsoft-com:asm.v3}security/"
                          "{urn:schemas-microsoft-com:asm.v3}requestedPrivileges/"
                          "{urn:schemas-microsoft-com:asm.v3}requestedExecutionLevel")
    assert level.attrib == {"level": "asInvoker", "uiAccess": "false"}
    compatibility = "{urn:schemas-microsoft-com:compatibility.v1}"
    systems = assembly.findall(f"{compatibility}compatibility/{compatibility}application/"
                               f"{compatibility}supportedOS")
    assert sorted(system.get("Id") for system in systems) == sorted(SUPPORTED_OS.values())


def test_manifest_names_the_program_in_the_version_of_its_version_resource(executable):
    [(_, _, manifest)] = resources(executable, MANIFEST_RESOURCE)
    identity = ElementTree.fromstring(manifest).find(
        "{urn:schemas-microsoft-com:asm.v1}assemblyIdentity")
    assert identity is not None
    fixed = executable.VS_FIXEDFILEINFO[0]
    version = [fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF,
               fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF]
    assert identity.attrib == {"type": "win32", "name": "stapel",
                               "version": ".".join(map(str, version)),
                               "processorArchitecture": "x86"}


def test_header_names_windows_vista_as_the_oldest_system(executable):
    # The manifest's oldest, and the first that has GetTickCount64.
    header = executable.OPTIONAL_HEADER
    assert (header.MajorOperatingSystemVersion, header.MinorOperatingSystemVersion) == (6, 0)
    assert (header.MajorSubsystemVersion, header.MinorSubsystemVersion) == (6, 0)


def test_header_has_no_time_stamp(executable):
    # Its bytes depend on the sources alone, as built and as users get it.
    assert executable.FILE_HEADER.TimeDateStamp == 0


def test_loader_randomises_the_address_and_keeps_data_from_running(executable):
    header = executable.OPTIONAL_HEADER
    assert header.IMAGE_DLLCHARACTERISTICS_DYNAMIC_BASE
    assert header.IMAGE_DLLCHARACTERISTICS_NX_COMPAT
    # Without its relocations the program could not be moved after all.
    assert executable.DIRECTORY_ENTRY_BASERELOC


def test_needs_only_the_dlls_every_windows_has(executable):
    dlls = {entry.dll.decode().lower() for entry in executable.DIRECTORY_ENTRY_IMPORT}
    assert dlls == {"kernel32.dll", "msvcrt.dll"}
