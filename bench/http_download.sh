#!/usr/bin/env bash
# Download throughput and memory: a 256 MiB body from nginx on a loopback port, fetched in turn by
# `curl -s -o FILE` (a file in /tmp) and by the updater's `download` into a file (bench program
# http_download_bench, built with the `bench` preset). Prints the median throughput of each, their
# ratio, and the peak resident memory of our download. Stops nginx and removes its files at the end.
#
#   bench/http_download.sh            5 rounds
#   RUNS=9 bench/http_download.sh
#   VELMORA_BENCH_BIN=path/to/http_download_bench bench/http_download.sh   (no build)
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
runs="${RUNS:-5}"
size=$((256 * 1024 * 1024))

cd "$root"
if [ -n "${VELMORA_BENCH_BIN:-}" ]; then
  bench_bin="$VELMORA_BENCH_BIN"  # an http_download_bench built elsewhere
else
  flock /tmp/velmora-build.lock sh -c \
    'cmake --preset bench >/dev/null && cmake --build --preset bench -j2 --target http_download_bench >/dev/null'
  bench_bin="$root/build/bench/bench/http_download_bench"
fi

work="$(mktemp -d /tmp/velmora-http-bench-XXXXXX)"
nginx_pid=""
cleanup() {
  if [ -n "$nginx_pid" ]; then
    kill "$nginx_pid" 2>/dev/null || true
    wait "$nginx_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

mkdir -p "$work/www" "$work/tmp"
head -c "$size" /dev/urandom >"$work/www/body.bin"
printf x >"$work/www/one.bin"
sync  # no write-back of the new file while the downloads are timed
chmod -R a+rX "$work"
port="$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')"

cat >"$work/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 64; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  client_body_temp_path $work/tmp/body;
  proxy_temp_path $work/tmp/proxy;
  fastcgi_temp_path $work/tmp/fastcgi;
  uwsgi_temp_path $work/tmp/uwsgi;
  scgi_temp_path $work/tmp/scgi;
  types { application/octet-stream bin; }
  server {
    listen 127.0.0.1:$port;
    root $work/www;
  }
}
EOF
nginx -p "$work" -c "$work/nginx.conf" -e "$work/error.log" &
nginx_pid=$!
url="http://127.0.0.1:$port/body.bin"
for _ in $(seq 100); do
  [ "$(curl -s -o /dev/null -w '%{http_code}' -r 0-0 "$url" || true)" = "206" ] && break
  sleep 0.1
done

# One warm-up of each, then alternate which goes first.
curl -s -o "$work/curl.out" "$url"
rm -f "$work/curl.out"
"$bench_bin" "$url" "$work/ours.out" >/dev/null

curl_rates=()
our_rates=()
peak=0
run_curl() {
  local seconds
  seconds="$(curl -s -o "$work/curl.out" -w '%{time_total}' "$url")"
  [ "$(stat -c %s "$work/curl.out")" -eq "$size" ] || { echo "curl: short download" >&2; exit 1; }
  rm -f "$work/curl.out"
  curl_rates+=("$(python3 -c "print($size / 1048576 / $seconds)")")
}
run_ours() {
  local line
  line="$("$bench_bin" "$url" "$work/ours.out")"
  case "$line" in *"bytes=$size "*) ;; *) echo "download: $line" >&2; exit 1 ;; esac
  our_rates+=("$(sed -E 's/.*mib_per_s=([0-9.]+).*/\1/' <<<"$line")")
  local rss
  rss="$(sed -E 's/.*peak_rss_kib=([0-9]+).*/\1/' <<<"$line")"
  [ "$rss" -gt "$peak" ] && peak="$rss"
  return 0
}
for i in $(seq "$runs"); do
  if [ $((i % 2)) -eq 1 ]; then run_curl; run_ours; else run_ours; run_curl; fi
done
# The same program downloading one byte: what the process holds without a body.
baseline="$("$bench_bin" "http://127.0.0.1:$port/one.bin" "$work/one.out" | sed -E 's/.*peak_rss_kib=([0-9]+).*/\1/')"

python3 - "$size" "$peak" "$baseline" "${curl_rates[*]}" "${our_rates[*]}" <<'EOF'
import statistics, sys
size, peak, baseline = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3])
curl = [float(x) for x in sys.argv[4].split()]
ours = [float(x) for x in sys.argv[5].split()]
runs = lambda rates: ", ".join("%.0f" % x for x in rates)
print("curl -s -o /tmp/FILE: median %.0f MiB/s, best %.0f MiB/s  (runs: %s)"
      % (statistics.median(curl), max(curl), runs(curl)))
print("download into a file: median %.0f MiB/s, best %.0f MiB/s  (runs: %s)"
      % (statistics.median(ours), max(ours), runs(ours)))
print("ratio download/curl:  median %.2f, best %.2f  (goal: at least 0.90)"
      % (statistics.median(ours) / statistics.median(curl), max(ours) / max(curl)))
mib = lambda kib: kib / 1024
print("peak memory of download: %.1f MiB; of a 1-byte download: %.1f MiB; difference %.1f MiB "
      "for a body of %.1f MiB" % (mib(peak), mib(baseline), mib(peak - baseline), size / 1048576))
EOF
