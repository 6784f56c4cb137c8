#!/usr/bin/env bash
# Builds the window benchmark (bench preset) and runs it on a private Xvfb with Mesa's software
# Vulkan driver (lavapipe): time from process start to the first presented frame, CPU per frame.
#   bench/gui.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset bench >/dev/null
cmake --build --preset bench --target gui_bench

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
for n in $(seq 130 160); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    export DISPLAY=":$n"
    break
  fi
done
[ -n "$xvfb_pid" ] || { echo "bench/gui.sh: no free display number" >&2; exit 1; }

build/bench/bench/gui/gui_bench "${1:-5}"
