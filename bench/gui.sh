#!/usr/bin/env bash
# Builds the window benchmark (bench preset) and runs it on a private Xvfb with Mesa's software
# Vulkan driver (lavapipe): time from process start to `Ready` and to the first presented frame,
# CPU per frame, and the medians of each step of the start; RUNS runs without a pipeline cache
# file (removed before each), then RUNS with the file the run before left.
#   bench/gui.sh [RUNS]
set -euo pipefail
cd "$(dirname "$0")/.."

cmake --preset bench >/dev/null
cmake --build --preset bench --target gui_bench

xvfb_pid=""
cleanup() { [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true; }
trap cleanup EXIT
. bench/gui_display.sh

build/bench/bench/gui/gui_bench "${1:-5}"
