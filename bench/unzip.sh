#!/usr/bin/env bash
# Package extraction benchmark: unpacks two packages from their files with the updater's
# extractor, side by side with `bsdtar -xf` of the same archive file, each run into an empty
# folder: the 256 MiB package (one large Deflate file, one large stored file, a few hundred small
# files) and a package of many small files (20,000 entries, about 200 MiB). Prints each run, the
# medians, the time ratio (our time / bsdtar's: the goal is at most 0.50) and our peak memory
# (goal: at most 256 MiB).
#
# Our time runs until the files are in place, as bsdtar's does. Both packages are unpacked as one
# new tree, whose flush to the disk the updater does while it shows the next step (before it
# records anything); that flush is timed after ours and printed beside it, with the ratio it
# would give if it were counted too (bsdtar flushes nothing).
#
#   bench/unzip.sh [RUNS]       (default 5)
#
# Builds the `bench` preset's unzip_bench first. The archives are made once and kept in
# build/bench/unzip/. Exit status 1 when an extraction fails or the memory goal is missed.
set -euo pipefail
cd "$(dirname "$0")/.."

runs="${1:-5}"
cmake --preset bench >/dev/null
cmake --build --preset bench --target unzip_bench >/dev/null

dir=build/bench/unzip
mkdir -p "$dir"
work="$dir/work"
rm -rf "$work"
mkdir -p "$work"
trap 'rm -rf "$work"' EXIT

now() { date +%s.%N; }
median() { printf '%s\n' "$@" | sort -g | awk '{a[NR] = $1} END {print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2}'; }
limit=$((256 * 1024 * 1024))
status=0

bench_one() {
  local name=$1 archive=$2
  shift 2
  if [ ! -f "$archive" ]; then
    echo "making $archive ..."
    python3 bench/unzip_package.py "$archive" "$@"
  fi
  local ours=() theirs=() flushes=() peak=0 out t_ours t_flush p start t_theirs target
  printf '%s: %s, %d bytes, %d entries\n' "$name" "$archive" "$(stat -c %s "$archive")" \
    "$(python3 -c 'import sys, zipfile; print(len(zipfile.ZipFile(sys.argv[1]).infolist()))' "$archive")"
  for run in $(seq "$runs"); do
    sync
    out=$(build/bench/bench/unzip_bench "$archive" "$work" 1)
    t_ours=$(awk '/^seconds/ {print $2}' <<<"$out")
    t_flush=$(awk '/^flush_seconds/ {print $2}' <<<"$out")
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
    flushes+=("$t_flush")
    theirs+=("$t_theirs")
    printf '  run %d: ours %.3f s (then its flush %.3f s), bsdtar %.3f s\n' "$run" "$t_ours" \
      "$t_flush" "$t_theirs"
  done
  local m_ours m_flush m_theirs
  m_ours=$(median "${ours[@]}")
  m_flush=$(median "${flushes[@]}")
  m_theirs=$(median "${theirs[@]}")
  awk -v o="$m_ours" -v f="$m_flush" -v t="$m_theirs" -v p="$peak" -v l="$limit" 'BEGIN {
    printf "  median: ours %.3f s (its flush %.3f s), bsdtar %.3f s\n", o, f, t
    printf "  ours / bsdtar: %.2f (goal at most 0.50: %s)\n", o / t, (o / t <= 0.5) ? "met" : "missed"
    printf "  with the flush counted: %.2f\n", (o + f) / t
    printf "  peak memory: %.1f MiB (goal at most %.0f MiB: %s)\n", p / 1048576, l / 1048576,
      (p <= l) ? "met" : "MISSED"
  }'
  [ "$peak" -le "$limit" ] || status=1
}

bench_one "256 MiB package" "$dir/package.zip"
bench_one "many small files" "$dir/many.zip" --many
exit "$status"
