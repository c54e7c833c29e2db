#!/usr/bin/python3
"""vinu-home -connection-check against a real running installation: both local
trust modes pass with the exact report; a stopped backend, a certificate for
another address, an expired certificate and a pin that does not match each
fail with their message. The failing cases point the check at a copy of
home.json (or at a stand-in HTTPS server) so that the real installation keeps
running meanwhile.

Usage: connection_check_test.py --home <vinu-home> --init <vinu-home-init> --bin-dir <folder> [TestCase ...]
"""
import argparse
import datetime
import ipaddress
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import NameOID

import vinu_client as vc
from installation import Installation

HOME = INIT = BIN_DIR = None


def check(config):
    p = subprocess.run([HOME, "-connection-check", "-config", config], capture_output=True, text=True, timeout=30)
    return p.returncode, p.stdout, p.stderr


def report(url):
    return json.dumps({"backends": True, "external_access": "not_tested", "local_https": True, "public_url": url},
                      separators=(",", ":")) + "\n"


def make_certificate(folder, name, ip, expired=False):
    """A self-signed P-256 certificate and key for ip (made with the
    cryptography package, which can back-date it): valid for 30 days from now,
    or, when expired, for one day ending a year ago."""
    key = ec.generate_private_key(ec.SECP256R1())
    subject = x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, "test")])
    now = datetime.datetime.now(datetime.timezone.utc)
    start = now - datetime.timedelta(days=366 if expired else 1)
    end = now - datetime.timedelta(days=365) if expired else now + datetime.timedelta(days=30)
    cert = (x509.CertificateBuilder().subject_name(subject).issuer_name(subject).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(start).not_valid_after(end)
            .add_extension(x509.SubjectAlternativeName([x509.IPAddress(ipaddress.ip_address(ip))]), critical=False)
            .sign(key, hashes.SHA256()))
    cert_path, key_path = os.path.join(folder, name + ".crt"), os.path.join(folder, name + ".key")
    with open(cert_path, "wb") as f:
        f.write(cert.public_bytes(serialization.Encoding.PEM))
    with open(key_path, "wb") as f:
        f.write(key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                  serialization.NoEncryption()))
    return cert_path, key_path


class ConnectionCheck(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
            for stream in (p.stdout, p.stderr):
                if stream:
                    stream.close()
        self.tmp.cleanup()

    def running(self, mode):
        inst = Installation(HOME, INIT, BIN_DIR, os.path.join(self.tmp.name, mode), local_certificate=mode)
        self.procs.append(inst.start())
        return inst

    def variant(self, inst, name, **changes):
        """A copy of the installation's home.json beside it, with changes."""
        with open(inst.config) as f:
            cfg = json.load(f)
        cfg.update(changes)
        path = os.path.join(inst.dir, name + ".json")
        with open(path, "w") as f:
            json.dump(cfg, f)
        return path

    def test_both_local_trust_modes_pass_from_any_folder(self):
        for mode in ("selfsigned", "ca"):
            with self.subTest(mode=mode):
                inst = self.running(mode)
                began = time.monotonic()
                code, out, err = check(inst.config)
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(out, report(inst.url))
                self.assertLess(time.monotonic() - began, 1.0)
                # Relative paths in home.json are read from its own folder,
                # wherever the operator stands.
                p = subprocess.run([HOME, "-connection-check", "-config", os.path.relpath(inst.config, "/")],
                                   capture_output=True, text=True, timeout=30, cwd="/")
                self.assertEqual((p.returncode, p.stdout), (0, report(inst.url)), p.stderr)

    def test_failures(self):
        inst = self.running("selfsigned")
        dead = vc.free_port()
        other_cert, other_key = make_certificate(self.tmp.name, "other", "127.0.0.1")
        cases = [
            ("stopped backend", self.variant(inst, "dead-discovery", discovery_listen=f"127.0.0.1:{dead}"),
             f"internal backend 127.0.0.1:{dead} unavailable: dial tcp 127.0.0.1:{dead}: "),
            ("certificate for another address",
             self.variant(inst, "other-ip", public_url=f"https://127.0.0.2:{inst.ports[0]}"),
             "local HTTPS/TLS check failed: "),
            ("pin that does not match", self.variant(inst, "other-pin", cert_file=other_cert, key_file=other_key),
             "local HTTPS/TLS check failed: "),
            ("nothing listening", self.variant(inst, "not-running", public_url=f"https://127.0.0.1:{dead}"),
             "local HTTPS/TLS check failed: "),
            ("local CA missing", self.variant(inst, "no-ca", local_certificate="ca"),
             "open " + os.path.join(inst.dir, "local-ca.crt") + ": No such file or directory"),
        ]
        for name, config, want in cases:
            with self.subTest(name):
                code, out, err = check(config)
                self.assertEqual((code, out), (1, ""), err)
                self.assertTrue(err.startswith(want), err)
                self.assertEqual(err.count("\n"), 1, err)

    def test_expired_certificate(self):
        # A stand-in HTTPS server (openssl s_server answers every GET with 200)
        # that serves an expired certificate; the pin is that same certificate,
        # so only the expiry can fail it.
        inst = self.running("selfsigned")
        cert, key = make_certificate(self.tmp.name, "expired", "127.0.0.1", expired=True)
        port = vc.free_port()
        server = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", cert, "-key", key,
                                   "-www", "-quiet"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(server)
        vc.wait_listening(port, server)
        config = self.variant(inst, "expired", public_url=f"https://127.0.0.1:{port}", cert_file=cert, key_file=key)
        code, out, err = check(config)
        self.assertEqual((code, out), (1, ""))
        self.assertTrue(err.startswith("local HTTPS/TLS check failed: "), err)
        self.assertIn("expired", err)
        # The same server with a valid certificate passes that step: the
        # failure above was the expiry.
        server.send_signal(signal.SIGTERM)
        server.wait()
        good_cert, good_key = make_certificate(self.tmp.name, "valid", "127.0.0.1")
        server = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", good_cert,
                                   "-key", good_key, "-www", "-quiet"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.procs.append(server)
        vc.wait_listening(port, server)
        config = self.variant(inst, "valid", public_url=f"https://127.0.0.1:{port}", cert_file=good_cert,
                              key_file=good_key)
        code, out, err = check(config)
        self.assertEqual((code, err), (0, ""))
        self.assertEqual(out, report(f"https://127.0.0.1:{port}"))


def main():
    global HOME, INIT, BIN_DIR
    parser = argparse.ArgumentParser()
    parser.add_argument("--home", required=True)
    parser.add_argument("--init", required=True)
    parser.add_argument("--bin-dir", required=True)
    args, rest = parser.parse_known_args()
    HOME, INIT, BIN_DIR = (os.path.abspath(p) for p in (args.home, args.init, args.bin_dir))
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
