#!/usr/bin/env bash
# Lookups per second of vinu-discovery built for Linux (build/release) and for
# Windows and run under wine (build/windows), one after the other in the same
# run with the same wrk load. For information only: wine is not Windows.
#   bench/discovery/wine_lookup.sh [seconds] [connections]
# Needs scripts/build and scripts/test-windows --build first; the wine prefix
# is the one scripts/test-windows made.
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-10}"
conns="${2:-64}"
linux_bin=build/release/server/discovery/vinu-discovery
windows_bin=build/windows/bin/vinu-discovery.exe
[[ -x $linux_bin && -f $windows_bin ]] || { echo "build both first (scripts/build, scripts/test-windows --build)" >&2; exit 1; }

export WINEPREFIX="${VINU_WINE_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/vinu-wine}/prefix"
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY
wine=/usr/lib/wine/wine64
[[ -x $wine ]] || wine=$(command -v wine64 || command -v wine)

work=$(mktemp -d /tmp/vinu-bench-wine-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 300); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.1; done; return 1; }

# One registered room, looked up again and again.
/usr/bin/python3 bench/discovery/make_bodies.py 1 "$work/body.txt" "$PWD/tests/system" >"$work/room"
room=$(cat "$work/room")
wineserver -p

measure() {  # $1: label; the rest: the command that starts the directory
  local label=$1 port
  shift
  port=$(free_port)
  LISTEN_ADDR="127.0.0.1:$port" REPLAY_WINDOW_SEC=3600 "$@" >"$work/$label.log" 2>&1 &
  local pid=$!
  pids+=("$pid")
  wait_port "$port" || { echo "$label does not listen" >&2; exit 1; }
  curl -sf -X POST -H 'Content-Type: application/json' --data-binary @"$work/body.txt" \
    "http://127.0.0.1:$port/api/v1/rooms/register" >/dev/null
  curl -sf "http://127.0.0.1:$port/api/v1/rooms/lookup?hash=$room" >/dev/null
  local out
  out=$(wrk -t2 -c"$conns" -d"${seconds}s" --latency "http://127.0.0.1:$port/api/v1/rooms/lookup?hash=$room")
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  printf "%-34s %12s %10s\n" "$label" "$(awk '/Requests\/sec/ {print $2}' <<<"$out")" "$(awk '$1=="99%" {print $2}' <<<"$out")"
}

echo "machine: $(nproc) cores, $(uname -r); $("$wine" --version 2>/dev/null || echo wine); wrk -t2 -c$conns -d${seconds}s, keep-alive, loopback"
printf "%-34s %12s %10s\n" "figure" "req/s" "p99"
measure "lookup vinu-discovery (Linux)" "$linux_bin"
measure "lookup vinu-discovery.exe (wine)" "$wine" "$windows_bin"
