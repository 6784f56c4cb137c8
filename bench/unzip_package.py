#!/usr/bin/env python3
"""Writes a test package archive of about 256 MiB: one large Deflate-compressed data file, one
large stored file and a few hundred small compressed files, like a game client release. With
--many it is a package of many small files instead: 20,000 entries in 200 folders, about 200 MiB
(a quarter of them incompressible, the rest compressed to about half). With --pack it is a package
whose largest entry is one well compressible pack of about 62 % of the unpacked size (it
compresses to about a third), beside a large stored file and a few hundred small files.

    unzip_package.py OUTPUT.zip [--many | --pack]
"""
import os
import random
import sys
import zipfile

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


def pack(out: str) -> None:
    rng = random.Random(11)
    with zipfile.ZipFile(out + ".part", "w") as archive:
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
        pack(out)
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
