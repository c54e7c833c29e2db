"""vinu-messenger from the outside: the built binary on a free loopback port, devices
played by an independent client (Ed25519 from python3-cryptography, WebSocket on
plain sockets)."""

import argparse
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import vinu_client as vc

BINARY = None


def start(env=None):
    port = vc.free_port()
    full = {"LISTEN_ADDR": f"127.0.0.1:{port}"}
    full.update(env or {})
    return vc.Server(BINARY, full, port)


class Probes(unittest.TestCase):
    def run_binary(self, args, env):
        full = {"PATH": os.environ.get("PATH", "")}
        full.update(env)
        return subprocess.run([BINARY] + args, env=full, capture_output=True, timeout=10)

    def test_version_and_health(self):
        r = self.run_binary(["--version", "x"], {})
        self.assertEqual(r.returncode, 0)
        self.assertRegex(r.stdout.decode(), r"^vinu-messenger 1\.12\.0 commit=\S+ built=\S+Z\n$")
        with start() as server:
            self.assertEqual(self.run_binary(["-health"], {"LISTEN_ADDR": f" :{server.port} "}).returncode, 0)
        self.assertEqual(self.run_binary(["-health"], {"LISTEN_ADDR": f":{server.port}"}).returncode, 1)

    def test_half_a_tls_pair_fails_start(self):
        r = self.run_binary([], {"LISTEN_ADDR": f"127.0.0.1:{vc.free_port()}", "TLS_KEY_FILE": "/x"})
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b""))


class Devices(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.queue_dir = tempfile.mkdtemp(prefix="vinu-queue-")
        cls.server = start({"ROOM_HASH": "ab" * 32, "OFFLINE_QUEUE_DIR": cls.queue_dir,
                            "READ_DEADLINE_SEC": "2", "PING_INTERVAL_SEC": "1", "HANDSHAKE_TTL_SEC": "2"})
        cls.port = cls.server.port
        cls.room = "ab" * 32

    @classmethod
    def tearDownClass(cls):
        out, err = cls.server.stop()
        shutil.rmtree(cls.queue_dir, ignore_errors=True)
        assert (out, err) == (b"", b""), (out, err)

    def test_router(self):
        status, _, _ = vc.request(self.port, "POST", "/ws")
        self.assertEqual(status, 405)
        status, _, body = vc.request(self.port, "GET", "/nope")
        self.assertEqual((status, body), (404, b"404 page not found\n"))

    def test_relay_presence_and_replacement(self):
        a, b = vc.Device(), vc.Device()
        wa, ok_a = a.connect(self.port)
        wb, ok_b = b.connect(self.port)
        self.assertEqual(wa.recv_json(), {"type": "ONLINE_STATUS", "room_hash": self.room, "pubkey": b.pub,
                                          "online": True})
        frame = vc.json.dumps(a.chat(room_hash=self.room), separators=(",", ":")).encode()
        wa.send_binary(frame)
        self.assertEqual(wb.recv(), (vc.WsClient.OP_TEXT, frame))

        wb2, _ = b.connect(self.port)
        self.assertEqual(wb.expect_closed(5), 4001)
        self.assertEqual(wa.recv_json()["online"], True)
        wb2.close()
        self.assertEqual(wa.recv_json(), {"type": "ONLINE_STATUS", "room_hash": self.room, "pubkey": b.pub,
                                          "online": False})
        wa.close()
        wb.close()

    def test_refusals_close_with_4001(self):
        d = vc.Device()
        for name, mutate in [
            ("bad signature", lambda r: dict(r, signature=vc.b64(b"\0" * 64))),
            ("stale", None),
            ("wrong type", lambda r: dict(r, type="HELLO")),
        ]:
            ws = vc.WsClient(self.port)
            challenge = ws.recv_json()
            if mutate is None:
                resp = d.handshake_response(challenge, timestamp=int(time.time()) - 100)
            else:
                resp = mutate(d.handshake_response(challenge))
            ws.send_json(resp)
            with self.assertRaises(vc.WebSocketClosed) as closed:
                ws.recv()
            self.assertEqual((closed.exception.code, closed.exception.reason), (4001, "unauthorized"), name)
            ws.close()

    def test_silent_handshake_and_deaf_device_are_dropped(self):
        started = time.monotonic()
        silent = vc.WsClient(self.port)
        silent.recv_json()
        self.assertIsNone(silent.expect_closed(10))  # no close frame
        self.assertGreater(time.monotonic() - started, 3.5)

        # Our client answers pings only while it reads, so a device that stops
        # reading is deaf; the server drops it about 2 s after its last pong.
        deaf, _ = vc.Device().connect(self.port, answer_pings=False)
        started = time.monotonic()
        self.assertIsNone(deaf.expect_closed(10))  # dropped without a close frame
        self.assertLess(time.monotonic() - started, 5)
        # A device that keeps reading (and so answers pings) outlives its read
        # deadline (2 s) several times.
        alive, _ = vc.Device().connect(self.port)
        self.assertEqual(alive.messages_for(4), [])
        self.assertGreater(alive.pings, 2)
        newcomer = vc.Device()
        late, _ = newcomer.connect(self.port)
        alive.sock.settimeout(5)
        self.assertEqual(alive.recv_json()["pubkey"], newcomer.pub)
        for ws in (alive, deaf, late, silent):
            ws.close()

    def test_queued_delivery_and_acknowledgement(self):
        a, b = vc.Device(), vc.Device()
        wa, _ = a.connect(self.port)
        frame = a.chat(recipient=b.pub, room_hash=self.room, queue=True)
        wa.send_json(frame)
        status = wa.recv_json()
        while status["type"] == "ONLINE_STATUS":  # devices of earlier tests may still be leaving
            status = wa.recv_json()
        self.assertEqual(status["type"], "QUEUE_STATUS")
        self.assertTrue(status["accepted"])
        self.assertEqual(len(os.listdir(self.queue_dir)), 1)

        wb, _ = b.connect(self.port)
        while True:
            got = wb.recv_json()
            if got["type"] == "CHAT_MESSAGE":
                break
        self.assertEqual(len(got["queue_id"]), 64)
        wb.send_json({"type": "QUEUE_ACK", "queue_id": got["queue_id"]})
        deadline = time.monotonic() + 5
        while os.listdir(self.queue_dir) and time.monotonic() < deadline:
            time.sleep(0.02)
        self.assertEqual(os.listdir(self.queue_dir), [])
        wa.close()
        wb.close()

    def test_queued_frames_on_disk_keep_their_order(self):
        # Queued frames sent back to back go to disk together while the sender's
        # reading goes on; the statuses come in order, and a direct frame sent
        # after them reaches the recipient only after the first of them.
        a, b = vc.Device(), vc.Device()
        wb, _ = b.connect(self.port)
        wa, _ = a.connect(self.port)
        queued = [a.chat(recipient=b.pub, room_hash=self.room, queue=True) for _ in range(3)]
        direct = a.chat(recipient=b.pub, room_hash=self.room, data="ZGlyZWN0")
        wa.sock.sendall(b"".join(vc.WsClient.encode_frame(vc.WsClient.OP_TEXT, vc.json.dumps(f).encode())
                                 for f in queued + [direct]))
        statuses = []
        while len(statuses) < len(queued):
            got = wa.recv_json()
            if got["type"] != "ONLINE_STATUS":  # devices of earlier tests may still be leaving
                statuses.append(got)
        self.assertEqual([s["msg_id"] for s in statuses], [f["header"]["msg_id"] for f in queued])
        self.assertTrue(all(s["accepted"] for s in statuses))
        seen = []
        while len(seen) < 4:
            got = wb.recv_json()
            if got["type"] != "CHAT_MESSAGE":
                continue
            seen.append(got)
            if "queue_id" in got:
                wb.send_json({"type": "QUEUE_ACK", "queue_id": got["queue_id"]})
        self.assertEqual(seen[0]["header"]["msg_id"], queued[0]["header"]["msg_id"])
        direct_at = [i for i, m in enumerate(seen) if m["payload"]["encrypted_data"] == "ZGlyZWN0"]
        self.assertEqual(len(direct_at), 1)
        self.assertGreater(direct_at[0], 0)  # after the first queued frame, never before it
        self.assertEqual([m["header"]["msg_id"] for m in seen if "queue_id" in m],
                         [f["header"]["msg_id"] for f in queued])
        wa.close()
        wb.close()

    def test_hostile_clients_do_not_stop_service(self):
        # A frame announcing 100 MiB, a flood of bad handshakes, a client that never reads.
        huge = vc.WsClient(self.port)
        huge.recv_json()
        huge.sock.sendall(bytes([0x82, 0xFF]) + (100 << 20).to_bytes(8, "big") + os.urandom(4) + b"x" * 1000)
        started = time.monotonic()
        huge.expect_closed(5)  # a time-out here raises and fails the test
        self.assertLess(time.monotonic() - started, 5)
        for _ in range(50):
            ws = vc.WsClient(self.port)
            challenge = ws.recv_json()
            ws.send_json(dict(vc.Device().handshake_response(challenge), signature=vc.b64(b"\1" * 64)))
            ws.close()
        lazy = socket.create_connection(("127.0.0.1", self.port))
        lazy.sendall(b"GET /ws HTTP/1.1\r\nHost: x\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                     b"Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n")
        a, b = vc.Device(), vc.Device()
        wa, _ = a.connect(self.port)
        wb, _ = b.connect(self.port)
        wa.recv_json()  # b online
        wa.send_json(a.chat(room_hash=self.room))
        self.assertEqual(wb.recv_json()["type"], "CHAT_MESSAGE")
        lazy.close()
        huge.close()
        wa.close()
        wb.close()


class AccessState(unittest.TestCase):
    """The persistent access state decides admission from the first connection on,
    and what the hub changes is kept across restarts."""

    room = "ef" * 32

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vinu-access-")
        self.path = os.path.join(self.dir, "access", "state.json")

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def write_state(self, devices, strict):
        os.makedirs(os.path.dirname(self.path), exist_ok=True)
        records = {pub: {"pub": pub, "name": "d", "status": status, "requested_at": 0, "demo": False}
                   for pub, status in devices.items()}
        with open(self.path, "w") as f:
            vc.json.dump({"version": 1, "room": self.room, "owner": "", "strict": strict, "cascade": False,
                          "devices": records, "invites": {}, "nonces": {}}, f)

    def verdict(self, port, device):
        ws = vc.WsClient(port)
        challenge = ws.recv_json()
        self.assertIs(challenge.get("access_managed"), True)
        ws.send_json(device.handshake_response(challenge))
        try:
            return ws.recv_json()["type"]
        except vc.WebSocketClosed as closed:
            return closed.code
        finally:
            ws.close()

    def test_start_seeds_the_hub_from_the_state(self):
        approved, revoked, pending, listed, stranger = (vc.Device() for _ in range(5))
        self.write_state({approved.pub: "approved", revoked.pub: "revoked", pending.pub: "pending"}, strict=True)
        env = {"ACCESS_STATE_FILE": self.path, "ROOM_HASH": self.room,
               "MEMBER_PUBKEYS_B64": ",".join([revoked.pub, listed.pub])}
        with start(env) as server:
            self.assertEqual(self.verdict(server.port, approved), "HANDSHAKE_OK")
            for d in (revoked, pending, listed, stranger):
                self.assertEqual(self.verdict(server.port, d), 4001)

    def test_changes_survive_a_restart(self):
        admin, member = vc.Device(), vc.Device()
        self.write_state({}, strict=False)
        env = {"ACCESS_STATE_FILE": self.path, "ROOM_HASH": self.room, "ADMIN_PUBKEY_B64": admin.pub}
        with start(env) as server:
            self.assertEqual(self.verdict(server.port, member), "HANDSHAKE_OK")  # enrolled on the spot
            aws, _ = admin.connect(server.port)
            ts, nonce = int(time.time()), "r1"
            signed = ("MEMBER_REVOKE" + member.pub + str(ts) + nonce).encode()
            aws.send_json({"type": "MEMBER_REVOKE", "pubkey": member.pub, "timestamp": ts, "nonce": nonce,
                           "signature": vc.b64(admin.key.sign(signed))})
            aws.send_json({"type": "SYNC_END", "requester_pubkey": admin.pub})
            while aws.recv_json()["type"] != "SYNC_END":
                pass
            aws.close()
        with open(self.path) as f:
            self.assertEqual(vc.json.load(f)["devices"][member.pub]["status"], "revoked")
        with start(env) as server:
            self.assertEqual(self.verdict(server.port, member), 4001)
            self.assertEqual(self.verdict(server.port, admin), "HANDSHAKE_OK")

    def test_unreadable_state_stops_the_start(self):
        os.makedirs(os.path.dirname(self.path))
        with open(self.path, "w") as f:
            f.write('{"version": 2}')
        port = vc.free_port()
        r = subprocess.run([BINARY], env={"LISTEN_ADDR": f"127.0.0.1:{port}", "ACCESS_STATE_FILE": self.path,
                                          "ROOM_HASH": self.room}, capture_output=True, timeout=10)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b""))


class AccessApi(unittest.TestCase):
    """The room run through signed access requests: the owner claims it, a device asks
    to join, is approved and connects, and is cut off the moment it is revoked."""

    room = "cd" * 32

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vinu-access-api-")
        self.call_key = os.urandom(32)
        token = "claim-" + os.urandom(8).hex()
        self.token = token
        self.env = {"ACCESS_STATE_FILE": os.path.join(self.dir, "access", "state.json"), "ROOM_HASH": self.room,
                    "CALLS_ACCESS_KEY_B64": vc.b64(self.call_key),
                    "ACCESS_OWNER_CLAIM_SHA256": vc.hashlib.sha256(token.encode()).hexdigest(),
                    "ACCESS_OWNER_CLAIM_EXPIRES": str(int(time.time()) + 600)}

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def access(self, port, device, action, data=None):
        body = vc.access_request(device, self.room, self.call_key, action, data or {})
        status, headers, raw = vc.request(port, "POST", "/api/v1/access", body=body)
        self.assertEqual((headers.get("content-type"), headers.get("cache-control")),
                         ("application/json", "no-store"))
        return status, vc.json.loads(raw)

    def test_claim_join_approve_connect_revoke(self):
        owner, device = vc.Device(), vc.Device()
        with start(self.env) as server:
            port = server.port
            status, answer = self.access(port, owner, "claim", {"token": self.token, "name": "Owner"})
            self.assertEqual(status, 200)
            self.assertEqual((answer["status"], answer["owner"]), ("approved", True))
            self.assertEqual(self.access(port, owner, "set_policy", {"strict": True}), (200, {"ok": True}))

            status, answer = self.access(port, device, "request", {"name": "Phone"})
            self.assertEqual((status, answer["status"]), (200, "pending"))
            self.assertEqual(AccessState.verdict(self, port, device), 4001)

            self.assertEqual(self.access(port, owner, "approve", {"target": device.pub}), (200, {"ok": True}))
            ws, _ = device.connect(port)
            call_ws, _ = device.call_connect(port, self.call_key)
            owner_ws, _ = owner.connect(port)
            owner_call, _ = owner.call_connect(port, self.call_key)

            self.assertEqual(self.access(port, owner, "revoke_device", {"target": device.pub}),
                             (200, {"ok": True}))
            self.assertIsNone(ws.expect_closed(5))
            self.assertIsNone(call_ws.expect_closed(5), "the call channel is cut as well")
            self.assertEqual(owner_call.recv_json(), {"pub": device.pub, "type": "CALL_LEFT"})
            for c in (ws, call_ws, owner_ws, owner_call):
                c.close()
            self.assertEqual(AccessState.verdict(self, port, device), 4001)
            self.assertEqual(self.access(port, device, "status"), (403, {"error": "revoked"}))

    def test_wrong_call_key_and_replay(self):
        owner = vc.Device()
        with start(self.env) as server:
            body = vc.access_request(owner, self.room, os.urandom(32), "status", {})
            status, _, raw = vc.request(server.port, "POST", "/api/v1/access", body=body)
            self.assertEqual((status, vc.json.loads(raw)), (403, {"error": "invalid"}))
            body = vc.access_request(owner, self.room, self.call_key, "claim", {"token": self.token})
            first = vc.request(server.port, "POST", "/api/v1/access", body=body)
            again = vc.request(server.port, "POST", "/api/v1/access", body=body)
            self.assertEqual((first[0], again[0], vc.json.loads(again[2])), (200, 403, {"error": "replay"}))


class CallChannel(unittest.TestCase):
    """Devices on the call channel: hellos for those who come later, packets to
    their one recipient as sent, and word of whoever leaves."""

    room = "ab" * 32

    def test_hello_packet_and_leaving(self):
        call_key = os.urandom(32)
        a, b, c = vc.Device(), vc.Device(), vc.Device()
        with start({"ROOM_HASH": self.room, "CALLS_ACCESS_KEY_B64": vc.b64(call_key)}) as server:
            wa, ok = a.call_connect(server.port, call_key)
            self.assertEqual(list(ok), ["inbox_updates", "server_mode", "server_time", "session_token", "type"])
            wb, _ = b.call_connect(server.port, call_key)
            sent = dict(a.call_hello(self.room, os.urandom(32)), note="dropped")
            wa.send_json(sent)
            hello = wb.recv_json()
            self.assertEqual(list(hello), ["dh", "pub", "signature", "timestamp", "type"])
            self.assertEqual({k: sent[k] for k in hello}, hello)

            wc, _ = c.call_connect(server.port, call_key)
            self.assertEqual(wc.recv_json(), hello, "a newcomer gets the hellos of those present")

            packet = vc.json.dumps(dict(a.call_packet(self.room, b.pub, "Y2lwaGVy"), extra=[1, 2]), indent=1)
            wa.send_text(packet)
            self.assertEqual(wb.recv()[1].decode(), packet, "byte for byte")

            with self.assertRaises((vc.WebSocketClosed, ConnectionResetError)):  # another key: no answer
                c.call_connect(server.port, os.urandom(32))
            wa.close()
            for ws in (wb, wc):
                self.assertEqual(ws.recv_json(), {"pub": a.pub, "type": "CALL_LEFT"})
            wb.close()
            wc.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args, rest = parser.parse_known_args()
    BINARY = args.binary
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
