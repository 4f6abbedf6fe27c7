#!/usr/bin/env bash
# Sets up the machine, builds the Windows product and starts it under Wine, on
# the current X display or, when there is none, on an Xvfb display of its own.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

bash scripts/setup.sh
bash scripts/build-deps.sh
cmake --preset windows >/dev/null
cmake --build --preset windows --target Nalfor

source scripts/wine-env.sh
trap wine_cleanup EXIT
had_display="${DISPLAY:-}"
xvfb_ensure
wine_prefix_ready
wineserver_persist

echo "Nalfor runs on display $DISPLAY (Wine prefix $WINEPREFIX)."
if [ -z "$had_display" ]; then
  echo "To look at it: DISPLAY=$DISPLAY import -window root /tmp/nalfor-screen.png"
fi
echo "Its log: $(dirname "$WINEPREFIX")/nalfor-data/logs/nalfor.log. Quit from the tray menu or press Ctrl+C."
export NALFOR_DATA_DIR="${NALFOR_DATA_DIR:-$(winepath -w "$(dirname "$WINEPREFIX")/nalfor-data" 2>/dev/null)}"
wine build/windows/Nalfor.exe
