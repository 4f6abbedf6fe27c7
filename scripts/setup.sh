#!/usr/bin/env bash
# Installs every Debian package that the builds, the tests and the tools need.
# Idempotent: packages already present are left alone.
set -euo pipefail

PACKAGES=(
  # toolchains and build
  build-essential g++ clang clang-format cmake ninja-build pkg-config
  g++-mingw-w64-x86-64-posix
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  # libraries
  nlohmann-json3-dev libeigen3-dev libdnnl-dev portaudio19-dev
  libcurl4-openssl-dev libssl-dev libstb-dev
  # the Windows build under Wine, and looking at it
  wine wine64 xvfb xdotool imagemagick libgnutls30 fonts-wine x11-utils
  # fixtures, reference implementation and tools
  espeak-ng sox python3 python3-numpy python3-pil python3-regex
  # audio: apt-get source (PortAudio for the MinGW build) unpacks with dpkg-source
  dpkg-dev
  # whisper decoding: zlib (compression ratio of the temperature fallback), natively and for MinGW
  zlib1g-dev libz-mingw-w64-dev
  # fuzzing: the libFuzzer runtime for clang
  libclang-rt-14-dev
  # the Windows release: the installer, code signing, the portable archive
  nsis osslsigncode zip unzip
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ "${#missing[@]}" -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update
  $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
