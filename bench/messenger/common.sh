# Sourced by the messenger benchmark scripts: a scratch folder on the disk
# under test (not a tmpfs), one messenger at a time on a free loopback port,
# and the disk's raw rate of small durable writes.
work=$(mktemp -d "$PWD/build/bench-messenger-XXXXXX")
pid=""
stop() { if [[ -n $pid ]]; then kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true; fi; pid=""; }
trap 'stop; rm -rf "$work"' EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() { for _ in $(seq 2000); do (exec 3<>/dev/tcp/127.0.0.1/$1) 2>/dev/null && return 0; sleep 0.005; done; return 1; }

# Starts $messenger in LIGHT mode with extra environment assignments; sets
# port and pid.
start() {
  port=$(free_port)
  env LISTEN_ADDR="127.0.0.1:$port" SERVER_MODE=LIGHT "$@" "$messenger" &
  pid=$!
  wait_port "$port"
}

# write+fsync of a 1,100-byte file, per second, over 3 s.
raw_rate() { python3 bench/messenger/raw_fsync.py "$work/raw" 3 1100 | sed -n 's/.*writes_per_s=//p'; }
