#!/usr/bin/env python3
"""Writes a test package archive of about 256 MiB: one large Deflate-compressed data file, one
large stored file and a few hundred small compressed files, like a game client release. With
--many it is a package of many small files instead: 20,000 entries in 200 folders, about 200 MiB
(a quarter of them incompressible, the rest compressed to about half). With --pack it is a package
whose largest entry is one well compressible pack of about 62 % of the unpacked size (it
compresses to about a third), beside a large stored file and a few hundred small files; with
--pack --descriptors the same entries are written as a writer that streams its output writes them
(Java's ZipOutputStream, for one): each Deflate entry's CRC-32 and sizes follow its data in a data
descriptor, its local header has none.

    unzip_package.py OUTPUT.zip [--many | --pack [--descriptors]]
"""
import os
import random
import struct
import sys
import zipfile
import zlib

MIB = 1024 * 1024
# 16 symbols: compresses to about half, so Deflate has real work to do.
ALPHABET = bytes.maketrans(bytes(range(256)), bytes(b"abcdefghijklmnop"[i % 16] for i in range(256)))


def text_like(size: int) -> bytes:
    return os.urandom(size).translate(ALPHABET)


def many(out: str) -> None:
    rng = random.Random(7)
    with zipfile.ZipFile(out + ".part", "w") as archive:
        for i in range(20000):
            info = zipfile.ZipInfo(f"assets/{i // 100:03d}/item{i:05d}.res")
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o100644 << 16
            size = rng.randint(2 * 1024, 26 * 1024)
            archive.writestr(info, os.urandom(size) if i % 4 == 0 else text_like(size))
    os.replace(out + ".part", out)


# 4 symbols: compresses to about a third, so the inflate has much to do for each byte that came.
NARROW = bytes.maketrans(bytes(range(256)), bytes(b"acgt"[i % 4] for i in range(256)))


def large_entry(archive: zipfile.ZipFile, name: str, method: int, mib: int, make) -> None:
    """An entry of `mib` MiB, each made by `make(MIB)`."""
    info = zipfile.ZipInfo(name)
    info.compress_type = method
    info.external_attr = 0o100644 << 16
    with archive.open(info, "w", force_zip64=True) as entry:
        for _ in range(mib):
            entry.write(make(MIB))


def small_files(archive: zipfile.ZipFile, rng: random.Random, count: int) -> None:
    """`count` compressed files of 1 to 64 KiB, 50 a folder."""
    for i in range(count):
        info = zipfile.ZipInfo(f"assets/{i // 50:02d}/file{i:03d}.res")
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = 0o100644 << 16
        archive.writestr(info, text_like(rng.randint(1024, 64 * 1024)))


class StreamedZip:
    """The least of a ZIP writer that streams: Deflate entries behind data descriptors (with their
    signature), stored ones with their sizes in the local header; all below 4 GiB. Has the part of
    zipfile.ZipFile's interface that `large_entry` and `small_files` use."""

    def __init__(self, path: str, mode: str = "w"):
        self.file = open(path, "wb")
        self.records = []

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        if exc[0] is None:
            self.close()
        self.file.close()

    def _write(self, info: zipfile.ZipInfo, chunks) -> None:
        offset = self.file.tell()
        name = info.filename.encode()
        dos_time, dos_date = 0, 0x21  # 1980-01-01
        if info.compress_type == zipfile.ZIP_DEFLATED:
            self.file.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0x08, 8, dos_time, dos_date,
                                        0, 0, 0, len(name), 0) + name)
            deflater = zlib.compressobj(6, zlib.DEFLATED, -15)
            crc, size, compressed = 0, 0, 0
            for chunk in chunks:
                crc, size = zlib.crc32(chunk, crc), size + len(chunk)
                data = deflater.compress(chunk)
                compressed += len(data)
                self.file.write(data)
            data = deflater.flush()
            compressed += len(data)
            self.file.write(data)
            self.file.write(struct.pack("<IIII", 0x08074B50, crc, compressed, size))
            flags, method = 0x08, 8
        else:
            data = b"".join(chunks)
            crc, size, compressed = zlib.crc32(data), len(data), len(data)
            self.file.write(struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, dos_time, dos_date,
                                        crc, size, size, len(name), 0) + name)
            self.file.write(data)
            flags, method = 0, 0
        self.records.append(struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x0314, 20, flags,
                                        method, dos_time, dos_date, crc, compressed, size,
                                        len(name), 0, 0, 0, 0, info.external_attr, offset) + name)

    def open(self, info: zipfile.ZipInfo, mode: str, force_zip64: bool = False):
        archive, chunks = self, []

        class Entry:
            def __enter__(self):
                return self

            def __exit__(self, *exc):
                archive._write(info, chunks)

            def write(self, data):
                chunks.append(data)

        return Entry()

    def writestr(self, info: zipfile.ZipInfo, data: bytes) -> None:
        self._write(info, [data])

    def close(self) -> None:
        directory = self.file.tell()
        for record in self.records:
            self.file.write(record)
        size = self.file.tell() - directory
        self.file.write(struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(self.records),
                                    len(self.records), size, directory, 0))


def pack(out: str, descriptors: bool = False) -> None:
    rng = random.Random(11)
    with (StreamedZip if descriptors else zipfile.ZipFile)(out + ".part", "w") as archive:
        large_entry(archive, "data/level.pck", zipfile.ZIP_DEFLATED, 320,
                    lambda size: os.urandom(size).translate(NARROW))
        large_entry(archive, "data/movies.bin", zipfile.ZIP_STORED, 160, os.urandom)
        small_files(archive, rng, 300)
    os.replace(out + ".part", out)


def main() -> None:
    out = sys.argv[1]
    if "--many" in sys.argv[2:]:
        many(out)
        return
    if "--pack" in sys.argv[2:]:
        pack(out, "--descriptors" in sys.argv[2:])
        return
    rng = random.Random(5)
    with zipfile.ZipFile(out + ".part", "w") as archive:
        large_entry(archive, "data/world.pck", zipfile.ZIP_DEFLATED, 238, text_like)
        large_entry(archive, "data/movies.bin", zipfile.ZIP_STORED, 112, os.urandom)
        small_files(archive, rng, 400)
        info = zipfile.ZipInfo("velmora.x86_64")
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = 0o100755 << 16
        archive.writestr(info, text_like(2 * MIB))
    os.replace(out + ".part", out)


if __name__ == "__main__":
    main()
