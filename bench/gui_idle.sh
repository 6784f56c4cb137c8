#!/usr/bin/env bash
# The window's cost while nothing changes: the updater (optimised build) runs its default update
# against a loopback server that sends the package's head and part of its body, then nothing.
# While the download stalls the window shows the same picture; the CPU time of the whole process
# (user + system, from /proc) over SECONDS of wall time is its share of a core. Under Xvfb with
# Mesa's software Vulkan driver (lavapipe). Goal: at most 0.15 of a core.
#   bench/gui_idle.sh [SECONDS] [REV]    (default 10 s; with REV, that revision of the repository
#                                         is built and measured too, before the checkout)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)
seconds=${1:-10}
rev=${2:-}
port=18435
work="$root/build/gui-idle"
mkdir -p "$work"

build() {  # SOURCE BUILD_DIR
  cmake -S "$1" -B "$2" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELMORA_BUILD_TESTS=OFF \
    -DVELMORA_VERSION_API_BASE_URL="http://127.0.0.1:$port" \
    -DVELMORA_PACKAGE_BASE_URL="http://127.0.0.1:$port/packages/" >/dev/null
  cmake --build "$2" -j2 --target velmora-updater >/dev/null
}

names=()
programs=()
if [ -n "$rev" ]; then
  commit=$(git rev-parse --short "$rev")
  src="$work/src-$commit"
  if [ ! -d "$src" ]; then
    mkdir -p "$src"
    git archive "$commit" | tar -x -C "$src"
  fi
  build "$src" "$work/build-$commit"
  names+=("$rev ($commit)")
  programs+=("$work/build-$commit/src/velmora-updater")
fi
build "$root" "$work/build-checkout"
names+=("checkout")
programs+=("$work/build-checkout/src/velmora-updater")

pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; }
trap cleanup EXIT

. bench/gui_display.sh
pids+=("$xvfb_pid")

# The release feed: the listing, and a package whose body stops after its first 4 MiB of 16.
# The server touches the file "stalled" once it has sent what it will send.
python3 - "$port" "$work/stalled" <<'PY' &
import http.server, os, sys, time
port, marker = int(sys.argv[1]), sys.argv[2]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *args): pass
    def do_GET(self):
        if self.path.endswith("/latestVersions/release"):
            body = b'{"data": [{"tag": "9.9", "created_at": "2026-12-16T12:00:00Z"}]}\n'
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
            return
        self.send_response(200)
        self.send_header("Content-Type", "application/zip")
        self.send_header("Content-Length", str(16 << 20))
        self.end_headers()
        self.wfile.write(b"PK\x03\x04" + bytes((4 << 20) - 4))
        self.wfile.flush()
        open(marker, "w").close()
        time.sleep(3600)
http.server.ThreadingHTTPServer.daemon_threads = True
http.server.ThreadingHTTPServer(("127.0.0.1", port), Handler).serve_forever()
PY
pids+=($!)
for _ in $(seq 100); do
  curl -s -o /dev/null "http://127.0.0.1:$port/v1/client/latestVersions/release" && break
  sleep 0.05
done

ticks=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

echo "window's CPU share while the download stalls, ${seconds} s, $(nproc) cores, load $(cut -d' ' -f1-3 /proc/loadavg)"
for i in "${!programs[@]}"; do
  rm -f "$work/stalled"
  home=$(mktemp -d)
  XDG_DATA_HOME="$home" "${programs[$i]}" >"$work/run.log" 2>&1 &
  updater=$!
  pids+=($updater)
  for _ in $(seq 300); do [ -e "$work/stalled" ] && break; sleep 0.1; done
  [ -e "$work/stalled" ] || { echo "bench/gui_idle.sh: the download did not start" >&2; exit 1; }
  sleep 1  # the last bytes reach the bar
  t0=$(cpu_ticks "$updater")
  w0=$(date +%s.%N)
  sleep "$seconds"
  t1=$(cpu_ticks "$updater")
  w1=$(date +%s.%N)
  kill "$updater"
  wait "$updater" 2>/dev/null || true
  rm -rf "$home"
  share=$(awk -v t="$((t1 - t0))" -v k="$ticks" -v a="$w0" -v b="$w1" 'BEGIN { printf "%.3f", t / k / (b - a) }')
  verdict=$(awk -v s="$share" 'BEGIN { print (s <= 0.15 ? "met" : "missed") }')
  printf "%-28s %s of a core (goal 0.15: %s)\n" "${names[$i]}" "$share" "$verdict"
done
