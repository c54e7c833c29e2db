#!/usr/bin/env bash
# Two messenger builds side by side on the disk benchmark: rounds of queued
# frames (8 senders, 4 unconfirmed each, 4,000 frames) alternate between the
# two binaries, each round between raw write+fsync measurements, so that both
# meet the same moods of the disk.
#
#   bench/messenger/compare_disk.sh <messenger A> <messenger B> [rounds, default 3]
set -euo pipefail
cd "$(dirname "$0")/../.."
a=$1 b=$2 rounds=${3:-3}
devices=build/release/bench/vinu-bench-devices
work=$(mktemp -d "$PWD/build/bench-compare-XXXXXX")
pid=""
stop() { if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi; pid=""; }
trap 'stop; rm -rf "$work"' EXIT
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 2000); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.005; done; return 1; }
raw_rate() { python3 bench/messenger/raw_fsync.py "$work/raw" 3 1100 | sed -n 's/.*writes_per_s=//p'; }
round() {  # binary → frames per second
  rm -rf "$work/queue"
  local port
  port=$(free_port)
  env LISTEN_ADDR="127.0.0.1:$port" SERVER_MODE=LIGHT OFFLINE_QUEUE_DIR="$work/queue" "$1" &
  pid=$!
  wait_port "$port"
  "$devices" -url "ws://127.0.0.1:$port/ws" -mode queue -devices 8 -frames 500 -inflight 4 -label compare |
    sed -n 's/.*accepted_per_s=\([0-9]*\).*/\1/p'
  stop
}
ratio() { python3 -c "print(f'{$1/(($2+$3)/2):.2f}')"; }
r0=$(raw_rate)
for _ in $(seq "$rounds"); do
  fa=$(round "$a"); r1=$(raw_rate)
  fb=$(round "$b"); r2=$(raw_rate)
  echo "raw=$r0 A=$fa raw=$r1 B=$fb raw=$r2 ratio_A=$(ratio "$fa" "$r0" "$r1") ratio_B=$(ratio "$fb" "$r1" "$r2")"
  r0=$r2
done
