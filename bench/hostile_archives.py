"""Hostile registry archives: how long a ClawHub fetch takes to refuse each, and its peak memory.

Each archive is served by the ClawHub stand-in on 127.0.0.1 and fetched with
`ClawHubSource.fetch` (scan ignored), next to an ordinary skill archive as the
anchor. The rounds alternate between the archives; the script prints, per
archive, its size, the median time from the call to the refusal, the ratio to
the anchor's installation time, and the peak traced memory of one more run.
Goal: every refusal within 2 s and 100 MiB.

For the three compression bombs it then shows what the guard spares: Python's
`zipfile` alone reading the bomb's one entry, time and peak traced memory of one
run each. `zipfile` holds about twice what an entry unpacks to, so this control
step reads a bzip2 bomb that unpacks to 256 MiB unless told otherwise: the
fetched one's whole 4 GiB takes over 8 GiB of memory and half a minute there
(pass 4096 as the second argument for it, on a machine with the memory to spare).

Run with the environment's interpreter:
.venv/bin/python bench/hostile_archives.py [rounds] [bzip2-control-MiB, a multiple of 32]
"""

import asyncio
import io
import logging
import statistics
import sys
import tempfile
import time
import tracemalloc
import zipfile
from collections.abc import Callable
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests"))

from hostile_archives import bzip2_bomb, deflate_bomb, directory_flood, folder_flood, lzma_bomb, record_flood
from servers.clawhub import SKILL_ZIP, RegistrySkill, serve_registry

from vorel_connectors_tools.skills.exceptions.exception import SkillInstallationException
from vorel_connectors_tools.skills.sources import ClawHubSource

ARCHIVES: dict[str, Callable[[], bytes]] = {
    "ordinary skill (anchor)": lambda: SKILL_ZIP,
    "bzip2 bomb: declares 100 B, unpacks to 4 GiB": bzip2_bomb,
    "LZMA bomb: declares 100 B, unpacks to 192 MiB": lzma_bomb,
    "deflate bomb: declares 100 B, unpacks to 64 MiB": deflate_bomb,
    "directory flood, 400,000 records": lambda: directory_flood(400_000),
    "directory flood, 1,000,000 records": lambda: directory_flood(1_000_000),
    "directory flood, 400,000 records declaring 3": lambda: directory_flood(400_000, 3),
    "end record declaring 2**40 entries": lambda: directory_flood(0, 2**40),
    "9,000 records with 5,000-byte names": lambda: record_flood(9_000, name_bytes=5_000),
    "3,000 records with 1,250-part extra fields": lambda: record_flood(3_000, extra_parts=1_250),
    "2,000 folders 1,900 deep": lambda: folder_flood(2_000, 1_900),
    "10,000 folders 64 deep, sharing 63": lambda: folder_flood(10_000, 64),
}


async def fetch(url: str, slug: str, destination: Path) -> float:
    started = time.perf_counter()
    try:
        await ClawHubSource(url).fetch(slug, [str(destination)], ignore_scan=True, overwrite=True)
    except SkillInstallationException:
        pass
    return time.perf_counter() - started


CONTROL_BZIP2_MIB = 256


def control_bombs(bzip2_mib: int) -> dict[str, Callable[[], bytes]]:
    """The bombs that the control step reads with `zipfile` alone, the bzip2 one unpacking to `bzip2_mib` MiB."""
    return {
        f"bzip2 bomb, unpacking to {bzip2_mib:,} MiB": lambda: bzip2_bomb(bzip2_mib * 1024**2),
        "LZMA bomb, unpacking to 192 MiB": lzma_bomb,
        "deflate bomb, unpacking to 64 MiB": deflate_bomb,
    }


def shown_size(size: int) -> str:
    return f"{size / 1024:.1f} KiB" if size < 1024**2 else f"{size / 1024**2:.1f} MiB"


def zipfile_alone(archive: bytes) -> tuple[float, int, str]:
    """Read the archive's one entry with `zipfile`: seconds, peak traced bytes and how it ended."""
    tracemalloc.start()
    started = time.perf_counter()
    try:
        with zipfile.ZipFile(io.BytesIO(archive)) as opened:
            ending = f"read {len(opened.read(opened.namelist()[0]))} bytes"
    except zipfile.BadZipFile as error:
        ending = f"BadZipFile: {error}"
    elapsed = time.perf_counter() - started
    peak = tracemalloc.get_traced_memory()[1]
    tracemalloc.stop()
    return elapsed, peak, ending


def main(rounds: int, bzip2_mib: int) -> None:
    logging.getLogger().setLevel(logging.ERROR)  # the registry's standing warnings, once per fetch
    skills = {f"a{i}": RegistrySkill(archive=build()) for i, build in enumerate(ARCHIVES.values())}
    times: dict[str, list[float]] = {slug: [] for slug in skills}
    peaks: dict[str, int] = {}
    with serve_registry(skills) as server, tempfile.TemporaryDirectory() as work:
        for _ in range(rounds):
            for slug in skills:
                times[slug].append(asyncio.run(fetch(server.url, slug, Path(work))))
        for slug in skills:
            tracemalloc.start()
            asyncio.run(fetch(server.url, slug, Path(work)))
            peaks[slug] = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()
    anchor = statistics.median(times["a0"])
    print(f"{rounds} rounds; median time from the fetch call to its end, peak traced memory of one run:")
    for (label, _), slug in zip(ARCHIVES.items(), skills, strict=True):
        median = statistics.median(times[slug])
        size = len(skills[slug].archive) if isinstance(skills[slug].archive, bytes) else 0
        print(
            f"  {label:48} {shown_size(size):>10}  {median * 1000:8.1f} ms  "
            f"{median / anchor:6.2f}x anchor  peak {peaks[slug] / 1024**2:6.1f} MiB"
        )
    print("Python's zipfile alone reading each bomb's entry, one run each:")
    for label, build in control_bombs(bzip2_mib).items():
        elapsed, peak, ending = zipfile_alone(build())
        print(f"  {label:48} {elapsed * 1000:9.1f} ms  peak {peak / 1024**2:8.1f} MiB  ({ending})")


if __name__ == "__main__":
    main(
        int(sys.argv[1]) if len(sys.argv) > 1 else 5,
        int(sys.argv[2]) if len(sys.argv) > 2 else CONTROL_BZIP2_MIB,
    )
