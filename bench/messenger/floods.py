"""What floods cost vinu-messenger: its resident memory under each attack, for one
binary. Run it for two builds to compare them (bench/messenger/compare_floods.sh).

  /usr/bin/python3 bench/messenger/floods.py --binary build/release/bin/vinu-messenger

Prints one line per attack: the memory the server gained (VmRSS, or VmHWM for
bursts) and whether honest devices were still served."""

import argparse
import os
import resource
import socket
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "..", "tests", "system"))
import vinu_client as vc  # noqa: E402

ROOM = "cd" * 32
MiB = 1024 * 1024


def start(binary, env):
    port = vc.free_port()
    full = {"LISTEN_ADDR": f"127.0.0.1:{port}", "ROOM_HASH": ROOM, "SERVER_MODE": "LIGHT"}
    full.update(env)
    return vc.Server(binary, full, port)


def served(server) -> bool:
    """An honest device completes its handshake and gets its own echo back."""
    try:
        d = vc.Device()
        ws, _ = d.connect(server.port)
        ws.send_json({"type": "SYNC_END", "requester_pubkey": d.pub})
        ws.sock.settimeout(10)
        while True:
            _, data = ws.recv()
            if b"SYNC_END" in data:
                ws.close()
                return True
    except (OSError, vc.WebSocketClosed, AssertionError):
        return False


def settle(server, field="VmRSS", seconds=3.0):
    """The figure once it stopped moving (the server may still be reading)."""
    last, stable_since = server.status_kib(field), time.monotonic()
    deadline = time.monotonic() + seconds * 5
    while time.monotonic() < deadline:
        time.sleep(0.2)
        now = server.status_kib(field)
        if abs(now - last) > 256:
            last, stable_since = now, time.monotonic()
        elif time.monotonic() - stable_since > seconds:
            break
    return last


def big_unauthenticated(binary, n=150):
    """Connections that announce a 5 MiB message before any handshake and send all
    of it but the last byte."""
    with start(binary, {}) as server:
        before = server.status_kib("VmRSS")
        mask = b"\0\0\0\0"
        body = b"x" * (5 * MiB - 1)
        conns = []
        for _ in range(n):
            c = vc.WsClient(server.port)
            try:
                c.sock.sendall(bytes([0x81, 0xFF]) + (5 * MiB).to_bytes(8, "big") + mask + body)
            except OSError:
                pass
            conns.append(c)
        grown = settle(server) - before
        ok = served(server)
        for c in conns:
            c.close()
        print(f"attack=unauthenticated_5MiB_messages connections={n} rss_growth_kib={grown} honest_served={ok}")


def crowd_unauthenticated(binary, n=2000):
    """Connections that upgrade and hold most of a 4,000-byte message, then wait."""
    with start(binary, {"HANDSHAKE_PENDING_LIMIT": str(n + 100)}) as server:
        before = server.status_kib("VmRSS")
        conns = []
        for _ in range(n):
            c = vc.WsClient(server.port)
            c.sock.sendall(bytes([0x81, 0x80 | 126]) + (4000).to_bytes(2, "big") + b"\0\0\0\0" + b"x" * 3900)
            conns.append(c)
        grown = settle(server) - before
        ok = served(server)
        for c in conns:
            c.close()
        print(f"attack=unauthenticated_crowd connections={n} rss_growth_kib={grown} "
              f"per_connection_kib={grown / n:.1f} honest_served={ok}")


def burst_to_deaf(binary, deaf_devices=4, frames=60):
    """One sender relays 4 MiB frames to devices that never read."""
    with start(binary, {}) as server:
        deaf = []
        for _ in range(deaf_devices):
            c, _ = vc.Device().connect(server.port)
            c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
            deaf.append(c)
        sender = vc.Device()
        ws, _ = sender.connect(server.port)
        before = server.status_kib("VmHWM")
        frame = vc.json.dumps(sender.chat(room_hash=ROOM, data="m" * (4 * MiB)), separators=(",", ":")).encode()
        one = vc.WsClient.encode_frame(vc.WsClient.OP_TEXT, frame)
        started = time.monotonic()
        for _ in range(frames):
            ws.sock.sendall(one)
        ok = served(server)
        peak = server.status_kib("VmHWM") - before
        print(f"attack=burst_to_deaf_devices devices={deaf_devices} burst_mib={frames * 4} peak_rss_growth_kib={peak} "
              f"seconds={time.monotonic() - started:.1f} honest_served={ok}")
        for c in deaf + [ws]:
            c.close()


def one_sender_fills_mailbox(binary, frames=16):
    """16 frames of 4.5 MB queued for a key that never connects, then one more of
    the same size from another sender."""
    with start(binary, {}) as server:
        stranger = vc.Device().pub
        a = vc.Device()
        wa, _ = a.connect(server.port)
        big = "z" * (4500 * 1000)
        accepted = 0
        for _ in range(frames):
            wa.send_json(a.chat(recipient=stranger, room_hash=ROOM, queue=True, data=big))
            wa.sock.settimeout(60)
            while True:
                msg = vc.json.loads(wa.recv()[1])
                if msg.get("type") == "QUEUE_STATUS":
                    accepted += msg["accepted"]
                    break
        b = vc.Device()
        wb, _ = b.connect(server.port)
        wb.send_json(b.chat(recipient=stranger, room_hash=ROOM, queue=True, data=big))
        wb.sock.settimeout(30)
        while True:
            msg = vc.json.loads(wb.recv()[1])
            if msg.get("type") == "QUEUE_STATUS":
                break
        print(f"attack=one_sender_fills_mailbox frames={frames} accepted={accepted} "
              f"held_mb={accepted * 4.5:.1f} other_sender_accepted={msg['accepted']}")
        wa.close()
        wb.close()


ATTACKS = {"big": big_unauthenticated, "crowd": crowd_unauthenticated, "burst": burst_to_deaf,
           "mailbox": one_sender_fills_mailbox}

if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("attacks", nargs="*", default=list(ATTACKS))
    args = parser.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
    for name in args.attacks:
        ATTACKS[name](args.binary)
