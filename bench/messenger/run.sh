#!/usr/bin/env bash
# Messenger benchmarks on loopback, each against a fresh vinu-messenger:
#
#   bench/messenger/run.sh [what...]   (default: all of hold handshake fanout queue startup)
#
#   hold     10,000 idle attached devices (DEVICES): the messenger's resident
#            memory per connection. Every attach announces the newcomer to
#            every device already there, so connecting N devices costs N²/2
#            presence messages: about 100 s for 3,000 on two cores.
#   handshake  accepted handshakes per second: 16 workers connect, complete
#            the handshake and disconnect, over and over, for 10 s.
#   fanout   512-byte chat frames from one sender to 64 attached devices.
#   queue    queued frames per second with the mailbox on this disk (three
#            rounds, each beside the disk's raw rate of write+fsync of a
#            small file measured just before and after it), and with the
#            mailbox in memory.
#   startup  time from start to accepting connections with a full 64 MiB
#            mailbox on disk.
#   access   the access API: 900 changing requests at 50 per second, each
#            durable before its answer, beside a raw atomic replace of a file
#            of the state's size after each one (three rounds); then chat
#            latency of 8 devices at 200 frames/s alone, and again while one
#            client floods the API with falsely signed requests for 10 s.
#   calls    the call channel: 32 call connections each send 63 signed
#            packets a second (just under the server's 64) to the others in
#            turn for 30 s, alone and while the chat fan-out runs at half
#            FANOUT_RATE; the chat fan-out alone at that rate gives the
#            server's CPU time per chat delivery, and the combined run minus
#            it, divided by the packets, its CPU time per call packet. Then
#            call admissions per second (handshake and call proof, 16 workers
#            as in handshake) between two runs of chat handshakes.
#
# Needs a Release build (scripts/build; VINU_BENCH_NO_BUILD=1 skips it).
# Tunables: MESSENGER (binary under test), DEVICES (10000), CONCURRENCY (32 handshakes at once), FANOUT_RATE
# (2400 frames/s), SENDERS (8).
set -euo pipefail
cd "$(dirname "$0")/../.."
[[ ${VINU_BENCH_NO_BUILD:-} == 1 ]] || scripts/build >/dev/null
bin=build/release
# MESSENGER=<binary> measures another build of the messenger with the same
# load generators (to compare two builds in one session).
messenger=${MESSENGER:-$bin/bin/vinu-messenger}
devices=$bin/bench/vinu-bench-devices
what=("$@")
[[ ${#what[@]} -gt 0 ]] || what=(hold handshake fanout queue startup access calls)

source bench/messenger/common.sh
rss_kib() { awk '/^VmRSS/ {print $2}' "/proc/$1/status"; }

# Lets the previous benchmark's teardown and writeback finish first: a
# generator stalled for a tenth of a second at the start of fan-out loses every
# receiver to a full send queue, as a stalled device would.
settle() { sync; sleep 2; }
# The machine's speed of the moment, printed before each benchmark so that its
# figures can be read against it: one plain Ed25519 check by libsodium took
# between about 90 and 170 us on this shared machine within one day.
speed() {
  "$bin/bench/vinu-bench-ed25519" --benchmark_filter='^Plain$' --benchmark_min_time=0.3 2>/dev/null |
    awk '$1 == "Plain" {printf "speed: plain Ed25519 check %.0f us\n", $4 / 1000}'
}

echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
for w in "${what[@]}"; do
  settle
  speed
  case $w in
  hold)
    n=${DEVICES:-10000}
    start
    before=$(rss_kib "$pid")
    "$devices" -url "ws://127.0.0.1:$port/ws" -mode hold -devices "$n" -hold 10 -concurrency "${CONCURRENCY:-32}" -label hold >"$work/hold.out" &
    gen=$!
    for _ in $(seq 3000); do grep -q holding "$work/hold.out" 2>/dev/null && break; sleep 0.05; done
    sleep 3  # let the last presence messages settle
    during=$(rss_kib "$pid")
    wait "$gen" || true
    stop
    echo "$(tail -1 "$work/hold.out") rss_idle_kib=$before rss_attached_kib=$during" \
      "rss_per_connection_kib=$(python3 -c "print(f'{($during-$before)/$n:.1f}')")"
    ;;
  handshake)
    start
    "$devices" -url "ws://127.0.0.1:$port/ws" -mode handshake -devices 16 -duration 10 -label handshake || true
    stop
    ;;
  fanout)
    start
    "$devices" -url "ws://127.0.0.1:$port/ws" -mode fanout -devices 64 -size 512 -rate "${FANOUT_RATE:-2400}" \
      -duration 10 -warmup 2 -label fanout || true
    stop
    ;;
  queue)
    s=${SENDERS:-8}
    # The disk's speed wanders by several times within minutes here, so the raw
    # rate is measured right before and after each round of queued frames and
    # the round is compared with the mean of the two.
    before=$(raw_rate)
    for round in 1 2 3; do
      rm -rf "$work/queue-disk"
      start OFFLINE_QUEUE_DIR="$work/queue-disk"
      line=$("$devices" -url "ws://127.0.0.1:$port/ws" -mode queue -devices "$s" -frames 500 -inflight 4 \
        -label "queue-disk-$round") || true
      stop
      after=$(raw_rate)
      rate=$(sed -n 's/.*accepted_per_s=\([0-9]*\).*/\1/p' <<<"$line")
      echo "$line raw_before=$before raw_after=$after" \
        "ratio=$(python3 -c "print(f'{${rate:-0}/(($before+$after)/2):.2f}')")"
      before=$after
    done
    settle
    start
    "$devices" -url "ws://127.0.0.1:$port/ws" -mode queue -devices "$s" -frames 4000 -inflight 16 -label queue-memory || true
    stop
    ;;
  startup)
    python3 bench/messenger/fill_mailbox.py "$work/full"
    sync
    for round in 1 2 3; do
      settle
      t0=$(date +%s.%N)
      start OFFLINE_QUEUE_DIR="$work/full"
      t1=$(date +%s.%N)
      echo "startup round=$round files=$(ls "$work/full" | wc -l) seconds=$(python3 -c "print(f'{$t1-$t0:.3f}')") rss_kib=$(rss_kib "$pid")"
      stop
    done
    ;;
  access)
    access_env() {
      room=$(printf 'ab%.0s' {1..32})
      call_key=$(head -c 32 /dev/urandom | base64)
      token=claim-$RANDOM$RANDOM
      state="$work/access-$1/state.json"
      start ROOM_HASH="$room" CALLS_ACCESS_KEY_B64="$call_key" ACCESS_STATE_FILE="$state" \
        ACCESS_OWNER_CLAIM_SHA256="$(printf %s "$token" | sha256sum | cut -d' ' -f1)" \
        ACCESS_OWNER_CLAIM_EXPIRES=$(($(date +%s) + 3600))
    }
    access_tool=$bin/bench/vinu-bench-access
    for round in 1 2 3; do
      access_env "changes-$round"
      "$access_tool" -mode changes -port "$port" -room "$room" -call-key "$call_key" -token "$token" \
        -state "$state" -count 900 -rate 50 || true
      stop
    done
    settle
    access_env flood
    chat() {
      "$devices" -url "ws://127.0.0.1:$port/ws" -room "$room" -mode fanout -devices 8 -size 512 -rate 200 -duration 10 \
        -warmup 1 -label "$1" || true
    }
    chat chat-alone
    "$access_tool" -mode flood -port "$port" -room "$room" -call-key "$call_key" -duration 12 &
    flood=$!
    sleep 0.5
    chat chat-during-flood
    wait "$flood" || true
    stop
    ;;
  calls)
    room=$(printf 'ab%.0s' {1..32})
    call_key=$(head -c 32 /dev/urandom | base64)
    start_calls() { start ROOM_HASH="$room" CALLS_ACCESS_KEY_B64="$call_key"; }
    half=$((${FANOUT_RATE:-2400} / 2))
    # Both report the server's CPU time over their own measured window.
    chat() {
      "$devices" -url "ws://127.0.0.1:$port/ws" -room "$room" -mode fanout -devices 64 -size 512 -rate "$half" \
        -duration "$1" -warmup "$2" -server-pid "$pid" -label "$3" || true
    }
    calls() {
      "$devices" -url "ws://127.0.0.1:$port/ws" -room "$room" -call-key "$call_key" -mode calls -devices 32 -rate 63 \
        -size 512 -duration 30 -warmup 2 -server-pid "$pid" -label "$1" || true
    }
    field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$2"; }
    start_calls
    alone=$(chat 30 2 chat-alone)
    stop
    echo "$alone"
    settle
    start_calls
    calls calls-alone
    stop
    settle
    start_calls
    # The chat window (1 s after its receivers attach, 36 s long) holds the
    # calls' whole window (2 s after their connections attach, 30 s long).
    chat 36 1 chat-during-calls >"$work/chat-during-calls.out" &
    fan=$!
    sleep 2
    combined=$(calls calls-during-chat)
    wait "$fan" || true
    stop
    echo "$combined"
    cat "$work/chat-during-calls.out"
    # The combined window's CPU time less what the chat fan-out alone took in
    # as long a window, spread over the relayed packets.
    python3 -c "
alone_cpu, deliveries, both_cpu, packets = $(field server_cpu_s "$alone"), $(field delivered "$alone"), \
  $(field server_cpu_s "$combined"), $(field relayed "$combined")
per_delivery = alone_cpu * 1e6 / deliveries
per_packet = (both_cpu - alone_cpu) * 1e6 / packets
print(f'calls-cpu-split cpu_us_per_delivery_alone={per_delivery:.2f} cpu_us_per_packet_combined_less_chat={per_packet:.2f}',
      f'packet_over_delivery={per_packet / per_delivery:.1f}')"
    settle
    start_calls
    shake() {
      "$devices" -url "ws://127.0.0.1:$port/ws" -call-key "$call_key" -mode "$1" -devices 16 -duration 10 \
        -label "$2" || true
    }
    first=$(shake handshake chat-handshakes-1)
    call=$(shake callshake call-admissions)
    second=$(shake handshake chat-handshakes-2)
    stop
    printf '%s\n' "$first" "$call" "$second"
    python3 -c "
chat = ($(field handshakes_per_s "$first") + $(field handshakes_per_s "$second")) / 2
print(f'call-admissions ratio_to_chat_handshakes={$(field handshakes_per_s "$call") / chat:.2f}')"
    ;;
  *) echo "unknown benchmark $w" >&2; exit 2 ;;
  esac
done
