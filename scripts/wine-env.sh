# Sourced by the scripts that run the Windows build under Wine.
# Everything Wine writes goes below build/wine: its prefix and a scratch HOME.
NALFOR_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
NALFOR_WINE_DIR="${NALFOR_WINE_DIR:-$NALFOR_ROOT/build/wine}"
export WINEPREFIX="$NALFOR_WINE_DIR/prefix"
export WINEARCH=win64
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export HOME="$NALFOR_WINE_DIR/home"
mkdir -p "$HOME"

# Creates the prefix once (serialised between parallel callers).
wine_prefix_ready() {
  mkdir -p "$NALFOR_WINE_DIR"
  (
    flock 9
    if [ ! -f "$WINEPREFIX/.nalfor-ready" ]; then
      rm -rf "$WINEPREFIX"
      wineboot --init >/dev/null 2>&1 || true
      wineserver -w
      touch "$WINEPREFIX/.nalfor-ready"
    fi
  ) 9>"$NALFOR_WINE_DIR/.lock"
}

# Whether display :$1 has a lock whose server is gone (killed, or the machine
# restarted): its files only keep the number from being used again.
display_left_behind() {
  local pid
  [ -e "/tmp/.X$1-lock" ] || return 1
  pid="$(tr -dc '0-9' 2>/dev/null <"/tmp/.X$1-lock")"
  [ -n "$pid" ] && [ ! -d "/proc/$pid" ]
}

# Starts an Xvfb display when there is none; prints nothing. Sets NALFOR_XVFB_PID.
xvfb_ensure() {
  if [ -n "${DISPLAY:-}" ]; then return 0; fi
  local n
  for n in $(seq 90 120); do
    display_left_behind "$n" && rm -f "/tmp/.X$n-lock" "/tmp/.X11-unix/X$n" 2>/dev/null
    [ -e "/tmp/.X11-unix/X$n" ] || [ -e "/tmp/.X$n-lock" ] && continue
    Xvfb ":$n" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
    NALFOR_XVFB_PID=$!
    for _ in $(seq 1 100); do
      [ -e "/tmp/.X11-unix/X$n" ] && break
      sleep 0.05
    done
    export DISPLAY=":$n"
    return 0
  done
  echo "no free X display number" >&2
  return 1
}

# Keeps one wineserver alive for the prefix so that each program starts fast.
wineserver_persist() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  wineserver -p
  # Start Wine's own services now, so that they don't inherit (and hold open) the
  # output pipes of the first program that a test runner starts.
  wine cmd /c exit </dev/null >/dev/null 2>&1 || true
}

wine_cleanup() {
  wineserver -k >/dev/null 2>&1 || true
  wineserver -w >/dev/null 2>&1 || true
  if [ -n "${NALFOR_XVFB_PID:-}" ]; then
    kill "$NALFOR_XVFB_PID" 2>/dev/null || true
    wait "$NALFOR_XVFB_PID" 2>/dev/null || true
  fi
}
