#!/usr/bin/env bash
# Compares two builds of vinu-home: two installations side by side on the
# same cores, measured in turns, so that the machine's swings fall on both.
#
#   bench/gateway/ab.sh lookups|fanout|handshakes <vinu-home A> <vinu-home B> [rounds]
#
#   lookups     wrk -t2 -c64 keep-alive lookups; the gateway's processor time
#               per lookup
#   fanout      vinu-bench-devices, 64 receivers of 512-byte frames at
#               $FANOUT_RATE frames/s; the gateway's processor time per delivery
#   handshakes  openssl s_time -new for 5 s: full handshakes
#
# Both installations use the backends of build/release/bin; only the gateway
# differs. A and B may be wrappers that exec vinu-home (to preload a
# library, say). Everything runs on $CORES (default 0,1).
set -euo pipefail
cd "$(dirname "$0")/../.."
mode=$1 a=$2 b=$3 rounds=${4:-6}
cores=${CORES:-0,1}
secs=${SECONDS_EACH:-4}
rate=${FANOUT_RATE:-2400}
bin=build/release/bin
work=$(mktemp -d /tmp/vinu-bench-ab-XXXXXX)
declare -A port room pid
cleanup() {
  for s in A B; do [[ -n ${pid[$s]:-} ]] && kill "${pid[$s]}" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
for side in A B; do
  home=$a; [[ $side == B ]] && home=$b
  gport=$(free_port) mport=$(free_port) dport=$(free_port)
  "$bin/vinu-home-init" -public-ip 127.0.0.1 -port "$gport" -data-dir "$work/$side" -bin-dir "$PWD/$bin" \
    -messenger-listen "127.0.0.1:$mport" -discovery-listen "127.0.0.1:$dport" -local-certificate selfsigned \
    -access=false >/dev/null
  room[$side]=$(sed -n 's/^ROOM_HASH=//p' "$work/$side/room.env")
  taskset -c "$cores" "$home" -config "$work/$side/home.json" >"$work/$side.out" 2>"$work/$side.err" &
  pid[$side]=$!
  port[$side]=$gport
done
for side in A B; do
  for _ in $(seq 1 200); do grep -q "^VINU Home ready at " "$work/$side.out" && break; sleep 0.05; done
  grep -q "^VINU Home ready at " "$work/$side.out" || { echo "ab: $side did not get ready:" >&2; cat "$work/$side.err" >&2; exit 1; }
done
ticks() { awk '{print $14+$15}' "/proc/$1/stat"; }
per() { awk -v t="$1" -v n="$2" 'BEGIN {if (n > 0) printf "%.2f", t / 100 * 1e6 / n; else print "-"}'; }
echo "ab $mode: A=$a B=$b, cores $cores"
for r in $(seq 1 "$rounds"); do
  for side in A B; do
    before=$(ticks "${pid[$side]}")
    case $mode in
      lookups)
        o=$(taskset -c "$cores" wrk -t2 -c64 -d"${secs}s" --latency \
          "https://127.0.0.1:${port[$side]}/api/v1/rooms/lookup?hash=${room[$side]}")
        n=$(awk '/requests in/ {print $1}' <<<"$o")
        echo "$side round $r lookups/s=$(awk '/Requests\/sec/ {print $2}' <<<"$o")" \
          "p99=$(awk '$1 == "99%" {print $2}' <<<"$o") cpu_us_per_lookup=$(per $(($(ticks "${pid[$side]}") - before)) "$n")"
        ;;
      fanout)
        o=$(taskset -c "$cores" build/release/bench/vinu-bench-devices -url "wss://127.0.0.1:${port[$side]}/ws" \
          -mode fanout -devices 64 -size 512 -rate "$rate" -room "${room[$side]}" -duration 6 -warmup 2 -label "$side" 2>&1 |
          tail -1)
        n=$(tr ' ' '\n' <<<"$o" | sed -n 's/^delivered=//p')
        echo "$side round $r delivered=$n p99_ms=$(tr ' ' '\n' <<<"$o" | sed -n 's/^p99_ms=//p')" \
          "cpu_us_per_delivery=$(per $(($(ticks "${pid[$side]}") - before)) "$n")"
        ;;
      handshakes)
        n=$(taskset -c "$cores" openssl s_time -connect "127.0.0.1:${port[$side]}" -new -time 5 2>/dev/null |
          awk '/connections in/ && /real/ {print $1; exit}')
        echo "$side round $r full_handshakes_in_5s=$n"
        ;;
      *) echo "ab: unknown mode $mode" >&2; exit 2 ;;
    esac
  done
done
