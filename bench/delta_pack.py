"""The big-pack pair of bench/delta.py (`--client pack`): a client of one big pack and a large
executable (bench/pack_client.py) published as 1.0 and 2.0 with `velmora-publish add`, and what a
player of 1.0 fetches to get 2.0, all through one link (tools/link/link.py: one round trip, one
rate each way shared by all connections), side by side in the same run:

- the updater installing 2.0 whole, and `curl -o FILE && bsdtar -xf FILE`;
- the updater's delta (the installed 1.0 with its archive and piece index in `updates/`);
- rsync -az against an rsync daemon on loopback, the old tree as the basis (the floor: a
  running daemon and CPU per player);
- zchunk: `zckdl --source` with the release 1.0's .zck of each file (made by `zck`), then
  `unzck`;
- casync: `casync extract --seed` with the old tree as seed, the index and chunk store of 2.0
  (made by `casync make`) served over HTTP.

Fetched is what came down the link (HTTP or rsync framing included), its share of the new
package, the requests the web server answered (rsync: the connections), the link's round trips,
and the time. Also the package's size against the same entries as plain Deflate (level 9) and what
`velmora-publish add` says a player of 1.0 fetches.
"""

import filecmp
import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import time
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import update_run  # noqa: E402

BUILD = update_run.BUILD
PORT = update_run.PORT  # the link in front of nginx; nginx on PORT + 1
RSYNC_PORT = PORT + 2  # the rsync daemon; its link on PORT + 3
FILES = ("velmora.pck", "velmora.x86_64")
# The peers, from Debian's packages: installed for this benchmark only (scripts/setup does not).
PEERS = {"rsync": "rsync", "zck": "zchunk", "zckdl": "zchunk", "unzck": "zchunk",
         "casync": "casync"}


def sh(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def install_peers():
    missing = sorted({package for tool, package in PEERS.items() if not shutil.which(tool)})
    if not missing:
        return
    if os.getuid() != 0:
        raise SystemExit("the peers need Debian's %s: run as root or install them"
                         % " ".join(missing))
    print("installing %s for the peers" % " ".join(missing))
    env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
    sh("apt-get", "update", "-qq", env=env)
    sh("apt-get", "install", "-y", "-qq", "--no-install-recommends", *missing, env=env,
       stdout=subprocess.DEVNULL)


def publish_tool():
    sh("cmake", "--build", BUILD, "--target", "velmora-publish", stdout=subprocess.DEVNULL)
    return os.path.join(BUILD, "tools", "publish", "velmora-publish")


def prepare(scale, seed):
    """The clients, the feed (packages, indexes, .zck files, casync store) and the figures of
    publishing, made once per scale, seed and build of velmora-publish; returns (folder,
    figures)."""
    root = os.path.join(BUILD, "pack-pair-s%g-%d" % (scale, seed))
    figures_path = os.path.join(root, "figures.json")
    tool = publish_tool()
    with open(tool, "rb") as f:
        publisher = hashlib.sha256(f.read()).hexdigest()
    if os.path.exists(figures_path):
        with open(figures_path) as f:
            figures = json.load(f)
        if figures.get("publisher") == publisher:
            return root, figures
    shutil.rmtree(root, ignore_errors=True)
    feed = os.path.join(root, "feed")
    figures = {"publisher": publisher}
    start = time.monotonic()
    sample = os.path.join(BUILD, "tools", "sample_client", "velmora.x86_64")
    # In a process of its own: a child forked from a process that grew large would report that
    # size as its peak memory (the peak survives exec).
    for tag in ("1.0", "2.0"):
        said = sh(sys.executable, os.path.join(os.path.dirname(os.path.abspath(__file__)), "pack_client.py"), os.path.join(root, tag), tag, "--scale",
                  str(scale), "--seed", str(seed), "--executable", sample,
                  stdout=subprocess.PIPE, text=True).stdout
        figures["changes"] = json.loads(said) or figures.get("changes")
    print("clients generated in %.1f s: %s" % (time.monotonic() - start, figures["changes"]))

    key = os.path.join(root, "release.key")
    sh(tool, "keygen", key, stdout=subprocess.DEVNULL)
    for tag, created in (("1.0", "2026-12-01T10:00:00Z"), ("2.0", "2026-12-08T10:00:00Z")):
        start = time.monotonic()
        out = sh(tool, "add", feed, "--tag", tag, "--created-at", created, "--client",
                 os.path.join(root, tag), "--key", key, stdout=subprocess.PIPE,
                 stderr=subprocess.DEVNULL, text=True).stdout
        print("velmora-publish add %s: %.1f s" % (tag, time.monotonic() - start))
        if tag == "2.0":
            figures["estimate"] = [line for line in out.splitlines() if "a player with" in line]
    new = os.path.join(feed, "packages", "2.0", "velmora-linux.zip")
    figures["package"] = os.path.getsize(new)
    figures["index"] = os.path.getsize(new + ".pieces")

    # The same entries as plain Deflate at the same level, in the same order.
    plain = os.path.join(root, "plain.zip")
    with zipfile.ZipFile(plain, "w") as archive:
        for name in sorted(FILES):
            archive.write(os.path.join(root, "2.0", name), name, zipfile.ZIP_DEFLATED, 9)
    figures["plain"] = os.path.getsize(plain)
    os.remove(plain)

    # zchunk: a .zck of each file of each release, beside the packages.
    for tag in ("1.0", "2.0"):
        folder = os.path.join(feed, "zck", tag)
        os.makedirs(folder)
        for name in FILES:
            sh("zck", "-o", os.path.join(folder, name + ".zck"), os.path.join(root, tag, name),
               stdout=subprocess.DEVNULL)
    figures["zck"] = sum(os.path.getsize(os.path.join(feed, "zck", "2.0", n + ".zck"))
                         for n in FILES)

    # casync: the index of 2.0's tree and its chunk store (casync's defaults).
    folder = os.path.join(feed, "casync")
    os.makedirs(folder)
    sh("casync", "make", "--store=" + os.path.join(folder, "store.castr"),
       os.path.join(folder, "2.0.caidx"), os.path.join(root, "2.0"), stdout=subprocess.DEVNULL)
    chunks = [os.path.join(d, f) for d, _, fs in os.walk(os.path.join(folder, "store.castr"))
              for f in fs]
    figures["casync_chunks"] = len(chunks)
    figures["casync_store"] = sum(os.path.getsize(c) for c in chunks)

    with open(figures_path, "w") as f:
        json.dump(figures, f)
    return root, figures


def start_rsyncd(tree, port):
    conf = os.path.join(BUILD, "rsyncd.conf")
    with open(conf, "w") as f:
        f.write("port = %d\naddress = 127.0.0.1\nuse chroot = no\npid file = %s/rsyncd.pid\n"
                "[v2]\npath = %s\nread only = yes\nuid = %d\ngid = %d\n"
                % (port, BUILD, tree, os.getuid(), os.getgid()))
    server = subprocess.Popen(["rsync", "--daemon", "--no-detach", "--config", conf])
    for _ in range(100):
        if subprocess.run(["rsync", "rsync://127.0.0.1:%d/" % port], stdout=subprocess.DEVNULL,
                          stderr=subprocess.DEVNULL).returncode == 0:
            return server
        time.sleep(0.05)
    server.kill()
    raise SystemExit("the rsync daemon did not start")


class Link:
    """tools/link/link.py from `listen` to `target`, and its counters."""

    def __init__(self, listen, target, rtt, rate):
        self.stats = os.path.join(BUILD, "link-%d.stats" % listen)
        self.process = subprocess.Popen(
            [sys.executable, os.path.join(update_run.ROOT, "tools", "link", "link.py"),
             "--listen", str(listen), "--target", str(target), "--delay", str(rtt / 2.0),
             "--rate", str(rate), "--stats", self.stats], stdout=subprocess.PIPE, text=True)
        if not self.process.stdout.readline().startswith("ready"):
            raise SystemExit("the link did not start")

    def counters(self):
        with open(self.stats) as f:
            return {k: int(v) for k, v in (line.split() for line in f)}

    def stop(self):
        self.process.terminate()
        self.process.wait()


class Measure:
    """One way's figures: link counters and the web server's answered requests around a run."""

    def __init__(self, link, access_log):
        self.link = link
        self.access_log = access_log

    def requests(self):
        with open(self.access_log, "rb") as f:
            return f.read().count(b"\n")

    def __call__(self, run):
        before, answered = self.link.counters(), self.requests()
        subprocess.run(["sync"], check=True)
        start = time.monotonic()
        extra = run()
        extra = extra if isinstance(extra, dict) else {}
        elapsed = time.monotonic() - start
        after = self.link.counters()
        return dict(extra, time=extra.get("time", elapsed), down=after["down"] - before["down"],
                    rounds=after["rounds"] - before["rounds"],
                    connections=after["connections"] - before["connections"],
                    requests=self.requests() - answered)


def same_tree(a, b):
    return all(filecmp.cmp(os.path.join(a, n), os.path.join(b, n), False) for n in FILES)


def fresh(path):
    return update_run.fresh(path)


def run(args):
    scale = 1.0 if args.full else args.scale
    install_peers()
    update_run.build()
    root, figures = prepare(scale, args.seed)
    feed = os.path.join(root, "feed")
    new_tree, old_tree = os.path.join(root, "2.0"), os.path.join(root, "1.0")
    # Each release's files carry its own time, as a build's do (rsync's quick check compares
    # sizes and times: the executable's size does not change).
    for tree, stamp in ((old_tree, 1796119200), (new_tree, 1796724000)):
        for name in FILES:
            os.utime(os.path.join(tree, name), (stamp, stamp))
    size = figures["package"]
    work = fresh(os.path.join(BUILD, "work-pack"))
    access_log = os.path.join(BUILD, "access-pack.log")
    open(access_log, "w").close()
    rtt, rate = args.rtt if args.rtt is not None else 50.0, args.rate or 50.0
    print("package 2.0: %d bytes (%.1f MiB), index %d bytes, %s; link %.0f ms, %.0f Mbit/s"
          % (size, size / 1048576.0, figures["index"], figures["changes"], rtt, rate))
    print("package against the same entries as plain Deflate: %d against %d bytes, %+.2f %% "
          "(goal at most +1.5 %%)" % (size, figures["plain"],
                                       100.0 * (size - figures["plain"]) / figures["plain"]))
    for line in figures["estimate"]:
        print("velmora-publish add 2.0: " + line)
    server = update_run.start_nginx(feed, PORT + 1, access_log)
    rsyncd = start_rsyncd(new_tree, RSYNC_PORT)
    updater = os.path.join(BUILD, "src", "velmora-updater")
    data = lambda home: os.path.join(home, "godot", "app_userdata", "Velmora")  # noqa: E731
    listing = os.path.join(feed, "v1", "client", "latestVersions", "release")
    saved_listing = open(listing).read()
    link = rsync_link = None
    rounds = []
    try:
        def list_release(tag, created_at):
            with open(listing, "w") as f:
                f.write('{"data": [{"tag": "%s", "created_at": "%s"}]}\n' % (tag, created_at))

        def updater_run(home):
            env = dict(os.environ, XDG_DATA_HOME=home,
                       VELMORA_SAMPLE_CLIENT_LOG=os.path.join(work, "client.log"))
            env.pop("DISPLAY", None)
            env.pop("WAYLAND_DISPLAY", None)
            t, peak = update_run.timed([updater], env=env, cwd=work)
            return {"time": t - update_run.PAUSES_S, "peak": peak}

        # 1.0 installed through a link without delay (it is not measured).
        setup_link = Link(PORT, PORT + 1, 0, 100000)
        installed = fresh(os.path.join(work, "installed"))
        list_release("1.0", "2026-12-01T10:00:00Z")
        updater_run(installed)
        setup_link.stop()
        kept_index = os.path.join(data(installed), "updates", "velmora-1.0.zip.pieces")
        if not os.path.exists(kept_index):
            print("note: the whole install of 1.0 kept no piece index beside its archive; "
                  "the bench puts 1.0's beside it")
            shutil.copy(os.path.join(feed, "packages", "1.0", "velmora-linux.zip.pieces"),
                        kept_index)
        list_release("2.0", "2026-12-08T10:00:00Z")
        link = Link(PORT, PORT + 1, rtt, rate)
        rsync_link = Link(RSYNC_PORT + 1, RSYNC_PORT, rtt, rate)
        measure = Measure(link, access_log)
        measure_rsync = Measure(rsync_link, access_log)
        base = "http://127.0.0.1:%d" % PORT

        for number in range(1, args.runs + 1):
            results = {}

            def delta():
                home = os.path.join(work, "home")
                shutil.rmtree(home, ignore_errors=True)
                shutil.copytree(installed, home, symlinks=True)
                subprocess.run(["sync"], check=True)
                return home

            home = delta()
            results["delta"] = measure(lambda: updater_run(home))
            with open(os.path.join(data(home), "updater.log")) as f:
                log = f.read()
            found = re.findall(r"Delta download: (\d+) bytes fetched in (\d+) requests "
                               r"\((\d+) round trips\), (\d+) of (\d+) bytes copied[^\n]*", log)
            if not found:
                raise SystemExit("the delta run did not download a delta:\n" + log[-3000:])
            results["delta"]["log"] = found[-1]
            if not filecmp.cmp(os.path.join(data(home), "updates", "velmora-2.0.zip"),
                               os.path.join(feed, "packages", "2.0", "velmora-linux.zip"), False):
                raise SystemExit("the rebuilt archive differs from the package")
            if not same_tree(os.path.join(data(home), "client"), new_tree):
                raise SystemExit("the delta's client differs from 2.0")

            whole = fresh(os.path.join(work, "whole"))
            results["whole"] = measure(lambda: updater_run(whole))

            peer = fresh(os.path.join(work, "peer"))

            def curl_bsdtar():
                sh("curl", "-s", "-o", os.path.join(work, "peer.zip"),
                   base + "/packages/2.0/velmora-linux.zip")
                sh("bsdtar", "-xf", os.path.join(work, "peer.zip"), "-C", peer)
            results["curl + bsdtar"] = measure(curl_bsdtar)
            os.remove(os.path.join(work, "peer.zip"))

            target = os.path.join(work, "rsync")
            shutil.rmtree(target, ignore_errors=True)
            sh("cp", "-a", old_tree, target)
            results["rsync -az"] = measure_rsync(lambda: sh(
                "rsync", "-az", "rsync://127.0.0.1:%d/v2/" % (RSYNC_PORT + 1), target + "/"))
            if not same_tree(target, new_tree):
                raise SystemExit("rsync's tree differs from 2.0")

            target = fresh(os.path.join(work, "zck"))
            for name in FILES:
                shutil.copy(os.path.join(feed, "zck", "1.0", name + ".zck"),
                            os.path.join(target, "old-" + name + ".zck"))

            def zchunk():
                for name in FILES:
                    sh("zckdl", "-q", "-s", os.path.join(target, "old-" + name + ".zck"),
                       base + "/zck/2.0/" + name + ".zck", cwd=target, stdout=subprocess.DEVNULL)
                    sh("unzck", name + ".zck", cwd=target)
            results["zchunk"] = measure(zchunk)
            if not same_tree(target, new_tree):
                raise SystemExit("zchunk's tree differs from 2.0")

            seed_tree = os.path.join(work, "seed")
            shutil.rmtree(seed_tree, ignore_errors=True)
            sh("cp", "-a", old_tree, seed_tree)
            target = os.path.join(work, "casync")
            shutil.rmtree(target, ignore_errors=True)
            results["casync"] = measure(lambda: sh(
                "casync", "extract", "--store=" + base + "/casync/store.castr",
                "--seed=" + seed_tree, base + "/casync/2.0.caidx", target,
                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            if not same_tree(target, new_tree):
                raise SystemExit("casync's tree differs from 2.0")
            for folder in ("rsync", "zck", "casync", "seed", "peer", "whole", "home"):
                shutil.rmtree(os.path.join(work, folder), ignore_errors=True)
            rounds.append(results)
            print_round(number, results, size)
    finally:
        for process in (link, rsync_link):
            if process is not None:
                process.stop()
        server.send_signal(15)
        server.wait()
        rsyncd.terminate()
        rsyncd.wait()
        with open(listing, "w") as f:
            f.write(saved_listing)
        shutil.rmtree(work, ignore_errors=True)
    summary(rounds, size, figures)
    return 0


WAYS = ("whole", "curl + bsdtar", "delta", "rsync -az", "zchunk", "casync")


def print_round(number, results, size):
    print("run %d:" % number)
    print("  %-14s %14s %8s %9s %7s %9s" % ("way", "fetched", "share", "requests", "rounds",
                                           "time"))
    for way in WAYS:
        r = results[way]
        requests = r["requests"] if way != "rsync -az" else r["connections"]
        print("  %-14s %14d %7.2f%% %9d %7d %8.2fs" % (way, r["down"], 100.0 * r["down"] / size,
                                                   requests, r["rounds"], r["time"]))
    log = results["delta"]["log"]
    print("  the delta's log: %s bytes fetched in %s requests (%s round trips), %s of %s copied; "
          "peak memory %.0f MiB (the whole update's %.0f MiB)"
          % (log[0], log[1], log[2], log[3], log[4], results["delta"]["peak"],
             results["whole"]["peak"]))


def summary(rounds, size, figures):
    def median(way, key):
        values = sorted(r[way][key] for r in rounds)
        return values[len(values) // 2]

    delta, whole = median("delta", "down"), median("whole", "time")
    share = 100.0 * delta / size
    print("goals (medians of %d runs):" % len(rounds))
    print("  delta fetched %.2f %% of the package (goal at most 2 %%: %s); zchunk %.2f %%, "
          "casync %.2f %% (goal: fewer than both: %s)"
          % (share, "met" if share <= 2 else "missed", 100.0 * median("zchunk", "down") / size,
             100.0 * median("casync", "down") / size,
             "met" if delta < min(median("zchunk", "down"), median("casync", "down"))
             else "missed"))
    ratio = median("delta", "time") / whole
    print("  delta %.2f s against the whole update %.2f s: %.3fx (goal at most 0.10x: %s)"
          % (median("delta", "time"), whole, ratio, "met" if ratio <= 0.10 else "missed"))
    larger = 100.0 * (size - figures["plain"]) / figures["plain"]
    print("  package %+.2f %% against plain Deflate (goal at most +1.5 %%: %s)"
          % (larger, "met" if larger <= 1.5 else "missed"))
    peak = max(r["delta"]["peak"] for r in rounds)
    print("  delta's peak memory %.0f MiB (goal at most 128 MiB: %s)"
          % (peak, "met" if peak <= 128 else "missed"))
    print("what the servers hold for 2.0: the package %d bytes and its index %d; zchunk %d bytes "
          "of .zck; casync %d chunk files, %d bytes" % (size, figures["index"], figures["zck"],
                                                       figures["casync_chunks"],
                                                       figures["casync_store"]))
