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
source bench/messenger/common.sh
round() {  # binary → frames per second
  rm -rf "$work/queue"
  messenger=$1
  start OFFLINE_QUEUE_DIR="$work/queue"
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
