"""vinu-messenger under attack, from the outside: bursts, floods, deep nesting and other
spellings of a key against the built binary on a free loopback port. Each test plays
the attacker and checks that honest devices keep their service and the server its
memory. Run with /usr/bin/python3 (Debian's interpreter, which has the modules)."""

import argparse
import base64
import json
import os
import resource
import selectors
import shutil
import socket
import sys
import tempfile
import threading
import time
import unittest
import uuid

import vinu_client as vc

BINARY = None
ROOM = "cd" * 32
MiB = 1024 * 1024

# A small ASan quarantine, so that the memory figures read from /proc show what
# the server holds rather than what the sanitizer keeps of freed blocks; the
# per-thread part too, since every thread of the server runs connections of
# its own (by default each keeps up to 1 MiB of freed blocks).
ASAN_FOR_MEMORY = "quarantine_size_mb=4:thread_local_quarantine_size_kb=64:detect_leaks=0"


def raise_open_files(n: int) -> None:
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    if soft < n:
        resource.setrlimit(resource.RLIMIT_NOFILE, (min(max(n, soft), hard), hard))


def start(env=None, preexec_fn=None):
    port = vc.free_port()
    full = {"LISTEN_ADDR": f"127.0.0.1:{port}", "ROOM_HASH": ROOM}
    full.update(env or {})
    return vc.Server(BINARY, full, port, preexec_fn=preexec_fn)


def frame_bytes(obj) -> bytes:
    return json.dumps(obj, separators=(",", ":")).encode()


def burst(messages) -> bytes:
    """Client frames for every message, to be sent in one write."""
    return b"".join(vc.WsClient.encode_frame(vc.WsClient.OP_TEXT, m) for m in messages)


def collect(ws: vc.WsClient, want: int, kind: str, out: list, seconds: float) -> None:
    """Reads until `want` messages of type `kind` arrived (others are skipped)."""
    deadline = time.monotonic() + seconds
    try:
        while len(out) < want:
            _, data = ws.recv(deadline)
            msg = json.loads(data)
            if msg.get("type") == kind:
                out.append(msg)
    except (vc.WebSocketClosed, OSError) as e:
        out.append(e)


def read_all(clients, want: int, kind: str, seconds: float) -> list:
    """Reads every client in one thread as its data arrives (select), as devices
    that read promptly do, until each has `want` messages of type `kind` or the
    time runs out. Gives each client's messages of that type; a client the server
    closed ends with the string "closed"."""
    sel = selectors.DefaultSelector()
    bufs, got = [], []
    for i, c in enumerate(clients):
        c.sock.setblocking(False)
        sel.register(c.sock, selectors.EVENT_READ, i)
        bufs.append(bytearray(c.buf))
        c.buf = b""
        got.append([])
    pending = set(range(len(clients)))
    deadline = time.monotonic() + seconds
    while pending and time.monotonic() < deadline:
        for key, _ in sel.select(timeout=0.2):
            i = key.data
            try:
                chunk = key.fileobj.recv(1 << 20)
            except BlockingIOError:
                continue
            except ConnectionResetError:
                chunk = b""
            buf = bufs[i]
            buf += chunk
            while len(buf) >= 2:  # server frames: unmasked, one frame per message
                n, at = buf[1] & 0x7F, 2
                if n == 126:
                    n, at = int.from_bytes(buf[2:4], "big"), 4
                elif n == 127:
                    n, at = int.from_bytes(buf[2:10], "big"), 10
                if len(buf) < at + n:
                    break
                op, payload = buf[0] & 0x0F, bytes(buf[at:at + n])
                del buf[:at + n]
                if op == vc.WsClient.OP_PING:
                    clients[i].sock.setblocking(True)
                    clients[i].send_frame(vc.WsClient.OP_PONG, payload)
                    clients[i].sock.setblocking(False)
                elif op == vc.WsClient.OP_TEXT:
                    msg = json.loads(payload)
                    if msg.get("type") == kind:
                        got[i].append(msg)
                elif op == vc.WsClient.OP_CLOSE:
                    chunk = b""
            if not chunk or len(got[i]) >= want:
                if not chunk:
                    got[i].append("closed")
                sel.unregister(key.fileobj)
                pending.discard(i)
    for c in clients:
        c.sock.setblocking(True)
    return got


def echo(test, ws: vc.WsClient, device: vc.Device, seconds: float = 30) -> None:
    """A round trip through the server: the device's own "SYNC_END" comes back."""
    ws.send_json({"type": "SYNC_END", "requester_pubkey": device.pub})
    got = []
    collect(ws, 1, "SYNC_END", got, seconds)
    test.assertIsInstance(got[0], dict, got)


def dropped(ws: vc.WsClient, seconds: float) -> bool:
    """Reads whatever is still buffered; True when the server closed the connection
    without a close frame before the time runs out."""
    ws.sock.settimeout(seconds)
    try:
        while True:
            ws.recv()
    except vc.WebSocketClosed as closed:
        return closed.code is None
    except (ConnectionResetError, BrokenPipeError):
        return True
    except socket.timeout:
        return False


class Bursts(unittest.TestCase):
    """A burst read in one go must not drop devices that read, nor its sender."""

    @classmethod
    def setUpClass(cls):
        raise_open_files(4096)
        cls.server = start()
        cls.port = cls.server.port

    @classmethod
    def tearDownClass(cls):
        out, err = cls.server.stop()
        assert (out, err) == (b"", b""), (out, err)

    def test_fanout_burst_reaches_every_reading_device_in_order(self):
        receivers = [vc.Device().connect(self.port)[0] for _ in range(64)]
        sender = vc.Device()
        ws, _ = sender.connect(self.port)
        pad = "p" * 53  # frames of about 512 bytes
        frames = [frame_bytes(sender.chat(room_hash=ROOM, msg_id=str(uuid.UUID(int=n)), data=pad))
                  for n in range(1000)]
        self.assertTrue(all(480 < len(f) < 560 for f in frames))
        sending = threading.Thread(target=ws.sock.sendall, args=(burst(frames),))
        sending.start()
        got = read_all(receivers, 1000, "CHAT_MESSAGE", 120)
        sending.join()
        for i, g in enumerate(got):
            self.assertEqual([m["header"]["msg_id"] for m in g
                              if isinstance(m, dict) and m["header"]["sender_pubkey"] == sender.pub],
                             [str(uuid.UUID(int=n)) for n in range(1000)], f"receiver {i}: {g[-1:]}")
        for r in receivers + [ws]:
            r.close()

    def test_self_answered_burst_keeps_the_sender(self):
        d = vc.Device()
        ws, _ = d.connect(self.port)
        echoes = [frame_bytes({"type": "SYNC_END", "requester_pubkey": d.pub, "n": n}) for n in range(1000)]
        sending = threading.Thread(target=ws.sock.sendall, args=(burst(echoes),))
        sending.start()
        got = read_all([ws], 1000, "SYNC_END", 60)[0]
        sending.join()
        self.assertEqual([m["n"] for m in got if isinstance(m, dict)], list(range(1000)), got[-1:])

        ws.close()

        # Queued frames answer with a status each: 1,000 of them in one write,
        # with the mailbox in memory and on disk.
        queue_dir = tempfile.mkdtemp(prefix="vinu-flood-queue-")
        try:
            with start({"OFFLINE_QUEUE_DIR": queue_dir}) as on_disk:
                for port in (self.port, on_disk.port):
                    ws, _ = d.connect(port)
                    others = [vc.Device().pub for _ in range(2)]
                    queued = [frame_bytes(d.chat(recipient=others[n % 2], room_hash=ROOM, queue=True))
                              for n in range(1000)]
                    sending = threading.Thread(target=ws.sock.sendall, args=(burst(queued),))
                    sending.start()
                    statuses = read_all([ws], 1000, "QUEUE_STATUS", 180)[0]
                    sending.join()
                    self.assertEqual(sum(1 for s in statuses if isinstance(s, dict) and s["accepted"]), 1000,
                                     (port, statuses[-1:]))
                    ws.close()
        finally:
            shutil.rmtree(queue_dir, ignore_errors=True)

    def test_device_that_stops_reading_is_still_dropped(self):
        deaf, _ = vc.Device().connect(self.port)
        deaf.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        reader_dev = vc.Device()
        reader, _ = reader_dev.connect(self.port)
        sender = vc.Device()
        ws, _ = sender.connect(self.port)
        frames = [frame_bytes(sender.chat(room_hash=ROOM, data="q" * 16000)) for _ in range(600)]
        # The reader takes each burst of 20 before the next goes out: it reads
        # promptly whatever the machine's load; 9.6 MB go to the deaf one.
        got = 0
        for n in range(0, 600, 20):
            ws.sock.sendall(burst(frames[n:n + 20]))
            batch = read_all([reader], 20, "CHAT_MESSAGE", 60)[0]
            self.assertEqual(len(batch), 20, batch[-1:])
            got += len(batch)
        self.assertEqual(got, 600)
        self.assertTrue(dropped(deaf, 30), "a device that does not read loses its connection")
        for c in (deaf, reader, ws):
            c.close()


class HandshakeMemory(unittest.TestCase):
    """Connections that never prove a key hold little and are capped."""

    def test_unauthenticated_crowd_costs_little(self):
        raise_open_files(8192)
        # LIGHT mode: an attached device may send 5 MiB messages; a stranger must not.
        with start({"SERVER_MODE": "LIGHT", "HANDSHAKE_PENDING_LIMIT": "4000",
                    "ASAN_OPTIONS": ASAN_FOR_MEMORY}) as server:
            honest = vc.Device()
            ws, _ = honest.connect(server.port)
            ws.close()
            before = server.status_kib("VmRSS")
            crowd = []
            for n in range(2000):
                c = vc.WsClient(server.port)
                # Most of a message just under the handshake's limit, then nothing:
                # held until the handshake deadline.
                header = bytes([0x81, 0x80 | 126]) + (4000).to_bytes(2, "big") + b"\0\0\0\0"
                c.sock.sendall(header + b"x" * 3900)
                crowd.append(c)
            # Announcing a chat-sized message before the handshake ends the connection.
            big = vc.WsClient(server.port)
            big.recv_json()
            big.sock.sendall(bytes([0x81, 0xFF]) + (5 * MiB).to_bytes(8, "big") + b"\0\0\0\0" + b"y" * 60000)
            self.assertIn(big.expect_closed(5), (1009, None))
            ws, ok = honest.connect(server.port)
            self.assertEqual(ok["type"], "HANDSHAKE_OK")
            grown = server.status_kib("VmRSS") - before
            print(f"2,000 unauthenticated connections: RSS +{grown} KiB", file=sys.stderr)
            self.assertLess(grown, 64 * 1024)
            for c in crowd + [ws, big]:
                c.close()

    def test_pending_handshakes_are_capped(self):
        with start({"HANDSHAKE_PENDING_LIMIT": "8"}) as server:
            pending = []
            for _ in range(8):
                c = vc.WsClient(server.port)
                self.assertEqual(c.recv_json()["type"], "HANDSHAKE_CHALLENGE")
                pending.append(c)
            refused = vc.WsClient(server.port)  # upgraded, then dropped at once: no challenge
            refused.sock.settimeout(5)
            with self.assertRaises((vc.WebSocketClosed, ConnectionResetError)):
                refused.recv()
            pending.pop().close()
            # The freed place is taken again as soon as the server saw it go.
            deadline = time.monotonic() + 10
            while True:
                c = vc.WsClient(server.port)
                try:
                    ws_ok = c.recv_json()["type"] == "HANDSHAKE_CHALLENGE"
                except (vc.WebSocketClosed, ConnectionResetError):
                    ws_ok = False
                c.close()
                if ws_ok or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            self.assertTrue(ws_ok)
            # An honest device gets through once the crowd is gone.
            for c in pending:
                c.close()
            deadline = time.monotonic() + 10
            while True:
                try:
                    ws, _ = vc.Device().connect(server.port)
                    break
                except (vc.WebSocketClosed, AssertionError, OSError):
                    self.assertLess(time.monotonic(), deadline)
                    time.sleep(0.05)
            ws.close()
            refused.close()


class QueueBudgets(unittest.TestCase):
    """What one device's traffic may make the server hold for others."""

    def test_send_queue_is_bounded_in_bytes(self):
        with start({"SERVER_MODE": "LIGHT", "ASAN_OPTIONS": ASAN_FOR_MEMORY}) as server:
            deaf = []
            for _ in range(4):
                c, _ = vc.Device().connect(server.port)
                c.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                deaf.append(c)
            sender = vc.Device()
            ws, _ = sender.connect(server.port)
            before = server.status_kib("VmHWM")
            frame = frame_bytes(sender.chat(room_hash=ROOM, data="m" * (4 * MiB)))
            one = vc.WsClient.encode_frame(vc.WsClient.OP_TEXT, frame)
            for _ in range(60):  # 240 MiB for each of the four
                ws.sock.sendall(one)
            echo(self, ws, sender, 60)  # the sender is still served
            peak = server.status_kib("VmHWM") - before
            print(f"240 MiB to four devices that do not read: peak RSS +{peak} KiB", file=sys.stderr)
            self.assertLess(peak, 128 * 1024)
            for c in deaf:
                self.assertTrue(dropped(c, 30))
                c.close()
            ws.close()

    def test_one_sender_cannot_fill_the_mailbox(self):
        with start({"SERVER_MODE": "LIGHT"}) as server:
            stranger = vc.Device().pub  # never enrolled: nobody will collect
            a, b = vc.Device(), vc.Device()
            wa, _ = a.connect(server.port)
            wb, _ = b.connect(server.port)
            big = "z" * (4500 * 1000)
            answers = []
            for _ in range(5):
                wa.send_text(frame_bytes(a.chat(recipient=stranger, room_hash=ROOM, queue=True, data=big)))
                collect(wa, len(answers) + 1, "QUEUE_STATUS", answers, 60)
            self.assertEqual([s["accepted"] for s in answers], [True, True, True, False, False])
            self.assertEqual(answers[-1]["reason"], "queue_full")
            wb.send_text(frame_bytes(b.chat(recipient=stranger, room_hash=ROOM, queue=True, data=big)))
            mine = []
            collect(wb, 1, "QUEUE_STATUS", mine, 60)
            self.assertTrue(mine[0]["accepted"], "another sender keeps its room")
            wa.close()
            wb.close()


def nested(depth: int):
    value = "leaf"
    for _ in range(depth):
        value = [value]
    return value


class DeepNesting(unittest.TestCase):
    """Nesting never costs stack without bound: the server runs with 1 MiB stacks."""

    def test_deep_frames_refused_shallow_ones_delivered(self):
        def small_stack():
            resource.setrlimit(resource.RLIMIT_STACK, (1 * MiB, resource.getrlimit(resource.RLIMIT_STACK)[1]))

        with start(preexec_fn=small_stack) as server:
            sender, recipient = vc.Device(), vc.Device()
            ws, _ = sender.connect(server.port)

            def with_pad(frame, depth):
                # Python's own encoder stops at its recursion limit: the nesting is spliced in.
                frame["payload"]["pad"] = "PAD"
                text = json.dumps(frame, separators=(",", ":"))
                return text.replace('"PAD"', "[" * depth + '"leaf"' + "]" * depth)

            def queued(depth):
                f = sender.chat(recipient=recipient.pub, room_hash=ROOM, queue=True)
                return f["header"]["msg_id"], with_pad(f, depth)

            _, deep = queued(9990)
            fine_id, fine = queued(400)
            ws.send_text(deep)
            ws.send_text(with_pad(sender.chat(room_hash=ROOM), 9990))  # relayed frames too
            ws.send_text(fine)
            status = []
            collect(ws, 1, "QUEUE_STATUS", status, 30)
            self.assertEqual(status[0]["msg_id"], fine_id, "the deep frame gets no status")
            self.assertTrue(status[0]["accepted"])
            rws, _ = recipient.connect(server.port)
            got = []
            collect(rws, 1, "CHAT_MESSAGE", got, 30)
            self.assertEqual(got[0]["payload"]["pad"], nested(400))
            rws.close()
            ws.close()
            self.assertIsNone(server.proc.poll(), "the server is still running")


def spellings(key: bytes):
    """Every standard base64 text that a lenient decoder reads as these 32 bytes: the
    last symbol before "=" carries two unused bits."""
    canonical = base64.b64encode(key).decode()
    alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
    last = alphabet.index(canonical[-2])
    return canonical, [canonical[:-2] + alphabet[last | bits] + "=" for bits in (1, 2, 3)]


class KeySpellings(unittest.TestCase):
    """One key, one text: another spelling of a key is not another device."""

    def handshake(self, port, device, key_text):
        ws = vc.WsClient(port)
        challenge = ws.recv_json()
        ws.send_json(dict(device.handshake_response(challenge), client_public_key=key_text))
        try:
            return ws, ws.recv_json()
        except vc.WebSocketClosed as closed:
            ws.close()
            return None, closed.code

    def test_revoked_device_refused_under_every_spelling(self):
        admin = vc.Device()
        with start({"ADMIN_PUBKEY_B64": admin.pub}) as server:  # open enrolment
            device = vc.Device()
            canonical, others = spellings(device.key.public)
            for text in others:
                self.assertEqual(base64.b64decode(text), device.key.public)
                ws, answer = self.handshake(server.port, device, text)
                self.assertEqual(answer, 4001, text)
            ws, ok = self.handshake(server.port, device, canonical)
            self.assertEqual(ok["type"], "HANDSHAKE_OK")
            ws.close()

            aws, _ = admin.connect(server.port)
            ts, nonce = int(time.time()), "n1"
            signed = ("MEMBER_REVOKE" + canonical + str(ts) + nonce).encode()
            aws.send_json({"type": "MEMBER_REVOKE", "pubkey": canonical, "timestamp": ts, "nonce": nonce,
                           "signature": vc.b64(admin.key.sign(signed))})
            echo(self, aws, admin)  # the revocation is in place once this round trip ends
            for text in [canonical] + others:
                ws, answer = self.handshake(server.port, device, text)
                self.assertEqual(answer, 4001, text)
            newcomer, _ = vc.Device().connect(server.port)  # enrolment itself stays open
            newcomer.close()
            aws.close()


def http_post(path: str, body: bytes) -> bytes:
    return (f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n"
            f"Content-Length: {len(body)}\r\n\r\n").encode() + body


def pipelined(port: int, requests, seconds: float) -> list:
    """Sends the requests back to back on one keep-alive connection (one write)
    and gives the status code of every answer, in order."""
    with socket.create_connection(("127.0.0.1", port), timeout=seconds) as s:
        s.sendall(b"".join(requests))
        statuses, buf = [], b""
        while len(statuses) < len(requests):
            head_end = buf.find(b"\r\n\r\n")
            if head_end < 0:
                chunk = s.recv(65536)
                if not chunk:
                    break
                buf += chunk
                continue
            head = buf[:head_end].decode("latin-1").split("\r\n")
            length = next(int(line.split(":", 1)[1]) for line in head if line.lower().startswith("content-length:"))
            if len(buf) < head_end + 4 + length:
                buf += s.recv(65536)
                continue
            statuses.append(int(head[0].split()[1]))
            buf = buf[head_end + 4 + length:]
        return statuses


class AccessHostile(unittest.TestCase):
    """The signed access API against bodies built to hurt it and against a flood
    from one client: each is refused as it should be, and the chat goes on."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vinu-access-hostile-")
        self.call_key = os.urandom(32)
        self.env = {"ACCESS_STATE_FILE": os.path.join(self.dir, "access", "state.json"),
                    "CALLS_ACCESS_KEY_B64": vc.b64(self.call_key)}

    def tearDown(self):
        shutil.rmtree(self.dir, ignore_errors=True)

    def signed(self, device, action="status", data=None, **fields) -> dict:
        return vc.access_request(device, ROOM, self.call_key, action, data or {}, **fields)

    def post(self, port, body):
        if isinstance(body, dict):
            body = json.dumps(body)
        status, _, raw = vc.request(port, "POST", "/api/v1/access", body=body)
        return status, json.loads(raw)

    def test_crafted_bodies_are_refused(self):
        device = vc.Device()
        invalid, forged = (400, {"error": "invalid"}), (403, {"error": "invalid"})

        def padded_to(size):
            # White space inside the object is part of the JSON text, so the body
            # can be made exactly `size` bytes without touching a signed field.
            text = json.dumps(self.signed(device))
            return "{" + " " * (size - len(text)) + text[1:]

        def text_of(data_json, **fields):
            # The data is signed as it is sent, so its JSON is spliced in verbatim.
            body = self.signed(device, **fields)
            text = "\n".join(["VINU access v1", ROOM, "status", device.pub, str(body["timestamp"]), body["nonce"],
                              vc.hashlib.sha256(data_json.encode()).hexdigest()]).encode()
            return dict(body, data_json=data_json, signature=vc.b64(device.key.sign(text)),
                        proof=vc.b64(vc.hmac.new(self.call_key, text, vc.hashlib.sha256).digest()))

        def with_key_text(pub_text):
            body = self.signed(device)
            text = "\n".join(["VINU access v1", ROOM, "status", pub_text, str(body["timestamp"]), body["nonce"],
                              vc.hashlib.sha256(b"{}").hexdigest()]).encode()
            return dict(body, pub=pub_text, signature=vc.b64(device.key.sign(text)),
                        proof=vc.b64(vc.hmac.new(self.call_key, text, vc.hashlib.sha256).digest()))

        _, other_spellings = spellings(device.key.public)
        deep = "[" * 4000 + "]" * 4000
        cases = [
            ("body of 16,384 bytes", padded_to(16384), 200),
            ("body of 16,385 bytes", padded_to(16385), invalid),
            ("nonce with a line feed", self.signed(device, nonce="0123456789\nabcdef"), invalid),
            ("nonce of 15 bytes", self.signed(device, nonce="0" * 15), invalid),
            ("nonce of 65 bytes", self.signed(device, nonce="0" * 65), invalid),
            ("data nested 4,000 deep", text_of('{"x":' + deep + "}"), invalid),
            ("data nested 100 deep", text_of('{"x":' + "[" * 100 + "]" * 100 + "}"), 200),
            ("data an array", text_of("[]"), invalid),
            ("data a string", text_of('"x"'), invalid),
            ("data null", text_of("null"), invalid),
            ("data empty", text_of(""), invalid),
            ("data of 8,193 bytes", text_of('{"x":"' + "a" * 8186 + '"}'), invalid),
        ] + [(f"key spelled {t}", with_key_text(t), forged) for t in other_spellings]
        with start(self.env) as server:
            for name, body, want in cases:
                with self.subTest(name):
                    status, answer = self.post(server.port, body)
                    if want == 200:
                        self.assertEqual((status, answer["status"]), (200, "unknown"))
                    else:
                        self.assertEqual((status, answer), want)
            self.assertIsNone(server.proc.poll(), "the server is still running")

    def test_flood_from_one_client(self):
        """1,000 requests inside one Unix second: 64 are served, the rest get 429
        at once, a chatting pair is not held up, and the next second is served."""
        caller = vc.Device()
        one = http_post("/api/v1/access", json.dumps(self.signed(caller)).encode())
        with start(self.env) as server:
            a, b = vc.Device(), vc.Device()
            wa, _ = a.connect(server.port)
            wb, _ = b.connect(server.port)
            collect(wa, 1, "ONLINE_STATUS", [], 5)
            echoes, stop = [], threading.Event()

            def chat():
                while not stop.is_set():
                    started = time.monotonic()
                    wa.send_json(a.chat(room_hash=ROOM))
                    got = []
                    collect(wb, 1, "CHAT_MESSAGE", got, 5)
                    echoes.append(time.monotonic() - started if isinstance(got[0], dict) else float("inf"))
                    time.sleep(0.005)

            chatter = threading.Thread(target=chat)
            chatter.start()
            try:
                for _ in range(5):
                    # Start early in a second so that the whole flood fits in it;
                    # a flood that straddles two seconds is sent again.
                    time.sleep(1.05 - time.time() % 1)
                    first = int(time.time())
                    results = [None] * 4
                    senders = [threading.Thread(target=lambda i=i: results.__setitem__(
                        i, pipelined(server.port, [one] * 250, 10))) for i in range(4)]
                    for t in senders:
                        t.start()
                    for t in senders:
                        t.join()
                    if int(time.time()) == first:
                        break
                else:
                    self.fail("no flood was answered within one second")
            finally:
                stop.set()
                chatter.join()
            statuses = [s for r in results for s in r]
            self.assertEqual(len(statuses), 1000)
            self.assertEqual((statuses.count(200), statuses.count(429)), (64, 936))
            self.assertTrue(echoes, "the pair chatted during the flood")
            self.assertLess(max(echoes), 0.25, sorted(echoes)[-5:])
            time.sleep(1.05 - time.time() % 1)
            status, answer = self.post(server.port, self.signed(caller))
            self.assertEqual((status, answer["status"]), (200, "unknown"))
            wa.close()
            wb.close()


class CallHostile(unittest.TestCase):
    """The call channel against a flooding, oversized, misaddressing or deaf
    device: each is refused, dropped or cut, and the others' calls go on."""

    def setUp(self):
        self.call_key = os.urandom(32)
        self.server = start({"CALLS_ACCESS_KEY_B64": vc.b64(self.call_key)})
        self.a, self.b, self.c = vc.Device(), vc.Device(), vc.Device()
        self.wa, _ = self.a.call_connect(self.server.port, self.call_key)
        self.wb, _ = self.b.call_connect(self.server.port, self.call_key)
        self.wc, _ = self.c.call_connect(self.server.port, self.call_key)
        self.gone = set()

    def tearDown(self):
        for ws in (self.wa, self.wb, self.wc):
            ws.close()
        self.server.stop()

    def packet_arrives(self, seconds=5.0) -> float:
        """c sends b one packet; the time it took to arrive. Notes the devices
        that b hears leave meanwhile."""
        started = time.monotonic()
        sent = self.c.call_packet(ROOM, self.b.pub, "cGluZw==")
        self.wc.send_json(sent)
        while True:
            msg = json.loads(self.wb.recv(time.monotonic() + seconds)[1])
            if msg.get("type") == "CALL_LEFT":
                self.gone.add(msg["pub"])
            if msg.get("nonce") == sent["nonce"]:
                return time.monotonic() - started

    def left(self, ws, pub, seconds=5.0):
        """Reads ws until the CALL_LEFT of pub."""
        deadline = time.monotonic() + seconds
        while json.loads(ws.recv(deadline)[1]) != {"pub": pub, "type": "CALL_LEFT"}:
            pass
        return True

    def test_hello_flood_cuts_the_flooder(self):
        hello = vc.WsClient.encode_frame(vc.WsClient.OP_TEXT, frame_bytes(self.a.call_hello(ROOM, os.urandom(32))))
        self.wa.sock.sendall(hello * 200)
        self.assertIn(self.wa.expect_closed(5), (None, 1000, 1008))
        self.assertTrue(self.left(self.wc, self.a.pub))
        self.assertLess(self.packet_arrives(), 1.0)

    def test_oversized_and_misaddressed_packets(self):
        big = self.a.call_packet(ROOM, self.b.pub, "A" * (1024 * 1024))
        stranger = vc.Device()
        for p in (self.c.call_packet(ROOM, stranger.pub, "eA=="), self.c.call_packet(ROOM, self.c.pub, "eA==")):
            self.wc.send_json(p)  # to a non-member, to itself: dropped, the sender stays
        self.assertLess(self.packet_arrives(), 1.0)
        try:
            self.wa.send_json(big)
        except (ConnectionResetError, BrokenPipeError):
            pass  # cut off while the megabyte was still being sent: closed all the same
        else:
            self.assertIn(self.wa.expect_closed(5), (None, 1009))
        self.assertTrue(self.left(self.wb, self.a.pub))
        self.assertLess(self.packet_arrives(), 1.0)

    def test_deaf_device_is_dropped_without_slowing_the_others(self):
        # a never reads again. c sends it 60 packets of 30 KB a second (just
        # under the channel's limit) until the kernel's buffers and then a's
        # queue are full and the server drops a; meanwhile c's packets to b
        # keep arriving at once.
        frame = vc.WsClient.encode_frame(vc.WsClient.OP_TEXT,
                                         frame_bytes(self.c.call_packet(ROOM, self.a.pub, "B" * 30000)))
        slowest = 0.0
        deadline = time.monotonic() + 60
        while self.a.pub not in self.gone and time.monotonic() < deadline:
            started = time.monotonic()
            self.wc.sock.sendall(frame * 60)
            slowest = max(slowest, self.packet_arrives())
            time.sleep(max(0.0, 1.05 - (time.monotonic() - started)))
        self.assertIn(self.a.pub, self.gone, "a was dropped")
        self.assertLess(slowest, 1.0)


class Settings(unittest.TestCase):
    def test_negative_read_limit_is_not_unlimited(self):
        with start({"WS_READ_LIMIT_HEAVY": "-1"}) as server:
            d = vc.Device()
            ws, _ = d.connect(server.port)
            ws.send_text(b"x" * 60000)  # below the default 65536: read and dropped as a bad frame
            echo(self, ws, d)
            ws.send_text(b"x" * 70000)
            # Closed with 1009, or reset while the rest of the message was unread.
            self.assertIn(ws.expect_closed(5), (1009, None))
            ws.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args, rest = parser.parse_known_args()
    BINARY = args.binary
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
