#!/usr/bin/env bash
# Lookups per second of vinu-discovery against nginx serving the same response
# as a static file, in the same run, and registrations per second.
#   bench/discovery/run.sh [seconds] [connections]
set -euo pipefail
cd "$(dirname "$0")/../.."
seconds="${1:-10}"
conns="${2:-64}"
[[ "${VINU_BENCH_NO_BUILD:-}" == 1 ]] || scripts/build >/dev/null
work=$(mktemp -d /tmp/vinu-bench-discovery-XXXXXX)
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"; }
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }

dport=$(free_port)
LISTEN_ADDR="127.0.0.1:$dport" REPLAY_WINDOW_SEC=3600 build/release/bin/vinu-discovery &
pids+=($!)
wait_port "$dport"

# Registrations: pre-signed bodies, each used once.
room=$(/usr/bin/python3 bench/discovery/make_bodies.py 300000 "$work/bodies.txt" "$PWD/tests/system")
reg=$(wrk -t2 -c"$conns" -d"${seconds}s" --latency -s bench/discovery/register.lua \
  "http://127.0.0.1:$dport" -- "$work/bodies.txt" 2 2>&1)

# The lookup response nginx serves is the one vinu-discovery gives.
curl -s "http://127.0.0.1:$dport/api/v1/rooms/lookup?hash=$room" > "$work/lookup.json"
nport=$(free_port)
mkdir -p "$work/www/api/v1/rooms"
cp "$work/lookup.json" "$work/www/api/v1/rooms/lookup"
cat > "$work/nginx.conf" <<CONF
worker_processes 2;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  default_type application/json;
  keepalive_requests 1000000;
  server {
    listen 127.0.0.1:$nport;
    root $work/www;
    location / { add_header Cache-Control no-store; }
  }
}
CONF
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$nport"

ours=$(wrk -t2 -c"$conns" -d"${seconds}s" --latency "http://127.0.0.1:$dport/api/v1/rooms/lookup?hash=$room")
peer=$(wrk -t2 -c"$conns" -d"${seconds}s" --latency "http://127.0.0.1:$nport/api/v1/rooms/lookup?hash=$room")

rps() { awk '/Requests\/sec/ {print $2}'; }
p99() { awk '$1=="99%" {print $2}'; }
ours_rps=$(rps <<<"$ours"); peer_rps=$(rps <<<"$peer"); reg_rps=$(rps <<<"$reg")
echo "machine: $(nproc) cores, $(uname -r); peer: nginx $(nginx -v 2>&1 | sed 's/.*\///'); wrk -t2 -c$conns -d${seconds}s, keep-alive, loopback"
printf "%-28s %12s %10s\n" "figure" "req/s" "p99"
printf "%-28s %12s %10s\n" "lookup vinu-discovery" "$ours_rps" "$(p99 <<<"$ours")"
printf "%-28s %12s %10s\n" "lookup nginx static file" "$peer_rps" "$(p99 <<<"$peer")"
printf "%-28s %12s\n" "ratio (ours / nginx)" "$(awk -v a="$ours_rps" -v b="$peer_rps" 'BEGIN {printf "%.2f", a/b}')"
printf "%-28s %12s %10s\n" "registrations (1 Ed25519 verify each)" "$reg_rps" "$(p99 <<<"$reg")"
grep -q 'Non-2xx' <<<"$reg" && echo "note: $(grep 'Non-2xx' <<<"$reg")"
true
