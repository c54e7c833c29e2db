#!/usr/bin/python3
"""The public HTTPS gateway of a real installation (vinu-home-init, then
vinu-home serving it) under hostile clients: headers sent byte by byte, TLS
handshakes that never finish, oversized request heads and thousands of idle
TLS connections. Each time, honest lookups through the gateway keep being
answered promptly, and vinu-home's memory stays bounded; the measured figures
are printed.

Usage: gateway_hostile_test.py --home <vinu-home> --init <vinu-home-init> --bin-dir <folder of the backends> [TestCase ...]
"""
import concurrent.futures
import http.client
import json
import os
import resource
import select
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

import vinu_client as vc

HOME = INIT = BIN_DIR = None
READY = "VINU Home ready at "
# The gateway's limits: a request head within 5 s of its first byte (and a TLS
# handshake within 5 s), at most 4,096 bytes of it.
HEADER_LIMIT_S = 5.0
# Honest requests must not wait behind hostile connections: one that did would
# wait for the hostile one's 5 s limit. Generous for a sanitizer build on a
# shared machine.
PROMPT_S = 2.5
IDLE_CONNECTIONS = 2000
# Memory of the gateway per idle TLS connection after one request: measured
# 76 KiB in a Release build (Asio's TLS stream alone holds two 17 KiB record
# buffers) and 163 KiB in the AddressSanitizer build (red zones around every
# allocation). The bounds leave room for allocator slack without letting a
# leak of a few pages per connection pass.
MAX_KIB_PER_IDLE_CONNECTION = {"plain": 96, "sanitized": 256}
# A sanitizer build keeps freed memory in quarantine (256 MiB at most), so its
# peak grows with the churn of connections as well.
QUARANTINE_KIB = {"plain": 0, "sanitized": 256 * 1024}


def status_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise KeyError(field)


def read_ready_line(proc, deadline):
    """The first line of vinu-home's standard output, within the deadline."""
    line = b""
    fd = proc.stdout.fileno()
    while not line.endswith(b"\n"):
        left = deadline - time.monotonic()
        if left <= 0 or proc.poll() is not None:
            break
        readable, _, _ = select.select([fd], [], [], left)
        if readable:
            chunk = os.read(fd, 1)
            if not chunk:
                break
            line += chunk
    return line.decode(errors="replace")


def closed_by_peer(sock):
    """True when the server ended the connection (end of stream or reset);
    data it sends first (an error answer) is read and dropped."""
    try:
        while True:
            data = sock.recv(65536)
            if not data:
                return True
            if isinstance(sock, ssl.SSLSocket) and sock.pending() == 0:
                return False
    except (ssl.SSLWantReadError, BlockingIOError):
        return False
    except (ssl.SSLError, ConnectionError, OSError):
        return True


def half_client_hello():
    """The first half of a real TLS ClientHello, made by Python's own TLS stack."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    incoming, outgoing = ssl.MemoryBIO(), ssl.MemoryBIO()
    obj = ctx.wrap_bio(incoming, outgoing)
    try:
        obj.do_handshake()
    except ssl.SSLWantReadError:
        pass
    hello = outgoing.read()
    assert hello[0] == 0x16 and len(hello) > 100, hello[:8]
    return hello[: len(hello) // 2]


class Gateway(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        cls.files = hard
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
        cls.tmp = tempfile.TemporaryDirectory()
        cls.dir = os.path.join(cls.tmp.name, "room")
        cls.ports = vc.installation_ports()
        p = subprocess.run([INIT, "-public-ip", "127.0.0.1", "-port", str(cls.ports[0]), "-data-dir", cls.dir,
                            "-bin-dir", BIN_DIR, "-local-certificate", "selfsigned",
                            "-messenger-listen", f"127.0.0.1:{cls.ports[1]}",
                            "-discovery-listen", f"127.0.0.1:{cls.ports[2]}"],
                           capture_output=True, text=True, timeout=60)
        assert p.returncode == 0, p.stderr
        config = os.path.join(cls.dir, "home.json")
        with open(config) as f:
            cfg = json.load(f)
        cert = cfg["cert_file"] if os.path.isabs(cfg["cert_file"]) else os.path.join(cls.dir, cfg["cert_file"])
        cls.room = vc.room_env(cls.dir)["ROOM_HASH"]
        cls.port = cls.ports[0]
        cls.tls = ssl.create_default_context(cafile=cert)
        cls.loose = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        cls.loose.check_hostname = False
        cls.loose.verify_mode = ssl.CERT_NONE
        cls.stderr = open(os.path.join(cls.tmp.name, "home.err"), "wb")
        cls.proc = subprocess.Popen([HOME, "-config", config], stdout=subprocess.PIPE, stderr=cls.stderr)
        line = read_ready_line(cls.proc, time.monotonic() + 30)
        if not line.startswith(READY):
            vc.stop_process(cls.proc)
            raise RuntimeError(f"vinu-home did not get ready: {line!r}")
        # The messenger registers the room with the directory as it starts.
        deadline = time.monotonic() + 15
        while cls.lookup_status() != 200:
            if time.monotonic() > deadline:
                raise RuntimeError("the room never became visible through the gateway")
            time.sleep(0.05)
        cls.baseline_kib = status_kib(cls.proc.pid, "VmRSS")
        with open(f"/proc/{cls.proc.pid}/maps") as f:
            cls.build = "sanitized" if "libasan" in f.read() else "plain"
        cls.max_kib_per_idle = MAX_KIB_PER_IDLE_CONNECTION[cls.build]

    @classmethod
    def tearDownClass(cls):
        vc.stop_process(cls.proc)
        cls.proc.stdout.close()
        cls.stderr.close()
        cls.tmp.cleanup()

    @classmethod
    def lookup_status(cls):
        conn = http.client.HTTPSConnection("127.0.0.1", cls.port, timeout=10, context=cls.tls)
        try:
            conn.request("GET", f"/api/v1/rooms/lookup?hash={cls.room}")
            resp = conn.getresponse()
            body = resp.read()
            if resp.status == 200:
                assert json.loads(body)["room_hash"] == cls.room, body
            return resp.status
        except (OSError, http.client.HTTPException):
            return None
        finally:
            conn.close()

    def honest(self):
        """One honest lookup on a new verified TLS connection; its time in seconds."""
        started = time.monotonic()
        self.assertEqual(self.lookup_status(), 200)
        return time.monotonic() - started

    def assert_prompt(self, latencies, what):
        self.assertGreater(len(latencies), 0)
        print(f"{what}: {len(latencies)} honest lookups meanwhile, slowest {max(latencies) * 1000:.0f} ms",
              file=sys.stderr)
        self.assertLess(max(latencies), PROMPT_S, what)

    def watch_until_closed(self, conns, opened, deadline_s, drip=None):
        """Serves honest lookups while waiting for the server to end every
        connection of `conns`; `drip(i, sock)` is called about every 0.25 s for
        each connection still open. Returns (seconds each stayed open, honest
        latencies)."""
        closed_after = [None] * len(conns)
        latencies = []
        next_drip = time.monotonic()
        deadline = time.monotonic() + deadline_s
        while None in closed_after and time.monotonic() < deadline:
            now = time.monotonic()
            if drip is not None and now >= next_drip:
                next_drip = now + 0.25
                for i, s in enumerate(conns):
                    if closed_after[i] is None:
                        try:
                            drip(i, s)
                        except (ssl.SSLWantWriteError, ssl.SSLWantReadError, BlockingIOError):
                            pass
                        except (ssl.SSLError, OSError):
                            closed_after[i] = time.monotonic() - opened[i]
            fds = [s for i, s in enumerate(conns) if closed_after[i] is None]
            readable, _, _ = select.select(fds, [], [], 0.02)
            for s in readable:
                i = conns.index(s)
                if closed_by_peer(s):
                    closed_after[i] = time.monotonic() - opened[i]
            latencies.append(self.honest())
        return closed_after, latencies

    def test_headers_sent_byte_by_byte_are_cut_at_the_header_limit(self):
        conns, opened = [], []
        head = b"GET /api/v1/rooms/lookup?hash=" + self.room.encode() + b" HTTP/1.1\r\nHost: h\r\nX-Slow: "
        for _ in range(20):
            s = self.loose.wrap_socket(socket.create_connection(("127.0.0.1", self.port), timeout=10))
            s.setblocking(False)
            conns.append(s)
            opened.append(time.monotonic())
        sent = [0] * len(conns)

        def drip(i, s):
            # The request line and header, then one more byte of a header that never ends.
            s.send(head[sent[i]:sent[i] + 1] if sent[i] < len(head) else b"a")
            sent[i] += 1

        closed_after, latencies = self.watch_until_closed(conns, opened, HEADER_LIMIT_S + 10, drip)
        for s in conns:
            s.close()
        cut = [c for c in closed_after if c is not None]
        if cut:
            print(f"slow headers: {len(cut)} of {len(conns)} cut after {min(cut):.2f}-{max(cut):.2f} s", file=sys.stderr)
        for i, after in enumerate(closed_after):
            self.assertIsNotNone(after, f"connection {i} still open after {HEADER_LIMIT_S + 10} s")
            # Bytes kept coming, yet the head as a whole had 5 s.
            self.assertGreater(after, HEADER_LIMIT_S - 0.5)
            self.assertLess(after, HEADER_LIMIT_S + 3)
        self.assert_prompt(latencies, "slow headers")
        self.assert_memory_bounded("slow headers")

    def test_unfinished_tls_handshakes_are_cut(self):
        cases = [("nothing sent", b""), ("half a ClientHello", half_client_hello())]
        conns, opened, names = [], [], []
        for name, first in cases:
            for _ in range(50):
                s = socket.create_connection(("127.0.0.1", self.port), timeout=10)
                if first:
                    s.sendall(first)
                s.setblocking(False)
                conns.append(s)
                opened.append(time.monotonic())
                names.append(name)
        closed_after, latencies = self.watch_until_closed(conns, opened, HEADER_LIMIT_S + 10)
        for s in conns:
            s.close()
        for name, _ in cases:
            times = [c for c, n in zip(closed_after, names) if n == name]
            with self.subTest(name):
                self.assertNotIn(None, times, f"{name}: connections still open after {HEADER_LIMIT_S + 10} s")
                print(f"unfinished handshake, {name}: cut after {min(times):.2f}-{max(times):.2f} s", file=sys.stderr)
                self.assertGreater(min(times), HEADER_LIMIT_S - 0.5)
                self.assertLess(max(times), HEADER_LIMIT_S + 3)
        self.assert_prompt(latencies, "unfinished handshakes")
        self.assert_memory_bounded("unfinished handshakes")

    def test_oversized_heads_get_431(self):
        lookup = f"/api/v1/rooms/lookup?hash={self.room}"
        cases = [
            # (what, request head, status)
            ("one large header", f"GET {lookup} HTTP/1.1\r\nHost: h\r\nX-Big: {'b' * 5000}\r\n\r\n", 431),
            ("many small headers",
             f"GET {lookup} HTTP/1.1\r\nHost: h\r\n" + "".join(f"X-H{i}: {'v' * 40}\r\n" for i in range(120)) + "\r\n",
             431),
            ("long target", f"GET {lookup}&pad={'p' * 5000} HTTP/1.1\r\nHost: h\r\n\r\n", 431),
            # Answered by the gateway itself, so that no backend's own limit counts.
            ("just under the limit", f"GET /no-such-page HTTP/1.1\r\nHost: h\r\nX-Big: {'b' * 3900}\r\n\r\n", 404),
        ]
        for what, request, want in cases:
            with self.subTest(what):
                with self.loose.wrap_socket(socket.create_connection(("127.0.0.1", self.port), timeout=10)) as s:
                    s.sendall(request.encode())
                    answer = b""
                    while b"\r\n" not in answer:
                        chunk = s.recv(65536)
                        if not chunk:
                            break
                        answer += chunk
                self.assertTrue(answer.startswith(f"HTTP/1.1 {want} ".encode()), (what, answer[:80]))
        self.assert_prompt([self.honest() for _ in range(3)], "oversized heads")

    def test_thousands_of_idle_tls_connections_stay_and_cost_little(self):
        needed = 2 * IDLE_CONNECTIONS + 100
        if self.files != resource.RLIM_INFINITY and self.files < needed:
            self.skipTest(f"open-file hard limit {self.files} is below the {needed} this test needs")
        before = status_kib(self.proc.pid, "VmRSS")

        def open_one(_):
            s = self.loose.wrap_socket(socket.create_connection(("127.0.0.1", self.port), timeout=30))
            # One request (answered by the gateway itself), so that the
            # connection waits under the 120 s keep-alive limit, not the 5 s
            # limit of a first request.
            s.sendall(b"GET /no-such-page HTTP/1.1\r\nHost: h\r\n\r\n")
            answer = b""
            while b"\r\n\r\n" not in answer:
                chunk = s.recv(65536)
                assert chunk, "closed before answering"
                answer += chunk
            assert answer.startswith(b"HTTP/1.1 404 "), answer[:40]
            head, _, body = answer.partition(b"\r\n\r\n")
            length = int([h for h in head.split(b"\r\n") if h.lower().startswith(b"content-length:")][0].split(b":")[1])
            while len(body) < length:
                body += s.recv(65536)
            return s

        started = time.monotonic()
        with concurrent.futures.ThreadPoolExecutor(8) as pool:
            conns = list(pool.map(open_one, range(IDLE_CONNECTIONS)))
        opened_s = time.monotonic() - started
        try:
            during = status_kib(self.proc.pid, "VmRSS")
            per_conn = (during - before) / IDLE_CONNECTIONS
            print(f"idle TLS connections: {IDLE_CONNECTIONS} opened in {opened_s:.1f} s; VmRSS {before} -> {during} KiB, "
                  f"{per_conn:.1f} KiB each", file=sys.stderr)
            self.assertLess(per_conn, self.max_kib_per_idle)
            self.assert_prompt([self.honest() for _ in range(20)], f"{IDLE_CONNECTIONS} idle connections")
            # None was dropped: nothing to read on any of them, and a sample
            # still carries requests.
            poller = select.poll()
            for s in conns:
                poller.register(s, select.POLLIN)
            self.assertEqual(poller.poll(0), [])
            for s in conns[:: IDLE_CONNECTIONS // 20]:
                s.sendall(b"GET /no-such-page HTTP/1.1\r\nHost: h\r\n\r\n")
                self.assertTrue(s.recv(65536).startswith(b"HTTP/1.1 404 "))
        finally:
            for s in conns:
                s.close()
        self.assert_memory_bounded("idle connections")

    def assert_memory_bounded(self, after_what):
        rss = status_kib(self.proc.pid, "VmRSS")
        hwm = status_kib(self.proc.pid, "VmHWM")
        print(f"after {after_what}: vinu-home ({self.build} build) VmRSS {rss} KiB, VmHWM {hwm} KiB "
              f"(at start {self.baseline_kib} KiB)", file=sys.stderr)
        # The peak may hold every idle connection at once; nothing else here
        # comes near that.
        self.assertLess(hwm, self.baseline_kib + IDLE_CONNECTIONS * self.max_kib_per_idle + QUARANTINE_KIB[self.build]
                        + 64 * 1024)


def main():
    global HOME, INIT, BIN_DIR
    HOME, INIT, BIN_DIR, rest = vc.installation_programs()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
