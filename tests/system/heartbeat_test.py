"""The messenger's directory heartbeat from the outside: the built vinu-messenger
registering its room with the built vinu-discovery on loopback, and a messenger
whose directory hangs or redirects still answering devices at once."""

import argparse
import socket
import ssl
import sys
import tempfile
import threading
import time
import unittest

import vinu_client as vc

MESSENGER = None
DISCOVERY = None

REGISTER = "/api/v1/rooms/register"


def lookup(port: int, room_hash: str, tls_context=None):
    return vc.request(port, "GET", "/api/v1/rooms/lookup?hash=" + room_hash, tls_context=tls_context)


def start_messenger(admin: vc.Ed25519Key, discovery_url: str, extra=None) -> vc.Server:
    port = vc.free_port()
    env = {"LISTEN_ADDR": f"127.0.0.1:{port}", "ROOM_HASH": admin.room_hash,
           "ADMIN_PUBKEY_B64": admin.public_b64, "ADMIN_PRIVKEY_B64": admin.private_b64,
           "PUBLIC_ENDPOINT": f"127.0.0.1:{port}", "DISCOVERY_URL": discovery_url}
    env.update(extra or {})
    return vc.Server(MESSENGER, env, port)


class RoomFoundThroughTheDirectory(unittest.TestCase):
    """The first beat tells the directory the room and its administrator key
    (the room hash is the key's SHA-256); a lookup then finds it online."""

    def wait_for_endpoint(self, port, room_hash, endpoint, tls_context=None, within=15.0):
        deadline = time.monotonic() + within
        last = None
        while time.monotonic() < deadline:
            last = lookup(port, room_hash, tls_context)
            if last[0] == 200 and vc.json.loads(last[2])["endpoint"] == endpoint:
                return vc.json.loads(last[2])
            time.sleep(0.05)
        self.fail(f"room {room_hash} never showed {endpoint}: last lookup {last}")

    def test_room_online_over_http(self):
        dport = vc.free_port()
        admin = vc.Ed25519Key()
        with vc.Server(DISCOVERY, {"LISTEN_ADDR": f"127.0.0.1:{dport}"}, dport):
            self.assertEqual(lookup(dport, admin.room_hash)[0], 404)
            # Trailing slashes on the directory's address do not change the path.
            messenger = start_messenger(admin, f"http://127.0.0.1:{dport}//")
            try:
                found = self.wait_for_endpoint(dport, admin.room_hash, f"127.0.0.1:{messenger.port}")
                self.assertEqual(found, {"room_hash": admin.room_hash,
                                         "endpoint": f"127.0.0.1:{messenger.port}", "status": "online"})
            finally:
                out, err = messenger.stop()
            self.assertEqual((out, err), (b"", b""))  # best effort: nothing is logged
            # Once the directory knows the room, a beat without the public key
            # text is still accepted: the stored key verifies it.
            with start_messenger(admin, f"http://127.0.0.1:{dport}", {"ADMIN_PUBKEY_B64": ""}) as second:
                self.wait_for_endpoint(dport, admin.room_hash, f"127.0.0.1:{second.port}")

    def test_room_online_over_https_with_the_ca_file(self):
        with tempfile.TemporaryDirectory() as d:
            cert, key = vc.self_signed_certificate(d)
            dport = vc.free_port()
            admin = vc.Ed25519Key()
            env = {"LISTEN_ADDR": f"127.0.0.1:{dport}", "TLS_CERT_FILE": cert, "TLS_KEY_FILE": key}
            with vc.Server(DISCOVERY, env, dport):
                with start_messenger(admin, f"https://127.0.0.1:{dport}",
                                     {"DISCOVERY_TLS_CA_FILE": cert}) as messenger:
                    self.wait_for_endpoint(dport, admin.room_hash, f"127.0.0.1:{messenger.port}",
                                           tls_context=ssl.create_default_context(cafile=cert))


class FakeDirectory:
    """A listening socket that reads each request and then either never answers
    (hang) or answers with a redirect; records requests and when the messenger
    closes its side."""

    def __init__(self, redirect_to=None):
        self.redirect_to = redirect_to
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.requests = []        # (arrival time, request bytes)
        self.closed_after = []    # seconds from request to the messenger closing
        self.got_request = threading.Event()
        self.peer_closed = threading.Event()
        self.conns = []
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.conns.append(conn)
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        data = b""
        try:
            while b"\r\n\r\n" not in data:
                chunk = conn.recv(65536)
                if not chunk:
                    return
                data += chunk
            head, _, body = data.partition(b"\r\n\r\n")
            length = 0
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    length = int(value)
            while len(body) < length:
                body += conn.recv(65536)
            arrived = time.monotonic()
            self.requests.append((arrived, head + b"\r\n\r\n" + body))
            self.got_request.set()
            if self.redirect_to:
                conn.sendall(b"HTTP/1.1 307 Temporary Redirect\r\nLocation: " + self.redirect_to.encode() +
                             b"\r\nContent-Length: 0\r\n\r\n")
            # Hanging or answered: wait for the messenger to close its side.
            while conn.recv(65536):
                pass
            self.closed_after.append(time.monotonic() - arrived)
            self.peer_closed.set()
        except OSError:
            pass

    def close(self):
        self.sock.close()
        for c in self.conns:
            c.close()


class SlowOrOddDirectory(unittest.TestCase):
    """A directory that hangs or redirects never delays the messenger: a device
    completes its handshake while the beat is still waiting."""

    def handshake_seconds(self, port):
        started = time.monotonic()
        ws, ok = vc.Device().connect(port)
        ws.close()
        return time.monotonic() - started

    def test_hanging_directory(self):
        directory = FakeDirectory()
        try:
            with start_messenger(vc.Ed25519Key(), f"http://127.0.0.1:{directory.port}") as messenger:
                self.assertTrue(directory.got_request.wait(10))
                self.assertLess(self.handshake_seconds(messenger.port), 2.0)
                # The beat was still waiting all through the handshake ...
                self.assertFalse(directory.peer_closed.is_set())
                # ... and the messenger gives it up after its five seconds.
                self.assertTrue(directory.peer_closed.wait(15))
                self.assertGreaterEqual(directory.closed_after[0], 4.5)
                self.assertLess(directory.closed_after[0], 8.0)
                self.assertLess(self.handshake_seconds(messenger.port), 2.0)
                self.assertEqual(len(directory.requests), 1)
                self.assertTrue(directory.requests[0][1].startswith(b"POST " + REGISTER.encode() + b" HTTP/1.1\r\n"))
        finally:
            directory.close()

    def test_redirecting_directory(self):
        target = FakeDirectory()
        directory = FakeDirectory(redirect_to=f"http://127.0.0.1:{target.port}{REGISTER}")
        try:
            with start_messenger(vc.Ed25519Key(), f"http://127.0.0.1:{directory.port}") as messenger:
                self.assertTrue(directory.got_request.wait(10))
                self.assertLess(self.handshake_seconds(messenger.port), 2.0)
                # The messenger read the redirect and ended the beat there.
                self.assertTrue(directory.peer_closed.wait(10))
                self.assertLess(self.handshake_seconds(messenger.port), 2.0)
                self.assertEqual(len(directory.requests), 1)
                self.assertEqual(target.requests, [])
                self.assertEqual(target.conns, [])
        finally:
            directory.close()
            target.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--messenger", required=True)
    parser.add_argument("--discovery", required=True)
    args, rest = parser.parse_known_args()
    MESSENGER = args.messenger
    DISCOVERY = args.discovery
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
