#!/usr/bin/env bash
# The Windows release under Wine: the packages of scripts/package.sh installed,
# upgraded while the program runs, uninstalled, unpacked, and signed. Every case
# that runs Windows programs does so on a fresh Wine prefix of its own.
#
#   release_test.sh CASE BUILD_DIR WORK_DIR SHORTCUT_TARGET_EXE
#
# CASE: package (makes WORK_DIR/dist, which the others use), install, upgrade,
# uninstall, portable, signing.
set -euo pipefail
case_name="$1"
build_dir="$2"
work="$3"
shortcut_target="$4"
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
dist="$work/dist"
version="$(sed -n 's/^#define NALFOR_VERSION_TEXT "\(.*\)"$/\1/p' "$ROOT/src/core/version.h")"
setup="$dist/Nalfor-$version-setup.exe"
portable="$dist/Nalfor-$version-portable.zip"

UNINST_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\Nalfor'
RUN_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
APPROVED_KEY='HKCU\Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run'

fail() {
  echo "FAIL: $*" >&2
  exit 1
}
check_eq() {  # what expected actual
  [ "$2" = "$3" ] || fail "$1: expected [$2], got [$3]"
}

# A new prefix, made once by the package case and never run in: each case takes
# a copy of it (a copy takes seconds, a new prefix half a minute).
template="$work/prefix-$(wine --version | tr -c 'A-Za-z0-9.\n' '-')"

# A fresh prefix under WORK_DIR/CASE/wine, and a display.
fresh_prefix() {
  [ -f "$template/prefix/.nalfor-ready" ] || fail "no template prefix (the package case makes it)"
  export NALFOR_WINE_DIR="$work/$case_name/wine"
  rm -rf "$NALFOR_WINE_DIR"
  mkdir -p "$NALFOR_WINE_DIR"
  cp -a "$template/prefix" "$NALFOR_WINE_DIR/prefix"
  # shellcheck source=../../scripts/wine-env.sh
  source "$ROOT/scripts/wine-env.sh"
  trap 'wine_cleanup; rm -rf "$NALFOR_WINE_DIR"' EXIT
  own_display
  wine_prefix_ready
  wineserver_persist
  # The program must not reach out for a speech model.
  export NALFOR_MODEL_BASE_URL="http://127.0.0.1:9"
  win_local="$(winvar LOCALAPPDATA)"
  win_roaming="$(winvar APPDATA)"
  local_dir="$(winepath -u "$win_local" 2>/dev/null)"
  roaming_dir="$(winepath -u "$win_roaming" 2>/dev/null)"
  win_instdir="$win_local\\Programs\\Nalfor"
  instdir="$local_dir/Programs/Nalfor"
  shortcut="$roaming_dir/Microsoft/Windows/Start Menu/Programs/Nalfor.lnk"
}

# A display of its own, so that the program's tray never shows on the screen
# that other tests look at. Xvfb picks a free number itself (-displayfd), so
# cases running side by side never share one; wine_cleanup ends it.
own_display() {
  local number="$NALFOR_WINE_DIR/display"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$number" >/dev/null 2>&1 &
  # shellcheck disable=SC2034  # read by wine_cleanup
  NALFOR_XVFB_PID=$!
  for _ in $(seq 1 200); do
    [ -s "$number" ] && break
    sleep 0.05
  done
  [ -s "$number" ] || fail "Xvfb did not start"
  DISPLAY=":$(tr -d '\n' <"$number")"
  export DISPLAY
}

winvar() { wine cmd /c echo "%$1%" </dev/null 2>/dev/null | tr -d '\r'; }

# A registry value's data as `reg query` shows it; empty and status 1 when absent.
reg_value() {
  local out
  out="$(wine reg query "$1" /v "$2" </dev/null 2>/dev/null | tr -d '\r')" || return 1
  printf '%s\n' "$out" | sed -n "s/^    $2    REG_[A-Z_]*    \\(.*\\)\$/\\1/p" | head -n 1
}
reg_key_exists() { wine reg query "$1" </dev/null >/dev/null 2>&1; }

install_silently() {  # installer, options...
  local installer="$1"
  shift
  wine "$installer" /S "$@" </dev/null || fail "$(basename "$installer") /S ended with $?"
}

# Settings, history and a model folder as a user has them.
make_user_data() {
  mkdir -p "$roaming_dir/Nalfor" "$local_dir/Nalfor/models/small"
  printf '{\r\n  "model": "tiny",\r\n  "language": "de"\r\n}\r\n' >"$roaming_dir/Nalfor/settings.json"
  printf '[\r\n  {\r\n    "ts": "2026-01-02T03:04:05",\r\n    "text": "Grüße aus dem Verlauf"\r\n  }\r\n]\r\n' \
    >"$roaming_dir/Nalfor/history.json"
  head -c 200000 /dev/urandom >"$local_dir/Nalfor/models/small/model.bin"
  printf '{"n_mels": 80}\n' >"$local_dir/Nalfor/models/small/config.json"
}
user_data_sums() {
  (cd "$roaming_dir/Nalfor" && sha256sum settings.json history.json)
  (cd "$local_dir/Nalfor/models" && find small -type f | sort | xargs sha256sum)
}

# Waits until the log holds N "started" lines; fails after 2 minutes.
wait_started() {
  local log="$local_dir/Nalfor/logs/nalfor.log" n="$1"
  for _ in $(seq 1 600); do
    if [ -f "$log" ] && [ "$(grep -c ' started (pid ' "$log" || true)" -ge "$n" ]; then return 0; fi
    sleep 0.2
  done
  [ -f "$log" ] && cat "$log" >&2
  fail "Nalfor did not start"
}

# The uninstaller runs from a copy in the temporary folder and returns at once;
# its last step removes the Uninstall key.
uninstall_silently() {
  wine "$win_instdir\\Uninstall.exe" /S "$@" </dev/null || fail "Uninstall.exe /S ended with $?"
  for _ in $(seq 1 300); do
    reg_key_exists "$UNINST_KEY" || break
    sleep 0.2
  done
  ! reg_key_exists "$UNINST_KEY" || fail "the Uninstall key is still there"
}

case_package() {
  rm -rf "$dist"
  bash "$ROOT/scripts/package.sh" --no-build --build-dir "$build_dir" --out "$dist"
  if [ ! -f "$setup" ] || [ ! -f "$portable" ]; then fail "the packages are missing"; fi
  (cd "$dist" && sha256sum --quiet -c SHA256SUMS) || fail "SHA256SUMS does not match"
  echo "installer: $(stat -c %s "$setup") bytes, portable archive: $(stat -c %s "$portable") bytes"

  if [ ! -f "$template/prefix/.nalfor-ready" ]; then
    rm -rf "$work"/prefix-*
    NALFOR_WINE_DIR="$template" bash -c 'source "$1/scripts/wine-env.sh"; wine_prefix_ready; wine_cleanup' _ "$ROOT"
  fi
}

case_install() {
  fresh_prefix
  install_silently "$setup" /AUTOSTART=yes

  local f
  for f in Nalfor.exe Uninstall.exe LICENSE.txt THIRD-PARTY-NOTICES.txt \
    icons/nalfor-tray-32.png icons/nalfor-tray-48.png icons/nalfor.png; do
    [ -f "$instdir/$f" ] || fail "$f is not installed"
  done
  cmp -s "$build_dir/Nalfor.exe" "$instdir/Nalfor.exe" || fail "the installed Nalfor.exe is not the build's"

  [ -f "$shortcut" ] || fail "no Start menu shortcut"
  check_eq "shortcut target" "$win_instdir\\Nalfor.exe" \
    "$(wine "$shortcut_target" "$(winepath -w "$shortcut")" </dev/null | tr -d '\r')"

  check_eq "--version" "Nalfor $version" "$(wine "$win_instdir\\Nalfor.exe" --version </dev/null | tr -d '\r')"

  check_eq DisplayName "Nalfor" "$(reg_value "$UNINST_KEY" DisplayName)"
  check_eq DisplayVersion "$version" "$(reg_value "$UNINST_KEY" DisplayVersion)"
  check_eq Publisher "Nalfor" "$(reg_value "$UNINST_KEY" Publisher)"
  check_eq DisplayIcon "$win_instdir\\Nalfor.exe" "$(reg_value "$UNINST_KEY" DisplayIcon)"
  check_eq InstallLocation "$win_instdir" "$(reg_value "$UNINST_KEY" InstallLocation)"
  check_eq UninstallString "\"$win_instdir\\Uninstall.exe\"" "$(reg_value "$UNINST_KEY" UninstallString)"
  check_eq QuietUninstallString "\"$win_instdir\\Uninstall.exe\" /S" "$(reg_value "$UNINST_KEY" QuietUninstallString)"
  local size_kb
  size_kb=$(($(reg_value "$UNINST_KEY" EstimatedSize)))
  [ "$size_kb" -ge $(($(stat -c %s "$build_dir/Nalfor.exe") / 1024)) ] || fail "EstimatedSize $size_kb KB is too small"

  # The value that the tray's "Start Nalfor when I sign in" writes: the path in quotes.
  check_eq "Run value" "\"$win_instdir\\Nalfor.exe\"" "$(reg_value "$RUN_KEY" Nalfor)"

  # Installing again without the option keeps the choice; /AUTOSTART=no removes it.
  install_silently "$setup"
  check_eq "Run value kept" "\"$win_instdir\\Nalfor.exe\"" "$(reg_value "$RUN_KEY" Nalfor)"
  install_silently "$setup" /AUTOSTART=no
  ! reg_value "$RUN_KEY" Nalfor >/dev/null || fail "/AUTOSTART=no left the Run value"
}

case_upgrade() {
  fresh_prefix
  # An older release: the same program marked by a trailing byte string, as
  # version 1.0 (a PE file runs with data appended).
  local old="$work/$case_name/old"
  rm -rf "$old"
  mkdir -p "$old"
  (cd "$old" && unzip -q "$portable")
  local stage="$old/Nalfor-$version"
  printf 'an older build' >>"$stage/Nalfor.exe"
  makensis -V1 -NOCD -DVERSION=1.0 -DVERSION_FULL=1.0.0.0 "-DSTAGE=$stage" "-DICON=$ROOT/icons/nalfor.ico" \
    "-DOUTFILE=$old/Nalfor-1.0-setup.exe" "$ROOT/packaging/windows/nalfor.nsi" >/dev/null
  install_silently "$old/Nalfor-1.0-setup.exe"
  check_eq "old DisplayVersion" "1.0" "$(reg_value "$UNINST_KEY" DisplayVersion)"
  cmp -s "$stage/Nalfor.exe" "$instdir/Nalfor.exe" || fail "the older build is not installed"

  make_user_data
  wine "$win_instdir\\Nalfor.exe" </dev/null >/dev/null 2>&1 &
  local old_pid=$!
  wait_started 1
  # What the running program keeps of the user's data (it saves the settings back at start).
  local before
  before="$(user_data_sums)"

  install_silently "$setup"
  local code=0
  wait "$old_pid" || code=$?
  check_eq "exit code of the older Nalfor" 0 "$code"
  grep -q '^Nalfor quitting' "$local_dir/Nalfor/logs/nalfor.log" || fail "the older Nalfor did not quit cleanly"
  cmp -s "$build_dir/Nalfor.exe" "$instdir/Nalfor.exe" || fail "Nalfor.exe was not replaced"
  check_eq DisplayVersion "$version" "$(reg_value "$UNINST_KEY" DisplayVersion)"
  check_eq "user data" "$before" "$(user_data_sums)"
  # A silent upgrade starts the new build in place of the one it closed.
  wait_started 2
}

case_uninstall() {
  fresh_prefix
  install_silently "$setup" /AUTOSTART=yes
  make_user_data
  # Task Manager's "disabled" mark for the sign-in entry.
  wine reg add "$APPROVED_KEY" /v Nalfor /t REG_BINARY /d 030000000000000000000000 /f </dev/null >/dev/null 2>&1
  reg_value "$APPROVED_KEY" Nalfor >/dev/null || fail "cannot set up the StartupApproved value"
  local before
  before="$(user_data_sums)"

  uninstall_silently
  [ ! -e "$instdir" ] || fail "program files are left: $(find "$instdir" | tr '\n' ' ')"
  [ ! -e "$shortcut" ] || fail "the shortcut is still there"
  ! reg_value "$RUN_KEY" Nalfor >/dev/null || fail "the Run value is still there"
  ! reg_value "$APPROVED_KEY" Nalfor >/dev/null || fail "the StartupApproved value is still there"
  check_eq "user data" "$before" "$(user_data_sums)"

  # Asked to, it deletes the user's data as well, and nothing beside it.
  install_silently "$setup"
  uninstall_silently /DELETEDATA
  if [ -e "$roaming_dir/Nalfor" ] || [ -e "$local_dir/Nalfor" ]; then fail "/DELETEDATA left the user's data"; fi
  [ -d "$local_dir/Programs" ] || fail "/DELETEDATA removed more than Nalfor's folders"
}

case_portable() {
  fresh_prefix
  local dir="$work/$case_name/unpacked here"
  rm -rf "$dir"
  mkdir -p "$dir"
  (cd "$dir" && unzip -q "$portable")
  local listing
  listing="$(cd "$dir" && find . -type f | sort | tr '\n' ' ')"
  check_eq "archive contents" "./Nalfor-$version/LICENSE.txt ./Nalfor-$version/Nalfor.exe ./Nalfor-$version/THIRD-PARTY-NOTICES.txt ./Nalfor-$version/icons/nalfor-tray-32.png ./Nalfor-$version/icons/nalfor-tray-48.png ./Nalfor-$version/icons/nalfor.png " "$listing"
  local code=0
  wine "$(winepath -w "$dir/Nalfor-$version/Nalfor.exe")" --selftest </dev/null >/dev/null 2>&1 || code=$?
  check_eq "--selftest exit code" 0 "$code"
  check_eq "selftest.txt" "SELFTEST-OK $version icon=yes" "$(tr -d '\r' <"$local_dir/Nalfor/logs/selftest.txt")"
}

case_signing() {
  # A throwaway self-signed code-signing certificate.
  local keys="$work/$case_name/keys" out="$work/$case_name/dist"
  rm -rf "$keys" "$out"
  mkdir -p "$keys"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Nalfor test signing" \
    -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
    -keyout "$keys/key.pem" -out "$keys/cert.pem" 2>/dev/null
  openssl pkcs12 -export -inkey "$keys/key.pem" -in "$keys/cert.pem" -passout pass:test-password \
    -out "$keys/signing.p12"
  local said
  said="$(NALFOR_SIGN_PKCS12="$keys/signing.p12" NALFOR_SIGN_PASSWORD=test-password NALFOR_SIGN_CAFILE="$keys/cert.pem" \
    bash "$ROOT/scripts/package.sh" --no-build --build-dir "$build_dir" --out "$out")"
  echo "$said"
  local f
  for f in Nalfor.exe Uninstall.exe "Nalfor-$version-setup.exe"; do
    [[ "$said" == *"signed and verified: $f"* ]] || fail "$f was not signed"
  done

  # The signed installer installs, and every program it puts in place is signed.
  fresh_prefix
  install_silently "$out/Nalfor-$version-setup.exe"
  local portable_exe="$work/$case_name/portable-Nalfor.exe"
  unzip -q -p "$out/Nalfor-$version-portable.zip" "Nalfor-$version/Nalfor.exe" >"$portable_exe"
  for f in "$out/Nalfor-$version-setup.exe" "$instdir/Nalfor.exe" "$instdir/Uninstall.exe" "$portable_exe"; do
    osslsigncode verify -CAfile "$keys/cert.pem" -in "$f" >/dev/null 2>&1 || fail "$(basename "$f") is not validly signed"
  done
  # A certificate that is not the signer's does not verify.
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Someone else" \
    -keyout "$keys/other-key.pem" -out "$keys/other.pem" 2>/dev/null
  ! osslsigncode verify -CAfile "$keys/other.pem" -in "$instdir/Nalfor.exe" >/dev/null 2>&1 ||
    fail "a foreign certificate verifies"

  # Without a certificate the packages are made unsigned, and that is said.
  said="$(env -u NALFOR_SIGN_PKCS12 bash "$ROOT/scripts/package.sh" --no-build --build-dir "$build_dir" --out "$out")"
  [[ "$said" == *"unsigned"* ]] || fail "an unsigned package does not say so"
  ! osslsigncode verify -in "$out/Nalfor-$version-setup.exe" >/dev/null 2>&1 || fail "the unsigned installer has a signature"
  rm -rf "$keys" "$out" "$portable_exe"
}

case "$case_name" in
  package | install | upgrade | uninstall | portable | signing) "case_$case_name" ;;
  *) fail "unknown case $case_name" ;;
esac
echo "ok: $case_name"
