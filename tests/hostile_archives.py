"""Hostile zip archives, each built in well under a second.

- `bzip2_bomb`: one entry that declares 100 bytes and inflates to 4 GiB (or
  less, when asked): one compressed bzip2 block of zeros, repeated bit for bit,
  under a stream CRC that matches.
- `lzma_bomb`: the same with LZMA, which cannot be repeated, so it is a real
  compression of `LZMA_BOMB_BYTES` zeros at the fastest setting.
- `directory_flood`: a central directory of many records (no file data), with
  end records that declare whatever count the test asks for, in the zip64 form
  when it does not fit the classic one.
- `record_flood`: few directory records made large by long names or by extra
  fields of many empty parts, which the standard reader holds whole, or parses
  in a time that grows with parts times length.
- `folder_flood`: directory entries (records only) deep in one folder tree, each
  ending in a folder of its own: few bytes that ask for many folders, or for
  folders deep enough that every path operation on them is slow.
"""

import bz2
import lzma
import struct
import zipfile
import zlib

BZIP2_BOMB_BYTES = 4 * 1024**3
LZMA_BOMB_BYTES = 192 * 1024**2
DECLARED_BYTES = 100

_BZIP2_BLOCK_MAGIC = 0x314159265359
_BZIP2_END_MAGIC = 0x177245385090
_BZIP2_BLOCK_ZEROS = 32 * 1024**2  # well within one block: bzip2 packs runs of zeros 50-fold before its blocks


def repeated_bzip2(blocks: int, block_zeros: int = _BZIP2_BLOCK_ZEROS) -> bytes:
    """A bzip2 stream of `blocks` copies of one compressed block of `block_zeros` zero bytes."""
    single = bz2.compress(bytes(block_zeros), 9)
    bits = int.from_bytes(single, "big")
    total = len(single) * 8
    # The stream is "BZh9" (32 bits), the block, the 48-bit end magic, the 32-bit stream CRC, 0-7 padding bits.
    for pad in range(8):
        end = total - pad - 80
        if (bits >> (total - end - 48)) & ((1 << 48) - 1) == _BZIP2_END_MAGIC:
            break
    else:
        raise AssertionError("bzip2 stream without its end marker")
    block_bits = end - 32
    block = (bits >> (total - end)) & ((1 << block_bits) - 1)
    assert block >> (block_bits - 48) == _BZIP2_BLOCK_MAGIC
    block_crc = (block >> (block_bits - 80)) & 0xFFFFFFFF
    stream, combined = int.from_bytes(b"BZh9", "big"), 0
    for _ in range(blocks):
        stream = (stream << block_bits) | block
        combined = (((combined << 1) | (combined >> 31)) & 0xFFFFFFFF) ^ block_crc
    stream = (stream << 80) | (_BZIP2_END_MAGIC << 32) | combined
    length = 32 + blocks * block_bits + 80
    pad = -length % 8
    return (stream << pad).to_bytes((length + pad) // 8, "big")


def raw_lzma(zeros: int) -> bytes:
    """Zeros compressed as a zip LZMA entry stores them: version, properties, then the raw LZMA1 stream."""
    dict_size = 1 << 20
    compressor = lzma.LZMACompressor(
        format=lzma.FORMAT_RAW,
        filters=[{"id": lzma.FILTER_LZMA1, "preset": 0, "dict_size": dict_size, "lc": 3, "lp": 0, "pb": 2}],
    )
    chunk = bytes(4 * 1024**2)
    parts = [compressor.compress(chunk) for _ in range(zeros // len(chunk))]
    parts.append(compressor.flush())
    properties = bytes([(2 * 5 + 0) * 9 + 3]) + dict_size.to_bytes(4, "little")
    return struct.pack("<BBH", 9, 4, len(properties)) + properties + b"".join(parts)


def one_entry_zip(name: str, method: int, data: bytes, declared: int, crc: int = 0) -> bytes:
    """A zip archive of one entry with the given method, compressed bytes and declared unpacked size."""
    encoded = name.encode()
    local = struct.pack("<4s5H3L2H", b"PK\x03\x04", 63, 0, method, 0, 0, crc, len(data), declared, len(encoded), 0)
    central = struct.pack(
        "<4s4B4HL2L5H2L",
        b"PK\x01\x02",
        63,
        3,
        63,
        0,
        0,
        method,
        0,
        0,
        crc,
        len(data),
        declared,
        len(encoded),
        0,
        0,
        0,
        0,
        0o100644 << 16,
        0,
    )
    directory = central + encoded
    offset = len(local) + len(encoded) + len(data)
    end = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, 1, 1, len(directory), offset, 0)
    return local + encoded + data + directory + end


def bzip2_bomb(unpacked: int = BZIP2_BOMB_BYTES) -> bytes:
    """One bzip2 entry that declares 100 bytes and unpacks to `unpacked` zeros, a whole number of 32 MiB blocks."""
    blocks, rest = divmod(unpacked, _BZIP2_BLOCK_ZEROS)
    if rest or not blocks:
        raise ValueError(f"a bzip2 bomb unpacks to a positive multiple of {_BZIP2_BLOCK_ZEROS} bytes")
    return one_entry_zip("SKILL.md", zipfile.ZIP_BZIP2, repeated_bzip2(blocks), DECLARED_BYTES)


def lzma_bomb() -> bytes:
    return one_entry_zip("SKILL.md", zipfile.ZIP_LZMA, raw_lzma(LZMA_BOMB_BYTES), DECLARED_BYTES)


def deflate_bomb(zeros: int = 64 * 1024**2) -> bytes:
    """Deflated zeros that declare 100 bytes: deflate is accepted, so only the bounded reader stops it."""
    compressor = zlib.compressobj(9, zlib.DEFLATED, -15)
    chunk = bytes(1024**2)
    data = b"".join(compressor.compress(chunk) for _ in range(zeros // len(chunk))) + compressor.flush()
    return one_entry_zip("SKILL.md", zipfile.ZIP_DEFLATED, data, DECLARED_BYTES)


def directory_flood(records: int, declared: int | None = None) -> bytes:
    """An archive whose central directory holds `records` records; its end records declare `declared` (default
    `records`) entries, through a zip64 end record when the count needs one."""
    declared = records if declared is None else declared
    record = struct.pack("<4s4B4HL2L5H2L", b"PK\x01\x02", 20, 3, 20, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0) + b"a"
    directory = record * records
    if declared <= 0xFFFF:
        end = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, declared, declared, len(directory), 0, 0)
        return directory + end
    zip64_end = struct.pack("<4sQ2H2L4Q", b"PK\x06\x06", 44, 45, 45, 0, 0, declared, declared, len(directory), 0)
    locator = struct.pack("<4sLQL", b"PK\x06\x07", 0, len(directory), 1)
    end = struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, 0xFFFF, 0xFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0)
    return directory + zip64_end + locator + end


def folder_flood(entries: int, depth: int) -> bytes:
    """`entries` directory entries, each `depth` folders deep: `depth` - 1 shared ones and one of its own."""
    records = []
    for index in range(entries):
        name = ("a/" * (depth - 1) + f"d{index}/").encode()
        records.append(
            struct.pack(
                "<4s4B4HL2L5H2L",
                b"PK\x01\x02",
                20,
                3,
                20,
                0,
                0,
                0,
                0,
                0,
                0,
                0,
                0,
                len(name),
                0,
                0,
                0,
                0,
                0o40755 << 16,
                0,
            )
            + name
        )
    directory = b"".join(records)
    return directory + struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, entries, entries, len(directory), 0, 0)


def record_flood(records: int, name_bytes: int = 1, extra_parts: int = 0) -> bytes:
    """A central directory of `records` records (no file data), each with a name of `name_bytes` bytes above 0x7F
    (text of two bytes a character once read) and an extra field of `extra_parts` empty parts."""
    extra = bytes(4 * extra_parts)
    parts = []
    for index in range(records):
        name = b"\xc4" * name_bytes + b"%05d" % index
        fixed = struct.pack(
            "<4s4B4HL2L5H2L", b"PK\x01\x02", 20, 3, 20, 0, 0, 0, 0, 0, 0, 0, 0, len(name), len(extra), 0, 0, 0, 0, 0
        )
        parts.append(fixed + name + extra)
    directory = b"".join(parts)
    return directory + struct.pack("<4s4H2LH", b"PK\x05\x06", 0, 0, records, records, len(directory), 0, 0)
