#!/usr/bin/env python3
"""A game client as an engine exports it, two releases of it, made deterministically from a seed:
one big pack `velmora.pck` of mixed resources beside a large executable `velmora.x86_64`.

The pack: a header (magic, version, resource count, where the index begins), the resources one
after another (each padded to 16 bytes), then the index at the end (each resource's path, offset,
size and MD5). Resources are text (scripts and scenes: words from a vocabulary, about a quarter of
their size as Deflate), meshes (little-endian floats whose sign and exponent bytes vary little,
and index lists), textures (half as a GPU format already compressed, which Deflate keeps whole,
half as raw pixels of few levels) and audio (16-bit samples of a tone with noise in the low byte).

From the first release to the second: `CHANGED` resources are exported anew in place (other
content, the same size), `INSERTED` new ones go into the middle of the pack (every later offset
shifts), `REMOVED` are dropped, and the index is rewritten. The executable is the sample client
(which starts and exits at once) followed by a body of machine-code-like bytes (a vocabulary of
short sequences, a string table, runs of zeros), patched in `PATCHES` small regions.

At scale 1 (`--full` of bench/delta.py) the sizes are those of the pair the pieces were made for:
a 403 MB pack of 3,000 resources (30 changed, 15 inserted, 5 removed) and a 63 MB executable;
a smaller scale has proportionally fewer resources, changes and bytes.

    pack_client.py OUT_DIR TAG [--scale S] [--seed N] --executable FILE

prints what changed (JSON: resources changed, inserted, removed; nothing for 1.0).
"""

import argparse
import hashlib
import json
import math
import os
import random
import struct

PACK_BYTES = 403_000_000
EXECUTABLE_BYTES = 63_000_000
RESOURCES = 3000
CHANGED = 30
INSERTED = 15
REMOVED = 5
PATCHES = 3
KINDS = (  # kind, share of the resources, least and most size before scaling to the pack
    ("text", 0.30, 2_000, 80_000),
    ("mesh", 0.22, 30_000, 700_000),
    ("texture", 0.30, 40_000, 1_400_000),
    ("audio", 0.18, 60_000, 1_200_000),
)
SUFFIX = {"text": ".tscn", "mesh": ".mesh", "texture": ".ctex", "audio": ".sample"}


def _levels(count, rng):
    """A table mapping every byte to one of `count` values (translate() with random bytes gives
    bytes of about log2(count) bits of entropy)."""
    values = [rng.randrange(256) for _ in range(count)]
    return bytes(values[i % count] for i in range(256))


_WORDS = []


def _words():
    """One vocabulary for every text: the identifiers and keywords of a game's scripts."""
    if not _WORDS:
        rng = random.Random(2027)
        letters = "abcdefghijklmnopqrstuvwxyz_"
        _WORDS.extend("".join(rng.choice(letters) for _ in range(rng.randint(2, 10)))
                      for _ in range(3000))
        _WORDS.extend(["func", "var", "if", "return", "self", "=", "(", ")", "{", "}", ":",
                       "0.0", "1"] * 40)
    return _WORDS


def text_bytes(size, rng):
    words = _words()
    out = []
    total = 0
    while total < size:
        line = " ".join(rng.choices(words, k=rng.randint(3, 14))) + "\n"
        out.append(line)
        total += len(line)
    return "".join(out).encode()[:size]


def mesh_bytes(size, rng):
    floats = size * 3 // 4 // 4  # three quarters vertices, the rest a list of indices
    vertices = bytearray(floats * 4)
    vertices[0::4] = rng.randbytes(floats)
    vertices[1::4] = rng.randbytes(floats).translate(_levels(64, rng))
    vertices[2::4] = rng.randbytes(floats).translate(_levels(8, rng))
    vertices[3::4] = rng.randbytes(floats).translate(bytes((0x3e, 0x3f, 0xbe, 0xbf)[i % 4]
                                                         for i in range(256)))
    count = (size - len(vertices)) // 2
    base = rng.randrange(60000)
    indices = bytearray(count * 2)
    indices[0::2] = rng.randbytes(count).translate(bytes((base + i % 32) & 0xff for i in range(256)))
    indices[1::2] = rng.randbytes(count).translate(bytes((base >> 8) + (i % 2) for i in range(256)))
    data = bytes(vertices) + bytes(indices)
    return data + bytes(size - len(data))


def texture_bytes(size, rng):
    if rng.random() < 0.5:  # a GPU format, already compressed
        return rng.randbytes(size)
    return rng.randbytes(size).translate(_levels(24, rng))


def audio_bytes(size, rng):
    period = rng.randint(40, 400)
    tone = bytes(int(127.5 + 100 * math.sin(2 * math.pi * i / period)) & 0xff for i in range(period))
    samples = size // 2
    samples_out = bytearray(samples * 2)
    samples_out[0::2] = rng.randbytes(samples)
    samples_out[1::2] = (tone * (samples // period + 1))[:samples]
    return bytes(samples_out) + bytes(size - samples * 2)


MAKERS = {"text": text_bytes, "mesh": mesh_bytes, "texture": texture_bytes, "audio": audio_bytes}


def resources(scale, seed):
    """The first release's resources: (name, kind, size, content seed), in pack order."""
    rng = random.Random(seed)
    count = max(20, round(RESOURCES * scale))
    listed = []
    for i in range(count):
        pick = rng.random()
        for kind, share, least, most in KINDS:
            if pick < share:
                break
            pick -= share
        size = int(least * (most / least) ** rng.random())
        listed.append(["res/%s/%s_%04d%s" % (kind, kind, i, SUFFIX[kind]), kind, size, i])
    total = sum(r[2] for r in listed)
    for r in listed:
        r[2] = max(64, r[2] * int(PACK_BYTES * scale) // total)
    return [tuple(r) for r in listed]


def second_release(first, scale, seed):
    """The second release's resources and what changed: (resources, changed names)."""
    rng = random.Random(seed * 7 + 1)
    listed = list(first)
    count = len(listed)
    changed = rng.sample(range(count), max(1, round(CHANGED * scale)))
    for i in changed:
        name, kind, size, content = listed[i]
        listed[i] = (name, kind, size, content + 100_000)
    removed = set(rng.sample([i for i in range(count) if i not in changed],
                             max(1, round(REMOVED * scale))))
    listed = [r for i, r in enumerate(listed) if i not in removed]
    inserted = max(1, round(INSERTED * scale))
    for n in range(inserted):
        at = len(listed) * (3 + n * 4 // inserted) // 10  # between 30 % and 70 % of the pack
        kind = KINDS[n % len(KINDS)][0]
        size = int(first[n % count][2] * 1.1) + 1000
        listed.insert(at, ("res/%s/new_%s_%02d%s" % (kind, kind, n, SUFFIX[kind]), kind, size,
                           200_000 + n))
    return listed, {"changed": len(changed), "inserted": inserted, "removed": len(removed)}


def write_pack(path, listed, seed):
    index = []
    with open(path, "wb") as out:
        out.write(b"VPCK" + struct.pack("<IIQ", 1, len(listed), 0))
        for name, kind, size, content in listed:
            data = MAKERS[kind](size, random.Random(seed * 1_000_003 + content))
            index.append((name, out.tell(), size, hashlib.md5(data).digest()))
            out.write(data)
            out.write(bytes(-out.tell() % 16))
        at = out.tell()
        for name, offset, size, digest in index:
            encoded = name.encode()
            out.write(struct.pack("<I", len(encoded)) + encoded + struct.pack("<QQ", offset, size)
                      + digest)
        out.seek(12)
        out.write(struct.pack("<Q", at))


def executable_body(size, seed):
    rng = random.Random(seed * 31 + 5)
    vocabulary = [rng.randbytes(rng.randint(1, 8)) for _ in range(6000)]
    weights = [1.0 / (i + 1) for i in range(len(vocabulary))]
    cumulative = []
    total = 0.0
    for w in weights:
        total += w
        cumulative.append(total)
    parts = []
    made = 0
    code = size * 7 // 10
    while made < code:
        block = b"".join(rng.choices(vocabulary, cum_weights=cumulative, k=200_000))
        parts.append(block)
        made += len(block)
    body = b"".join(parts)[:code]
    strings = text_bytes(size * 2 // 10, rng)
    return body + strings + bytes(size - len(body) - len(strings))


def write_executable(path, start, scale, seed, patched):
    size = int(EXECUTABLE_BYTES * scale)
    body = bytearray(executable_body(size, seed))
    if patched:
        rng = random.Random(seed * 13 + 3)
        for n in range(PATCHES):
            length = (64, 4096, 16384)[n % 3]
            at = rng.randrange(len(body) - length)
            body[at:at + length] = rng.randbytes(length)
    with open(start, "rb") as f:
        head = f.read()
    with open(path, "wb") as out:
        out.write(head)
        out.write(body)
    os.chmod(path, 0o755)


def make_client(out_dir, tag, scale, seed, executable):
    """Writes the release `tag` ("1.0" or "2.0") into `out_dir`; returns what changed."""
    os.makedirs(out_dir, exist_ok=True)
    first = resources(scale, seed)
    listed, changes = (first, {}) if tag == "1.0" else second_release(first, scale, seed)
    write_pack(os.path.join(out_dir, "velmora.pck"), listed, seed)
    write_executable(os.path.join(out_dir, "velmora.x86_64"), executable, scale, seed,
                     tag != "1.0")
    return changes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("out_dir")
    parser.add_argument("tag", choices=["1.0", "2.0"])
    parser.add_argument("--scale", type=float, default=1.0)
    parser.add_argument("--seed", type=int, default=41)
    parser.add_argument("--executable", required=True)
    args = parser.parse_args()
    print(json.dumps(make_client(args.out_dir, args.tag, args.scale, args.seed, args.executable)))


if __name__ == "__main__":
    main()
