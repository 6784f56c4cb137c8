#!/usr/bin/env bash
# Package extraction benchmark: unpacks a 256 MiB package (one large Deflate file, one large
# stored file, a few hundred small files) from its file with the updater's extractor, side by side
# with `bsdtar -xf` of the same archive from a file, each run into an empty folder. Prints each
# run, the medians, the speed ratio (bsdtar time / our time: 1 or more means we are at least as
# fast) and our peak memory against its limit (archive size + 64 MiB).
#
#   bench/unzip.sh [RUNS]       (default 5)
#
# Builds the `bench` preset's unzip_bench first. The archive is made once and kept in
# build/bench/unzip/. Exit status 1 when an extraction fails or the memory limit is exceeded.
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${1:-5}"
cmake --preset bench >/dev/null
cmake --build --preset bench --target unzip_bench >/dev/null

dir=build/bench/unzip
mkdir -p "$dir"
archive="$dir/package.zip"
if [ ! -f "$archive" ]; then
  echo "making $archive ..."
  python3 bench/unzip_package.py "$archive"
fi
work="$dir/work"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
ours=()
theirs=()
peak=0
archive_bytes=$(stat -c %s "$archive")
printf 'archive %s: %d bytes, %d entries\n' "$archive" "$archive_bytes" \
  "$(python3 -c 'import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))' "$archive")"
for run in $(seq "$runs"); do
  sync
  out=$(build/bench/bench/unzip_bench "$archive" "$work" 1)
  t_ours=$(awk '/^seconds/ {print $2}' <<<"$out")
  p=$(awk '/^peak_rss_bytes/ {print $2}' <<<"$out")
  [ "$p" -gt "$peak" ] && peak=$p
  sync
  target="$work/bsdtar"
  rm -rf "$target"
  mkdir -p "$target"
  start=$(now)
  bsdtar -xf "$archive" -C "$target"
  t_theirs=$(awk -v a="$start" -v b="$(now)" 'BEGIN {printf "%.3f", b - a}')
  rm -rf "$target"
  ours+=("$t_ours")
  theirs+=("$t_theirs")
  printf 'run %d: ours %.3f s, bsdtar %.3f s\n' "$run" "$t_ours" "$t_theirs"
done

median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
m_ours=$(median "${ours[@]}")
m_theirs=$(median "${theirs[@]}")
limit=$((archive_bytes + 64 * 1024 * 1024))
awk -v o="$m_ours" -v t="$m_theirs" -v p="$peak" -v l="$limit" -v a="$archive_bytes" 'BEGIN {
  printf "median: ours %.3f s, bsdtar %.3f s\n", o, t
  printf "speed ratio (bsdtar / ours): %.2f (%s)\n", t / o, (t / o >= 1) ? "at least as fast" : "slower"
  printf "peak memory: %.1f MiB, limit %.1f MiB (archive %.1f MiB + 64 MiB): %s\n",
    p / 1048576, l / 1048576, a / 1048576, (p < l) ? "within" : "EXCEEDED"
}'
[ "$peak" -lt "$limit" ]
