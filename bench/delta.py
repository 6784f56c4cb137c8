#!/usr/bin/env python3
"""Delta benchmark: a client of 1 GiB (100 files of 10.24 MiB, Deflate) of which one file (1% of
the bytes) changes between releases 1.0 and 2.0, served by nginx on loopback. A default run of
the updater installs 1.0 whole; a second run, with 2.0 listed, rebuilds 2.0 from 1.0's archive.
Prints the bytes the second run fetched (from its log) as a share of the package, and its time
against `curl -o FILE && bsdtar -xf FILE` of the 2.0 package and against the updater installing
2.0 whole (a data folder without 1.0's archive). The updater's 1 s of pauses is taken off its
times. Checks that the rebuilt archive is the package byte for byte.

    unshare -n sh -c 'ip link set lo up; bench/delta.py [RUNS]'   (default 3; nginx on port 18433)
"""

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
import update_run  # noqa: E402  (build, nginx, timing)

BUILD = update_run.BUILD
FEED = os.path.join(BUILD, "feed-delta")
WORK = os.path.join(BUILD, "work-delta")
FILES = 100
FILE_SIZE = 10 * 1024 * 1024 + 256 * 1024
CHANGED = 42


def file_bytes(index, release):
    """Half random, half text: Deflate packs it to about 60%."""
    seed = index * 10 + (release if index == CHANGED else 1)
    rng = random.Random(seed)
    half = FILE_SIZE // 2
    text = bytes(rng.choice(b"abcdefghijklmnop ") for _ in range(4096)) * (half // 4096 + 1)
    return rng.randbytes(half) + text[:FILE_SIZE - half]


def make_package(path, release):
    """What velmora-publish packs: names in byte order, Deflate, fixed times and modes."""
    if os.path.exists(path):
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with zipfile.ZipFile(path + ".part", "w", compression=zipfile.ZIP_DEFLATED,
                         compresslevel=6) as archive:
        names = ["data/file-%03d.pck" % i for i in range(FILES)] + ["velmora.x86_64"]
        for name in sorted(names):
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = (0o100755 if name == "velmora.x86_64" else 0o100644) << 16
            if name == "velmora.x86_64":
                with open(os.path.join(BUILD, "tools", "sample_client", "velmora.x86_64"), "rb") as f:
                    data = f.read()
            else:
                data = file_bytes(int(name[10:13]), release)
            archive.writestr(info, data, compresslevel=6)
    os.rename(path + ".part", path)


def list_release(tag, created_at):
    listing = os.path.join(FEED, "v1", "client", "latestVersions", "release")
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


def main():
    runs = int(sys.argv[1]) if len(sys.argv) > 1 else 3
    update_run.build()
    old = os.path.join(FEED, "packages", "1.0", "velmora-linux.zip")
    new = os.path.join(FEED, "packages", "2.0", "velmora-linux.zip")
    make_package(old, 1)
    make_package(new, 2)
    size = os.path.getsize(new)
    print("package 2.0: %.1f MiB" % (size / 1048576.0))
    server = update_run.start_nginx(FEED)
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
                found = re.findall(r"Delta download: (\d+) bytes fetched in (\d+) requests", f.read())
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
            print("run %d: delta %.3f s, %d bytes fetched in %s requests (%.2f%%); updater whole "
                  "%.3f s; curl + bsdtar %.3f s"
                  % (run, deltas[-1], fetched[-1], found[-1][1], 100.0 * fetched[-1] / size,
                     wholes[-1], peers[-1]))
    finally:
        server.send_signal(signal.SIGQUIT)
        server.wait()
        shutil.rmtree(WORK, ignore_errors=True)
    d, w, p = statistics.median(deltas), statistics.median(wholes), statistics.median(peers)
    print("fetched: %.2f%% of the package (goal at most 2%%)" % (100.0 * max(fetched) / size))
    print("median: delta %.3f s, updater whole %.3f s, curl + bsdtar %.3f s (pauses taken off)"
          % (d, w, p))
    print("delta / (curl + bsdtar): %.2f (goal at most 0.2); delta / updater whole: %.2f"
          % (d / p, d / w))
    return 0


if __name__ == "__main__":
    sys.exit(main())
