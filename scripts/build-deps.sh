#!/usr/bin/env bash
# Builds the libraries that Debian ships only for Linux, for the MinGW build,
# from Debian's own source packages. Results are cached under build/deps.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
ROOT="$(pwd)"
DEPS="$ROOT/build/deps"
mkdir -p "$DEPS"

SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# "[signed-by=KEYRING] URI" of the machine's binary (deb) entry for the bookworm
# suite, from deb822 .sources files or one-line .list files; empty when none.
binary_entry_for_bookworm() {
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk 'BEGIN { RS = "" }
         /(^|\n)Types:[^\n]*[[:space:]]deb([[:space:]]|\n|$)/ &&
         /(^|\n)Suites:[^\n]*[[:space:]]bookworm([[:space:]]|\n|$)/ {
           uri = ""; key = ""
           if (match($0, /(^|\n)URIs:[[:space:]]*[^[:space:]\n]+/)) {
             uri = substr($0, RSTART, RLENGTH); sub(/^\n?URIs:[[:space:]]*/, "", uri)
           }
           if (match($0, /(^|\n)Signed-By:[[:space:]]*[^\n]+/)) {
             key = substr($0, RSTART, RLENGTH); sub(/^\n?Signed-By:[[:space:]]*/, "", key)
           }
           if (uri != "") { print (key != "" ? "[signed-by=" key "] " : "") uri; exit }
         }' "$f"
  done | head -n 1 | grep . && return 0
  cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    awk '$1 == "deb" {
           opts = ""; i = 2
           if ($2 ~ /^\[/) { while (i <= NF && $i !~ /\]$/) { opts = opts $i " "; i++ } opts = opts $i " "; i++ }
           if ($(i + 1) == "bookworm") { print opts $i; exit }
         }'
}

# apt-get source needs a deb-src entry for bookworm; add one only when none exists.
ensure_deb_src() {
  if grep -rqsE '^[[:space:]]*deb-src[[:space:]].*[[:space:]]bookworm([[:space:]]|$)' \
       /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null; then
    return 0
  fi
  # deb822 files: a stanza with "Types: ... deb-src" and the bookworm suite.
  local f
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    if awk 'BEGIN { RS = ""; found = 0 }
            /(^|\n)Types:[^\n]*deb-src/ && /(^|\n)Suites:[^\n]*[[:space:]]bookworm([[:space:]]|\n|$)/ { found = 1 }
            END { exit found ? 0 : 1 }' "$f"; then
      return 0
    fi
  done
  # The deb-src entry mirrors the machine's own binary entry for bookworm (its
  # address and keyring), so that no archive host is written here.
  local entry
  entry="$(binary_entry_for_bookworm)"
  if [ -z "$entry" ]; then
    echo "No apt entry for bookworm found to derive a deb-src entry from." >&2
    return 1
  fi
  echo "deb-src $entry bookworm main" |
    $SUDO tee /etc/apt/sources.list.d/nalfor-deb-src.list >/dev/null
  $SUDO apt-get update
}

# PortAudio 19 as a static library with the MME and WDM-KS host APIs.
build_portaudio() {
  local prefix="$DEPS/mingw-portaudio"
  if [ -f "$prefix/lib/libportaudio.a" ] && [ -f "$prefix/include/portaudio.h" ]; then
    echo "PortAudio for MinGW: cached in $prefix"
    return 0
  fi
  ensure_deb_src
  local src_root="$DEPS/portaudio-src"
  mkdir -p "$src_root"
  local src
  src="$(find "$src_root" -mindepth 1 -maxdepth 1 -type d -name 'portaudio19-*' | head -n 1)"
  if [ -z "$src" ]; then
    # The source indexes may be missing or stale: update once and try again.
    (cd "$src_root" && { apt-get source portaudio19 || { $SUDO apt-get update && apt-get source portaudio19; }; })
    src="$(find "$src_root" -mindepth 1 -maxdepth 1 -type d -name 'portaudio19-*' | head -n 1)"
  fi
  [ -n "$src" ] || { echo "apt-get source portaudio19 gave no source tree" >&2; exit 1; }

  local build="$DEPS/portaudio-build"
  rm -rf "$build"
  cmake -S "$src" -B "$build" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/mingw-w64.cmake" \
    -DCMAKE_CROSSCOMPILING_EMULATOR= \
    -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_INSTALL_PREFIX="$prefix" \
    -DPA_USE_WMME=ON -DPA_USE_WDMKS=ON -DPA_USE_WDMKS_DEVICE_INFO=ON \
    -DPA_USE_DS=OFF -DPA_USE_ASIO=OFF -DPA_ENABLE_DEBUG_OUTPUT=OFF \
    -DCMAKE_C_FLAGS=-w
  # Its install step covers only the shared library: build and copy the static one.
  cmake --build "$build" --target portaudio_static
  mkdir -p "$prefix/lib" "$prefix/include"
  cp "$src/include/portaudio.h" "$prefix/include/"
  local lib
  lib="$(find "$build" -maxdepth 1 -name 'libportaudio_static*.a' | head -n 1)"
  [ -n "$lib" ] || { echo "PortAudio build produced no static library" >&2; exit 1; }
  cp "$lib" "$prefix/lib/libportaudio.a"
  echo "PortAudio for MinGW: installed in $prefix"
}

build_portaudio
