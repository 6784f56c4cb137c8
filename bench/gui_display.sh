# Sourced by the window benchmarks: starts a private Xvfb on a free display number (130 to 160),
# exports DISPLAY and leaves the server's process id in xvfb_pid for the caller to stop.
xvfb_pid=""
for n in $(seq 130 160); do
  if [ ! -e "/tmp/.X11-unix/X$n" ] && [ ! -e "/tmp/.X$n-lock" ]; then
    Xvfb ":$n" -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    xvfb_pid=$!
    for _ in $(seq 50); do [ -e "/tmp/.X11-unix/X$n" ] && break; sleep 0.1; done
    export DISPLAY=":$n"
    break
  fi
done
[ -n "$xvfb_pid" ] || { echo "$0: no free display number" >&2; exit 1; }
