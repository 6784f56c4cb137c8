#!/usr/bin/env python3
"""Delta benchmark: a client of 1 GiB (100 files of 10.24 MiB, Deflate) of which one file (1% of
the bytes) changes between releases 1.0 and 2.0, served by nginx on loopback. A default run of
the updater installs 1.0 whole; a second run, with 2.0 listed, rebuilds 2.0 from 1.0's archive.
Prints the bytes the second run fetched (from its log) as a share of the package, its requests
and round trips, and its time against `curl -o FILE && bsdtar -xf FILE` of the 2.0 package and
against the updater installing 2.0 whole (a data folder without 1.0's archive). The updater's 1 s
of pauses is taken off its times. Checks that the rebuilt archive is the package byte for byte.

--client small: 3,000 files of 6 KB of random bytes (which compression keeps whole) and a pack of
24 MiB, of which one small file changes. --rtt MS --rate MBIT: everything (the updater's runs and
curl) goes through a link of that round trip and rate each way (tools/link/link.py in front of
nginx).

    unshare -n sh -c 'ip link set lo up; bench/delta.py [RUNS] [--client large|small]
                      [--rtt MS --rate MBIT]'   (default 3, large; nginx on port 18433)
"""

import argparse

import filecmp
import os
import random
import re
import shutil
import signal
import statistics
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import delta_pack  # noqa: E402  (the big-pack pair and the peers)
import update_run  # noqa: E402  (build, nginx, timing)

BUILD = update_run.BUILD
FEED = os.path.join(BUILD, "feed-delta")
WORK = os.path.join(BUILD, "work-delta")
FEED_NOW = [FEED]  # the feed that list_release writes to
FILES = 100
FILE_SIZE = 10 * 1024 * 1024 + 256 * 1024
CHANGED = 42
SMALL_FILES = 3000
SMALL_SIZE = 6 * 1024
PACK_SIZE = 24 * 1024 * 1024
SMALL_CHANGED = 1234


def file_bytes(index, release):
    """Half random, half text: Deflate packs it to about 60%."""
    seed = index * 10 + (release if index == CHANGED else 1)
    rng = random.Random(seed)
    half = FILE_SIZE // 2
    text = bytes(rng.choice(b"abcdefghijklmnop ") for _ in range(4096)) * (half // 4096 + 1)
    return rng.randbytes(half) + text[:FILE_SIZE - half]


def small_client(release):
    """3,000 small files of random bytes and one pack: (name, bytes) in byte order of names."""
    items = []
    for i in range(SMALL_FILES):
        rng = random.Random(i * 10 + (release if i == SMALL_CHANGED else 1))
        items.append(("data/small-%04d.bin" % i, rng.randbytes(SMALL_SIZE)))
    items.append(("data/pack.pck", random.Random(7).randbytes(PACK_SIZE)))
    return items


def make_package(path, release, client="large"):
    """What velmora-publish packs: names in byte order, Deflate, fixed times and modes."""
    if os.path.exists(path):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path + ".part", "w", compression=zipfile.ZIP_DEFLATED,
                         compresslevel=6) as archive:
        if client == "small":
            items = dict(small_client(release))
            names = list(items) + ["velmora.x86_64"]
        else:
            items = None
            names = ["data/file-%03d.pck" % i for i in range(FILES)] + ["velmora.x86_64"]
        for name in sorted(names):
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = (0o100755 if name == "velmora.x86_64" else 0o100644) << 16
            if name == "velmora.x86_64":
                with open(os.path.join(BUILD, "tools", "sample_client", "velmora.x86_64"), "rb") as f:
                    data = f.read()
            elif items is not None:
                data = items[name]
            else:
                data = file_bytes(int(name[10:13]), release)
            archive.writestr(info, data, compresslevel=6)
    os.rename(path + ".part", path)


def list_release(tag, created_at):
    listing = os.path.join(FEED_NOW[0], "v1", "client", "latestVersions", "release")
    os.makedirs(os.path.dirname(listing), exist_ok=True)
    with open(listing, "w") as f:
        f.write('{"data": [{"tag": "%s", "created_at": "%s"}]}\n' % (tag, created_at))


def run_updater(updater, home):
    env = dict(os.environ, XDG_DATA_HOME=home,
               VELMORA_SAMPLE_CLIENT_LOG=os.path.join(WORK, "client.log"))
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    subprocess.run(["sync"], check=True)
    t, _ = update_run.timed([updater], env=env, cwd=WORK)
    return t - update_run.PAUSES_S


def start_link(rtt, rate):
    """tools/link/link.py on the updater's port in front of nginx on the next one."""
    stats = os.path.join(BUILD, "link.stats")
    link = subprocess.Popen(
        [sys.executable, os.path.join(update_run.ROOT, "tools", "link", "link.py"),
         "--listen", str(update_run.PORT), "--target", str(update_run.PORT + 1),
         "--delay", str(rtt / 2.0), "--rate", str(rate), "--stats", stats],
        stdout=subprocess.PIPE, text=True)
    if not link.stdout.readline().startswith("ready"):
        raise SystemExit("the link did not start")
    return link


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("runs", nargs="?", type=int)
    parser.add_argument("--client", choices=["large", "small", "pack"], default="large")
    parser.add_argument("--rtt", type=float, help="round trip of the link, milliseconds")
    parser.add_argument("--rate", type=float, help="rate of the link each way, megabits per second")
    parser.add_argument("--full", action="store_true", help="pack: the pair at its full size")
    parser.add_argument("--scale", type=float, default=0.25, help="pack: the pair's size, 0 to 1")
    parser.add_argument("--seed", type=int, default=41, help="pack: the seed of the pair")
    args = parser.parse_args()
    if args.client == "pack":
        args.runs = args.runs or 1
        return delta_pack.run(args)
    runs = args.runs or 3
    update_run.build()
    feed = FEED + ("-small" if args.client == "small" else "")
    old = os.path.join(feed, "packages", "1.0", "velmora-linux.zip")
    new = os.path.join(feed, "packages", "2.0", "velmora-linux.zip")
    make_package(old, 1, args.client)
    make_package(new, 2, args.client)
    size = os.path.getsize(new)
    print("package 2.0: %.1f MiB, %s client" % (size / 1048576.0, args.client))
    FEED_NOW[0] = feed
    link = None
    if args.rtt is not None:
        server = update_run.start_nginx(feed, update_run.PORT + 1)
        link = start_link(args.rtt, args.rate or 1000.0)
        print("link: %.0f ms round trip, %.0f Mbit/s each way" % (args.rtt, args.rate or 1000.0))
    else:
        server = update_run.start_nginx(feed)
    updater = os.path.join(BUILD, "src", "velmora-updater")
    data = lambda home: os.path.join(home, "godot", "app_userdata", "Velmora")  # noqa: E731
    deltas, wholes, peers, fetched = [], [], [], []
    try:
        os.makedirs(WORK, exist_ok=True)
        installed = update_run.fresh(os.path.join(WORK, "installed"))
        list_release("1.0", "2026-12-01T10:00:00Z")
        run_updater(updater, installed)
        list_release("2.0", "2026-12-08T10:00:00Z")
        for run in range(1, runs + 1):
            home = os.path.join(WORK, "home")
            shutil.rmtree(home, ignore_errors=True)
            shutil.copytree(installed, home, symlinks=True)
            deltas.append(run_updater(updater, home))
            with open(os.path.join(data(home), "updater.log")) as f:
                found = re.findall(r"Delta download: (\d+) bytes fetched in (\d+) requests "
                                   r"\((\d+) round trips\)", f.read())
            if not found:
                raise SystemExit("the second run did not download a delta")
            if not filecmp.cmp(os.path.join(data(home), "updates", "velmora-2.0.zip"), new, False):
                raise SystemExit("the rebuilt archive differs from the package")
            fetched.append(int(found[-1][0]))

            whole = update_run.fresh(os.path.join(WORK, "whole"))
            wholes.append(run_updater(updater, whole))

            target = update_run.fresh(os.path.join(WORK, "peer"))
            subprocess.run(["sync"], check=True)
            start = time.monotonic()
            subprocess.run(["curl", "-s", "-o", os.path.join(WORK, "peer.zip"),
                            "http://127.0.0.1:%d/packages/2.0/velmora-linux.zip" % update_run.PORT],
                           check=True)
            subprocess.run(["bsdtar", "-xf", os.path.join(WORK, "peer.zip"), "-C", target], check=True)
            peers.append(time.monotonic() - start)
            print("run %d: delta %.3f s, %d bytes fetched in %s requests, %s round trips "
                  "(%.2f%%); updater whole %.3f s; curl + bsdtar %.3f s"
                  % (run, deltas[-1], fetched[-1], found[-1][1], found[-1][2],
                     100.0 * fetched[-1] / size, wholes[-1], peers[-1]))
    finally:
        if link is not None:
            link.terminate()
            link.wait()
        server.send_signal(signal.SIGQUIT)
        server.wait()
        shutil.rmtree(WORK, ignore_errors=True)
    d, w, p = statistics.median(deltas), statistics.median(wholes), statistics.median(peers)
    print("fetched: %.2f%% of the package (goal at most 2%%)" % (100.0 * max(fetched) / size))
    print("median: delta %.3f s, updater whole %.3f s, curl + bsdtar %.3f s (pauses taken off)"
          % (d, w, p))
    print("delta / (curl + bsdtar): %.2f; delta / updater whole: %.2f (goal at most 0.2)"
          % (d / p, d / w))
    return 0


if __name__ == "__main__":
    sys.exit(main())
