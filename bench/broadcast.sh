#!/usr/bin/env bash
# Broadcast benchmark: one sender, 64 receivers, 256-byte text frames on
# loopback, against our runtime directly and, in the same run, through nginx
# as a WebSocket proxy in front of it. Prints one row per path and the ratio.
#
#   bench/broadcast.sh [rate frames/s, default 3200] [duration s, default 10] [rounds, default 3]
#
# The two paths take turns, `rounds` times each, so that a noisy neighbour on
# the machine hurts both alike; the medians are compared.
#
# Needs a Release build (scripts/build) and nginx (scripts/bootstrap).
set -euo pipefail
cd "$(dirname "$0")/.."
rate="${1:-3200}"
duration="${2:-10}"
rounds="${3:-3}"
bin=build/release/bench
[[ -x $bin/vinu-ws-load && -x $bin/vinu-bench-broadcast-server ]] || { echo "run scripts/build first" >&2; exit 1; }

work=$(mktemp -d)
server_pid="" nginx_pid=""
cleanup() {
  [[ -n $nginx_pid ]] && kill "$nginx_pid" 2>/dev/null && wait "$nginx_pid" 2>/dev/null
  [[ -n $server_pid ]] && kill "$server_pid" 2>/dev/null && wait "$server_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Our server on a free port; it prints the address once it accepts.
"$bin/vinu-bench-broadcast-server" -listen 127.0.0.1:0 -threads 2 >"$work/server.out" 2>"$work/server.err" &
server_pid=$!
for _ in $(seq 100); do grep -q listening "$work/server.out" 2>/dev/null && break; sleep 0.05; done
backend=$(awk '/listening/ {print $2}' "$work/server.out")
[[ -n $backend ]] || { echo "server did not start" >&2; exit 1; }

# nginx in front, on a port the kernel picks for us first.
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$work/nginx/logs"
cat >"$work/nginx.conf" <<CONF
worker_processes 1;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/logs/error.log warn;
events { worker_connections 1024; }
http {
  access_log off;
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen 127.0.0.1:$port;
    location / {
      proxy_pass http://$backend;
      proxy_http_version 1.1;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection "upgrade";
      proxy_read_timeout 3600s;
      proxy_buffering off;
    }
  }
}
CONF
nginx -p "$work/nginx" -c "$work/nginx.conf" &
nginx_pid=$!
for _ in $(seq 100); do (exec 3<>/dev/tcp/127.0.0.1/$port) 2>/dev/null && break; sleep 0.05; done

run() {  # label url
  "$bin/vinu-ws-load" -url "$2" -receivers 64 -senders 1 -size 256 -rate "$rate" \
    -duration "$duration" -warmup 2 -threads 2 -label "$1"
}
field() { sed -n "s/.*[[:space:]]$2=\([^[:space:]]*\).*/\1/p" <<<"$1"; }
queue_full() { grep -c "send queue full" "$work/server.err" || true; }
direct=() proxied=() drops=()
for r in $(seq "$rounds"); do
  before=$(queue_full)
  direct+=("$(run direct "ws://$backend/ws")")
  drops+=($(( $(queue_full) - before )))
  proxied+=("$(run nginx "ws://127.0.0.1:$port/ws")")
done

median() { python3 -c 'import statistics,sys; print(statistics.median(float(x) for x in sys.argv[1:]))' "$@"; }
echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1); peer: $(nginx -v 2>&1)"
echo "broadcast: 1 sender -> 64 receivers, 256-byte text frames, ${rate} frames/s offered, ${duration} s measured, ${rounds} rounds"
printf '%-20s %14s %14s %8s\n' "figure (median)" runtime "via nginx" ratio
for f in deliveries_per_s p50_ms p90_ms p99_ms max_ms; do
  a=$(median $(for x in "${direct[@]}"; do field "$x" $f; done))
  b=$(median $(for x in "${proxied[@]}"; do field "$x" $f; done))
  ratio=$(python3 -c "a,b=float('$a'),float('$b'); print(f'{a/b:.2f}' if b else '-')")
  printf '%-20s %14s %14s %8s\n' "$f" "$a" "$b" "$ratio"
done
echo "receivers dropped for a full send queue, direct, per round: ${drops[*]}"
for x in "${direct[@]}" "${proxied[@]}"; do echo "raw: $x"; done
