"""vinu-discovery from the outside: the built binary on a free loopback port, driven
over real HTTP with registrations signed by an independent Ed25519 implementation."""

import argparse
import base64
import json
import os
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import vinu_client as vc

BINARY = None

REGISTER = "/api/v1/rooms/register"


def lookup_path(room_hash: str) -> str:
    return "/api/v1/rooms/lookup?hash=" + room_hash


BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"


def respellings(signature: str) -> list:
    """The other texts of a 64-byte signature: its last symbol before "==" carries
    two bits of data and four unused bits, which each text sets differently."""
    assert signature.endswith("==") and len(signature) == 88
    index = BASE64_ALPHABET.index(signature[-3])
    return [signature[:-3] + BASE64_ALPHABET[(index & ~15) | unused] + "=="
            for unused in range(16) if (index & ~15) | unused != index]


class ProbesAndStart(unittest.TestCase):
    def run_binary(self, args, env, timeout=10):
        full = {"PATH": os.environ.get("PATH", "")}
        full.update(env)
        return subprocess.run([BINARY] + args, env=full, capture_output=True, timeout=timeout)

    def test_version_line(self):
        for flag in ("-version", "--version"):
            r = self.run_binary([flag, "ignored"], {})
            self.assertEqual(r.returncode, 0)
            self.assertRegex(r.stdout.decode(),
                             r"^vinu-discovery 1\.12\.0 commit=\S+ built=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n$")

    def test_health_against_live_and_dead_port(self):
        port = vc.free_port()
        with vc.Server(BINARY, {"LISTEN_ADDR": f"127.0.0.1:{port}"}, port):
            for flag in ("-health", "--health"):
                r = self.run_binary([flag], {"LISTEN_ADDR": f" :{port} "})
                self.assertEqual(r.returncode, 0, flag)
        r = self.run_binary(["-health"], {"LISTEN_ADDR": f":{port}"})
        self.assertEqual(r.returncode, 1)

    def test_one_tls_variable_fails_start_silently(self):
        port = vc.free_port()
        for var in ("TLS_CERT_FILE", "TLS_KEY_FILE"):
            r = self.run_binary([], {"LISTEN_ADDR": f"127.0.0.1:{port}", var: "/nonexistent"})
            self.assertEqual(r.returncode, 1, var)
            self.assertEqual((r.stdout, r.stderr), (b"", b""))

    def test_port_in_use_fails_start(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            port = s.getsockname()[1]
            r = self.run_binary([], {"LISTEN_ADDR": f"127.0.0.1:{port}"})
            self.assertEqual(r.returncode, 1)


class Directory(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.port = vc.free_port()
        cls.server = vc.Server(BINARY, {"LISTEN_ADDR": f"127.0.0.1:{cls.port}",
                                        "REPLAY_WINDOW_SEC": "30"}, cls.port)

    @classmethod
    def tearDownClass(cls):
        out, err = cls.server.stop()
        assert out == b"" and err == b"", (out, err)  # the service writes nothing

    def post(self, body, headers=None):
        return vc.request(self.port, "POST", REGISTER, body, headers)

    def assert_plain_error(self, status, headers, body, want):
        self.assertEqual(status, want)
        self.assertEqual(body, b"\n")
        self.assertEqual(headers.get("content-type"), "text/plain; charset=utf-8")
        self.assertEqual(headers.get("x-content-type-options"), "nosniff")

    def test_register_then_lookup(self):
        admin = vc.Ed25519Key()
        status, headers, body = self.post(vc.registration(admin, "203.0.113.9:8443", int(time.time())))
        self.assertEqual((status, body), (204, b""))
        self.assertEqual(headers.get("cache-control"), "no-store")

        status, headers, body = vc.request(self.port, "GET", lookup_path(admin.room_hash))
        self.assertEqual(status, 200)
        self.assertEqual(headers.get("content-type"), "application/json")
        self.assertEqual(headers.get("cache-control"), "no-store")
        self.assertEqual(body, ('{"room_hash":"%s","endpoint":"203.0.113.9:8443","status":"online"}\n'
                                % admin.room_hash).encode())
        status, _, _ = vc.request(self.port, "GET", lookup_path("%20" + admin.room_hash + "%20"))
        self.assertEqual(status, 200)
        status, headers, body = vc.request(self.port, "GET", lookup_path(admin.room_hash.upper()))
        self.assert_plain_error(status, headers, body, 404)
        self.assertEqual(headers.get("cache-control"), "no-store")

    def test_refusals_by_status(self):
        admin, other = vc.Ed25519Key(), vc.Ed25519Key()
        now = int(time.time())
        good = vc.registration(admin, "198.51.100.1:443", now)
        cases = [
            ("truncated json", '{"room_hash":', 400),
            ("array", "[]", 400),
            ("timestamp string", dict(good, timestamp=str(now)), 400),
            ("endpoint number", dict(good, endpoint=443), 400),
            ("bad endpoint", vc.registration(admin, "[::]:443", now), 400),
            ("port 65536", vc.registration(admin, "room.example.org:65536", now), 400),
            ("port +443", vc.registration(admin, "room.example.org:+443", now), 400),
            ("port -1", vc.registration(admin, "room.example.org:-1", now), 400),
            ("port 0", vc.registration(admin, "room.example.org:0", now), 400),
            ("stale", vc.registration(admin, "198.51.100.1:443", now - 120), 401),
            ("bad signature", dict(good, signature="AAAA"), 401),
            ("no key", vc.registration(admin, "198.51.100.1:443", now, send_key=False), 400),
            ("hash of another key", dict(good, admin_public_key=other.public_b64), 401),
            ("upper-case hash", vc.registration(admin, "198.51.100.1:443", now,
                                                room_hash=admin.room_hash.upper()), 401),
        ]
        for name, body, want in cases:
            status, headers, data = self.post(body)
            self.assert_plain_error(status, headers, data, want)
            self.assertEqual(headers.get("cache-control"), "no-store", name)
        self.assertEqual(self.post(good)[0], 204)
        self.assertEqual(self.post(good)[0], 401)  # replay
        self.assertEqual(self.post(dict(vc.registration(other, "198.51.100.1:443", now),
                                        room_hash=admin.room_hash))[0], 403)

    def test_ports_at_the_ends_of_the_range(self):
        admin = vc.Ed25519Key()
        now = int(time.time())
        for endpoint in ("room.example.org:1", "room.example.org:65535"):
            self.assertEqual(self.post(vc.registration(admin, endpoint, now))[0], 204, endpoint)
            status, _, body = vc.request(self.port, "GET", lookup_path(admin.room_hash))
            self.assertEqual(status, 200)
            self.assertEqual(json.loads(body)["endpoint"], endpoint)

    def test_captured_registration_respelled_is_refused(self):
        admin = vc.Ed25519Key()
        captured = vc.registration(admin, "198.51.100.2:443", int(time.time()))
        others = respellings(captured["signature"])
        self.assertEqual(len(others), 15)
        # A lenient decoder reads every spelling as the very same signature.
        for other in others:
            self.assertEqual(base64.b64decode(other), base64.b64decode(captured["signature"]))
        for other in others:
            self.assertEqual(self.post(dict(captured, signature=other))[0], 401, other)
        self.assertEqual(self.post(captured)[0], 204)
        self.assertEqual(self.post(captured)[0], 401)  # replay
        for other in others:
            self.assertEqual(self.post(dict(captured, signature=other))[0], 401, other)

    def test_router_answers(self):
        status, headers, body = vc.request(self.port, "GET", REGISTER)
        self.assertEqual(status, 405)
        self.assertIn("POST", headers.get("allow", ""))
        status, _, body = vc.request(self.port, "GET", "/api/v1/rooms/other")
        self.assertEqual((status, body), (404, b"404 page not found\n"))

    def test_oversized_and_hostile_input(self):
        admin = vc.Ed25519Key()
        big = dict(vc.registration(admin, "h:1", int(time.time())), pad="x" * 70000)
        self.assertEqual(self.post(big)[0], 400)
        reply = vc.raw_exchange(self.port, b"GET " + lookup_path("a").encode() + b" HTTP/1.1\r\nHost: x\r\n"
                                + b"X-Big: " + b"a" * 8000 + b"\r\n\r\n")
        self.assertTrue(reply.startswith(b"HTTP/1.1 431"), reply[:80])
        reply = vc.raw_exchange(self.port, b"\x16\x03\x01garbage\r\n\r\n")
        self.assertTrue(reply == b"" or reply.startswith(b"HTTP/1.1 400"), reply[:80])
        # Still serving.
        self.assertEqual(vc.request(self.port, "GET", lookup_path("0" * 64))[0], 404)

    def test_slow_client_does_not_block_others_and_is_cut_off(self):
        slow = socket.create_connection(("127.0.0.1", self.port))
        slow.sendall(b"POST " + REGISTER.encode() + b" HTTP/1.1\r\nHost: x\r\n")
        started = time.monotonic()
        for _ in range(20):
            self.assertEqual(vc.request(self.port, "GET", lookup_path("1" * 64))[0], 404)
        slow.settimeout(15)
        self.assertEqual(slow.recv(100), b"")  # closed without an answer
        waited = time.monotonic() - started
        slow.close()
        self.assertGreater(waited, 4.0)
        self.assertLess(waited, 8.0)

    def test_concurrent_identical_registrations_accept_one(self):
        admin = vc.Ed25519Key()
        body = vc.registration(admin, "h:2", int(time.time()))
        statuses = []
        barrier = threading.Barrier(8)

        def send():
            barrier.wait()
            statuses.append(self.post(body)[0])

        threads = [threading.Thread(target=send) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        self.assertEqual(sorted(statuses), [204] + [401] * 7)


class BoundedTable(unittest.TestCase):
    """MAX_ROOMS=50 against a flood of new rooms, each with its own key: the table
    keeps the 50 rooms registered most recently and forgets the others, so a room
    whose heartbeat comes more often than the table turns over stays."""

    CAP = 50

    def setUp(self):
        self.port = vc.free_port()
        self.server = vc.Server(BINARY, {"LISTEN_ADDR": f"127.0.0.1:{self.port}",
                                         "MAX_ROOMS": str(self.CAP)}, self.port)
        self.order = []  # room hashes, the one registered longest ago first

    def tearDown(self):
        out, err = self.server.stop()
        self.assertEqual((out, err), (b"", b""))

    def register(self, key, endpoint):
        body = vc.registration(key, endpoint, int(time.time()))
        self.assertEqual(vc.request(self.port, "POST", REGISTER, body)[0], 204, endpoint)
        if key.room_hash in self.order:
            self.order.remove(key.room_hash)
        self.order.append(key.room_hash)

    def lookup(self, key):
        status, _, body = vc.request(self.port, "GET", lookup_path(key.room_hash))
        return status, body

    def assert_table(self, keys):
        """Exactly the CAP rooms registered last are known, online; the others
        read as never registered."""
        kept = set(self.order[-self.CAP:])
        found = 0
        for key in keys:
            status, body = self.lookup(key)
            if key.room_hash in kept:
                self.assertEqual(status, 200, key.room_hash)
                self.assertEqual(json.loads(body)["status"], "online")
                found += 1
            else:
                self.assertEqual((status, body), (404, b"\n"), key.room_hash)
        self.assertEqual(found, self.CAP)

    def test_flood_of_new_rooms(self):
        honest = vc.Ed25519Key()
        self.register(honest, "198.51.100.7:443")
        flood = [vc.Ed25519Key() for _ in range(200)]
        for i, key in enumerate(flood):
            self.register(key, f"203.0.113.{i % 250 + 1}:{1000 + i}")
            if i % 20 == 19:  # the honest room's heartbeat, far slower than the flood
                self.register(honest, f"198.51.100.7:{2000 + i}")
            status, body = self.lookup(honest)
            self.assertEqual(status, 200, i)
            self.assertEqual(json.loads(body)["status"], "online")
        everyone = [honest] + flood
        self.assert_table(everyone)
        self.assertEqual(json.loads(self.lookup(honest)[1])["endpoint"], "198.51.100.7:2199")

        # Refusals in a full table change nothing.
        stranger, forger = vc.Ed25519Key(), vc.Ed25519Key()
        forged = dict(vc.registration(forger, "203.0.113.1:1", int(time.time()), room_hash=stranger.room_hash),
                      admin_public_key=stranger.public_b64)
        self.assertEqual(vc.request(self.port, "POST", REGISTER, forged)[0], 401)
        self.assert_table(everyone + [stranger])

        # The room seen longest ago re-registers: nobody leaves, and it is now the
        # newest, so the next new room pushes out the one after it.
        oldest = next(k for k in everyone if k.room_hash == self.order[-self.CAP])
        self.register(oldest, "203.0.113.99:9999")
        self.assert_table(everyone)
        self.register(stranger, "203.0.113.98:9998")
        self.assert_table(everyone + [stranger])
        self.assertEqual(self.lookup(oldest)[0], 200)


class Tls(unittest.TestCase):
    def test_serves_https_with_the_given_certificate(self):
        with tempfile.TemporaryDirectory() as d:
            cert, key = vc.self_signed_certificate(d)
            port = vc.free_port()
            env = {"LISTEN_ADDR": f"127.0.0.1:{port}", "TLS_CERT_FILE": cert, "TLS_KEY_FILE": key}
            with vc.Server(BINARY, env, port):
                ctx = ssl.create_default_context(cafile=cert)
                status, _, _ = vc.request(port, "GET", lookup_path("2" * 64), tls_context=ctx)
                self.assertEqual(status, 404)
                # TLS 1.2 is accepted, 1.1 is not; the client lowers its own security
                # level so that only the server can be the one refusing.
                def client(version):
                    c = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
                    c.load_verify_locations(cert)
                    c.set_ciphers("DEFAULT@SECLEVEL=0")
                    c.minimum_version = ssl.TLSVersion.TLSv1
                    c.maximum_version = version
                    return c
                status, _, _ = vc.request(port, "GET", lookup_path("2" * 64),
                                          tls_context=client(ssl.TLSVersion.TLSv1_2))
                self.assertEqual(status, 404)
                with self.assertRaises((ssl.SSLError, ConnectionResetError)):
                    vc.request(port, "GET", lookup_path("2" * 64), tls_context=client(ssl.TLSVersion.TLSv1_1))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args, rest = parser.parse_known_args()
    BINARY = args.binary
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
