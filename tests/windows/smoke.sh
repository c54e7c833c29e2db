#!/usr/bin/env bash
# The Windows programs run under wine on loopback, driven from this machine:
#   vinu-keygen -qr  creates a room and writes the join QR code, which zbarimg
#                    must read back as the invitation it printed;
#   vinu-discovery   answers a lookup, and its -health probe finds it;
#   vinu-messenger   registers the room with that directory, its -health
#                    probe finds it, and two devices (the Python client of the
#                    system tests) exchange a chat frame through it.
# Called by scripts/test-windows with the build folder, inside its wine
# environment (WINEPREFIX, VINU_WINE, a running wineserver).
#   tests/windows/smoke.sh build/windows
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/windows}
bin="$PWD/$build/bin"
wine=${VINU_WINE:?run through scripts/test-windows}

work=$(mktemp -d /tmp/vinu-windows-smoke-XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "smoke: FAILED: $*" >&2; exit 1; }

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
wait_port() {
  for _ in $(seq 1 300); do
    if (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; then return 0; fi
    sleep 0.1
  done
  return 1
}
# Programs run from the work folder, which wine maps to a drive, so relative
# paths mean the same to both sides.
cd "$work"

# 1. vinu-keygen with a QR code.
"$wine" "$bin/vinu-keygen.exe" -mode LIGHT -qr join smoke-room >room.env 2>keygen.err ||
  fail "vinu-keygen: $(cat keygen.err)"
if grep -q $'\r' room.env; then fail "vinu-keygen wrote CR LF line ends"; fi
code=$(sed -n 's/^INVITE_COMPACT=//p' room.env)
[[ -n "$code" ]] || fail "vinu-keygen printed no invitation"
[[ -s join/qr.png && -s join/invite.js ]] || fail "vinu-keygen wrote no join files"
decoded=$(zbarimg --quiet --raw join/qr.png) || fail "zbarimg cannot read the QR code"
[[ "$decoded" == "vinu://join/$code" ]] || fail "the QR code holds '$decoded', not the printed invitation"
grep -qF "\"$code\"" join/invite.js || fail "invite.js does not hold the invitation"
echo "smoke: vinu-keygen -qr: QR code read back by zbarimg as the printed invitation"

room_hash=$(sed -n 's/^ROOM_HASH=//p' room.env)
admin_pub=$(sed -n 's/^ADMIN_PUBKEY_B64=//p' room.env)
admin_priv=$(sed -n 's/^ADMIN_PRIVKEY_B64=//p' room.env)

# 2. vinu-discovery.
dport=$(free_port)
LISTEN_ADDR="127.0.0.1:$dport" "$wine" "$bin/vinu-discovery.exe" >discovery.log 2>&1 &
pids+=($!)
wait_port "$dport" || fail "vinu-discovery does not listen: $(cat discovery.log)"
LISTEN_ADDR="127.0.0.1:$dport" "$wine" "$bin/vinu-discovery.exe" -health ||
  fail "vinu-discovery -health does not find it"
status=$(curl -s -o lookup.json -w '%{http_code}' "http://127.0.0.1:$dport/api/v1/rooms/lookup?hash=$room_hash")
[[ "$status" == 404 ]] || fail "lookup of an unregistered room: HTTP $status"
echo "smoke: vinu-discovery: listens, -health finds it, an unknown room is 404"

# 3. vinu-messenger, registered with that directory.
mport=$(free_port)
env LISTEN_ADDR="127.0.0.1:$mport" SERVER_MODE=LIGHT ROOM_HASH="$room_hash" \
  ADMIN_PUBKEY_B64="$admin_pub" ADMIN_PRIVKEY_B64="$admin_priv" \
  OFFLINE_QUEUE_DIR=queue DISCOVERY_URL="http://127.0.0.1:$dport" \
  PUBLIC_ENDPOINT="127.0.0.1:$mport" "$wine" "$bin/vinu-messenger.exe" >messenger.log 2>&1 &
pids+=($!)
wait_port "$mport" || fail "vinu-messenger does not listen: $(cat messenger.log)"
LISTEN_ADDR="127.0.0.1:$mport" "$wine" "$bin/vinu-messenger.exe" -health ||
  fail "vinu-messenger -health does not find it"
/usr/bin/python3 "$OLDPWD/tests/system/demo_smoke.py" --port "$mport" --room-hash "$room_hash" >devices.log 2>&1 ||
  fail "two devices through vinu-messenger: $(cat devices.log)"
grep -q "identical=True" devices.log || fail "the frame arrived changed: $(cat devices.log)"
# The heartbeat registers the room soon after start; wait for it a while.
for _ in $(seq 1 100); do
  status=$(curl -s -o lookup.json -w '%{http_code}' "http://127.0.0.1:$dport/api/v1/rooms/lookup?hash=$room_hash")
  [[ "$status" == 200 ]] && break
  sleep 0.2
done
[[ "$status" == 200 ]] || fail "the messenger never registered with the directory (lookup: HTTP $status)"
grep -q "127.0.0.1:$mport" lookup.json || fail "the directory gives another endpoint: $(cat lookup.json)"
echo "smoke: vinu-messenger: -health finds it, two devices exchanged a frame, its heartbeat registered the room"
echo "smoke: passed"
