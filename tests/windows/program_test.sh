#!/usr/bin/env bash
# Whole-program runs of velmora-updater.exe under Wine, driven from Linux. Each case is one ctest
# test:
#   program_test.sh CASE UPDATER_EXE RECORDER_EXE INSPECT_BOX_EXE SAMPLE_CLIENT_EXE TOOLS_DIR PORT
#                   [SIGNED_UPDATER_EXE TEST_SECRET_KEY [ROOTED_UPDATER_EXE TEST_ROOT_KEY
#                   [MIRRORED_UPDATER_EXE]]]
# RECORDER_EXE stands in for an installed updater, INSPECT_BOX_EXE finds a message box by its
# caption, SAMPLE_CLIENT_EXE is the sample game client, TOOLS_DIR holds the release feed's scripts
# and PORT is the loopback port that the updater was built to ask. SIGNED_UPDATER_EXE is the
# program built with the public key of the test-only secret key TEST_SECRET_KEY (minisign's
# format); ROOTED_UPDATER_EXE the program built with the public key of the test-only root key
# TEST_ROOT_KEY, which signs the key list, and no release key; MIRRORED_UPDATER_EXE the signed
# program with three package mirrors on the ports 20 to 22 above PORT. Expects WINEPREFIX and
# DISPLAY as scripts/windows-test sets them.
set -euo pipefail
trap 'echo "FAILED: line $LINENO: $BASH_COMMAND" >&2' ERR

case_name=$1
updater=$2
recorder=$3
inspect_box=$4
sample_client=$5
tools=$6
port=$7
signed_updater=${8:-}
test_key=${9:-}
rooted_updater=${10:-}
root_key=${11:-}
mirrored_updater=${12:-}

work=$(mktemp -d)
shell_folders='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders'
restore_roaming() {
  wine reg add "$shell_folders" /v AppData /t REG_EXPAND_SZ /d '%USERPROFILE%\AppData\Roaming' \
    /f >/dev/null 2>&1 || true
}
# The user's proxy settings: the binary value that the Internet Options dialog writes and WinHTTP
# reads (Wine's WinHTTP reads this one only, not ProxyEnable and ProxyServer beside the key).
connections='HKCU\Software\Microsoft\Windows\CurrentVersion\Internet Settings\Connections'
saved_proxy_settings=""
restore_proxy_settings() {
  [ -n "$saved_proxy_settings" ] || return 0
  if [ "$saved_proxy_settings" = none ]; then
    wine reg delete "$connections" /v DefaultConnectionSettings /f >/dev/null 2>&1 || true
  else
    wine reg add "$connections" /v DefaultConnectionSettings /t REG_BINARY \
      /d "$saved_proxy_settings" /f >/dev/null 2>&1 || true
  fi
}
server_pid=""
mirror_pids=()
holder_pid=""
proxy_pid=""
cleanup() {
  # The servers are waited for: the next case binds the same ports.
  local pid
  for pid in $server_pid "${mirror_pids[@]}" $proxy_pid; do
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  # An updater left running: its timeout kills it at once on SIGALRM.
  if [ -n "$holder_pid" ]; then kill -ALRM "$holder_pid" 2>/dev/null || true; fi
  restore_roaming
  restore_proxy_settings
  rm -rf "$work"
}
trap cleanup EXIT

# Wine programs never write into a pipe here: a Wine service that one of them starts inherits the
# pipe and keeps it open, and the reader would wait for it.
windows_path() {
  winepath -w "$1" </dev/null >"$work/winepath" 2>/dev/null
  cat "$work/winepath"
}

fail() {
  echo "FAILED: $*" >&2
  # What the updater had done by then, and which Windows programs still run (a client that
  # started and hangs, say), for the next look at a failure seen once.
  if [ -n "$data" ] && [ -s "$data/updater.log" ]; then
    echo "== updater.log" >&2
    cat "$data/updater.log" >&2
  fi
  echo "== Windows processes" >&2
  ps -eo pid,ppid,stat,etime,args | grep -E '\.exe|wineserver' | grep -v grep >&2 || true
  exit 1
}

# Points the roaming application-data folder at a fresh folder; prints its Windows path.
use_fresh_roaming() {
  mkdir -p "$work/roaming"
  local windows_path
  windows_path=$(windows_path "$work/roaming")
  wine reg add "$shell_folders" /v AppData /t REG_EXPAND_SZ /d "$windows_path" /f >/dev/null 2>&1
  echo "$windows_path"
}

# run ARGS...: runs the updater; sets status, out and err (line breaks as LF).
run() {
  set +e
  # A run that waits for ever (a message box nobody closes) ends after two minutes.
  timeout 120 wine "$updater" "$@" </dev/null >"$work/out" 2>"$work/err"
  status=$?
  set -e
  out=$(tr -d '\r' <"$work/out")
  err=$(tr -d '\r' <"$work/err")
}

malformed_command_line() {
  # Each line: expected message, then the arguments (tab-separated).
  local table
  table=$(printf '%s\n' \
    $'Unrecognized argument.\t-L' \
    $'Unrecognized argument.\t/local' \
    $'Missing channel argument.\t--remote' \
    $'Invalid channel argument.\t--local\tRelease\ttag\tC:\\a.zip' \
    $'Missing created_at argument\t-r\trelease\ttag' \
    $'Missing zip_path name argument.\t--local\tdebug\ttag')
  while IFS=$'\t' read -r -a fields; do
    local expected=${fields[0]}
    run "${fields[@]:1}"
    [ "$status" = 101 ] || fail "${fields[*]:1}: status $status, expected 101"
    [ "$err" = "$expected" ] || fail "${fields[*]:1}: standard error '$err', expected '$expected'"
    [ -z "$out" ] || fail "${fields[*]:1}: printed '$out' before the check"
  done <<<"$table"
}

hand_over_with_hard_arguments() {
  local roaming
  roaming=$(use_fresh_roaming)
  local installed_dir="$work/roaming/Godot/app_userdata/Velmora"
  mkdir -p "$installed_dir"
  cp "$recorder" "$installed_dir/velmora-updater.exe"
  export VELMORA_TEST_RECORD
  VELMORA_TEST_RECORD=$(windows_path "$work/record")

  local args=(--local release "tag with space" 'C:\Spiele\Velm"ora\pack age.zip' "" 'ends\'
    "ünïcödé 中" "extra" 'two\\')
  run "${args[@]}"
  [ "$status" = 0 ] || fail "status $status, expected 0 (stderr: $err)"
  local updater_path="$roaming\\Godot\\app_userdata\\Velmora\\velmora-updater.exe"
  local quoted_updater=${updater_path//\\/\\\\}
  [[ "$out" == *$'\nUpdater path: "'"$quoted_updater"'"' ]] || fail "printed '$out'"

  for _ in $(seq 250); do
    [ -f "$work/record" ] && grep -q '^END$' "$work/record" && break
    sleep 0.1
  done
  local expected="[$updater_path]"$'\n'
  for a in "${args[@]}"; do expected+="[$a]"$'\n'; done
  local got
  got=$(sed '/^cwd=/,$d' "$work/record" 2>/dev/null || true)
  [ "$got"$'\n' = "$expected" ] || fail "the installed copy received:
$got
expected:
$expected"
}

imports_only_system_dlls() {
  local allowed='^(kernel32|user32|gdi32|shell32|ole32|oleaut32|advapi32|msvcrt|ws2_32|crypt32|bcrypt|secur32|imm32|winmm|version|setupapi|shlwapi|iphlpapi|wldap32|winhttp|normaliz|dwmapi|uxtheme|comdlg32|hid|cfgmgr32|dinput8|xinput1_4|dbghelp|ntdll)\.dll$'
  local headers dlls
  headers=$(x86_64-w64-mingw32-objdump -p "$updater")
  dlls=$(sed -n 's/^[[:space:]]*DLL Name: //p' <<<"$headers")
  [ -n "$dlls" ] || fail "no imports found"
  local dll bad=""
  for dll in $dlls; do
    echo "$dll" | tr '[:upper:]' '[:lower:]' | grep -Eq "$allowed" || bad+=" $dll"
  done
  [ -z "$bad" ] || fail "imports DLLs that a Windows machine does not have:$bad"
  grep -q 'Subsystem.*(Windows GUI)' <<<"$headers" || fail "not a GUI-subsystem program"
}

carries_the_icon_group_and_a_version() {
  local resources
  resources=$(x86_64-w64-mingw32-windres -i "$updater" -O rc 2>/dev/null)
  # The icon group (id 1) with its six images, a version resource, and no manifest of its own.
  [ "$(grep -c 'RT_ICON \*/' <<<"$resources")" = 6 ] || fail "not six icon images"
  grep -q '^1 14 /\* RT_GROUP_ICON \*/' <<<"$resources" || fail "no icon group 1"
  grep -q '^1 VERSIONINFO' <<<"$resources" || fail "no version resource"
  grep -q 'VALUE "OriginalFilename", "velmora-updater.exe"' <<<"$resources" ||
    fail "version resource without the file name"
  ! grep -q 'RT_MANIFEST' <<<"$resources" || fail "carries a manifest"
}

# --- runs that install -----------------------------------------------------------------------

data=""
# A client folder for version TAG: the sample client as velmora.exe and a file naming the version.
make_client() {
  mkdir -p "$work/client-$1/data"
  cp "$sample_client" "$work/client-$1/velmora.exe"
  printf '%s' "$2" >"$work/client-$1/data/version-$1.txt"
}

# Prepares a run: fresh roaming folder, the current folder, the client's log.
prepare_install() {
  roaming=$(use_fresh_roaming)
  data="$work/roaming/Godot/app_userdata/Velmora"
  mkdir -p "$work/cwd"
  export VELMORA_SAMPLE_CLIENT_LOG
  VELMORA_SAMPLE_CLIENT_LOG=$(windows_path "$work/client.log")
  cwd_windows=$(windows_path "$work/cwd")
}

quoted() { local q=${1//\\/\\\\}; echo "\"${q//\"/\\\"}\""; }

head_lines() {
  echo "Application path: $(quoted "$(windows_path "$updater")")"
  echo "Updater path: $(quoted "$roaming\Godot\app_userdata\Velmora\velmora-updater.exe")"
  echo "Path: $(quoted "$roaming\Godot\app_userdata\Velmora\update_info")"
}

# The started client's record; empty when none was started.
client_record() {
  for _ in $(seq 100); do
    [ -s "$work/client.log" ] && break
    sleep 0.1
  done
  cat "$work/client.log" 2>/dev/null || true
}

expect_started_client() {
  local cwd_json=${cwd_windows//\\/\\\\}
  local got
  got=$(client_record)
  [ "$got" = '{"cwd":"'"$cwd_json"'","args":[]}' ] || fail "client record '$got'"
}

run_in_cwd() {
  pushd "$work/cwd" >/dev/null
  run "$@"
  popd >/dev/null
}

# install_from FOLDER: a --local install of a package stored in FOLDER (made under the work folder).
install_from() {
  prepare_install
  make_client 1.0 one
  local package
  package=$(python3 "$tools/feed/make_feed.py" "$work/feed" --tag 1.0 \
    --created-at 2026-11-01T10:00:00Z --client "$work/client-1.0" --platform windows)
  mkdir -p "$work/$1"
  cp "$package" "$work/$1/pack age.zip"
  local package_windows
  package_windows=$(windows_path "$work/$1/pack age.zip")

  run_in_cwd --local release 1.0 "$package_windows"
  [ "$status" = 0 ] || fail "status $status (stderr: $err)"
  [ "$out" = "$(head_lines)"$'\nRunning local install...\nLaunching client...' ] ||
    fail "printed '$out'"
  [ "$(cat "$data/client/data/version-1.0.txt")" = one ] || fail "client files not installed"
  grep -q '^tag="release.1.0"' "$data/update_info" || fail "update_info: $(cat "$data/update_info")"
  expect_started_client
}

local_install() { install_from "packages"; }

# zip_for_a_tree CLIENT OUT [NAME TEXT]...: a package OUT of the files of CLIENT, enough more files
# for a first install to be unpacked as the tree it forms, then each NAME holding TEXT, in order.
zip_for_a_tree() {
  python3 - "$@" <<'PY'
import os, sys, zipfile
client, out, extra = sys.argv[1], sys.argv[2], sys.argv[3:]
with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as archive:
    for root, dirs, files in os.walk(client):
        for f in sorted(files):
            path = os.path.join(root, f)
            archive.write(path, os.path.relpath(path, client))
    for i in range(70):
        archive.writestr("many/%d.txt" % i, b"m")
    for name, text in zip(extra[0::2], extra[1::2]):
        archive.writestr(name, text.encode())
PY
}

# Entry names that Windows would read as another drive's current folder (Z: is the Linux root
# under Wine, and its current folder the updater's), as a device (the ports with a superscript
# digit or 0 too, the console's, a device name with spaces before its extension) or as another
# file's short name are refused before anything is written, and nothing lands outside the data
# folder: also for a first install of many files, which are unpacked as the tree they form.
hostile_names_stay_inside_the_data_folder() {
  prepare_install
  make_client 2.0 two
  local name
  for name in "sub/Z:evil.dll" "./Z:evil.dll" "data/aux.txt" "trailing-dot." "data/COM¹.txt" \
    "LPT³" "COM0" "data/CONIN\$" "conout\$.log" "data/NUL .txt" "GAMEDA~1/x"; do
    rm -f "$work/hostile.zip" "$work/status" "$work/box"
    zip_for_a_tree "$work/client-2.0" "$work/hostile.zip" "$name" evil
    run_with_box --local release 2.0 "$(windows_path "$work/hostile.zip")"
    [ "$status" = 1 ] || fail "$name: status $status"
    case "$text" in
      'Failed to unzip to client folder:\ninvalid entry name `'"$name"'`: '*) ;;
      *) fail "$name: message '$text'" ;;
    esac
    [ -z "$(find "$work" -name '*evil*' -o -name 'aux.txt' -o -name 'trailing-dot*')" ] ||
      fail "$name: written: $(find "$work" -name '*evil*' -o -name 'aux.txt')"
    [ ! -e "$data/client" ] || fail "$name: a client folder was made"
  done
}

local_install_from_a_folder_with_a_non_ascii_name() { install_from "Spiele ü 中"; }

# A first install of many files with names that Windows takes for one file (they differ only in
# the case of non-ASCII letters): the client ends as if the entries were unpacked one by one in
# the package's order, the last of each pair holding the file and two folder names one folder;
# names that NTFS tells apart (a letter beyond the Basic Multilingual Plane) stay two files.
names_differing_only_in_case_end_as_the_last_entry() {
  prepare_install
  make_client 1.0 one
  zip_for_a_tree "$work/client-1.0" "$work/cased.zip" \
    "data/Ä.txt" first "data/ä.txt" second "data/ö.txt" first "data/Ö.txt" second \
    "Жук/a.txt" a "жУК/b.txt" b "data/𐐨.txt" small "data/𐐀.txt" capital
  run_in_cwd --local release 1.0 "$(windows_path "$work/cased.zip")"
  [ "$status" = 0 ] || fail "status $status (stderr: $err)"
  local verdict
  verdict=$(python3 - "$data/client" <<'PY'
import os, sys
client = sys.argv[1]
def one_of(a, b):
    found = [n for n in (a, b) if os.path.lexists(os.path.join(client, n))]
    return found[0] if len(found) == 1 else "found: %r" % found
def text(name):
    path = os.path.join(client, name)
    return open(path, encoding="utf-8").read() if os.path.isfile(path) else None
faults = []
for a, b in [("data/\u00c4.txt", "data/\u00e4.txt"), ("data/\u00f6.txt", "data/\u00d6.txt")]:
    name = one_of(a, b)
    if text(name) != "second":
        faults.append("%s: %s holds %r" % (a, name, text(name)))
folder = one_of("\u0416\u0443\u043a", "\u0436\u0423\u041a")
if (text(folder + "/a.txt"), text(folder + "/b.txt")) != ("a", "b"):
    faults.append("%s: %r" % (folder, os.listdir(client)))
if (text("data/\U00010428.txt"), text("data/\U00010400.txt")) != ("small", "capital"):
    faults.append("the letters beyond the plane: %r" % os.listdir(os.path.join(client, "data")))
print("; ".join(faults) or "ok")
PY
)
  [ "$verdict" = ok ] || fail "$verdict"
  [ "$(cat "$data/client/data/version-1.0.txt")" = one ] || fail "client files not installed"
  expect_started_client
}

# Serves the work folder's feed on the port and waits until it answers.
serve_feed() {
  python3 "$tools/feed/serve.py" "$work/feed" --port "$port" --log "$work/requests.log" "$@" \
    >/dev/null 2>&1 &
  server_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
  done
}

default_run_installs_the_newest_release() {
  prepare_install
  make_client 1.0 one
  make_client 2.0 two
  python3 "$tools/feed/make_feed.py" "$work/feed" --tag 2.0 --created-at 2026-12-01T10:00:00Z \
    --client "$work/client-2.0" --platform windows >/dev/null
  python3 "$tools/feed/make_feed.py" "$work/feed" --tag 1.0 \
    --created-at 2026-11-01T10:00:00+01:00 --client "$work/client-1.0" --platform windows >/dev/null
  serve_feed

  run_in_cwd
  [ "$status" = 0 ] || fail "status $status (stderr: $err)"
  [ "$out" = "$(head_lines)"$'\nRunning default install...\nRunning remote install...\nRunning local install...\nLaunching client...' ] ||
    fail "printed '$out'"
  [ "$(cat "$data/client/data/version-2.0.txt")" = two ] || fail "release 2.0 not installed"
  [ ! -e "$data/client/data/version-1.0.txt" ] || fail "release 1.0 installed"
  cmp -s "$data/updates/velmora-2.0.zip" "$work/feed/packages/2.0/velmora-windows.zip" ||
    fail "the stored archive differs from the package"
  [ "$(tr -d '\r' <"$data/update_info")" = $'[active]\ntag="release.2.0"\n\n[release.2.0]\ncreated_at="2026-12-01T10:00:00+00:00"' ] ||
    fail "update_info: $(cat "$data/update_info")"
  expect_started_client
}

# Clients 1.0 and 2.0 that share COUNT assets of 64 KiB and differ in their version files.
make_update_clients() {
  make_client 1.0 one
  for i in $(seq "$1"); do head -c 65536 /dev/urandom >"$work/client-1.0/data/asset-$i.bin"; done
  cp -a "$work/client-1.0" "$work/client-2.0"
  rm "$work/client-2.0/data/version-1.0.txt"
  printf 'two' >"$work/client-2.0/data/version-2.0.txt"
}

# Publishes 1.0 and installs it by a default run (its client's record dropped), then publishes
# 2.0 for the next run.
install_then_publish_update() {
  python3 "$tools/feed/make_feed.py" "$work/feed" --tag 1.0 --created-at 2026-11-01T10:00:00Z \
    --client "$work/client-1.0" --platform windows >/dev/null
  serve_feed
  run_in_cwd
  [ "$status" = 0 ] || fail "installing 1.0: status $status (stderr: $err)"
  client_record >/dev/null
  rm -f "$work/client.log"
  python3 "$tools/feed/make_feed.py" "$work/feed" --tag 2.0 --created-at 2026-12-01T10:00:00Z \
    --client "$work/client-2.0" --platform windows >/dev/null
}

# With 1.0's archive on disk, the update to 2.0 (one of twenty files changed) is rebuilt from it
# and range requests: the package is never asked for whole, and the archive is the package.
an_update_downloads_only_what_changed() {
  prepare_install
  make_update_clients 20
  head -c 65536 /dev/urandom >"$work/client-2.0/data/asset-7.bin"
  install_then_publish_update
  : >"$work/requests.log"
  local unchanged changed
  unchanged=$(stat -c %i "$data/client/data/asset-3.bin")
  changed=$(stat -c %i "$data/client/data/asset-7.bin")
  run_in_cwd
  [ "$status" = 0 ] || fail "status $status (stderr: $err)"
  grep -q 'Delta download: ' "$data/updater.log" || fail "no delta: $(cat "$data/updater.log")"
  # Only what changed is written: an unchanged file that the client folder holds stays.
  [ "$(stat -c %i "$data/client/data/asset-3.bin")" = "$unchanged" ] ||
    fail "an unchanged file was written again"
  [ "$(stat -c %i "$data/client/data/asset-7.bin")" != "$changed" ] ||
    fail "the changed file was not replaced"
  grep -q '^GET /packages/2.0/velmora-windows.zip 206$' "$work/requests.log" ||
    fail "no range request: $(cat "$work/requests.log")"
  ! grep -q '^GET /packages/2.0/velmora-windows.zip 200$' "$work/requests.log" ||
    fail "the package was downloaded whole: $(cat "$work/requests.log")"
  cmp -s "$data/updates/velmora-2.0.zip" "$work/feed/packages/2.0/velmora-windows.zip" ||
    fail "the rebuilt archive differs from the package"
  [ "$(cat "$data/client/data/version-2.0.txt")" = two ] || fail "release 2.0 not installed"
  cmp -s "$data/client/data/asset-7.bin" "$work/client-2.0/data/asset-7.bin" ||
    fail "the changed file is not 2.0's"
  expect_started_client
}

# An update by delta whose package adds "data/\u00c4.txt" before the unchanged "data/\u00e4.txt"
# (the publisher packs names in byte order): on Windows both land on the one file that 1.0
# installed, which may not stay as it is, since the last entry's data must end there.
an_unchanged_file_is_replaced_when_another_case_of_its_name_comes_first() {
  prepare_install
  make_update_clients 5
  local small=$'\xc3\xa4' capital=$'\xc3\x84'
  printf 'unchanged' | tee "$work/client-1.0/data/$small.txt" >"$work/client-2.0/data/$small.txt"
  printf 'added first' >"$work/client-2.0/data/$capital.txt"
  install_then_publish_update
  run_in_cwd
  [ "$status" = 0 ] || fail "status $status (stderr: $err)"
  grep -q 'Delta download: ' "$data/updater.log" || fail "no delta: $(cat "$data/updater.log")"
  local found
  found=$(cd "$data/client/data" && ls -d "$small.txt" "$capital.txt" 2>/dev/null || true)
  case "$found" in
    "$small.txt" | "$capital.txt") ;;
    *) fail "names in the client folder: '$found'" ;;
  esac
  [ "$(cat "$data/client/data/$found")" = unchanged ] ||
    fail "$found holds '$(cat "$data/client/data/$found")', not the last entry's data"
  [ "$(cat "$data/client/data/version-2.0.txt")" = two ] || fail "release 2.0 not installed"
  expect_started_client
}

# A connection that breaks at 40% of the package: the retry asks only for the rest, and the
# archive on disk is the whole package.
a_broken_download_continues_with_a_range_request() {
  prepare_install
  make_client 2.0 two
  python3 "$tools/feed/make_feed.py" "$work/feed" --tag 2.0 --created-at 2026-12-01T10:00:00Z \
    --client "$work/client-2.0" --platform windows >/dev/null
  serve_feed --cut-first 1

  run_in_cwd
  [ "$status" = 0 ] || fail "status $status (stderr: $err)"
  cmp -s "$data/updates/velmora-2.0.zip" "$work/feed/packages/2.0/velmora-windows.zip" ||
    fail "the stored archive differs from the package"
  [ ! -e "$data/updates/velmora-2.0.zip.part" ] || fail "the partial file was left"
  grep -q '^GET /packages/2.0/velmora-windows.zip 206$' "$work/requests.log" ||
    fail "the rest was not asked for: $(cat "$work/requests.log")"
  [ "$(cat "$data/client/data/version-2.0.txt")" = two ] || fail "release 2.0 not installed"
  expect_started_client
}

# The window during a slow download, drawn with SDL's 2D renderer (the Vulkan driver is hidden):
# the logo, the heading and the bar in their colours, read back from the screen.
window_without_vulkan_shows_the_screen() {
  prepare_install
  make_client 2.0 two
  head -c 3000000 /dev/urandom >"$work/client-2.0/data/padding.bin"
  python3 "$tools/feed/make_feed.py" "$work/feed" --tag 2.0 --created-at 2026-12-01T10:00:00Z \
    --client "$work/client-2.0" --platform windows >/dev/null
  # The package trickles out at about 300 kB/s.
  python3 - "$work/feed" "$port" >/dev/null 2>&1 <<'PY' &
import http.server, os, sys, time
root = sys.argv[1]
class Slow(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args): pass
    def do_GET(self):
        path = os.path.join(root, self.path.lstrip("/"))
        if not os.path.isfile(path):
            self.send_response(404); self.end_headers(); return
        data = open(path, "rb").read()
        self.send_response(200)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        for i in range(0, len(data), 16384):
            self.wfile.write(data[i:i + 16384]); self.wfile.flush()
            if len(data) > 100000: time.sleep(0.05)
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[2])), Slow).serve_forever()
PY
  server_pid=$!
  for _ in $(seq 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/" && break
    sleep 0.1
  done

  (
    set +e
    cd "$work/cwd" || exit 1
    VK_ICD_FILENAMES=/nonexistent/velmora-icd.json VK_DRIVER_FILES=/nonexistent/velmora-icd.json \
      timeout 120 wine "$updater" </dev/null >"$work/out" 2>"$work/err"
    echo $? >"$work/status"
  ) &
  local runner=$!

  # Read the window's pixels while the bar shows (the screen redraws them continuously).
  local verdict=""
  for _ in $(seq 300); do
    [ -s "$work/status" ] && break
    local window
    window=$(xdotool search --name '^Velmora Updater$' 2>/dev/null | head -n 1 || true)
    if [ -n "$window" ]; then
      local X Y WIDTH HEIGHT SCREEN
      eval "$(xdotool getwindowgeometry --shell "$window" 2>/dev/null | grep -E '^(X|Y|WIDTH|HEIGHT)=')"
      verdict=$(python3 - "$tools" "$DISPLAY" "$X" "$Y" <<'PY'
import sys
sys.path.insert(0, sys.argv[1])
from screenshot import grab
width, height, rows = grab(sys.argv[2])
x0, y0 = int(sys.argv[3]), int(sys.argv[4])
def at(x, y):
    i = (y0 + y) * (width * 3 + 1) + 1 + (x0 + x) * 3
    return tuple(rows[i:i + 3])
def count(x0_, y0_, x1_, y1_, test):
    return sum(1 for y in range(y0_, y1_) for x in range(x0_, x1_) if test(at(x, y)))
panel, bar = (235, 235, 235), (0, 169, 254)
grey_text = lambda c: c[0] == c[1] == c[2] and c[0] < 180
logo_blue = lambda c: c[2] > 150 and c[0] < 120
checks = {
    "panel": at(2, 2) == panel and at(317, 397) == panel,
    "logo": count(20, 8, 300, 288, logo_blue) > 20000,
    "heading": count(8, 308, 312, 328, grey_text) > 20,
    "bar": at(10, 333) == bar,
    "track": at(305, 340) == (255, 255, 255),
}
print("ok" if all(checks.values()) else "not yet: " + " ".join(k for k, v in checks.items() if not v))
PY
)
      [ "$verdict" = ok ] && break
    fi
    sleep 0.2
  done
  wait "$runner" || true
  status=$(cat "$work/status")
  [ "$verdict" = ok ] || fail "the window did not show the screen: ${verdict:-no window}"
  [ "$status" = 0 ] || fail "status $status (stderr: $(cat "$work/err"))"
  [ "$(cat "$data/client/data/version-2.0.txt")" = two ] || fail "release 2.0 not installed"
  expect_started_client
}

# run_with_box ARGS...: runs the updater in the work folder's cwd, expects a message box with the
# caption "Velmora Updater" that keeps the program running, closes it; sets status, buttons and
# text (the box's text, line breaks as "\n").
run_with_box() {
  (
    set +e
    cd "$work/cwd" || exit 1
    timeout 120 wine "$updater" "$@" </dev/null >"$work/out" 2>"$work/err"
    echo $? >"$work/status"
  ) &
  local runner=$!

  local box
  wine "$inspect_box" "Velmora Updater" </dev/null >"$work/box" 2>/dev/null || true
  box=$(tr -d '\r' <"$work/box")
  local x11
  x11=$(sed -n 's/^x11=//p' <<<"$box")
  buttons=$(sed -n 's/^buttons=//p' <<<"$box")
  text=$(sed -n 's/^text=//p' <<<"$box")
  if [ -z "$x11" ] || [ "$x11" = 0 ]; then
    kill "$runner" 2>/dev/null || true
    fail "no message box with the caption \"Velmora Updater\" (found: '$box')"
  fi
  # The box stays open (and the program running) until it is closed.
  sleep 0.5
  [ ! -s "$work/status" ] || fail "the program ended while the box was open"
  # Pressed until the box is gone: its X11 window may not take the focus at once.
  for _ in $(seq 50); do
    [ -s "$work/status" ] && break
    xdotool windowfocus --sync "$x11" key Return >/dev/null 2>&1 || true
    sleep 0.2
  done
  wait "$runner" || true
  status=$(cat "$work/status")
}

error_run_shows_the_message_box() {
  prepare_install
  local missing_windows
  missing_windows=$(windows_path "$work/missing.zip")
  run_with_box --local release 1.0 "$missing_windows"

  [ "$buttons" = 1 ] || fail "$buttons buttons"
  local expected_head="Failed to read zip $missing_windows:\\n"
  [[ "$text" == "$expected_head"*" (os error 2)" ]] || fail "message '$text'"
  [ "$status" = 1 ] || fail "status $status, expected 1"
  [ -z "$(client_record 2>/dev/null | head -c 1)" ] || fail "a client was started"
}

# serve_signed_release: a feed with release 2.0 for Windows, signed by Debian's minisign with the
# test key under its release comment, served on the port.
serve_signed_release() {
  make_client 2.0 two
  local package
  package=$(python3 "$tools/feed/make_feed.py" "$work/feed" --tag 2.0 \
    --created-at 2026-12-01T10:00:00Z --client "$work/client-2.0" --platform windows)
  minisign -S -s "$test_key" -m "$package" \
    -t "velmora tag=2.0 created_at=2026-12-01T10:00:00Z platform=windows size=$(stat -c %s "$package")" \
    >/dev/null
  signed_package=$package
  serve_feed
}

signed_run_installs_a_signed_release() {
  prepare_install
  serve_signed_release
  updater=$signed_updater
  run_in_cwd
  [ "$status" = 0 ] || fail "status $status (stderr: $err)"
  [ "$(cat "$data/client/data/version-2.0.txt")" = two ] || fail "release 2.0 not installed"
  grep -q '^GET /packages/2.0/velmora-windows.zip.minisig 200$' "$work/requests.log" ||
    fail "the signature was not fetched: $(cat "$work/requests.log")"
  expect_started_client
}

signed_run_refuses_a_changed_package() {
  prepare_install
  serve_signed_release
  printf 'X' | dd of="$signed_package" bs=1 seek=100 conv=notrunc status=none
  updater=$signed_updater
  run_with_box
  [ "$text" = 'Failed to verify update:\nthe package does not match its signature' ] ||
    fail "message '$text'"
  [ "$status" = 1 ] || fail "status $status, expected 1"
  [ ! -e "$data/client" ] || fail "files were unpacked: $(find "$data/client")"
  [ ! -e "$data/update_info" ] || fail "update_info was written"
  [ ! -e "$data/updates/velmora-2.0.zip" ] || fail "the archive was kept"
  [ -z "$(client_record 2>/dev/null | head -c 1)" ] || fail "a client was started"
}

# Three mirrors of the packages: the first down (refused, after its retries), the second failing
# every request (503), the third has them; the version list comes from the feed as always.
mirrors_give_the_package_from_the_first_that_has_it() {
  prepare_install
  serve_signed_release
  python3 - "$((port + 21))" >/dev/null 2>&1 <<'PY' &
import http.server, sys
class Failing(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args): pass
    def do_GET(self):
        self.send_response(503)
        self.send_header("Content-Length", "0")
        self.end_headers()
http.server.ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Failing).serve_forever()
PY
  mirror_pids+=($!)
  python3 "$tools/feed/serve.py" "$work/feed" --port "$((port + 22))" --log "$work/mirror.log" \
    >/dev/null 2>&1 &
  mirror_pids+=($!)
  for mirror in 21 22; do
    for _ in $(seq 100); do
      curl -s -o /dev/null "http://127.0.0.1:$((port + mirror))/" && break
      sleep 0.1
    done
  done
  updater=$mirrored_updater
  run_in_cwd
  [ "$status" = 0 ] || fail "status $status (stderr: $err)"
  [ "$(cat "$data/client/data/version-2.0.txt")" = two ] || fail "release 2.0 not installed"
  # The package's piece index is asked for at the same time as the package (either order).
  [ "$(grep packages "$work/mirror.log" | grep -v '\.pieces ')" = $'GET /packages/2.0/velmora-windows.zip.minisig 200\nGET /packages/2.0/velmora-windows.zip 200' ] &&
    grep -q '^GET /packages/2.0/velmora-windows.zip.pieces 404$' "$work/mirror.log" ||
    fail "the third mirror was asked: $(cat "$work/mirror.log")"
  ! grep -q velmora-windows "$work/requests.log" ||
    fail "the feed was asked for the package: $(cat "$work/requests.log")"
  grep -q "Package fetched from mirror 3 of 3 (http://127.0.0.1:$((port + 22))/packages/2.0/velmora-windows.zip)" \
    "$data/updater.log" || fail "the log does not name the mirror"
  expect_started_client
}

# write_key_list SERIAL PUBLIC_KEY_FILE...: the key list beside the packages, naming the keys of
# these minisign public key files, signed by Debian's minisign with the test root key.
write_key_list() {
  local serial=$1
  shift
  local list="$work/feed/packages/keys"
  grep -h '^RW' "$@" >"$list"
  rm -f "$list.minisig"
  minisign -S -s "$root_key" -m "$list" -t "velmora-keys serial=$serial expires=2099-01-01T00:00:00Z" \
    >/dev/null
}

# sign_version_list SECRET_KEY_FILE: the version list's signature beside it, as a build with a
# root key takes the list only from a key on the key list, dated by a serial and an expiry.
sign_version_list() {
  local list="$work/feed/v1/client/latestVersions/release"
  rm -f "$list.minisig"
  minisign -S -s "$1" -m "$list" -t "velmora-versions serial=1 expires=2099-01-01T00:00:00Z" \
    >/dev/null
}

# key_id PUBLIC_KEY_FILE: the key ID that minisign's untrusted comment names, as the updater
# writes it: 16 hex digits (minisign's comment drops leading zeros).
key_id() {
  local id
  id=$(sed -n 's/^untrusted comment: minisign public key //p' "$1")
  printf '%16s' "$id" | tr ' ' 0
}

rooted_run_installs_a_release_of_a_listed_key() {
  prepare_install
  serve_signed_release
  write_key_list 1 "${test_key%.key}.pub"
  sign_version_list "$test_key"
  updater=$rooted_updater
  run_in_cwd
  [ "$status" = 0 ] || fail "status $status (stderr: $err)"
  [ "$(cat "$data/client/data/version-2.0.txt")" = two ] || fail "release 2.0 not installed"
  grep -q '^GET /packages/keys.minisig 200$' "$work/requests.log" &&
    grep -q '^GET /packages/keys 200$' "$work/requests.log" ||
    fail "the key list was not fetched: $(cat "$work/requests.log")"
  [ "$(tail -n 1 "$data/key_list")" = "$(cat "$work/feed/packages/keys")" ] ||
    fail "the list was not kept: $(cat "$data/key_list" 2>/dev/null)"
  expect_started_client
}

# The studio's list no longer names the key that signed the release: it is refused.
rooted_run_refuses_a_key_the_list_removed() {
  prepare_install
  serve_signed_release
  minisign -G -W -p "$work/other.pub" -s "$work/other.key" >/dev/null
  write_key_list 2 "$work/other.pub"
  sign_version_list "$work/other.key"
  updater=$rooted_updater
  run_with_box
  local expected="Failed to verify update:\\nthe signature was made by another key (key ID"
  expected+=" $(key_id "${test_key%.key}.pub"); the trusted key's ID is $(key_id "$work/other.pub"))"
  [ "$text" = "$expected" ] || fail "message '$text', expected '$expected'"
  [ "$status" = 1 ] || fail "status $status, expected 1"
  [ ! -e "$data/client" ] || fail "files were unpacked: $(find "$data/client")"
  [ ! -e "$data/updates/velmora-2.0.zip" ] || fail "the archive was kept"
  [ -z "$(client_record 2>/dev/null | head -c 1)" ] || fail "a client was started"
}

# set_proxy_settings FLAGS PROXIES BYPASS: the user's proxy settings in WinINet's form (flags: 1
# direct, 2 the fixed proxy PROXIES, 4 a script, 8 automatic detection); the first call keeps what
# was there for the cleanup.
set_proxy_settings() {
  if [ -z "$saved_proxy_settings" ]; then
    wine reg query "$connections" /v DefaultConnectionSettings </dev/null >"$work/reg" 2>/dev/null ||
      true
    saved_proxy_settings=$(tr -d '\r' <"$work/reg" | sed -n 's/.*REG_BINARY[[:space:]]*//p')
    saved_proxy_settings=${saved_proxy_settings:-none}
  fi
  local blob
  blob=$(python3 -c 'import struct, sys
flags, proxies, bypass = int(sys.argv[1]), sys.argv[2].encode(), sys.argv[3].encode()
blob = struct.pack("<III", 0x46, 0, flags)
for text in (proxies, bypass, b""):
    blob += struct.pack("<I", len(text)) + text
print(blob.hex())' "$@")
  wine reg add "$connections" /v DefaultConnectionSettings /t REG_BINARY /d "$blob" /f \
    >/dev/null 2>&1
}

# The version list and the package of an updater built for updates.velmora.test, a name that only
# the forward proxy resolves, come through the proxy that the user's settings name; with the proxy
# switched off (and libcurl's variable naming it in the environment, which the settings overrule)
# the failure names the host.
the_proxy_of_the_user_settings_carries_every_request() {
  prepare_install
  make_client 2.0 two
  python3 "$tools/feed/make_feed.py" "$work/feed" --tag 2.0 --created-at 2026-12-01T10:00:00Z \
    --client "$work/client-2.0" --platform windows >/dev/null
  serve_feed
  python3 "$VELMORA_FORWARD_PROXY" "$work/proxy.log" >"$work/proxy.out" 2>/dev/null &
  proxy_pid=$!
  for _ in $(seq 100); do
    grep -q '^ready ' "$work/proxy.out" && break
    sleep 0.1
  done
  local proxy_port
  proxy_port=$(sed -n 's/^ready //p' "$work/proxy.out")
  [ -n "$proxy_port" ] || fail "the proxy did not start"
  updater=$VELMORA_PROXIED_UPDATER
  local base="http://updates.velmora.test:$port"

  set_proxy_settings 3 "http=127.0.0.1:$proxy_port;https=127.0.0.1:$proxy_port" "<local>"
  run_in_cwd
  [ "$status" = 0 ] || fail "status $status (stderr: $err)"
  [ "$(cat "$data/client/data/version-2.0.txt")" = two ] || fail "release 2.0 not installed"
  [ "$(grep -v '\.pieces$' "$work/proxy.log")" = "GET $base/v1/client/latestVersions/release"$'\n'"GET $base/packages/2.0/velmora-windows.zip" ] &&
    grep -qx "GET $base/packages/2.0/velmora-windows.zip.pieces" "$work/proxy.log" ||
    fail "the proxy saw: $(cat "$work/proxy.log")"
  expect_started_client

  rm -rf "$work/roaming" "$work/client.log"
  prepare_install
  set_proxy_settings 1 "127.0.0.1:$proxy_port" ""
  export http_proxy="http://127.0.0.1:$proxy_port"
  run_with_box
  unset http_proxy
  [[ "$text" == "HTTP error:\nGET request failed to $base/v1/client/latestVersions/release:\n"*updates.velmora.test* ]] ||
    fail "message '$text'"
  [ "$status" = 1 ] || fail "status $status, expected 1"
  # Only the first run's three requests (the version query, the package and its piece index).
  [ "$(wc -l <"$work/proxy.log")" = 3 ] || fail "the proxy was asked: $(cat "$work/proxy.log")"
}

# share FRACTION: lists release 2.0 of the feed for that share of installs.
share_of_2_0() {
  python3 - "$work/feed/v1/client/latestVersions/release" "$1" <<'PY'
import json, sys
path, fraction = sys.argv[1], float(sys.argv[2])
document = json.load(open(path))
for entry in document["data"]:
    if entry["tag"] == "2.0":
        entry["rollout"] = fraction
json.dump(document, open(path, "w"))
PY
}

# A release staged for a share too small to reach any install is as if it were not listed: the
# install takes 1.0 and makes its identity (32 hexadecimal digits from the system's random
# source); once the share is 1 the same install takes 2.0 and keeps its identity.
a_staged_release_waits_for_its_share() {
  prepare_install
  make_client 1.0 one
  make_client 2.0 two
  python3 "$tools/feed/make_feed.py" "$work/feed" --tag 1.0 --created-at 2026-11-01T10:00:00Z \
    --client "$work/client-1.0" --platform windows >/dev/null
  python3 "$tools/feed/make_feed.py" "$work/feed" --tag 2.0 --created-at 2026-12-01T10:00:00Z \
    --client "$work/client-2.0" --platform windows >/dev/null
  share_of_2_0 0.000000001
  serve_feed

  run_in_cwd
  [ "$status" = 0 ] || fail "status $status (stderr: $err)"
  [ "$(cat "$data/client/data/version-1.0.txt")" = one ] || fail "release 1.0 not installed"
  [ ! -e "$data/client/data/version-2.0.txt" ] || fail "the staged release was installed"
  local identity
  identity=$(tr -d '\r' <"$data/install_id")
  [[ "$identity" =~ ^[0-9a-f]{32}$ ]] || fail "install_id holds '$identity'"

  share_of_2_0 1
  run_in_cwd
  [ "$status" = 0 ] || fail "the second run: status $status (stderr: $err)"
  [ "$(cat "$data/client/data/version-2.0.txt")" = two ] || fail "release 2.0 not installed"
  [ "$(tr -d '\r' <"$data/install_id")" = "$identity" ] || fail "the identity changed"
  grep -q 'tag="release.2.0"' "$data/update_info" || fail "update_info: $(cat "$data/update_info")"
}

# A second updater started while one runs says so and touches nothing; the lock goes with a
# killed holder; the started client can take the lock once the updater has ended; every line of
# each run (the Windows program's standard output goes nowhere for a player) lands in updater.log
# behind its time.
one_updater_at_a_time_with_its_log() {
  prepare_install
  make_client 2.0 two
  python3 "$tools/feed/make_feed.py" "$work/feed" --tag 2.0 --created-at 2026-12-01T10:00:00Z \
    --client "$work/client-2.0" --platform windows >/dev/null
  # A server that takes connections and never answers keeps the first updater busy.
  python3 - "$port" "$work/asked" >/dev/null 2>&1 <<'PY' &
import socket, sys
server = socket.socket()
server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
server.bind(("127.0.0.1", int(sys.argv[1])))
server.listen(8)
open(sys.argv[2] + ".listening", "w").close()
held = []
while True:
    connection, _ = server.accept()
    held.append(connection)
    with open(sys.argv[2], "a") as asked:
        asked.write("asked\n")
PY
  server_pid=$!
  for _ in $(seq 100); do
    [ -e "$work/asked.listening" ] && break
    sleep 0.1
  done
  [ -e "$work/asked.listening" ] || fail "the silent server could not listen on port $port"
  (cd "$work/cwd" && exec timeout -s KILL 120 wine "$updater" </dev/null >/dev/null 2>&1) &
  holder_pid=$!
  for _ in $(seq 600); do
    [ -s "$work/asked" ] && break
    sleep 0.1
  done
  [ -s "$work/asked" ] || fail "the first updater never asked the server"

  run_in_cwd
  [ "$status" = 0 ] || fail "second updater: status $status (stderr: $err)"
  [ "$out" = "$(head_lines | head -n 2)"$'\nAnother update is running.' ] ||
    fail "second updater printed '$out'"
  [ -z "$err" ] || fail "second updater wrote '$err'"
  [ "$(wc -l <"$work/asked")" = 1 ] || fail "the second updater asked the server too"
  [ ! -e "$data/update_info" ] && [ ! -e "$data/client" ] && [ ! -e "$data/updates" ] ||
    fail "the second updater wrote: $(ls "$data")"

  kill -ALRM "$holder_pid"
  wait "$holder_pid" || true
  holder_pid=""
  kill "$server_pid"
  wait "$server_pid" 2>/dev/null || true
  serve_feed
  export VELMORA_SAMPLE_CLIENT_LOCK VELMORA_SAMPLE_CLIENT_LOCK_LOG
  VELMORA_SAMPLE_CLIENT_LOCK=$(windows_path "$data/updater.lock")
  VELMORA_SAMPLE_CLIENT_LOCK_LOG=$(windows_path "$work/lock-probe")
  run_in_cwd
  [ "$status" = 0 ] || fail "after the kill: status $status (stderr: $err)"
  [ "$(cat "$data/client/data/version-2.0.txt")" = two ] || fail "release 2.0 not installed"
  expect_started_client
  for _ in $(seq 300); do
    [ -s "$work/lock-probe" ] && break
    sleep 0.1
  done
  [ "$(cat "$work/lock-probe" 2>/dev/null)" = lock=taken ] ||
    fail "the client could not take the lock: '$(cat "$work/lock-probe" 2>/dev/null)'"

  local log="$data/updater.log"
  [ -s "$log" ] || fail "no log"
  ! grep -Ev '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}Z ' "$log" ||
    fail "lines without their time in the log"
  grep -q 'Z Another update is running\.$' "$log" || fail "the turned-away run is not in the log"
  # The killed first run and the last one.
  [ "$(grep -c 'Z Running default install\.\.\.$' "$log")" = 2 ] || fail "log: $(cat "$log")"
  grep -q 'Z Launching client\.\.\.$' "$log" || fail "log: $(cat "$log")"
}

# An install of 2.0 over 1.0 by velmora-updater-crashing.exe (VELMORA_CRASHING_UPDATER), which ends
# itself after three moves into the client folder; the next start, a default run that finds 1.0
# current and installs nothing, first finishes the moves: the client is the whole 2.0.
crash_between_moves_is_finished_at_the_next_start() {
  prepare_install
  make_client 1.0 one
  make_client 2.0 two
  mkdir -p "$work/client-2.0/maps"
  for name in a b c d; do printf '%s' "$name" >"$work/client-2.0/maps/$name.txt"; done
  local one two
  one=$(python3 "$tools/feed/make_feed.py" "$work/feed" --tag 1.0 \
    --created-at 2026-11-01T10:00:00Z --client "$work/client-1.0" --platform windows)
  two=$(python3 "$tools/feed/make_feed.py" "$work/unlisted" --tag 2.0 \
    --created-at 2026-12-01T10:00:00Z --client "$work/client-2.0" --platform windows)
  serve_feed

  run_in_cwd --local release 1.0 "$(windows_path "$one")"
  [ "$status" = 0 ] || fail "installing 1.0: status $status (stderr: $err)"
  client_record >/dev/null
  rm -f "$work/client.log"
  local record
  record=$(cat "$data/update_info")

  local plain=$updater
  updater=$VELMORA_CRASHING_UPDATER
  VELMORA_TEST_CRASH_AFTER_MOVES=3 run_in_cwd --local release 2.0 "$(windows_path "$two")"
  updater=$plain
  [ "$status" = 137 ] || fail "the crashing run ended with status $status (stderr: $err;" \
    "printed: $out; log: $(cat "$data/updater.log" 2>/dev/null))"
  [ -f "$data/.unpack-journal" ] || fail "no journal after the crash: $(ls -a "$data")"
  [ "$(cat "$data/client/maps/d.txt" 2>/dev/null)" != d ] || fail "every move was made"

  run_in_cwd
  [ "$status" = 0 ] || fail "the next start: status $status (stderr: $err)"
  [ "$out" = "$(head_lines)"$'\nRunning default install...\nLaunching client...' ] ||
    fail "the next start printed '$out'"
  while read -r file; do
    cmp -s "$work/client-2.0/$file" "$data/client/$file" || fail "client file $file is not 2.0's"
  done < <(cd "$work/client-2.0" && find . -type f)
  [ "$(cat "$data/client/data/version-1.0.txt")" = one ] || fail "1.0's own file is gone"
  expect_nothing_left_over
  [ "$(cat "$data/update_info")" = "$record" ] || fail "update_info changed"
  expect_started_client
}

# --- files in use ------------------------------------------------------------------------------

# Installs 1.0 with a --local run and makes the package of 2.0 (package_two). Both versions hold
# data/pack.bin, which the update replaces, and their executables differ.
install_one_with_two_waiting() {
  prepare_install
  make_client 1.0 one
  make_client 2.0 two
  printf 'pack 1.0' >"$work/client-1.0/data/pack.bin"
  printf 'pack 2.0' >"$work/client-2.0/data/pack.bin"
  printf 'velmora 2.0' >>"$work/client-2.0/velmora.exe"
  local one
  one=$(python3 "$tools/feed/make_feed.py" "$work/feed" --tag 1.0 \
    --created-at 2026-11-01T10:00:00Z --client "$work/client-1.0" --platform windows)
  package_two=$(python3 "$tools/feed/make_feed.py" "$work/unlisted" --tag 2.0 \
    --created-at 2026-12-01T10:00:00Z --client "$work/client-2.0" --platform windows)
  run_in_cwd --local release 1.0 "$(windows_path "$one")"
  [ "$status" = 0 ] || fail "installing 1.0: status $status (stderr: $err)"
  client_record >/dev/null
  rm -f "$work/client.log"
}

# A package whose files lie more than 260 characters (MAX_PATH) below the client folder: the first
# install (many files, unpacked as the tree they form in the staging folder) and an update
# (staged, moved in through the journal, the old file replaced) both put every file in place.
a_deep_package_installs_and_updates() {
  prepare_install
  local deep="" i version
  for i in $(seq 0 9); do deep+="level-$i-abcdefghijklmnopqrstuvwxyz0123/"; done
  deep=${deep%/}
  [ "${#deep}" -gt 300 ] || fail "the tree is only ${#deep} characters deep"
  for version in 1.0 2.0; do
    make_client "$version" "$version"
    mkdir -p "$work/client-$version/$deep/many"
    printf 'asset %s' "$version" >"$work/client-$version/$deep/asset.bin"
    for i in $(seq 70); do printf '%s' "$i" >"$work/client-$version/$deep/many/$i.txt"; done
  done
  printf 'added in 2.0' >"$work/client-2.0/$deep/added.bin"
  printf 'velmora 2.0' >>"$work/client-2.0/velmora.exe"
  # 1.0's own file stays beside 2.0's: an update removes nothing.
  local previous=""
  for version in 1.0 2.0; do
    local package
    package=$(python3 "$tools/feed/make_feed.py" "$work/feed-$version" --tag "$version" \
      --created-at 2026-11-01T10:00:00Z --client "$work/client-$version" --platform windows)
    rm -f "$work/client.log"
    run_in_cwd --local release "$version" "$(windows_path "$package")"
    [ "$status" = 0 ] || fail "installing $version: status $status (stderr: $err)"
    diff -r -x "version-$previous.txt" "$work/client-$version" "$data/client" >"$work/diff" 2>&1 ||
      fail "the client of $version differs: $(head -c 2000 "$work/diff")"
    grep -q '^tag="release.'"$version"'"' "$data/update_info" ||
      fail "update_info: $(cat "$data/update_info")"
    expect_nothing_left_over
    expect_started_client
    previous=$version
  done
  [ "$(cat "$data/client/data/version-1.0.txt")" = 1.0 ] || fail "1.0's own file is gone"
}

# wait_until SECONDS COMMAND...: runs COMMAND every 0.1 s until it succeeds, for up to SECONDS;
# fails when it never did.
wait_until() {
  local tries=$(($1 * 10))
  shift
  for _ in $(seq "$tries"); do
    "$@" && return 0
    sleep 0.1
  done
  "$@"
}

# hold_pack SECONDS [AFTER]: the Windows test program (VELMORA_TEST_HOLDER) opens the client's
# data/pack.bin without sharing deletion, as a virus scanner or a running game does, and keeps it
# SECONDS (after the file AFTER appears, when given); returns once it holds the file. Its record of
# what it did is $work/held.
hold_pack() {
  local file record
  file=$(windows_path "$data/client/data/pack.bin")
  record=$(windows_path "$work/held")
  (exec timeout -s KILL 150 wine "$VELMORA_TEST_HOLDER" --velmora-test-hold-file "$file" \
    "$record" "$@" </dev/null >/dev/null 2>&1) &
  holder_pid=$!
  wait_until 30 grep -qs '^held' "$work/held" || fail "the helper does not hold the file"
}

# The data folder holds nothing but what a finished run leaves.
expect_nothing_left_over() {
  # The window's pipeline cache is kept there too, where the window drew with Vulkan.
  [ "$(cd "$data" && ls -A | grep -vx pipeline_cache | tr '\n' ' ')" = \
    "client update_info updater.lock updater.log " ] ||
    fail "left in the data folder: $(ls -A "$data")"
}

# Held for 2 s from the moment the moves begin (the journal appears): the update waits for the
# file and succeeds.
a_file_in_use_is_waited_for() {
  install_one_with_two_waiting
  hold_pack 2 "$(windows_path "$data/.unpack-journal")"
  run_in_cwd --local release 2.0 "$(windows_path "$package_two")"
  [ "$status" = 0 ] || fail "status $status (stderr: $err)"
  wait "$holder_pid" || fail "the helper failed"
  holder_pid=""
  [ "$(tr -d '\r' <"$work/held")" = $'held\nsaw\nreleased\nEND' ] ||
    fail "the helper's record: $(cat "$work/held")"
  [ "$(cat "$data/client/data/pack.bin")" = "pack 2.0" ] || fail "pack.bin is not 2.0's"
  cmp -s "$work/client-2.0/velmora.exe" "$data/client/velmora.exe" || fail "velmora.exe is not 2.0's"
  grep -q '^tag="release.2.0"' "$data/update_info" || fail "update_info: $(cat "$data/update_info")"
  expect_nothing_left_over
  expect_started_client
}

# Held for longer than the updater waits: the update fails naming the file, and the client and
# update_info are as they were.
a_file_held_too_long_fails_the_update() {
  install_one_with_two_waiting
  cp -a "$data/client" "$work/client-before"
  cp "$data/update_info" "$work/update_info-before"
  hold_pack 120
  run_with_box --local release 2.0 "$(windows_path "$package_two")"
  local held="$roaming\\Godot\\app_userdata\\Velmora\\client\\data\\pack.bin"
  [ "$text" = 'Failed to unzip to client folder:\n`'"$held"'` is in use by another program\nClose the game and any other program that may have it open, then start the updater again.' ] ||
    fail "message '$text'"
  [ "$status" = 1 ] || fail "status $status, expected 1"
  diff -r "$work/client-before" "$data/client" >"$work/diff" 2>&1 ||
    fail "the client changed: $(cat "$work/diff")"
  cmp -s "$work/update_info-before" "$data/update_info" || fail "update_info changed"
  expect_nothing_left_over
  [ -z "$(client_record 2>/dev/null | head -c 1)" ] || fail "a client was started"
}

# The player's game still runs from client\velmora.exe during an update: the executable is moved
# aside and replaced, and what was moved aside and could not be removed while the game ran is
# removed by the next run.
the_running_client_is_moved_aside() {
  install_one_with_two_waiting
  local stop game_log
  stop=$(windows_path "$work/stop")
  game_log=$(windows_path "$work/game.log")
  (cd "$work/cwd" && VELMORA_SAMPLE_CLIENT_STAY_UNTIL=$stop VELMORA_SAMPLE_CLIENT_LOG=$game_log \
    exec timeout -s KILL 150 wine "$data/client/velmora.exe" </dev/null >/dev/null 2>&1) &
  holder_pid=$!
  wait_until 30 test -s "$work/game.log" || fail "the game did not start"

  run_in_cwd --local release 2.0 "$(windows_path "$package_two")"
  [ "$status" = 0 ] || fail "status $status (stderr: $err)"
  cmp -s "$work/client-2.0/velmora.exe" "$data/client/velmora.exe" || fail "velmora.exe is not 2.0's"
  [ "$(cat "$data/client/data/pack.bin")" = "pack 2.0" ] || fail "pack.bin is not 2.0's"
  expect_started_client
  kill -0 "$holder_pid" 2>/dev/null || fail "the running game ended during the update"
  compgen -G "$data/.unpack-*" >/dev/null || fail "nothing was left while the game ran: $(ls -A "$data")"

  : >"$work/stop"
  wait "$holder_pid" || fail "the game did not end by itself"
  holder_pid=""
  rm -f "$work/client.log"
  run_in_cwd --local release 2.0 "$(windows_path "$package_two")"
  [ "$status" = 0 ] || fail "the next run: status $status (stderr: $err)"
  expect_nothing_left_over
  expect_started_client
}

"$case_name"
echo "1 passed, 0 failed"
