#!/usr/bin/env bash
# Builds the libraries that Debian ships only for Linux, for the MinGW build,
# from Debian's own source packages. Results are cached under build/deps.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."
mkdir -p build/deps
