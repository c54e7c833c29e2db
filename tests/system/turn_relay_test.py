"""Our TURN relay from the outside: vinu_relay_probe runs the relay exactly as
vinu-home starts it (same Start, same peer filter, no test hooks) on 127.0.0.1,
and clients we did not write talk to it: Debian coturn's turnutils_uclient over
UDP and TCP, with channels and with Send indications, client to client through
the public relay addresses (the relay refuses loopback peers, so the public
address is 127.0.0.1 and the two allocations reach each other by it), and
turnutils_peer as a far end the filter must keep out. A small STUN client
written here from the RFCs (Python's hmac, hashlib and zlib, none of our code)
checks the refusal tables, the edges of the port range and the allocation cap,
and hostile input."""

import argparse
import base64
import contextlib
import hashlib
import hmac
import json
import os
import random
import re
import socket
import struct
import subprocess
import sys
import time
import unittest
import zlib

import vinu_client as vc

PROBE = None
SECRET = "s3cret-shared-with-the-messenger-0123456789"
COOKIE = 0x2112A442

ALLOCATE, REFRESH, SEND, CREATE_PERMISSION, CHANNEL_BIND, CONNECT = 0x003, 0x004, 0x006, 0x008, 0x009, 0x00A
DATA_INDICATION_TYPE = 0x0017
USERNAME, MESSAGE_INTEGRITY, ERROR_CODE, CHANNEL_NUMBER, LIFETIME = 0x0006, 0x0008, 0x0009, 0x000C, 0x000D
XOR_PEER_ADDRESS, DATA, REALM, NONCE, XOR_RELAYED_ADDRESS = 0x0012, 0x0013, 0x0014, 0x0015, 0x0016
REQUESTED_TRANSPORT, FINGERPRINT = 0x0019, 0x8028


def credential(expiry: int, device: str = "0123456789abcdef", secret: str = SECRET) -> tuple:
    """The messenger's time-limited TURN credential: user "<expiry>:<16 hex>",
    password base64(HMAC-SHA1(secret, user))."""
    user = f"{expiry}:{device}"
    password = base64.b64encode(hmac.new(secret.encode(), user.encode(), hashlib.sha1).digest()).decode()
    return user, password


def valid_credential() -> tuple:
    return credential(int(time.time()) + 6 * 3600)


# --- a minimal STUN/TURN client --------------------------------------------

def message_type(method: int, cls: int) -> int:
    return (method & 0x000F) | ((method & 0x0070) << 1) | ((method & 0x0F80) << 2) | ((cls & 1) << 4) | ((cls & 2) << 7)


def attr(kind: int, value: bytes) -> bytes:
    return struct.pack("!HH", kind, len(value)) + value + b"\0" * (-len(value) % 4)


def xor_address(ip: str, port: int) -> bytes:
    raw = struct.unpack("!I", socket.inet_aton(ip))[0]
    return struct.pack("!BBHI", 0, 1, port ^ (COOKIE >> 16), raw ^ COOKIE)


def read_xor_address(value: bytes) -> tuple:
    _, _, port, raw = struct.unpack("!BBHI", value[:8])
    return socket.inet_ntoa(struct.pack("!I", raw ^ COOKIE)), port ^ (COOKIE >> 16)


def build(method: int, attrs: bytes, key: bytes = None, cls: int = 0, tid: bytes = None) -> bytes:
    tid = tid or os.urandom(12)
    body = attrs
    if key is not None:
        head = struct.pack("!HHI", message_type(method, cls), len(body) + 24, COOKIE) + tid
        body += attr(MESSAGE_INTEGRITY, hmac.new(key, head + body, hashlib.sha1).digest())
    head = struct.pack("!HHI", message_type(method, cls), len(body) + 8, COOKIE) + tid
    crc = (zlib.crc32(head + body) ^ 0x5354554E) & 0xFFFFFFFF
    return head + body + attr(FINGERPRINT, struct.pack("!I", crc))


def parse(data: bytes) -> dict:
    kind, length = struct.unpack("!HH", data[:4])
    out = {"type": kind, "attrs": {}, "tid": data[8:20]}
    at = 20
    while at + 4 <= 20 + length:
        t, n = struct.unpack("!HH", data[at:at + 4])
        out["attrs"].setdefault(t, data[at + 4:at + 4 + n])
        at += 4 + n + (-n % 4)
    e = out["attrs"].get(ERROR_CODE)
    out["code"] = e[2] * 100 + e[3] if e else 0
    out["reason"] = e[4:].decode() if e else ""
    return out


class TurnClient:
    """One TURN client over UDP or TCP with long-term credentials."""

    def __init__(self, port: int, user: str, password: str, tcp: bool = False, realm: str = "vinu-home"):
        self.tcp = tcp
        if tcp:
            self.sock = socket.create_connection(("127.0.0.1", port), timeout=5)
        else:
            self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            self.sock.connect(("127.0.0.1", port))
            self.sock.settimeout(5)
        self.user, self.realm = user, realm
        self.key = hashlib.md5(f"{user}:{realm}:{password}".encode()).digest()
        self.nonce = b"none"
        self.buffer = b""

    def close(self):
        self.sock.close()

    def send_raw(self, data: bytes):
        self.sock.sendall(data) if self.tcp else self.sock.send(data)

    def recv_raw(self, timeout: float = 5.0) -> bytes:
        self.sock.settimeout(timeout)
        if not self.tcp:
            return self.sock.recv(65536)
        while True:
            if len(self.buffer) >= 4:
                top = self.buffer[0] >> 6
                n = struct.unpack("!H", self.buffer[2:4])[0]
                size = 20 + n if top == 0 else 4 + n + (-n % 4)
                if len(self.buffer) >= size:
                    frame, self.buffer = self.buffer[:size], self.buffer[size:]
                    return frame
            chunk = self.sock.recv(65536)
            if not chunk:
                raise ConnectionError("closed")
            self.buffer += chunk

    def signed(self, method: int, attrs: bytes = b"", tid: bytes = None) -> bytes:
        auth = attr(USERNAME, self.user.encode()) + attr(REALM, self.realm.encode()) + attr(NONCE, self.nonce)
        return build(method, attrs + auth, self.key, tid=tid)

    def call(self, method: int, attrs: bytes = b"") -> dict:
        """A request; after 401 or 438 the fresh nonce is taken and it is asked again."""
        for _ in range(2):
            tid = os.urandom(12)
            self.send_raw(self.signed(method, attrs, tid))
            while True:
                answer = parse(self.recv_raw())
                if answer["tid"] == tid:
                    break
            if answer["code"] in (401, 438) and NONCE in answer["attrs"]:
                self.nonce = answer["attrs"][NONCE]
                continue
            return answer
        return answer

    def allocate(self) -> dict:
        return self.call(ALLOCATE, attr(REQUESTED_TRANSPORT, bytes([17, 0, 0, 0])))

    def relayed(self, answer: dict) -> tuple:
        return read_xor_address(answer["attrs"][XOR_RELAYED_ADDRESS])

    def permit(self, ip: str, port: int = 9) -> dict:
        return self.call(CREATE_PERMISSION, attr(XOR_PEER_ADDRESS, xor_address(ip, port)))

    def bind(self, channel: int, ip: str, port: int) -> dict:
        return self.call(CHANNEL_BIND, attr(CHANNEL_NUMBER, struct.pack("!HH", channel, 0)) +
                         attr(XOR_PEER_ADDRESS, xor_address(ip, port)))

    def send_indication(self, ip: str, port: int, data: bytes):
        self.send_raw(build(SEND, attr(XOR_PEER_ADDRESS, xor_address(ip, port)) + attr(DATA, data), cls=1))

    def channel_data(self, channel: int, data: bytes):
        frame = struct.pack("!HH", channel, len(data)) + data
        self.send_raw(frame + (b"\0" * (-len(frame) % 4) if self.tcp else b""))


# --- the relay and coturn's programs ----------------------------------------

class Relay:
    """vinu_relay_probe on 127.0.0.1; "stats" on its standard input prints its counters."""

    def __init__(self, min_port: int, max_port: int, max_allocations: int, public_ip: str = "127.0.0.1",
                 secret: str = SECRET):
        self.port = vc.free_port()
        self.proc = subprocess.Popen(
            [PROBE, "--listen", f"127.0.0.1:{self.port}", "--public-ip", public_ip, "--min-port", str(min_port),
             "--max-port", str(max_port), "--max-allocations", str(max_allocations), "--secret", secret],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=self.environment())
        line = self.proc.stdout.readline().strip()
        if line != "ready":
            raise RuntimeError(f"relay did not start: {line!r} {self.proc.stderr.read()}")

    @staticmethod
    def environment() -> dict:
        # In the sanitizer build, freed memory waits in AddressSanitizer's
        # quarantine (up to 256 MiB), which would hide what the relay itself
        # keeps; a small quarantine makes the resident size mean something.
        env = dict(os.environ)
        extra = "quarantine_size_mb=1:thread_local_quarantine_size_kb=16"
        env["ASAN_OPTIONS"] = f"{env['ASAN_OPTIONS']}:{extra}" if env.get("ASAN_OPTIONS") else extra
        return env

    def stats(self) -> dict:
        self.proc.stdin.write("stats\n")
        self.proc.stdin.flush()
        return json.loads(self.proc.stdout.readline())

    def rss_kib(self) -> int:
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise KeyError("VmRSS")

    def alive(self) -> bool:
        return self.proc.poll() is None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        with contextlib.suppress(BrokenPipeError):
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            vc.stop_process(self.proc)
        self.proc.stdout.close()
        self.proc.stderr.close()
        self.proc.stdin.close()


def port_window(size: int) -> tuple:
    """size consecutive UDP ports that are free now, from a random start."""
    for _ in range(50):
        start = random.randrange(20000, 30000 - size)
        held = []
        try:
            for p in range(start, start + size):
                s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                held.append(s)
                s.bind(("127.0.0.1", p))
            return start, start + size - 1
        except OSError:
            continue
        finally:
            for s in held:
                s.close()
    raise RuntimeError("no free port window")


def uclient(port: int, user: str, password: str, *options: str, messages: int = 20, clients: int = 2):
    """turnutils_uclient client to client (-y) without the RTCP allocation (-c);
    returns (status, sent, received, output)."""
    args = ["turnutils_uclient", "-y", "-c", "-u", user, "-w", password, "-p", str(port),
            "-n", str(messages), "-m", str(clients), "-l", "120", *options, "127.0.0.1"]
    r = subprocess.run(args, capture_output=True, timeout=120)
    out = (r.stdout + r.stderr).decode(errors="replace")
    tallies = re.findall(r"tot_send_msgs=(\d+), tot_recv_msgs=(\d+)\s*$", out, re.M)
    sent, received = (int(tallies[-1][0]), int(tallies[-1][1])) if tallies else (0, 0)
    return r.returncode, sent, received, out


class CoturnClients(unittest.TestCase):
    def test_uclient_relays_client_to_client_over_udp_and_tcp_with_channels_and_send(self):
        low, high = port_window(12)
        with Relay(low, high, 8) as relay:
            user, password = valid_credential()
            for options in ((), ("-s",), ("-t",), ("-t", "-s")):
                status, sent, received, out = uclient(relay.port, user, password, *options)
                self.assertEqual(status, 0, f"{options}\n{out}")
                self.assertNotIn("Cannot complete Allocation", out)
                self.assertEqual(sent, 40, f"{options}\n{out}")
                # On a busy shared machine the client itself may drop a send; a
                # relay that does not relay gets nothing back at all.
                self.assertGreaterEqual(received, 36, f"{options}\n{out}")
            stats = relay.stats()
            self.assertGreater(stats["relayed_to_peers"], 0)
            self.assertEqual(stats["peer_denied"], 0)
            self.assertTrue(relay.alive())

    def test_uclient_with_refused_credentials(self):
        low, high = port_window(4)
        now = int(time.time())
        cases = {
            "wrong secret": credential(now + 3600, secret="another secret that is long enough 0123"),
            "expired": credential(now - 10),
            "far future": credential(now + 7 * 3600 + 120),
            "upper-case identifier": credential(now + 3600, "0123456789ABCDEF"),
            "15 characters": credential(now + 3600, "0123456789abcde"),
            "no expiry": ("x:0123456789abcdef",
                          base64.b64encode(hmac.new(SECRET.encode(), b"x:0123456789abcdef", hashlib.sha1).digest())
                          .decode()),
        }
        with Relay(low, high, 2) as relay:
            for name, (user, password) in cases.items():
                status, sent, received, out = uclient(relay.port, user, password, messages=2, clients=1)
                self.assertNotEqual(status, 0, f"{name}\n{out}")
                self.assertIn("Cannot complete Allocation", out, name)
            stats = relay.stats()
            self.assertEqual(stats["allocations"], 0)
            self.assertGreaterEqual(stats["unauthenticated"], len(cases))

    def test_turnutils_peer_on_loopback_is_never_reached(self):
        """The public address is 127.0.0.1 here, so a permission for the echo peer
        on 127.0.0.1 is granted (it is the relay's own address), but its port is no
        relay port: every datagram to it is dropped by the peer test."""
        low, high = port_window(4)
        peer_port = vc.free_port()
        peer = subprocess.Popen(["turnutils_peer", "-L", "127.0.0.1", "-p", str(peer_port)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            with Relay(low, high, 2) as relay:
                user, password = valid_credential()
                args = ["turnutils_uclient", "-c", "-u", user, "-w", password, "-p", str(relay.port),
                        "-e", "127.0.0.1", "-r", str(peer_port), "-n", "10", "-m", "1", "-l", "100", "127.0.0.1"]
                r = subprocess.run(args, capture_output=True, timeout=60)
                out = (r.stdout + r.stderr).decode(errors="replace")
                tallies = re.findall(r"tot_send_msgs=(\d+), tot_recv_msgs=(\d+)\s*$", out, re.M)
                self.assertTrue(tallies, out)
                self.assertEqual(tallies[-1][1], "0", out)
                self.assertGreaterEqual(relay.stats()["peer_denied"], 10)
        finally:
            vc.stop_process(peer)


class PeerFilter(unittest.TestCase):
    DENIED = ["127.0.0.1", "127.9.9.9", "10.1.2.3", "172.16.0.1", "172.31.255.254", "192.168.1.10",
              "169.254.10.10", "100.64.0.1", "100.127.255.254", "192.0.0.8", "192.0.2.1", "198.18.0.1",
              "198.51.100.9", "203.0.113.9", "224.0.0.1", "239.255.255.250", "255.255.255.255", "240.0.0.1",
              "0.0.0.0"]

    def test_permissions_and_channels_for_denied_peers_are_refused_and_nothing_leaves(self):
        # A relay whose public address is not on this machine: loopback is then
        # just another denied range.
        low, high = port_window(4)
        listener = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        listener.bind(("127.0.0.1", 0))
        listener.settimeout(0.5)
        leak_port = listener.getsockname()[1]
        with Relay(low, high, 2, public_ip="198.51.100.1") as relay:
            client = TurnClient(relay.port, *valid_credential())
            self.assertEqual(client.allocate()["code"], 0)
            for ip in self.DENIED:
                p = client.permit(ip, leak_port)
                self.assertEqual((p["code"], p["reason"]), (403, "TURN peer denied"), ip)
                b = client.bind(0x4000, ip, leak_port)
                self.assertEqual(b["code"], 403, ip)
                client.send_indication(ip, leak_port, b"must not leave")
                client.channel_data(0x4000, b"must not leave")
            with self.assertRaises(socket.timeout):
                listener.recv(100)
            stats = relay.stats()
            self.assertEqual(stats["permissions"], 0)
            self.assertEqual(stats["channels"], 0)
            self.assertEqual(stats["relayed_to_peers"], 0)
            # A public peer is allowed (the datagram goes out towards it).
            self.assertEqual(client.permit("8.8.8.8", 9)["code"], 0)
            self.assertEqual(client.bind(0x4001, "8.8.8.8", 9)["code"], 0)
            client.close()
        listener.close()

    def test_two_clients_reach_each_other_through_their_public_relay_addresses(self):
        low, high = port_window(4)
        with Relay(low, high, 2) as relay:
            a = TurnClient(relay.port, *valid_credential())
            b = TurnClient(relay.port, *valid_credential(), tcp=True)
            relay_a = a.relayed(a.allocate())
            relay_b = b.relayed(b.allocate())
            self.assertEqual(relay_a, ("127.0.0.1", low))
            self.assertEqual(relay_b, ("127.0.0.1", low + 1))
            self.assertEqual(a.permit(*relay_b)["code"], 0)
            self.assertEqual(b.bind(0x4002, *relay_a)["code"], 0)
            a.send_indication(*relay_b, b"hello b")
            frame = b.recv_raw()
            self.assertEqual(frame, struct.pack("!HH", 0x4002, 7) + b"hello b" + b"\0")  # padded on TCP
            b.channel_data(0x4002, b"hello a")
            data = parse(a.recv_raw())
            self.assertEqual(data["type"], DATA_INDICATION_TYPE)
            self.assertEqual(read_xor_address(data["attrs"][XOR_PEER_ADDRESS]), relay_b)
            self.assertEqual(data["attrs"][DATA], b"hello a")
            # The relay's own address on a port that is no open relay port is no peer.
            a.send_indication("127.0.0.1", high, b"x")
            # A request behind it on the same socket is answered after it was handled.
            self.assertEqual(a.call(REFRESH)["code"], 0)
            self.assertEqual(relay.stats()["peer_denied"], 1)
            a.close()
            b.close()


class Ports(unittest.TestCase):
    def test_cap_lowest_port_and_release_on_refresh_and_tcp_close(self):
        low, high = port_window(3)
        with Relay(low, high, 2) as relay:
            a = TurnClient(relay.port, *valid_credential())
            b = TurnClient(relay.port, *valid_credential(), tcp=True)
            c = TurnClient(relay.port, *valid_credential())
            self.assertEqual(a.relayed(a.allocate())[1], low)
            self.assertEqual(b.relayed(b.allocate())[1], low + 1)
            full = c.allocate()
            self.assertEqual((full["code"], full["reason"]), (508, "TURN allocation capacity"))
            self.assertEqual(a.call(REFRESH, attr(LIFETIME, struct.pack("!I", 0)))["code"], 0)
            self.assertEqual(c.relayed(c.allocate())[1], low)  # the lowest free port again
            b.close()  # the TCP connection ends: its allocation and port go with it
            deadline = time.monotonic() + 10
            while relay.stats()["allocations"] != 1 and time.monotonic() < deadline:
                time.sleep(0.05)
            self.assertEqual(relay.stats()["allocations"], 1)
            probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            probe.bind(("127.0.0.1", low + 1))  # the port is free on the host again
            probe.close()
            a.close()
            c.close()

    def test_busy_ports_are_skipped_and_a_busy_range_is_reported(self):
        low, high = port_window(3)
        squatter = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        squatter.bind(("127.0.0.1", low))
        with Relay(low, high, 3) as relay:
            a = TurnClient(relay.port, *valid_credential())
            self.assertEqual(a.relayed(a.allocate())[1], low + 1)
            a.close()
        squatter.close()
        low, high = port_window(1)
        squatter = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        squatter.bind(("127.0.0.1", low))
        with Relay(low, high, 1) as relay:
            a = TurnClient(relay.port, *valid_credential())
            answer = a.allocate()
            self.assertEqual((answer["code"], answer["reason"]), (508, "no free TURN relay port"))
            a.close()
        squatter.close()

    def test_tcp_relay_allocations_are_refused(self):
        low, high = port_window(2)
        with Relay(low, high, 1) as relay:
            for tcp in (False, True):
                a = TurnClient(relay.port, *valid_credential(), tcp=tcp)
                answer = a.call(ALLOCATE, attr(REQUESTED_TRANSPORT, bytes([6, 0, 0, 0])))
                self.assertEqual((answer["code"], answer["reason"]),
                                 (442, "TCP relay allocations unsupported; use UDP relay over TCP control"))
                answer = a.call(CONNECT, attr(XOR_PEER_ADDRESS, xor_address("8.8.8.8", 80)))
                self.assertEqual((answer["code"], answer["reason"]), (442, "TCP relay allocations unsupported"))
                a.close()
            self.assertEqual(relay.stats()["allocations"], 0)


class Hostile(unittest.TestCase):
    def test_unauthenticated_flood_gets_401_and_leaves_no_state(self):
        low, high = port_window(2)
        with Relay(low, high, 1) as relay:
            sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            sock.settimeout(5)
            before = relay.rss_kib()
            answered = 0
            for _ in range(40):
                for _ in range(250):
                    sock.sendto(build(ALLOCATE, attr(REQUESTED_TRANSPORT, bytes([17, 0, 0, 0]))),
                                ("127.0.0.1", relay.port))
                # Take the answers until the relay has been quiet for a second;
                # a datagram lost in a full socket buffer is not waited for.
                sock.settimeout(1)
                with contextlib.suppress(socket.timeout):
                    while True:
                        if parse(sock.recv(2048))["code"] == 401:
                            answered += 1
            sock.close()
            stats = relay.stats()
            self.assertGreaterEqual(answered, 9000)  # a few may be lost in the socket buffers
            self.assertEqual(stats["allocations"], 0)
            self.assertLess(relay.rss_kib() - before, 4096)
            # An honest client is served as before.
            a = TurnClient(relay.port, *valid_credential())
            self.assertEqual(a.allocate()["code"], 0)
            a.close()

    def test_malformed_messages_lying_lengths_and_unbound_channels(self):
        low, high = port_window(2)
        rng = random.Random(20)
        with Relay(low, high, 1) as relay:
            a = TurnClient(relay.port, *valid_credential())
            self.assertEqual(a.allocate()["code"], 0)
            good = a.signed(REFRESH)
            junk = []
            for _ in range(3000):
                kind = rng.randrange(4)
                if kind == 0:
                    junk.append(os.urandom(rng.randrange(0, 120)))
                elif kind == 1:  # a real message with one attribute length made to lie
                    m = bytearray(good)
                    m[22:24] = struct.pack("!H", rng.choice([0xFFFF, len(good), 1, 3, 200]))
                    junk.append(bytes(m))
                elif kind == 2:  # the header's length lies
                    m = bytearray(good)
                    m[2:4] = struct.pack("!H", rng.randrange(0, 65536))
                    junk.append(bytes(m))
                else:  # ChannelData for channels never bound, some with lying lengths
                    n = rng.randrange(0, 64)
                    junk.append(struct.pack("!HH", rng.randrange(0x4000, 0x7FFF), rng.choice([n, n + 9, 0xFFFF]))
                                + os.urandom(n))
            for j in junk:
                a.send_raw(j)
            # Still answering; the answer also shows that the junk before it was handled.
            self.assertEqual(a.call(REFRESH)["code"], 0)
            stats = relay.stats()
            self.assertTrue(relay.alive())
            self.assertGreater(stats["unbound_channel"], 0)
            self.assertEqual(stats["relayed_to_peers"], 0)
            # Over TCP a stream that is not TURN is cut off.
            t = socket.create_connection(("127.0.0.1", relay.port), timeout=5)
            t.sendall(b"\xff" * 64)
            self.assertEqual(t.recv(10), b"")
            t.close()
            a.close()

    def test_ten_thousand_permissions_on_one_allocation(self):
        low, high = port_window(8)
        with Relay(low, high, 6) as relay:  # uclient -y -m 2 holds four allocations
            a = TurnClient(relay.port, *valid_credential())
            self.assertEqual(a.allocate()["code"], 0)
            before = relay.rss_kib()
            codes = {}
            for i in range(10000):
                ip = socket.inet_ntoa(struct.pack("!I", 0x08000000 + i))
                code = a.permit(ip)["code"]
                codes[code] = codes.get(code, 0) + 1
            self.assertEqual(set(codes), {0, 508}, codes)
            self.assertEqual(codes[0], 128)
            stats = relay.stats()
            self.assertEqual(stats["permissions"], 128)
            self.assertLess(relay.rss_kib() - before, 4096)
            # Honest allocations keep relaying.
            user, password = valid_credential()
            status, sent, received, out = uclient(relay.port, user, password, clients=2, messages=10)
            self.assertEqual(status, 0, out)
            self.assertGreaterEqual(received, 18, out)
            a.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    args, rest = parser.parse_known_args()
    PROBE = args.probe
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
