#!/usr/bin/env bash
# Whole-program runs of velmora-updater.exe under Wine, driven from Linux. Each case is one ctest
# test: program_test.sh CASE UPDATER_EXE RECORDER_EXE. Expects WINEPREFIX (and DISPLAY) as
# scripts/windows-test sets them.
set -euo pipefail

case_name=$1
updater=$2
recorder=$3

work=$(mktemp -d)
shell_folders='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\User Shell Folders'
restore_roaming() {
  wine reg add "$shell_folders" /v AppData /t REG_EXPAND_SZ /d '%USERPROFILE%\AppData\Roaming' \
    /f >/dev/null 2>&1 || true
}
cleanup() {
  restore_roaming
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAILED: $*" >&2
  exit 1
}

# Points the roaming application-data folder at a fresh folder; prints its Windows path.
use_fresh_roaming() {
  mkdir -p "$work/roaming"
  local windows_path
  windows_path=$(winepath -w "$work/roaming" 2>/dev/null)
  wine reg add "$shell_folders" /v AppData /t REG_EXPAND_SZ /d "$windows_path" /f >/dev/null 2>&1
  echo "$windows_path"
}

# run ARGS...: runs the updater; sets status, out and err (line breaks as LF).
run() {
  set +e
  wine "$updater" "$@" >"$work/out" 2>"$work/err"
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
  VELMORA_TEST_RECORD=$(winepath -w "$work/record" 2>/dev/null)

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
  local allowed='^(kernel32|user32|gdi32|shell32|ole32|oleaut32|advapi32|msvcrt|ws2_32|crypt32|bcrypt|secur32|imm32|winmm|version|setupapi|shlwapi|iphlpapi|wldap32|normaliz|dwmapi|uxtheme|comdlg32|hid|cfgmgr32|dinput8|xinput1_4|dbghelp|ntdll)\.dll$'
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

"$case_name"
echo "1 passed, 0 failed"
