#!/usr/bin/env bash
# Push notifications of the messenger against a local HTTPS push service:
#
#   bench/messenger/push.sh [what...]   (default: both of rounds fanout)
#
#   rounds   256 offline devices, each registered with its own endpoint path
#            on nginx (TLS, "return 204", every request logged with its time);
#            one sender per round queues 4 frames marked "notify" for every
#            device (1,024 frames at once). Rounds start 4, 4, 1 and 4 s apart:
#            the round 1 s after another must find every device in its quiet
#            time. Per round: pushes the endpoint received, devices reached,
#            requests per second; over the run: the shortest time between two
#            pushes to one device and the most push connections open at once.
#   fanout   the chat fan-out of run.sh (64 receivers, 512 bytes, 2,400/s,
#            10 s) alone, while push rounds run every 4 s on the same
#            messenger, while the same rounds run without "notify" (queueing
#            alone, no push), and alone again.
#
# Needs a Release build (scripts/build; VINU_BENCH_NO_BUILD=1 skips it) and
# Debian's nginx and tcpdump (root, for the capture on loopback). Tunables:
# MESSENGER (binary under test), PUSH_DEVICES (256), PUSH_FRAMES (4 per
# device), FANOUT_RATE (2400), PUSH_KEEP (a folder that receives the logs and
# the capture for a closer look), PUSH_PERF (a path: perf records the messenger
# during the fan-out beside each kind of round, into <path>.<kind>).
set -euo pipefail
cd "$(dirname "$0")/../.."
[[ ${VINU_BENCH_NO_BUILD:-} == 1 ]] || scripts/build >/dev/null
bin=build/release
messenger=${MESSENGER:-$bin/bin/vinu-messenger}
devices=$bin/bench/vinu-bench-devices
py=/usr/bin/python3  # Debian's, with the modules vinu_client.py needs
what=("$@")
[[ ${#what[@]} -gt 0 ]] || what=(rounds fanout)

source bench/messenger/common.sh
nginx_pid=""
capture_pid=""
stop_nginx() {
  for p in $capture_pid $nginx_pid; do kill "$p" 2>/dev/null || true; wait "$p" 2>/dev/null || true; done
  nginx_pid=""
  capture_pid=""
}
trap 'stop; stop_nginx; [[ -z ${PUSH_KEEP:-} ]] || cp -r "$work/." "$PUSH_KEEP"; rm -rf "$work"' EXIT

# The push service: a certificate for 127.0.0.1 that only the messenger under
# test trusts (through SSL_CERT_FILE), and nginx answering every push with 204.
# $connection_time: every push comes on a new connection, so the log shows
# when each connection opened as well as when its request ended.
start_nginx() {
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout "$work/push.key" \
    -out "$work/push.crt" -days 2 -subj "/CN=vinu push bench" -addext "subjectAltName=IP:127.0.0.1" 2>/dev/null
  push_port=$(free_port)
  mkdir -p "$work/nginx"
  : >"$work/access.log"
  cat >"$work/nginx/nginx.conf" <<EOF
daemon off;
worker_processes 1;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log warn;
events { worker_connections 1024; }
http {
  client_body_temp_path $work/nginx/body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  log_format push '\$msec \$connection_time \$request_time \$request_uri \$status \$http_content_length';
  server {
    listen 127.0.0.1:$push_port ssl;
    ssl_certificate $work/push.crt;
    ssl_certificate_key $work/push.key;
    access_log $work/access.log push;
    location / { return 204; }
  }
}
EOF
  nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" &
  nginx_pid=$!
  wait_port "$push_port"
  # Opening and closing packets of the push connections, with exact times:
  # what proves how many requests the messenger had open at once.
  tcpdump -i lo -n -tt -l "tcp port $push_port and tcp[tcpflags] & (tcp-syn|tcp-fin|tcp-rst) != 0" \
    >"$work/packets.txt" 2>"$work/tcpdump.err" &
  capture_pid=$!
  for _ in $(seq 200); do grep -q listening "$work/tcpdump.err" 2>/dev/null && break; sleep 0.05; done
}

report() {
  sleep 0.5  # the last packets reach the capture file
  "$py" bench/messenger/push_load.py report --access "$work/access.log" --rounds "$work/rounds.jsonl" \
    --packets "$work/packets.txt" --push-port "$push_port" --label "$1"
}

# A messenger whose push origin is the service above.
start_pushing() {
  start PUSH_ALLOWED_ORIGIN="https://127.0.0.1:$push_port" SSL_CERT_FILE="$work/push.crt"
}

push_load() {
  "$py" bench/messenger/push_load.py load --port "$port" --endpoint "https://127.0.0.1:$push_port/wake/" \
    --log "$work/rounds.jsonl" --devices "${PUSH_DEVICES:-256}" --frames "${PUSH_FRAMES:-4}" "$@"
}

# Busy and total CPU ticks of the machine, the messenger's and nginx's
# worker's (it does the server half of every push's TLS handshake).
ticks() {
  awk '/^cpu / {print $2+$3+$4+$7+$8+$9, $2+$3+$4+$5+$6+$7+$8+$9}' /proc/stat
  awk '{print $14+$15}' "/proc/$pid/stat" "/proc/$(pgrep -P "$nginx_pid" | head -1)/stat"
}
cores() { awk -v d="$1" -v t="$2" -v n="$(nproc)" 'BEGIN {printf "%.2f", n * d / t}'; }

# The fan-out, followed by the share of the two cores that the whole machine,
# the messenger and nginx used meanwhile: other people's compiles and
# benchmarks share these cores and explain many a bad run.
fanout() {
  local before after line total
  read -r -d "" -a before < <(ticks) || true
  line=$("$devices" -url "ws://127.0.0.1:$port/ws" -mode fanout -devices 64 -size 512 -rate "${FANOUT_RATE:-2400}" \
    -duration 10 -warmup 2 -label "$1") || true
  read -r -d "" -a after < <(ticks) || true
  total=$((after[1] - before[1]))
  echo "$line machine_busy_cores=$(cores $((after[0] - before[0])) $total)" \
    "messenger_cores=$(cores $((after[2] - before[2])) $total) nginx_cores=$(cores $((after[3] - before[3])) $total)"
}

echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
start_nginx
for w in "${what[@]}"; do
  sync
  sleep 2
  case $w in
  rounds)
    start_pushing
    push_load --label rounds --gaps 4,4,1,4
    stop
    report rounds
    ;;
  fanout)
    start_pushing
    fanout fanout-alone
    # The same rounds with and without "notify": what pushing adds to the
    # cost of queueing (signature checks and the mailbox) that both have.
    for kind in pushes queue-only; do
      sleep 2
      flags=(--label "during-$kind" --gaps 4 --duration 20)
      [[ $kind == pushes ]] || flags+=(--no-notify)
      push_load "${flags[@]}" >"$work/during.out" &
      load=$!
      # Rounds start once the devices are registered, and run every 4 s
      # through the fan-out's warm-up and measured 12 s.
      for _ in $(seq 600); do [[ -s $work/during.out ]] && break; sleep 0.05; done
      profile=""
      if [[ -n ${PUSH_PERF:-} ]]; then
        perf record -g -o "$PUSH_PERF.$kind" -p "$pid" 2>/dev/null &
        profile=$!
      fi
      fanout "fanout-during-$kind"
      [[ -z $profile ]] || { kill -INT "$profile"; wait "$profile" || true; }
      wait "$load" || true
      cat "$work/during.out"
    done
    sleep 2
    fanout fanout-alone-again
    stop
    report during-pushes
    ;;
  *) echo "unknown benchmark $w" >&2; exit 2 ;;
  esac
done
