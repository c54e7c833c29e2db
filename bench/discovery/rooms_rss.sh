#!/usr/bin/env bash
# Memory of vinu-discovery under a flood of new rooms: each registration is for a
# room of its own (a fresh key), every one accepted, with the default room cap.
# The peer is the same flood sent to another build of vinu-discovery given by
# path, for example one from before the room table was capped:
#   git archive <commit> | tar -x -C /tmp/old && (cd /tmp/old && scripts/build)
#   bench/discovery/rooms_rss.sh [rooms] [peer binary]
# The replay window is 900 s for both, long enough for the bodies signed before
# the two runs; so both also hold one replay entry per registration. MAX_ROOMS,
# when set in the environment, reaches both programs.
set -euo pipefail
cd "$(dirname "$0")/../.."
rooms="${1:-300000}"
peer="${2:-}"
conns="${VINU_BENCH_CONNECTIONS:-64}"
ours=build/release/bin/vinu-discovery
[[ "${VINU_BENCH_NO_BUILD:-}" == 1 ]] || scripts/build >/dev/null
work=$(mktemp -d /tmp/vinu-bench-rooms-XXXXXX)
pid=
cleanup() { [[ -n "$pid" ]] && kill "$pid" 2>/dev/null; rm -rf "$work"; }
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 1 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done; return 1; }
status_kb() { awk -v k="$2:" '$1==k {print $2}' "/proc/$1/status"; }
mib() { awk -v kb="$1" 'BEGIN {printf "%.1f", kb/1024}'; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
lookup() { curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$1/api/v1/rooms/lookup?hash=$2"; }

read -r first last < <(/usr/bin/python3 bench/discovery/make_rooms.py "$rooms" "$work/rooms.txt" "$PWD/tests/system")

# One run: idle RSS, the flood, then RSS, peak RSS, rate, the server's CPU time
# per registration and what the oldest and newest rooms look up as; printed as
# one line of key=value.
flood() {
  local port; port=$(free_port)
  LISTEN_ADDR="127.0.0.1:$port" REPLAY_WINDOW_SEC=900 "$1" &
  pid=$!
  wait_port "$port"
  local idle; idle=$(status_kb "$pid" VmRSS)
  local ticks; ticks=$(cpu_ticks "$pid")
  rm -f "$work"/done.*
  wrk -t2 -c"$conns" -d3600s -s bench/discovery/register_once.lua "http://127.0.0.1:$port" \
    -- "$work/rooms.txt" 2 "$work/done." > "$work/wrk.txt" &
  local w=$!
  until [[ -e "$work/done.0" && -e "$work/done.1" ]] || ! kill -0 "$w" 2>/dev/null; do sleep 0.2; done
  kill -INT "$w"; wait "$w" || true
  local out; out=$(cat "$work/wrk.txt")
  local rss hwm; rss=$(status_kb "$pid" VmRSS); hwm=$(status_kb "$pid" VmHWM)
  ticks=$(( $(cpu_ticks "$pid") - ticks ))
  echo "idle=$(mib "$idle") rss=$(mib "$rss") hwm=$(mib "$hwm")" \
       "rate=$(awk '/Requests\/sec/ {print $2}' <<<"$out")" \
       "cpu=$(awk -v t="$ticks" -v hz="$(getconf CLK_TCK)" -v n="$rooms" 'BEGIN {printf "%.1f", t / hz / n * 1e6}')" \
       "requests=$(awk '/requests in/ {print $1}' <<<"$out")" \
       "refused=$(awk '/refused registrations:/ {print $NF}' <<<"$out")" \
       "oldest=$(lookup "$port" "$first") newest=$(lookup "$port" "$last")"
  kill "$pid"; wait "$pid" 2>/dev/null || true; pid=
}
field() { tr ' ' '\n' <<<"$2" | awk -F= -v k="$1" '$1==k {print $2}'; }

a=$(flood "$ours")
b=""
[[ -n "$peer" ]] && b=$(flood "$peer")
echo "machine: $(nproc) cores, $(uname -r); $rooms new rooms, one registration each; wrk -t2 -c$conns, keep-alive, loopback"
echo "peer: ${peer:-none}"
printf "%-34s %12s %12s %8s\n" "figure" "ours" "peer" "ratio"
row() {
  local x y; x=$(field "$2" "$a"); y=$([[ -n "$b" ]] && field "$2" "$b" || echo "-")
  local r="-"; [[ -n "$b" && "$3" == ratio ]] && r=$(awk -v a="$x" -v b="$y" 'BEGIN {printf "%.2f", a/b}')
  printf "%-34s %12s %12s %8s\n" "$1" "$x" "$y" "$r"
}
row "RSS idle (MiB)" idle ratio
row "RSS after the flood (MiB)" rss ratio
row "peak RSS (MiB)" hwm ratio
row "registrations/s (rough)" rate ratio
row "server CPU per registration (us)" cpu ratio
row "answers wrk counted" requests -
row "registrations refused" refused -
row "oldest room's lookup" oldest -
row "newest room's lookup" newest -
