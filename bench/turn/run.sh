#!/usr/bin/env bash
# Relayed datagrams per second, loss and memory per allocation of our TURN
# relay against coturn's turnserver, same load, same run.
#   bench/turn/run.sh [clients] [messages] [interval-ms] [rounds]
# Builds only vinu_relay_probe in the Release tree (build/release) unless
# VINU_BENCH_NO_BUILD=1.
set -euo pipefail
cd "$(dirname "$0")/../.."
if [[ "${VINU_BENCH_NO_BUILD:-}" != 1 ]]; then
  scripts/bootstrap
  export CCACHE_BASEDIR="$PWD"
  exec 9>/tmp/vinu-build.lock
  flock 9
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVINU_BUILD_TESTS=OFF >/dev/null
  cmake --build build/release -j "${VINU_JOBS:-2}" --target vinu_relay_probe >/dev/null
  flock -u 9
fi
exec /usr/bin/python3 bench/turn/bench.py build/release/server/home/relay/vinu_relay_probe "$@"
