#!/usr/bin/env bash
# Builds the Windows product in release mode and packages it:
#   Nalfor-<version>-setup.exe     the per-user installer (packaging/windows/nalfor.nsi)
#   Nalfor-<version>-portable.zip  the executable, its icons and the licence notices
#   SHA256SUMS                     for both
# written into build/windows/dist/.
#
#   scripts/package.sh [--no-build] [--build-dir DIR] [--out DIR]
#
# It sets up the machine and builds first, as scripts/run.sh does; --no-build
# packages what DIR (default build/windows) already holds.
#
# Code signing, when NALFOR_SIGN_PKCS12 names a PKCS#12 file with the signing
# certificate and its key: NALFOR_SIGN_PASSWORD is its password (may be empty),
# NALFOR_SIGN_TIMESTAMP_URL an optional RFC 3161 time-stamping service, and
# NALFOR_SIGN_CAFILE the certificates the signatures are verified against
# (default: the system's bundle). The executable is signed before it goes into
# the packages, then the uninstaller inside the installer, then the installer;
# every signature is verified.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# Signs $1 in place and verifies the signature; $2 names it in messages. The
# password goes through a pipe, never on a command line.
sign() {
  local file="$1" name="${2:-$(basename "$1")}" signed="$1.signed"
  local args=(sign -pkcs12 "$NALFOR_SIGN_PKCS12" -readpass - -h sha256
    -n "Nalfor" -in "$file" -out "$signed")
  if [ -n "${NALFOR_SIGN_TIMESTAMP_URL:-}" ]; then args+=(-ts "$NALFOR_SIGN_TIMESTAMP_URL"); fi
  rm -f "$signed"
  printf '%s' "${NALFOR_SIGN_PASSWORD:-}" | osslsigncode "${args[@]}" >/dev/null
  mv "$signed" "$file"
  local verify=(verify -in "$file")
  if [ -n "${NALFOR_SIGN_CAFILE:-}" ]; then verify+=(-CAfile "$NALFOR_SIGN_CAFILE"); fi
  if ! osslsigncode "${verify[@]}" >"$file.verify.log" 2>&1; then
    cat "$file.verify.log" >&2
    echo "package: the signature of $name does not verify" >&2
    exit 1
  fi
  rm -f "$file.verify.log"
  echo "signed and verified: $name"
}

# makensis signs the uninstaller that it writes into the installer through this.
if [ "${1:-}" = "--sign-file" ]; then
  sign "$2" Uninstall.exe
  exit 0
fi

build=1
build_dir="$ROOT/build/windows"
out=""
while [ $# -gt 0 ]; do
  case "$1" in
    --no-build) build=0 ;;
    --build-dir) build_dir="$(realpath -m "$2")"; shift ;;
    --out) out="$(realpath -m "$2")"; shift ;;
    *) echo "usage: scripts/package.sh [--no-build] [--build-dir DIR] [--out DIR]" >&2; exit 2 ;;
  esac
  shift
done
out="${out:-$build_dir/dist}"

# The version, from the one header that defines it.
version_field() { sed -n "s/^#define $1 \"\\(.*\\)\"$/\\1/p" "$ROOT/src/core/version.h"; }
version="$(version_field NALFOR_VERSION_TEXT)"
version_full="$(version_field NALFOR_VERSION_FULL_TEXT)"
if [ -z "$version" ] || [ -z "$version_full" ]; then
  echo "package: no version in src/core/version.h" >&2
  exit 1
fi

if [ "$build" = 1 ]; then
  if [ "$build_dir" != "$ROOT/build/windows" ]; then
    echo "package: --build-dir needs --no-build (the build is the windows preset's)" >&2
    exit 2
  fi
  (cd "$ROOT" && bash scripts/setup.sh && bash scripts/build-deps.sh && cmake --preset windows >/dev/null &&
    cmake --build --preset windows --target Nalfor)
fi
[ -f "$build_dir/Nalfor.exe" ] || { echo "package: $build_dir/Nalfor.exe is missing" >&2; exit 1; }
for tool in makensis zip sha256sum; do
  command -v "$tool" >/dev/null || { echo "package: $tool is missing (run scripts/setup.sh)" >&2; exit 1; }
done

signing=0
if [ -n "${NALFOR_SIGN_PKCS12:-}" ]; then
  command -v osslsigncode >/dev/null || { echo "package: osslsigncode is missing (run scripts/setup.sh)" >&2; exit 1; }
  [ -r "$NALFOR_SIGN_PKCS12" ] || { echo "package: cannot read $NALFOR_SIGN_PKCS12" >&2; exit 1; }
  signing=1
fi

# Text files for Windows: CR LF line ends.
crlf() { sed 's/\r$//; s/$/\r/' "$1" >"$2"; }

mkdir -p "$out"
stage="$out/stage/Nalfor-$version"
rm -rf "$out/stage"
mkdir -p "$stage/icons"
cp "$build_dir/Nalfor.exe" "$stage/"
cp "$ROOT/icons/nalfor-tray-32.png" "$ROOT/icons/nalfor-tray-48.png" "$ROOT/icons/nalfor.png" "$stage/icons/"
crlf "$ROOT/LICENSE" "$stage/LICENSE.txt"
crlf "$ROOT/THIRD-PARTY-NOTICES.md" "$stage/THIRD-PARTY-NOTICES.txt"
if [ "$signing" = 1 ]; then sign "$stage/Nalfor.exe"; fi

setup="Nalfor-$version-setup.exe"
portable="Nalfor-$version-portable.zip"
rm -f "$out/$setup" "$out/$portable" "$out/SHA256SUMS"

nsis_defines=("-DVERSION=$version" "-DVERSION_FULL=$version_full"
  "-DSTAGE=$stage" "-DICON=$ROOT/icons/nalfor.ico" "-DOUTFILE=$out/$setup")
if [ "$signing" = 1 ]; then nsis_defines+=("-DSIGN_FILE=bash '$ROOT/scripts/package.sh' --sign-file"); fi
makensis -V2 -NOCD "${nsis_defines[@]}" "$ROOT/packaging/windows/nalfor.nsi"
if [ "$signing" = 1 ]; then sign "$out/$setup"; fi

(cd "$out/stage" && zip -q -r -X "$out/$portable" "Nalfor-$version")
(cd "$out" && sha256sum "$setup" "$portable" >SHA256SUMS)
rm -rf "$out/stage"

if [ "$signing" = 0 ]; then
  echo "package: NALFOR_SIGN_PKCS12 is not set: the executable and the installer are unsigned"
fi
echo "packages in $out:"
(cd "$out" && ls -l "$setup" "$portable" SHA256SUMS)
