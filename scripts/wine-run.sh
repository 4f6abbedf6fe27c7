#!/usr/bin/env bash
# Runs one Windows program of the build under Wine in the project's prefix:
#   scripts/wine-run.sh build/windows/Nalfor.exe --version
# ctest uses it as the cross-compiling emulator.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/wine-env.sh"
wine_prefix_ready
exec wine "$@"
