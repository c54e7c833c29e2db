"""The messenger's ICE credentials from the outside: a device attached over the
chat WebSocket asks the built vinu-messenger for its TURN credential, and
Debian's coturn, sharing the TURN secret, lets turnutils_uclient allocate with
it; a coturn with another secret refuses the same credential."""

import argparse
import base64
import hashlib
import hmac
import json
import os
import random
import re
import secrets
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import vinu_client as vc

BINARY = None
ICE = "/api/v1/calls/ice"


def turn_proof(access_key: bytes, token: str, t: str) -> str:
    text = ("VINU TURN v1\n" + token + "\n" + t).encode()
    return base64.b64encode(hmac.new(access_key, text, hashlib.sha256).digest()).decode()


def free_port_range(size: int) -> tuple:
    """A window of relay ports for one turnserver; a random start keeps two runs
    on one machine apart."""
    start = random.randrange(50000, 60000 - size)
    return start, start + size - 1


class Coturn:
    """turnserver on 127.0.0.1 checking time-limited credentials made with a
    shared secret; its database, pid and log files live in the test's folder."""

    def __init__(self, folder: str, secret: str):
        self.port = vc.free_port()
        low, high = free_port_range(40)
        self.log = os.path.join(folder, f"turn-{self.port}.log")
        self.proc = subprocess.Popen(
            ["turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
             f"--listening-port={self.port}", f"--min-port={low}", f"--max-port={high}",
             "--use-auth-secret", f"--static-auth-secret={secret}", "--realm=vinu-home",
             "--allow-loopback-peers", "--no-cli", "--no-tls", "--no-dtls",
             f"--db={os.path.join(folder, f'turndb-{self.port}')}",
             f"--pidfile={os.path.join(folder, f'turn-{self.port}.pid')}",
             f"--log-file={self.log}", "--simple-log"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        vc.wait_listening(self.port, self.proc)
        vc.wait_stun_udp(self.port, self.proc)

    def log_tail(self) -> str:
        """The end of turnserver's log, to show beside a failed allocation."""
        with open(self.log, errors="replace") as f:
            return "\n--- turnserver log ---\n" + "".join(f.readlines()[-30:])

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        vc.stop_process(self.proc)


class Peer:
    """turnutils_peer: the UDP echo peer the client reaches through the relay."""

    def __init__(self):
        self.port = vc.free_port()
        self.proc = subprocess.Popen(["turnutils_peer", "-L", "127.0.0.1", "-p", str(self.port)],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self._wait_echo()

    def _wait_echo(self):
        """The echo peer must be bound before the relay forwards to it, or the
        first datagrams come back as ICMP errors and the tally falls short."""
        vc.wait_udp_answer(self.port, self.proc, b"ping", lambda reply: reply == b"ping", "turnutils_peer")

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        vc.stop_process(self.proc)


def allocate(turn_port: int, peer_port: int, username: str, password: str, tcp: bool = False):
    """One short turnutils_uclient run (5 messages over one channel); returns
    (status, output)."""
    args = ["turnutils_uclient", "-u", username, "-w", password, "-p", str(turn_port),
            "-e", "127.0.0.1", "-r", str(peer_port), "-n", "5", "-m", "1", "-l", "100", "-c"]
    if tcp:
        args.append("-t")
    r = subprocess.run(args + ["127.0.0.1"], capture_output=True, timeout=60)
    return r.returncode, (r.stdout + r.stderr).decode(errors="replace")


class IceCredentials(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        for tool in ("turnserver", "turnutils_uclient", "turnutils_peer"):
            if shutil.which(tool) is None:
                raise RuntimeError(f"{tool} is missing: run scripts/bootstrap (Debian coturn)")
        cls.folder = tempfile.mkdtemp(prefix="vinu-ice-")
        cls.secret = secrets.token_urlsafe(36)  # 48 characters
        cls.access_key = secrets.token_bytes(32)
        cls.turn_port = vc.free_port()
        cls.urls = [f"turn:127.0.0.1:{cls.turn_port}?transport=udp", f"turn:127.0.0.1:{cls.turn_port}?transport=tcp"]
        port = vc.free_port()
        cls.server = vc.Server(BINARY, {
            "LISTEN_ADDR": f"127.0.0.1:{port}", "ROOM_HASH": "cd" * 32,
            # A STUN entry and white space around the entries: only TURN servers are handed out.
            "CALLS_TURN_URLS": f" {cls.urls[0]} , stun:127.0.0.1:3478,{cls.urls[1]} ",
            "CALLS_TURN_SECRET": cls.secret,
            "CALLS_ACCESS_KEY_B64": base64.b64encode(cls.access_key).decode(),
        }, port)
        cls.port = port

    @classmethod
    def tearDownClass(cls):
        out, err = cls.server.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)
        assert (out, err) == (b"", b""), (out, err)

    def ask(self, authorization, t=None, proof=None):
        headers = {} if authorization is None else {"Authorization": authorization}
        if t is not None:
            headers["X-Vinu-Call-Time"] = t
        if proof is not None:
            headers["X-Vinu-Call-Proof"] = proof
        return vc.request(self.port, "GET", ICE, headers=headers)

    def credential(self, device: vc.Device, token: str) -> dict:
        t = str(int(time.time()))
        status, headers, body = self.ask("Bearer " + token, t, turn_proof(self.access_key, token, t))
        self.assertEqual(status, 200, body)
        self.assertEqual(headers["content-type"], "application/json")
        self.assertEqual(headers["cache-control"], "no-store")
        self.assertTrue(body.endswith(b"}\n"), body)
        answer = json.loads(body, object_pairs_hook=lambda pairs: pairs)
        self.assertEqual([k for k, _ in answer], ["expires_at", "iceServers", "iceTransportPolicy"])
        answer = dict(answer)
        self.assertEqual(answer["iceTransportPolicy"], "relay")
        self.assertEqual(len(answer["iceServers"]), 1)
        server = answer["iceServers"][0]
        self.assertEqual([k for k, _ in server], ["credential", "urls", "username"])
        server = dict(server)
        self.assertEqual(server["urls"], self.urls)
        return {"expires_at": answer["expires_at"], **server}

    def test_credential_form(self):
        device = vc.Device()
        ws, ok = device.connect(self.port)
        try:
            token = ok["session_token"]
            before = int(time.time())
            c = self.credential(device, token)
            after = int(time.time())
            # The next whole hour plus five hours, computed here from the wall clock.
            self.assertIn(c["expires_at"], {t - t % 3600 + 21600 for t in (before, after)})
            device_id = hashlib.sha256(device.pub.encode()).hexdigest()[:16]
            self.assertEqual(c["username"], f"{c['expires_at']}:{device_id}")
            self.assertRegex(c["username"], r"^\d{10}:[0-9a-f]{16}$")
            expected = base64.b64encode(hmac.new(self.secret.encode(), c["username"].encode(), hashlib.sha1).digest())
            self.assertEqual(c["credential"], expected.decode())

            t = str(int(time.time()))
            status, _, body = self.ask("Bearer " + token)  # no proof headers
            self.assertEqual((status, body), (403, b"\n"))
            self.assertEqual(self.ask("Bearer " + token, t, turn_proof(b"\0" * 32, token, t))[0], 403)
            status, headers, body = self.ask("bearer " + token, t, turn_proof(self.access_key, token, t))
            self.assertEqual((status, body), (401, b"\n"))
            self.assertNotIn("cache-control", headers)
        finally:
            ws.close()
        # The token dies with its connection; the server sees the close a moment later.
        deadline = time.monotonic() + 10
        while True:
            t = str(int(time.time()))
            status = self.ask(token, t, turn_proof(self.access_key, token, t))[0]
            if status != 200 or time.monotonic() > deadline:
                break
            time.sleep(0.02)
        self.assertEqual(status, 401)

    def test_coturn_allocates_with_the_issued_credential(self):
        device = vc.Device()
        ws, ok = device.connect(self.port)
        try:
            c = self.credential(device, ok["session_token"])
        finally:
            ws.close()
        with Peer() as peer:
            with Coturn(self.folder, self.secret) as turn:
                for tcp in (False, True):
                    status, out = allocate(turn.port, peer.port, c["username"], c["credential"], tcp=tcp)
                    self.assertEqual(status, 0, out + turn.log_tail())
                    self.assertNotIn("Cannot complete Allocation", out)
                    # The last tally counts the messages that came back from the peer.
                    tallies = re.findall(r"tot_send_msgs=(\d+), tot_recv_msgs=(\d+)\s*$", out, re.M)
                    self.assertTrue(tallies, out)
                    self.assertEqual(tallies[-1], ("5", "5"), out)

            # The same credential against a relay with another secret.
            with Coturn(self.folder, secrets.token_urlsafe(36)) as other:
                status, out = allocate(other.port, peer.port, c["username"], c["credential"])
                self.assertNotEqual(status, 0, out)
                self.assertIn("Cannot complete Allocation", out)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args, rest = parser.parse_known_args()
    BINARY = args.binary
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
