#!/usr/bin/python3
"""vinu-home-init and vinu-home run as programs: an installation made by the
one is checked by the other, and its files are read with tools that share no
code with ours (hashlib, base64, json and the cryptography package).

Usage: home_test.py --home <vinu-home> --init <vinu-home-init> --bin-dir <folder of the backends> [TestCase ...]
"""
import base64
import hashlib
import json
import os
import re
import socket
import stat
import subprocess
import sys
import tempfile
import unittest

import vinu_client as vc

from cryptography import x509
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey

HOME = INIT = BIN_DIR = None
PUBLIC_IP = "203.0.113.7"
CHECK_LINE = ("Configuration, certificate/IP and ports checked. Public certificate trust and external "
              "reachability still require verification.\n")


def run(program, *args, cwd=None):
    p = subprocess.run([program, *args], capture_output=True, text=True, timeout=60, cwd=cwd)
    return p.returncode, p.stdout, p.stderr



def listening(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


def room_env(path):
    values = {}
    with open(path) as f:
        for line in f:
            line = line.strip()
            if line and not line.startswith("#"):
                key, _, value = line.partition("=")
                assert key not in values, key
                values[key] = value
    return values


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def snapshot(folder):
    files = {}
    for root, dirs, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            with open(path, "rb") as f:
                files[path] = (f.read(), os.stat(path).st_mode)
    return files


class Installation(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = os.path.join(self.tmp.name, "room")
        self.ports = vc.installation_ports()
        code, out, err = run(INIT, "-public-ip", PUBLIC_IP, "-data-dir", self.dir, "-bin-dir", BIN_DIR,
                             "-port", str(self.ports[0]), "-messenger-listen", f"127.0.0.1:{self.ports[1]}",
                             "-discovery-listen", f"127.0.0.1:{self.ports[2]}", "-turn")
        self.assertEqual((code, err), (0, ""))
        self.config = os.path.join(self.dir, "home.json")
        self.assertIn(self.config, out)

    def tearDown(self):
        self.tmp.cleanup()

    def test_files_hold_consistent_keys_and_are_private(self):
        self.assertEqual(stat.S_IMODE(os.stat(self.dir).st_mode), 0o700)
        for name in os.listdir(self.dir):
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(self.dir, name)).st_mode), 0o600, name)
        env = room_env(os.path.join(self.dir, "room.env"))
        # The private key's public half, the room hash and the call access key
        # all follow from the keys.
        private = base64.b64decode(env["ADMIN_PRIVKEY_B64"], validate=True)
        public = base64.b64decode(env["ADMIN_PUBKEY_B64"], validate=True)
        self.assertEqual(private[32:], public)
        derived = Ed25519PrivateKey.from_private_bytes(private[:32]).public_key().public_bytes(
            serialization.Encoding.Raw, serialization.PublicFormat.Raw)
        self.assertEqual(derived, public)
        self.assertEqual(env["ROOM_HASH"], hashlib.sha256(public).hexdigest())
        root = base64.b64decode(env["INVITE_ROOT_KEY_B64"], validate=True)
        self.assertEqual(base64.b64decode(env["CALLS_ACCESS_KEY_B64"]),
                         hashlib.sha256(b"VINU call access v1" + root).digest())
        self.assertEqual(env["SERVER_MODE"], "LIGHT")
        self.assertEqual(len(env["ACCESS_OWNER_TOKEN"]), 43)
        self.assertEqual(env["ACCESS_OWNER_CLAIM_SHA256"], hashlib.sha256(env["ACCESS_OWNER_TOKEN"].encode()).hexdigest())
        self.assertGreaterEqual(len(env["CALLS_TURN_SECRET"]), 32)

        # The certificate names the public IP alone and is pinned by the invitation.
        with open(os.path.join(self.dir, "tls.local.bundle.pem"), "rb") as f:
            bundle = f.read()
        cert = x509.load_pem_x509_certificate(bundle)
        serialization.load_pem_private_key(bundle[bundle.index(b"-----BEGIN PRIVATE KEY-----"):], None)
        sans = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        self.assertEqual([str(ip) for ip in sans.get_values_for_type(x509.IPAddress)], [PUBLIC_IP])
        self.assertEqual(sans.get_values_for_type(x509.DNSName), [])
        invite = json.loads(b64url(env["INVITE_COMPACT"][len("VINU3."):]))
        self.assertEqual(invite["tls_pin"], hashlib.sha256(cert.public_bytes(serialization.Encoding.DER)).hexdigest())
        self.assertEqual(invite["discovery_url"], f"https://{PUBLIC_IP}:{self.ports[0]}")
        self.assertEqual(invite["room_hash"], env["ROOM_HASH"])

        with open(self.config) as f:
            config = json.load(f)
        self.assertEqual(list(config), ["turn", "local_certificate", "access_enabled", "public_url", "listen",
                                        "messenger_listen", "discovery_listen", "data_dir", "cert_file",
                                        "key_file", "bin_dir"])
        self.assertEqual(config["turn"]["public_ip"], PUBLIC_IP)

    def test_check_accepts_it_and_leaves_the_ports_free(self):
        before = snapshot(self.dir)
        # From another working folder: paths are read from home.json's folder.
        code, out, err = run(HOME, "-check", "-config", self.config, cwd="/")
        self.assertEqual((code, out, err), (0, CHECK_LINE, ""))
        for port in self.ports:
            self.assertFalse(listening(port), port)
        self.assertEqual(snapshot(self.dir), before)

    def test_a_second_init_changes_nothing(self):
        before = snapshot(self.dir)
        code, out, err = run(INIT, "-public-ip", PUBLIC_IP, "-data-dir", self.dir)
        self.assertEqual(code, 1)
        self.assertEqual(err, f"data folder {self.dir} is not empty; nothing was changed\n")
        self.assertEqual(snapshot(self.dir), before)

    def test_busy_port_is_named_and_nothing_stays_open(self):
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", self.ports[1]))
            holder.listen()
            code, out, err = run(HOME, "-check", "-config", self.config)
        self.assertEqual((code, out, err), (1, "", f"port unavailable: 127.0.0.1:{self.ports[1]}\n"))
        self.assertFalse(listening(self.ports[0]))

    def test_missing_backend_is_found_before_any_port(self):
        with open(self.config) as f:
            config = json.load(f)
        config["bin_dir"] = self.tmp.name
        with open(self.config, "w") as f:
            json.dump(config, f)
        with socket.socket() as holder:
            holder.bind(("127.0.0.1", self.ports[1]))
            holder.listen()
            code, out, err = run(HOME, "-check", "-config", self.config)
        self.assertEqual((code, err), (1, "missing backend executable: vinu-messenger\n"))

    def test_hostile_files_give_one_line_and_change_nothing(self):
        cases = [
            ("home.json", b'{"public_url":"' + b"a" * (10 << 20) + b'"}'),
            ("home.json", b"[" * 100000 + b"]" * 100000),
            ("home.json", b'{"listen":"0.0.0.0:1","listen":"0.0.0.0:2"}'),
            ("home.json", b'{"public_url":"https://\xff\xfe"}'),
            ("room.env", b"ADMIN_PUBKEY_B64=\0\0\0\n"),
            ("room.env", b"K=v\n" * 100000),
        ]
        for name, content in cases:
            path = os.path.join(self.dir, name)
            with open(path, "rb") as f:
                original = f.read()
            with open(path, "wb") as f:
                f.write(content)
            before = snapshot(self.dir)
            code, out, err = run(HOME, "-check", "-config", self.config)
            self.assertEqual(code, 1, (name, content[:40]))
            self.assertEqual(err.count("\n"), 1, err)
            self.assertTrue(err.endswith("\n"), err)
            self.assertEqual(snapshot(self.dir), before)
            with open(path, "wb") as f:
                f.write(original)
        for path in (self.dir, os.path.join(self.tmp.name, "dangling")):
            if path != self.dir:
                os.symlink(os.path.join(self.tmp.name, "nowhere"), path)
            code, out, err = run(HOME, "-check", "-config", path)
            self.assertEqual(code, 1, path)
            self.assertEqual(err.count("\n"), 1, err)


class CommandLine(unittest.TestCase):
    def test_statuses(self):
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "VERSION")) as f:
            version = f.read().strip()
        code, out, err = run(HOME, "-version")
        self.assertEqual(code, 0)
        self.assertRegex(out, r"^vinu-home " + re.escape(version) + r" commit=\S+ built=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n$")
        self.assertEqual(run(HOME, "-build-info", "-service-name", "x"), (0, json.dumps({"version": version}, separators=(",", ":")) + "\n", ""))
        self.assertEqual(run(HOME, "-version", "-service-name", "x"), (1, "", "invalid VINU service instance\n"))
        code, out, err = run(HOME, "-no-such-option")
        self.assertEqual(code, 2)
        self.assertIn("-connection-check", err)
        self.assertIn("verify local HTTPS and backend listeners without external requests or secrets", err)
        code, out, err = run(HOME, "-h")
        self.assertEqual(code, 0)
        self.assertIn("-restore-directory", err)
        self.assertEqual(run(HOME, "-restore", "x.vbk"), (1, "", "-restore-directory is required\n"))


def main():
    global HOME, INIT, BIN_DIR
    HOME, INIT, BIN_DIR, rest = vc.installation_programs()
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
