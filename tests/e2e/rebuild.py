"""The sources configured a second time as the build under test was, with
or without a preset: its generator and every setting of its cache."""

import pathlib
import re

# A cache entry: NAME:TYPE=VALUE.  INTERNAL and STATIC entries are CMake's
# own bookkeeping, not settings.
ENTRY = re.compile(r"^([A-Za-z_][^:\n]*):([A-Z]+)=(.*)$", re.MULTILINE)


def configure_like(build, sources, copy, copy_build, *options):
    """The command that configures the copy of the sources into copy_build
    with the build's generator and settings, where a path into the sources
    leads into the copy instead (a toolchain file), and then the options."""
    cache = (pathlib.Path(build) / "CMakeCache.txt").read_text()
    entries = {name: (kind, value) for name, kind, value in ENTRY.findall(cache)}
    sources = str(sources).rstrip("/") + "/"
    settings = [f"-D{name}:{kind}=" +
                (f"{copy}/{value[len(sources):]}" if value.startswith(sources) else value)
                for name, (kind, value) in entries.items() if kind not in ("INTERNAL", "STATIC")]
    return ["cmake", "-S", copy, "-B", copy_build, "-G", entries["CMAKE_GENERATOR"][1],
            *settings, *options]
