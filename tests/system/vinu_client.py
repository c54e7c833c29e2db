"""An independent client for system tests: Ed25519 from Debian's python3-cryptography,
HTTP from the standard library. It shares no code with the servers it tests.

Run with /usr/bin/python3 (Debian's interpreter, which has the modules)."""

import argparse
import base64
import contextlib
import hashlib
import hmac
import http.client
import json
import os
import re
import signal
import socket
import ssl
import struct
import subprocess
import time
import uuid

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives import serialization


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


class Ed25519Key:
    """A device or administrator key."""

    def __init__(self):
        self._private = Ed25519PrivateKey.generate()
        self.public = self._private.public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)

    @property
    def public_b64(self) -> str:
        return b64(self.public)

    @property
    def private_b64(self) -> str:
        """The 64-byte private form: the seed followed by the public key."""
        seed = self._private.private_bytes(serialization.Encoding.Raw, serialization.PrivateFormat.Raw,
                                           serialization.NoEncryption())
        return b64(seed + self.public)

    @property
    def room_hash(self) -> str:
        return hashlib.sha256(self.public).hexdigest()

    def sign(self, message: bytes) -> bytes:
        return self._private.sign(message)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def installation_ports() -> list:
    """Three distinct free ports for an installation's HTTPS listener and its two
    backends, outside 49160-49200 (the relay range vinu-home-init gives TURN,
    which an installation refuses to overlap)."""
    while True:
        ports = [free_port() for _ in range(3)]
        if len(set(ports)) == 3 and not any(49160 <= p <= 49200 for p in ports):
            return ports


def installation_programs(*more) -> tuple:
    """The command line of the tests that make and run installations: --home,
    --init, --bin-dir and the further path options named in more (such as
    "--probe") as absolute paths, then the arguments left for unittest."""
    parser = argparse.ArgumentParser()
    names = ["--home", "--init", "--bin-dir", *more]
    for name in names:
        parser.add_argument(name, required=True)
    args, rest = parser.parse_known_args()
    return (*(os.path.abspath(getattr(args, n[2:].replace("-", "_"))) for n in names), rest)


def room_env(folder: str) -> dict:
    """The settings of an installation's room.env, by name."""
    values = {}
    with open(os.path.join(folder, "room.env")) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                key, _, value = line.partition("=")
                values[key] = value
    return values


def wait_listening(port: int, proc: subprocess.Popen, timeout: float = 10.0) -> None:
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"server exited with status {proc.returncode} before listening")
        with contextlib.suppress(OSError):
            with socket.create_connection(("127.0.0.1", port), timeout=0.5):
                return
        time.sleep(0.02)
    raise RuntimeError(f"nothing listens on port {port} after {timeout} s")


def wait_udp_answer(port: int, proc: subprocess.Popen, request: bytes, answers, what: str,
                    timeout: float = 10.0) -> None:
    """Sends `request` to a UDP port on loopback until a reply for which
    `answers(reply)` holds comes back; fails early when `proc` exits."""
    deadline = time.monotonic() + timeout
    with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
        s.settimeout(0.2)
        while time.monotonic() < deadline:
            if proc.poll() is not None:
                raise RuntimeError(f"{what} exited with status {proc.returncode} before answering on UDP")
            with contextlib.suppress(OSError):
                s.sendto(request, ("127.0.0.1", port))
                if answers(s.recvfrom(2048)[0]):
                    return
            time.sleep(0.02)
    raise RuntimeError(f"no answer from {what} on UDP port {port} after {timeout} s")


def wait_stun_udp(port: int, proc: subprocess.Popen, timeout: float = 10.0) -> None:
    """Waits until a STUN server answers a Binding request on UDP. A TURN server
    may open its UDP listeners well after its TCP one (one per relay thread), so
    a TCP connect alone does not say a UDP client will be heard."""
    request = struct.pack("!HHI", 0x0001, 0, 0x2112A442) + os.urandom(12)
    wait_udp_answer(port, proc, request, lambda reply: reply[8:20] == request[8:20], "STUN server", timeout)


def stop_process(proc: subprocess.Popen, grace: float = 5.0) -> None:
    """SIGTERM to a process this test started, SIGKILL when it has not ended
    within the grace time."""
    if proc.poll() is None:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(grace)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


class Server:
    """A server binary started on loopback with its own environment, stopped by PID."""

    def __init__(self, binary: str, env: dict, port: int, preexec_fn=None):
        self.port = port
        full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        full_env.update(env)
        self.proc = subprocess.Popen([binary], env=full_env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, preexec_fn=preexec_fn)
        wait_listening(port, self.proc)

    def status_kib(self, field: str) -> int:
        """A memory figure of the process from /proc (VmRSS, VmHWM), in KiB."""
        with open(f"/proc/{self.proc.pid}/status") as f:
            for line in f:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
        raise KeyError(field)

    def stop(self) -> tuple:
        stop_process(self.proc)
        out, err = self.proc.communicate()
        return out, err

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def request(port: int, method: str, path: str, body=None, headers=None, tls_context=None,
            timeout: float = 10.0):
    """One HTTP/1.1 request; returns (status, headers as a dict of lower-case names, body bytes)."""
    if tls_context is not None:
        conn = http.client.HTTPSConnection("127.0.0.1", port, timeout=timeout, context=tls_context)
    else:
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    try:
        if isinstance(body, (dict, list)):
            body = json.dumps(body)
        if isinstance(body, str):
            body = body.encode()
        conn.request(method, path, body=body, headers=headers or {})
        resp = conn.getresponse()
        data = resp.read()
        return resp.status, {k.lower(): v for k, v in resp.getheaders()}, data
    finally:
        conn.close()


def raw_exchange(port: int, data: bytes, timeout: float = 10.0) -> bytes:
    """Sends bytes as they are and reads until the server closes (or the time-out)."""
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        s.sendall(data)
        chunks = []
        with contextlib.suppress(socket.timeout, ConnectionResetError):
            while True:
                chunk = s.recv(65536)
                if not chunk:
                    break
                chunks.append(chunk)
        return b"".join(chunks)


def self_signed_certificate(directory: str, ip: str = "127.0.0.1") -> tuple:
    """A certificate and key for ip made by the openssl command; returns their paths."""
    cert = os.path.join(directory, "cert.pem")
    key = os.path.join(directory, "key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                    "-nodes", "-keyout", key, "-out", cert, "-days", "2", "-subj", "/CN=vinu test",
                    "-addext", f"subjectAltName=IP:{ip}"],
                   check=True, capture_output=True)
    return cert, key


# Room directory requests.

def registration(admin: Ed25519Key, endpoint: str, timestamp: int, room_hash=None,
                 send_key=True) -> dict:
    room_hash = admin.room_hash if room_hash is None else room_hash
    signed = (room_hash + endpoint + str(timestamp)).encode()
    body = {"room_hash": room_hash, "endpoint": endpoint, "timestamp": timestamp,
            "signature": b64(admin.sign(signed))}
    if send_key:
        body["admin_public_key"] = admin.public_b64
    return body


# A small synchronous WebSocket client on plain sockets, so tests see every
# opcode, ping and close code, and a connection closed without a close frame.

class WebSocketClosed(Exception):
    def __init__(self, code=None, reason=""):
        super().__init__(f"closed: code={code} reason={reason!r}")
        self.code = code
        self.reason = reason


class WsClient:
    OP_TEXT, OP_BINARY, OP_CLOSE, OP_PING, OP_PONG = 1, 2, 8, 9, 10

    def __init__(self, port: int, path: str = "/ws", timeout: float = 10.0, answer_pings: bool = True,
                 tls_context=None, server_hostname=None):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        if tls_context is not None:
            self.sock = tls_context.wrap_socket(self.sock, server_hostname=server_hostname)
        self.answer_pings = answer_pings
        self.pings = 0
        self.buf = b""
        key = b64(os.urandom(16))
        self.sock.sendall((f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1:{port}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = self._read_until(b"\r\n\r\n")
        status = head.split(b"\r\n", 1)[0]
        if b" 101 " not in status:
            raise RuntimeError(f"upgrade refused: {head!r}")
        accept = base64.b64encode(hashlib.sha1(
            (key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        if accept not in head:
            raise RuntimeError("bad Sec-WebSocket-Accept")

    def _read_until(self, marker: bytes) -> bytes:
        while marker not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise WebSocketClosed()
            self.buf += chunk
        head, self.buf = self.buf.split(marker, 1)
        return head + marker

    def _read_exact(self, n: int) -> bytes:
        while len(self.buf) < n:
            chunk = self.sock.recv(max(65536, n - len(self.buf)))
            if not chunk:
                raise WebSocketClosed()
            self.buf += chunk
        data, self.buf = self.buf[:n], self.buf[n:]
        return data

    def send_frame(self, opcode: int, payload: bytes, fin: bool = True) -> None:
        self.sock.sendall(self.encode_frame(opcode, payload, fin))

    @staticmethod
    def encode_frame(opcode: int, payload: bytes, fin: bool = True) -> bytes:
        """One masked client frame, for tests that send several in one write."""
        header = bytes([(0x80 if fin else 0) | opcode])
        n = len(payload)
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 65536:
            header += bytes([0x80 | 126]) + n.to_bytes(2, "big")
        else:
            header += bytes([0x80 | 127]) + n.to_bytes(8, "big")
        mask = os.urandom(4)
        masked = bytes(b ^ mask[i % 4] for i, b in enumerate(payload)) if n < 4096 else \
            _mask_fast(payload, mask)
        return header + mask + masked

    def send_text(self, text) -> None:
        self.send_frame(self.OP_TEXT, text.encode() if isinstance(text, str) else text)

    def send_binary(self, data: bytes) -> None:
        self.send_frame(self.OP_BINARY, data)

    def send_json(self, obj) -> None:
        self.send_text(json.dumps(obj, separators=(",", ":")))

    def recv(self, deadline=None):
        """The next data message as (opcode, bytes); answers pings on the way.
        Raises WebSocketClosed with the close code (None without a close frame),
        socket.timeout when the monotonic deadline passes first."""
        message, first_op = b"", None
        while True:
            if deadline is not None:
                left = deadline - time.monotonic()
                if left <= 0:
                    raise socket.timeout()
                self.sock.settimeout(left)
            b0, b1 = self._read_exact(2)
            op, fin = b0 & 0x0F, b0 & 0x80
            n = b1 & 0x7F
            if n == 126:
                n = int.from_bytes(self._read_exact(2), "big")
            elif n == 127:
                n = int.from_bytes(self._read_exact(8), "big")
            payload = self._read_exact(n)
            if op == self.OP_PING:
                self.pings += 1
                if self.answer_pings:
                    self.send_frame(self.OP_PONG, payload)
                continue
            if op == self.OP_PONG:
                continue
            if op == self.OP_CLOSE:
                code = int.from_bytes(payload[:2], "big") if len(payload) >= 2 else None
                raise WebSocketClosed(code, payload[2:].decode(errors="replace"))
            if first_op is None:
                first_op = op
            message += payload
            if fin:
                return first_op, message

    def messages_for(self, seconds: float) -> list:
        """Reads (answering pings) for the given time; returns the data messages."""
        deadline = time.monotonic() + seconds
        got = []
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return got
            try:
                got.append(self.recv(deadline))
            except socket.timeout:
                return got

    def recv_json(self):
        op, data = self.recv()
        return json.loads(data)

    def expect_closed(self, timeout: float):
        """Waits for the end of the connection; returns the close code or None."""
        self.sock.settimeout(timeout)
        try:
            while True:
                self.recv()
        except WebSocketClosed as closed:
            return closed.code
        except (ConnectionResetError, BrokenPipeError):
            return None

    def close(self):
        with contextlib.suppress(OSError):
            self.sock.close()


def _mask_fast(payload: bytes, mask: bytes) -> bytes:
    n = len(payload)
    key = (mask * (n // 4 + 1))[:n]
    return (int.from_bytes(payload, "big") ^ int.from_bytes(key, "big")).to_bytes(n, "big")


class Device:
    """A device key that connects to the messenger and completes the handshake."""

    def __init__(self, key: Ed25519Key = None):
        self.key = key or Ed25519Key()

    @property
    def pub(self) -> str:
        return self.key.public_b64

    def handshake_response(self, challenge: dict, timestamp=None, queue_reset=False,
                           offline_queue=True) -> dict:
        ts = int(time.time()) if timestamp is None else timestamp
        nonce = base64.b64decode(challenge["nonce"])
        signed = nonce + str(ts).encode() + (b"|VINU-RESET-QUEUE-v1" if queue_reset else b"")
        return {"type": "HANDSHAKE_RESPONSE", "client_public_key": self.pub, "nonce": challenge["nonce"],
                "timestamp": ts, "signature": b64(self.key.sign(signed)), "queue_reset": queue_reset,
                "offline_queue": offline_queue}

    def connect(self, port: int, **kwargs):
        """Connects and completes the handshake; returns (client, HANDSHAKE_OK message)."""
        answer_pings = kwargs.pop("answer_pings", True)
        ws = WsClient(port, answer_pings=answer_pings, tls_context=kwargs.pop("tls_context", None),
                      server_hostname=kwargs.pop("server_hostname", None))
        challenge = ws.recv_json()
        assert challenge["type"] == "HANDSHAKE_CHALLENGE", challenge
        ws.send_json(self.handshake_response(challenge, **kwargs))
        ok = ws.recv_json()
        assert ok["type"] == "HANDSHAKE_OK", ok
        return ws, ok

    def call_connect(self, port: int, call_key: bytes, inbox_updates=False, **kwargs):
        """Opens the call channel with a proof made with the room's call access key;
        returns (client, HANDSHAKE_OK message)."""
        ws = WsClient(port, path="/api/v1/calls/ws", answer_pings=kwargs.pop("answer_pings", True))
        challenge = ws.recv_json()
        response = self.handshake_response(challenge, **kwargs)
        text = f"VINU call channel v2\n{response['nonce']}\n{response['timestamp']}\n{self.pub}".encode()
        response["call_proof"] = b64(hmac.new(call_key, text, hashlib.sha256).digest())
        response["inbox_updates"] = inbox_updates
        ws.send_json(response)
        ok = ws.recv_json()
        assert ok["type"] == "HANDSHAKE_OK", ok
        return ws, ok

    def call_hello(self, room_hash: str, dh: bytes, timestamp=None) -> dict:
        ts = int(time.time()) if timestamp is None else timestamp
        text = f"VINU call hello v2\n{room_hash}\n{self.pub}\n{b64(dh)}\n{ts}".encode()
        return {"type": "CALL_HELLO", "pub": self.pub, "dh": b64(dh), "timestamp": ts,
                "signature": b64(self.key.sign(text))}

    def call_packet(self, room_hash: str, recipient: str, ciphertext: str, timestamp=None) -> dict:
        ts = int(time.time()) if timestamp is None else timestamp
        p = {"type": "CALL_PACKET", "room": room_hash, "sender": self.pub, "recipient": recipient,
             "sender_dh": "c2Q=", "recipient_dh": "cmQ=", "timestamp": ts, "nonce": uuid.uuid4().hex,
             "ciphertext": ciphertext, "mac": "bWFj"}
        text = "\n".join(["VINU call packet v2", p["room"], p["sender"], p["recipient"], p["sender_dh"],
                          p["recipient_dh"], str(ts), p["nonce"], p["ciphertext"], p["mac"]]).encode()
        p["signature"] = b64(self.key.sign(text))
        return p

    def chat(self, recipient: str = "", room_hash: str = "", queue=None, msg_id=None, data="c2VjcmV0") -> dict:
        header = {"msg_id": msg_id or str(uuid.uuid4()), "room_hash": room_hash, "sender_pubkey": self.pub,
                  "nonce_iv": "aXY=", "ratchet_public_key": "cms=", "n": 1, "pn": 0,
                  "timestamp": int(time.time())}
        payload = {"encrypted_data": data, "auth_tag": "dGFn"}

        def esc(s):
            return s.replace("%", "%25").replace("|", "%7C")

        transcript = "|".join([esc(header["msg_id"]), esc(header["nonce_iv"]), esc(header["sender_pubkey"]),
                               esc(header["room_hash"]), esc(header["ratchet_public_key"]), str(header["n"]),
                               str(header["pn"]), str(header["timestamp"]), esc(payload["encrypted_data"]),
                               esc(payload["auth_tag"])])
        frame = {"type": "CHAT_MESSAGE", "header": header, "payload": payload,
                 "signature": b64(self.key.sign(transcript.encode()))}
        if recipient:
            frame["recipient_pubkey"] = recipient
        if queue is not None:
            frame["queue"] = queue
        return frame


def access_request(device: "Device", room_hash: str, call_key: bytes, action: str, data: dict,
                   timestamp=None, nonce=None) -> dict:
    """A signed access API request: Ed25519 over the access text, HMAC-SHA256 proof with the call key."""
    ts = int(time.time()) if timestamp is None else timestamp
    nonce = nonce or uuid.uuid4().hex
    data_json = json.dumps(data)
    text = "\n".join(["VINU access v1", room_hash, action, device.pub, str(ts), nonce,
                      hashlib.sha256(data_json.encode()).hexdigest()]).encode()
    return {"action": action, "pub": device.pub, "timestamp": ts, "nonce": nonce, "data_json": data_json,
            "signature": b64(device.key.sign(text)),
            "proof": b64(hmac.new(call_key, text, hashlib.sha256).digest())}


class S3rver:
    """An s3rver (tests/peers/s3rver, installed by scripts/bootstrap) on a free
    loopback port with its own folder and one bucket; stopped on exit."""

    def __init__(self, peer_dir: str, data_dir: str, bucket: str):
        self.log_path = os.path.join(data_dir, "s3rver.log")
        self.log = open(self.log_path, "w+")
        # s3rver makes its continuation tokens with DES, which OpenSSL 3 keeps
        # in its legacy provider: without it a second page of a listing fails.
        self.proc = subprocess.Popen(
            ["node", "--openssl-legacy-provider", os.path.join(peer_dir, "node_modules", ".bin", "s3rver"),
             "-d", os.path.join(data_dir, "data"), "-a", "127.0.0.1", "-p", "0", "--configure-bucket", bucket],
            stdout=self.log, stderr=subprocess.STDOUT)
        deadline = time.monotonic() + 30
        self.host = None
        while self.host is None:
            assert time.monotonic() < deadline and self.proc.poll() is None, "s3rver did not start"
            self.log.seek(0)
            found = re.search(r"listening on (127\.0\.0\.1:\d+)", self.log.read())
            if found:
                self.host = found.group(1)
            else:
                time.sleep(0.05)

    def stop(self):
        stop_process(self.proc)
        self.log.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
