#!/usr/bin/env bash
# The HTTPS gateway of vinu-home against nginx as a TLS reverse proxy in front
# of the same running backends, with the same certificate, in the same run:
#
#   lookups     directory lookups through each proxy, keep-alive from the client
#               (wrk -t2 -c$CONNS for $SECONDS_EACH s)
#   handshakes  new TLS connections per second: wrk with "Connection: close"
#               (each request on a fresh connection, $HS_CONNS at once) on a
#               path both answer with 404 themselves, and openssl s_time -new
#               (one full handshake after another, no session reuse)
#   fanout      vinu-bench-devices over wss://: one sender, 64 receivers,
#               512-byte frames at $FANOUT_RATE frames/s
#   idle        resident memory per idle TLS keep-alive connection, $IDLE_CONNS (first round)
#               connections held by bench/gateway/idle.py after one request each
#
#   bench/gateway/run.sh [rounds]
#
# One fresh installation (vinu-home-init, self-signed certificate for
# 127.0.0.1, access control off so that the generator's devices may attach)
# runs under vinu-home; nginx proxies to the messenger and directory that
# vinu-home started. Each figure is taken for the gateway, then for nginx.
# Needs a Release build (scripts/build; VINU_BENCH_NO_BUILD=1 skips building).
set -euo pipefail
cd "$(dirname "$0")/../.."
rounds="${1:-1}"
secs="${SECONDS_EACH:-10}"
conns="${CONNS:-64}"
hs_conns="${HS_CONNS:-16}"
rate="${FANOUT_RATE:-2400}"
idle="${IDLE_CONNS:-2000}"
if [[ "${VINU_BENCH_NO_BUILD:-}" != 1 ]]; then
  scripts/bootstrap
  export CCACHE_BASEDIR="$PWD"
  exec 9>/tmp/vinu-build.lock
  flock 9
  cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DVINU_BUILD_TESTS=OFF >/dev/null
  cmake --build build/release -j "${VINU_JOBS:-2}" \
    --target vinu-home vinu-home-init vinu-messenger vinu-discovery vinu-bench-devices >/dev/null
  flock -u 9
fi
bin=build/release/bin
devices=build/release/bench/vinu-bench-devices

work=$(mktemp -d /tmp/vinu-bench-gateway-XXXXXX)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 400); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
json_field() { /usr/bin/python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"; }

gport=$(free_port)
mport=$(free_port)
dport=$(free_port)
"$bin/vinu-home-init" -public-ip 127.0.0.1 -port "$gport" -data-dir "$work/room" -bin-dir "$PWD/$bin" \
  -messenger-listen "127.0.0.1:$mport" -discovery-listen "127.0.0.1:$dport" -local-certificate selfsigned \
  -access=false >/dev/null
cfg="$work/room/home.json"
abs() { [[ $1 == /* ]] && echo "$1" || echo "$work/room/$1"; }
cert=$(abs "$(json_field "$cfg" cert_file)")
key=$(abs "$(json_field "$cfg" key_file)")
room=$(sed -n 's/^ROOM_HASH=//p' "$work/room/room.env")

"$bin/vinu-home" -config "$cfg" >"$work/home.out" 2>"$work/home.err" &
home=$!
pids+=("$home")
for _ in $(seq 1 600); do grep -q "^VINU Home ready at " "$work/home.out" && break; sleep 0.05; done
grep -q "^VINU Home ready at " "$work/home.out" || { echo "vinu-home did not get ready:" >&2; cat "$work/home.err" >&2; exit 1; }
# The messenger registers its room with the directory as it starts; lookups
# answer 200 from then on.
lookup_path="/api/v1/rooms/lookup?hash=$room"
for _ in $(seq 1 200); do
  [[ $(curl -sk -o /dev/null -w '%{http_code}' "https://127.0.0.1:$gport$lookup_path") == 200 ]] && break
  sleep 0.05
done

# nginx gets a worker per core, its own recommended setting, unless
# NGINX_WORKERS says otherwise; the gateway runs vinu-home's default number
# of loops, two in five cores and at least two (gatewayLoops).
threads=$(nproc)
workers="${NGINX_WORKERS:-$threads}"
loops=$((threads * 2 / 5)); ((loops >= 2)) || loops=2
# nginx twice in one process: on nport it proxies like the gateway does, one
# backend connection per request; on kport it keeps idle backend connections
# (upstream keepalive), as the gateway does.
nport=$(free_port)
kport=$(free_port)
mkdir -p "$work/www/i"
curl -sk "https://127.0.0.1:$gport/i/" >"$work/www/i/index.html"
server_block() { # port, discovery upstream, messenger upstream, Connection header for plain requests
  cat <<CONF
  server {
    listen 127.0.0.1:$1 ssl;
    ssl_certificate $cert;
    ssl_certificate_key $key;
    ssl_protocols TLSv1.2 TLSv1.3;
    keepalive_timeout 120s;
    keepalive_requests 1000000;
    client_header_timeout 5s;
    client_header_buffer_size 4k;
    large_client_header_buffers 1 4k;
    add_header Cache-Control no-store always;
    add_header X-Content-Type-Options nosniff always;
    proxy_http_version 1.1;
    proxy_set_header Host \$http_host;
    proxy_set_header X-Real-IP \$remote_addr;
    proxy_set_header X-Forwarded-For \$remote_addr;
    proxy_set_header X-Forwarded-Proto https;
    proxy_set_header Forwarded "";
    proxy_read_timeout 3600s;
    proxy_send_timeout 3600s;
    location = /i/ { root $work/www; index index.html; }
    location ^~ /api/v1/rooms/ { proxy_pass http://$2; proxy_set_header Connection "$4"; }
    location = /api/v1/access { proxy_pass http://$3; proxy_set_header Connection "$4"; }
    location = /ws {
      proxy_pass http://$3;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection \$connection_upgrade;
    }
    location ^~ /api/v1/calls/ {
      proxy_pass http://$3;
      proxy_set_header Upgrade \$http_upgrade;
      proxy_set_header Connection \$connection_upgrade;
    }
    location / { return 404; }
  }
CONF
}
cat >"$work/nginx.conf" <<CONF
worker_processes $workers;
pid $work/nginx.pid;
error_log $work/nginx-error.log;
events { worker_connections 4096; }
http {
  access_log off;
  map \$http_upgrade \$connection_upgrade { default upgrade; '' close; }
  upstream discovery_pool { server 127.0.0.1:$dport; keepalive 64; }
  upstream messenger_pool { server 127.0.0.1:$mport; keepalive 64; }
$(server_block "$nport" "127.0.0.1:$dport" "127.0.0.1:$mport" close)
$(server_block "$kport" discovery_pool messenger_pool "")
}
CONF
nginx -c "$work/nginx.conf" -g 'daemon off;' &
pids+=($!)
wait_port "$nport"
wait_port "$kport"
# Sides: g the gateway, n nginx proxying like it, k nginx with upstream keepalive.
port_of() { case $1 in g) echo "$gport" ;; n) echo "$nport" ;; k) echo "$kport" ;; esac; }
# The processes whose CPU time counts for a side: vinu-home (all its threads;
# its backends are processes of their own) or nginx's workers.
pids_of() { if [[ $1 == g ]]; then echo "$home"; else pgrep -P "$(cat "$work/nginx.pid")" | tr '\n' ' '; fi; }
# CPU ticks (utime+stime) of processes.
ticks() { local t=0 p; for p in "$@"; do t=$((t + $(awk '{print $14+$15}' "/proc/$p/stat"))); done; echo "$t"; }
hz=$(getconf CLK_TCK)
# measure <side> <command...>: runs the command with its output in $work/out;
# sets cpu_s to the CPU seconds the side's proxy spent meanwhile.
measure() {
  local procs before after
  procs=$(pids_of "$1")
  shift
  # shellcheck disable=SC2086
  before=$(ticks $procs)
  "$@" >"$work/out" 2>/dev/null || true
  # shellcheck disable=SC2086
  after=$(ticks $procs)
  cpu_s=$(awk -v t=$((after - before)) -v hz="$hz" 'BEGIN {print t / hz}')
}
rss_kib() { local t=0 p; for p in "$@"; do t=$((t + $(awk '/^VmRSS/ {print $2}' "/proc/$p/status"))); done; echo "$t"; }
per() { awk -v s="$1" -v n="$2" 'BEGIN {if (n > 0) printf "%.1f", s * 1e6 / n; else print "-"}'; }

rps() { awk '/Requests\/sec/ {print $2}'; }
p99() { awk '$1=="99%" {print $2}'; }
requests() { awk '/requests in/ {print $1}'; }
non2xx() { awk '/Non-2xx/ {print $4; f=1} END {if (!f) print 0}'; }
sockerr() { awk '/Socket errors/ {print $0; f=1} END {if (!f) print "none"}'; }
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p"; }
ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0) printf "%.2f", a/b; else print "-"}'; }
row() { printf "%-36s %14s %10s %14s %10s %8s\n" "$@"; }

echo "machine: $threads cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1), $(uname -r)"
allocator=$(grep -q libmimalloc "/proc/$home/maps" && echo mimalloc || echo "the C library's malloc")
echo "peer: nginx $(nginx -v 2>&1 | sed 's/.*\///'), $workers workers (vinu-home's gateway: $loops loops, $allocator); $(openssl version)"
echo "gateway https://127.0.0.1:$gport, nginx https://127.0.0.1:$nport (backend connection per request)," \
  "https://127.0.0.1:$kport (upstream keepalive); messenger 127.0.0.1:$mport, directory 127.0.0.1:$dport"

declare -A out=() cpu=()
for round in $(seq 1 "$rounds"); do
  echo "round $round"
  row "figure" "gateway" "p99" "nginx" "p99" "ratio"

  # a. Lookups with keep-alive.
  for side in g n k; do
    measure "$side" wrk -t2 -c"$conns" -d"${secs}s" --latency "https://127.0.0.1:$(port_of "$side")$lookup_path"
    out[$side]=$(cat "$work/out")
    cpu[$side]=$(per "$cpu_s" "$(requests <<<"${out[$side]}")")
    [[ $(non2xx <<<"${out[$side]}") == 0 ]] || echo "note: $side lookups: $(non2xx <<<"${out[$side]}") answers not 2xx"
    [[ $(sockerr <<<"${out[$side]}") == none ]] || echo "note: $side lookups: $(sockerr <<<"${out[$side]}")"
  done
  g=$(rps <<<"${out[g]}"); n=$(rps <<<"${out[n]}"); k=$(rps <<<"${out[k]}")
  row "lookups/s, wrk -c$conns keep-alive" "$g" "$(p99 <<<"${out[g]}")" "$n" "$(p99 <<<"${out[n]}")" "$(ratio "$g" "$n")"
  row "  proxy CPU us per lookup" "${cpu[g]}" "" "${cpu[n]}" "" "$(ratio "${cpu[g]}" "${cpu[n]}")"
  row "  nginx, upstream keepalive" "" "" "$k" "$(p99 <<<"${out[k]}")" "$(ratio "$g" "$k")"
  row "  its CPU us per lookup" "" "" "${cpu[k]}" "" "$(ratio "${cpu[g]}" "${cpu[k]}")"

  # b. New TLS connections: every request on a connection of its own, on a
  # path each proxy answers itself (404).
  for side in g n; do
    measure "$side" wrk -t2 -c"$hs_conns" -d"${secs}s" --latency -H 'Connection: close' \
      "https://127.0.0.1:$(port_of "$side")/no-such-page"
    out[$side]=$(cat "$work/out")
    cpu[$side]=$(per "$cpu_s" "$(requests <<<"${out[$side]}")")
    [[ $(sockerr <<<"${out[$side]}") == none ]] || echo "note: $side handshakes: $(sockerr <<<"${out[$side]}")"
  done
  g=$(rps <<<"${out[g]}"); n=$(rps <<<"${out[n]}")
  row "new TLS conns/s, wrk -c$hs_conns close" "$g" "$(p99 <<<"${out[g]}")" "$n" "$(p99 <<<"${out[n]}")" "$(ratio "$g" "$n")"
  row "  proxy CPU us per connection" "${cpu[g]}" "" "${cpu[n]}" "" "$(ratio "${cpu[g]}" "${cpu[n]}")"
  # One full handshake after another, no session reuse; s_time reports
  # whole seconds of wall time, so the script times the run itself.
  for side in g n; do
    t0=$(date +%s.%N)
    measure "$side" openssl s_time -connect "127.0.0.1:$(port_of "$side")" -new -time "$secs"
    made=$(awk '/connections in .* real seconds/ {print $1; exit}' "$work/out")
    out[$side]=$(awk -v n="${made:-0}" -v a="$t0" -v b="$(date +%s.%N)" 'BEGIN {printf "%.0f", n / (b - a)}')
    cpu[$side]=$(per "$cpu_s" "${made:-0}")
  done
  row "full handshakes/s, s_time -new" "${out[g]}" "" "${out[n]}" "" "$(ratio "${out[g]}" "${out[n]}")"
  row "  proxy CPU us per handshake" "${cpu[g]}" "" "${cpu[n]}" "" "$(ratio "${cpu[g]}" "${cpu[n]}")"

  # c. Fan-out through each proxy over wss://.
  for side in g n; do
    measure "$side" "$devices" -url "wss://127.0.0.1:$(port_of "$side")/ws" -mode fanout -devices 64 -size 512 \
      -rate "$rate" -room "$room" -duration "$secs" -warmup 2 -label "fanout-$side"
    out[$side]=$(tail -1 "$work/out")
    cpu[$side]=$(per "$cpu_s" "$(field delivered <<<"${out[$side]}")")
    echo "${out[$side]}"
  done
  g=$(field deliveries_per_s <<<"${out[g]}"); n=$(field deliveries_per_s <<<"${out[n]}")
  row "fan-out deliveries/s (64 x $rate/s)" "$g" "$(field p99_ms <<<"${out[g]}")ms" \
    "$n" "$(field p99_ms <<<"${out[n]}")ms" "$(ratio "$g" "$n")"
  row "  proxy CPU us per delivery" "${cpu[g]}" "" "${cpu[n]}" "" "$(ratio "${cpu[g]}" "${cpu[n]}")"

  # d. Memory of idle TLS keep-alive connections, each after one request. In
  # the first round only: later rounds find memory the first one grew still
  # held (nginx's pools, the allocators' free pages) and would measure less.
  ((round == 1)) || continue
  for side in g n; do
    procs=$(pids_of "$side")
    # shellcheck disable=SC2086
    before=$(rss_kib $procs)
    rm -f "$work/hold" "$work/idle.out"
    mkfifo "$work/hold"
    /usr/bin/python3 bench/gateway/idle.py "$(port_of "$side")" "$idle" <"$work/hold" >"$work/idle.out" &
    holder=$!
    exec 8>"$work/hold"
    for _ in $(seq 1 1200); do grep -q holding "$work/idle.out" 2>/dev/null && break; sleep 0.05; done
    # shellcheck disable=SC2086
    during=$(rss_kib $procs)
    held=$(awk '{print $2}' "$work/idle.out")
    exec 8>&-
    wait "$holder" || true
    out[$side]=$(awk -v d=$((during - before)) -v n="${held:-0}" 'BEGIN {if (n > 0) printf "%.1f", d / n; else print "-"}')
  done
  row "KiB per idle TLS connection ($idle)" "${out[g]}" "" "${out[n]}" "" "$(ratio "${out[g]}" "${out[n]}")"
done
