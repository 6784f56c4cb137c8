#!/usr/bin/env python3
"""Whole-run benchmark: a default run of the updater that installs a package from a loopback
release feed served by nginx, side by side with `curl -s -o FILE URL && bsdtar -xf FILE` doing the
same download and unpack, in the same run, pair by pair. The updater pauses 1 s in all by design
(three installation steps and the close); that second is taken off its time.

Three packages: the 256 MiB one (one large Deflate file, one large stored file, a few hundred
small files), one of many small files (20,000 entries, about 200 MiB) and the pack-shaped one (one
well compressible pack of about 62 % of the unpacked size, a large stored file, a few hundred small
files); each headless and with the window on a private Xvfb (Mesa's software Vulkan driver). For
each it prints every run, the medians, the ratio updater / (curl + bsdtar) (goal: at most 0.50;
the pack-shaped package headless at most 0.45), the updater's peak memory, how close the run comes
to the physical floor: the download alone (`curl -o /dev/null`) plus writing the files (`cp -r`
of the unpacked tree, read from the page cache), and what the window adds: the windowed median less
the headless one (goal: at most 0.10 s). `--kind 256mib|many|pack` runs one package only;
`--kind pack-descriptors` runs the pack-shaped package as a streaming writer makes it, each
Deflate entry's CRC-32 and sizes in a data descriptor behind its data (not among the defaults).

Each updater run also gives its tail: the time from the last byte of the package on disk (the
downloaded archive's modification time) to the end of the process, the pauses taken off (all of
them come after the download), and how long after that last byte the largest file's last write
came (its modification time): the lag of the largest entry's unpack behind the download. A
negative lag is an unpack that kept up and ended before the download did. The last run's
updater.log is kept in build/bench-run.

`--rtt MS --rate MBIT` puts everything (the updater and curl) behind tools/link/link.py: that
round trip, that rate each way; nginx then listens on the next port.

With --large the package is 4.5 GiB instead, with one stored entry over 4 GiB (ZIP64), headless
only: the updater streams it to disk, so its peak memory stays far below the package (the goal is
at most 256 MiB) while its time stays within 1.1x of curl + bsdtar. It needs about 25 GiB of free
disk.

    bench/update_run.py [RUNS] [--large] [--headless] [--kind K] [--rtt MS --rate MBIT]
                                                       (default 3; run scripts/setup first)
"""

import os
import shutil
import signal
import statistics
import subprocess
import sys
import time
import zipfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
PORT = 18433
BUILD = os.path.join(ROOT, "build", "bench-run")
WORK = os.path.join(BUILD, "work")
PAUSES_S = 1.0


def sh(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def build():
    sh("cmake", "-S", ROOT, "-B", BUILD, "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Release",
       "-DVELMORA_BUILD_TESTS=OFF",
       "-DVELMORA_VERSION_API_BASE_URL=http://127.0.0.1:%d" % PORT,
       "-DVELMORA_PACKAGE_BASE_URL=http://127.0.0.1:%d/packages/" % PORT,
       stdout=subprocess.DEVNULL)
    sh("cmake", "--build", BUILD, "--target", "velmora-updater", "velmora_sample_client",
       stdout=subprocess.DEVNULL)


def make_large_package(path):
    """4.5 GiB: a stored entry of 4496 MiB (over 4 GiB, so ZIP64) and a Deflate entry of 208 MiB
    (about 104 MiB compressed)."""
    mib = 1024 * 1024
    block = os.urandom(16 * mib)
    with zipfile.ZipFile(path + ".part", "w") as archive:
        info = zipfile.ZipInfo("data/huge.pck")
        info.compress_type = zipfile.ZIP_STORED
        info.external_attr = 0o100644 << 16
        with archive.open(info, "w", force_zip64=True) as entry:
            for i in range(4496 // 16):
                entry.write(block[i % 7:] + block[:i % 7])
        info = zipfile.ZipInfo("data/world.pck")
        info.compress_type = zipfile.ZIP_DEFLATED
        info.external_attr = 0o100644 << 16
        text = bytes(block).translate(bytes.maketrans(bytes(range(256)),
                                                      bytes(b"abcdefghijklmnop"[i % 16] for i in range(256))))
        with archive.open(info, "w", force_zip64=True) as entry:
            for _ in range(208 // 16):
                entry.write(text)
    os.rename(path + ".part", path)


def make_feed(kind):
    feed = os.path.join(BUILD, "feed-" + kind)
    package = os.path.join(feed, "packages", "9.9", "velmora-linux.zip")
    if not os.path.exists(package):
        os.makedirs(os.path.dirname(package), exist_ok=True)
        if kind == "large":
            make_large_package(package)
        else:
            sh(sys.executable, os.path.join(ROOT, "bench", "unzip_package.py"), package,
               *({"many": ["--many"], "pack": ["--pack"],
                  "pack-descriptors": ["--pack", "--descriptors"]}.get(kind, [])))
        with zipfile.ZipFile(package, "a") as archive:  # a client that starts and exits at once
            archive.write(os.path.join(BUILD, "tools", "sample_client", "velmora.x86_64"),
                          "velmora.x86_64")
    listing = os.path.join(feed, "v1", "client", "latestVersions", "release")
    os.makedirs(os.path.dirname(listing), exist_ok=True)
    with open(listing, "w") as f:
        f.write('{"data": [{"tag": "9.9", "created_at": "2026-12-16T12:00:00Z"}]}\n')
    return feed, package


def start_xvfb():
    """A private Xvfb on a free display number; returns (process, display)."""
    for n in range(130, 161):
        if os.path.exists("/tmp/.X11-unix/X%d" % n) or os.path.exists("/tmp/.X%d-lock" % n):
            continue
        server = subprocess.Popen(["Xvfb", ":%d" % n, "-screen", "0", "1280x1024x24",
                                   "-nolisten", "tcp"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists("/tmp/.X11-unix/X%d" % n):
                return server, ":%d" % n
            time.sleep(0.05)
        server.kill()
    raise SystemExit("no free display number for Xvfb")


def start_nginx(feed, port=PORT, access_log="off"):
    """nginx serving `feed` on `port`; `access_log`: a file for a line per request answered."""
    conf = os.path.join(BUILD, "nginx.conf")
    with open(conf, "w") as f:
        f.write("""daemon off; worker_processes 1; pid %(b)s/nginx.pid; error_log %(b)s/nginx.err;
events { worker_connections 256; }
http { access_log %(l)s; sendfile on; default_type application/octet-stream;
  client_body_temp_path %(b)s/tmp; proxy_temp_path %(b)s/tmp; fastcgi_temp_path %(b)s/tmp;
  uwsgi_temp_path %(b)s/tmp; scgi_temp_path %(b)s/tmp;
  server { listen 127.0.0.1:%(p)d; root %(r)s; } }
""" % {"b": BUILD, "p": port, "r": feed, "l": access_log})
    os.makedirs(os.path.join(BUILD, "tmp"), exist_ok=True)
    server = subprocess.Popen(["/usr/sbin/nginx", "-c", conf, "-p", BUILD])
    for _ in range(100):
        if subprocess.run(["curl", "-s", "-o", "/dev/null", "http://127.0.0.1:%d/" % port]).returncode == 0:
            return server
        time.sleep(0.05)
    server.kill()
    raise SystemExit("nginx did not start")


def start_link(rtt, rate):
    """tools/link/link.py on the updater's port in front of nginx on the next one."""
    link = subprocess.Popen(
        [sys.executable, os.path.join(ROOT, "tools", "link", "link.py"),
         "--listen", str(PORT), "--target", str(PORT + 1),
         "--delay", str(rtt / 2.0), "--rate", str(rate)],
        stdout=subprocess.PIPE, text=True)
    if not link.stdout.readline().startswith("ready"):
        raise SystemExit("the link did not start")
    return link


def timed(args, env=None, cwd=None, ended=None):
    """Wall time in seconds and peak resident memory in MiB of one child process; `ended`, a
    list, gets the wall clock time at its end."""
    start = time.monotonic()
    child = subprocess.Popen(args, env=env, cwd=cwd, stdout=subprocess.DEVNULL)
    _, status, usage = os.wait4(child.pid, 0)
    elapsed = time.monotonic() - start
    if ended is not None:
        ended.append(time.time())
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit("%s failed with %d" % (args[0], os.waitstatus_to_exitcode(status)))
    return elapsed, usage.ru_maxrss / 1024.0


def fresh(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    return path


def median(values):
    return statistics.median(values)


def largest_file(package):
    with zipfile.ZipFile(package) as archive:
        return max(archive.infolist(), key=lambda info: info.file_size).filename


def tail_figures(home, tag, largest, ended):
    """(tail, lag) of one updater run in seconds; see the module's comment."""
    data = os.path.join(home, "godot", "app_userdata", "Velmora")
    shutil.copy(os.path.join(data, "updater.log"), os.path.join(BUILD, "updater.log"))
    last_byte = os.stat(os.path.join(data, "updates", "velmora-%s.zip" % tag)).st_mtime_ns / 1e9
    unpacked = os.stat(os.path.join(data, "client", largest)).st_mtime_ns / 1e9
    return ended - last_byte - PAUSES_S, unpacked - last_byte


def bench_package(kind, runs, modes, display, goal=0.5, headless_goal=None, link=None):
    feed, package = make_feed(kind)
    size = os.path.getsize(package)
    largest = largest_file(package)
    server = start_nginx(feed, PORT + 1 if link else PORT)
    updater = os.path.join(BUILD, "src", "velmora-updater")
    url = "http://127.0.0.1:%d/packages/9.9/velmora-linux.zip" % PORT
    results = {}
    try:
        for mode in modes:
            print("%s package (%.1f MiB), %s:" % (kind, size / 1048576.0, mode))
            ours, theirs, floors, peaks, tails, lags = [], [], [], [], [], []
            for run in range(1, runs + 1):
                home = fresh(os.path.join(WORK, "home"))
                env = dict(os.environ, XDG_DATA_HOME=home,
                           VELMORA_SAMPLE_CLIENT_LOG=os.path.join(WORK, "client.log"))
                env.pop("WAYLAND_DISPLAY", None)
                if mode == "windowed":
                    env["DISPLAY"] = display
                else:
                    env.pop("DISPLAY", None)
                sh("sync")
                ended = []
                t, peak = timed([updater], env=env, cwd=WORK, ended=ended)
                ours.append(t - PAUSES_S)
                peaks.append(peak)
                tail, lag = tail_figures(home, "9.9", largest, ended[0])
                tails.append(tail)
                lags.append(lag)

                target = fresh(os.path.join(WORK, "peer"))
                sh("sync")
                start = time.monotonic()
                sh("curl", "-s", "-o", os.path.join(WORK, "peer.zip"), url)
                sh("bsdtar", "-xf", os.path.join(WORK, "peer.zip"), "-C", target)
                theirs.append(time.monotonic() - start)

                # The floor: the download alone, and writing the unpacked files once more.
                copy = os.path.join(WORK, "copy")
                shutil.rmtree(copy, ignore_errors=True)
                sh("sync")
                start = time.monotonic()
                sh("curl", "-s", "-o", "/dev/null", url)
                sh("cp", "-r", target, copy)
                floors.append(time.monotonic() - start)
                shutil.rmtree(copy, ignore_errors=True)
                print("  run %d: updater %.3f s (%.3f s less the pauses, peak %.0f MiB; "
                      "tail %.3f s, largest file's lag %+.3f s), curl + bsdtar %.3f s, floor %.3f s"
                      % (run, t, ours[-1], peak, tail, lag, theirs[-1], floors[-1]))
            o, p, f = median(ours), median(theirs), median(floors)
            mode_goal = headless_goal if mode == "headless" and headless_goal else goal
            print("  median: updater %.3f s (pauses taken off), curl + bsdtar %.3f s, floor %.3f s"
                  % (o, p, f))
            print("  updater / (curl + bsdtar): %.2f (goal at most %.2f: %s); updater / floor: %.2f"
                  % (o / p, mode_goal, "met" if o / p <= mode_goal else "missed", o / f))
            print("  updater peak memory: %.0f MiB" % max(peaks))
            print("  after the last byte: tail %.3f s (pauses taken off), largest file's lag %+.3f s"
                  " (medians)" % (median(tails), median(lags)))
            results[mode] = (o, o / p)
        if "headless" in results and "windowed" in results:
            extra = results["windowed"][0] - results["headless"][0]
            print("%s package: the window adds %.3f s (goal at most 0.10 s: %s)"
                  % (kind, extra, "met" if extra <= 0.10 else "missed"))
    finally:
        server.send_signal(signal.SIGQUIT)
        server.wait()
        shutil.rmtree(WORK, ignore_errors=True)
    return results


def main():
    kinds = ("256mib", "many", "pack")
    argv = sys.argv[1:]
    if "--kind" in argv:
        at = argv.index("--kind")
        kinds = (argv[at + 1],)
        argv = argv[:at] + argv[at + 2:]
    link_args = {}
    for name in ("--rtt", "--rate"):
        if name in argv:
            at = argv.index(name)
            link_args[name] = float(argv[at + 1])
            argv = argv[:at] + argv[at + 2:]
    args = [a for a in argv if not a.startswith("--")]
    large = "--large" in sys.argv[1:]
    runs = int(args[0]) if args else 3
    build()
    link = None
    if "--rtt" in link_args:
        rate = link_args.get("--rate", 1000.0)
        link = start_link(link_args["--rtt"], rate)
        print("link: %.0f ms round trip, %.0f Mbit/s each way" % (link_args["--rtt"], rate))
    try:
        return run_kinds(kinds, runs, large, link)
    finally:
        if link is not None:
            link.terminate()
            link.wait()


def run_kinds(kinds, runs, large, link):
    if large:
        bench_package("large", runs, ["headless"], None, goal=1.1, link=link)
        return 0
    modes = ["headless"] if "--headless" in sys.argv[1:] else ["headless", "windowed"]
    xvfb, display = start_xvfb() if "windowed" in modes else (None, None)
    try:
        for kind in kinds:
            bench_package(kind, runs, modes, display,
                          headless_goal=0.45 if kind.startswith("pack") else None, link=link)
    finally:
        if xvfb:
            xvfb.kill()
            xvfb.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
