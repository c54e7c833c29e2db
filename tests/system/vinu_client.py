"""An independent client for system tests: Ed25519 from Debian's python3-cryptography,
HTTP from the standard library. It shares no code with the servers it tests.

Run with /usr/bin/python3 (Debian's interpreter, which has the modules)."""

import base64
import contextlib
import hashlib
import http.client
import json
import os
import signal
import socket
import ssl
import subprocess
import time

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
    def room_hash(self) -> str:
        return hashlib.sha256(self.public).hexdigest()

    def sign(self, message: bytes) -> bytes:
        return self._private.sign(message)


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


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


class Server:
    """A server binary started on loopback with its own environment, stopped by PID."""

    def __init__(self, binary: str, env: dict, port: int):
        self.port = port
        full_env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        full_env.update(env)
        self.proc = subprocess.Popen([binary], env=full_env, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE)
        wait_listening(port, self.proc)

    def stop(self) -> tuple:
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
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
