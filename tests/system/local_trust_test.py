#!/usr/bin/python3
"""Local TLS trust and the private QR images, checked with tools that share no
code with ours: `openssl verify` and `openssl x509`, the cryptography package,
Python's ssl module as a TLS client of `openssl s_server`, and zbarimg.

Usage: local_trust_test.py --bin-dir <folder of the programs> [TestCase ...]
"""
import argparse
import base64
import datetime
import hashlib
import json
import os
import socket
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

import vinu_client as vc

from cryptography import x509
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID

BIN = None
IP = "203.0.113.7"


def tool(name):
    return os.path.join(BIN, name)


def run(*args, **kw):
    p = subprocess.run([*args], capture_output=True, text=True, timeout=60, **kw)
    return p.returncode, p.stdout, p.stderr



def zbar(path):
    code, out, err = run("zbarimg", "--quiet", "--raw", "-Sbinary", path)
    assert code == 0, err
    return out.rstrip("\n")


def room_env(path):
    values = {}
    with open(path) as f:
        for line in f:
            key, sep, value = line.strip().partition("=")
            if sep and not key.startswith("#"):
                values[key] = value
    return values


def b64url(text):
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


class TlsTool(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.tmp.cleanup()

    def make(self, mode):
        out = os.path.join(self.tmp.name, mode)
        before = datetime.datetime.now(datetime.timezone.utc).replace(microsecond=0)
        code, stdout, err = run(tool("vinu-tls-tool"), "-ip", IP, "-out", out, "-mode", mode)
        self.assertEqual((code, err), (0, ""))
        with open(os.path.join(out, "trust.json")) as f:
            trust = json.load(f)
        return out, trust, before

    def test_authority_chain_verifies_for_the_ip_only(self):
        out, trust, before = self.make("ca")
        self.assertEqual(list(trust), ["tls_ca"])
        bundle = os.path.join(out, "tls.local.bundle.pem")
        ca_file = os.path.join(out, "local-ca.crt")
        code, stdout, err = run("openssl", "verify", "-CAfile", ca_file, "-purpose", "sslserver", "-verify_ip", IP, bundle)
        self.assertEqual(code, 0, err + stdout)
        code, stdout, err = run("openssl", "verify", "-CAfile", ca_file, "-verify_ip", "203.0.113.8", bundle)
        self.assertNotEqual(code, 0)
        code, stdout, err = run("openssl", "verify", "-CAfile", ca_file, "-verify_hostname", "vinu.example", bundle)
        self.assertNotEqual(code, 0)
        with open(ca_file, "rb") as f:
            ca = x509.load_pem_x509_certificate(f.read())
        self.assertEqual(base64.b64decode(trust["tls_ca"]), ca.public_bytes(serialization_der()))
        self.assertEqual(ca.subject.rfc4514_string(), "CN=VINU Home private CA")
        bc = ca.extensions.get_extension_for_class(x509.BasicConstraints)
        self.assertTrue(bc.critical)
        self.assertEqual((bc.value.ca, bc.value.path_length), (True, None))
        ku = ca.extensions.get_extension_for_class(x509.KeyUsage).value
        self.assertTrue(ku.key_cert_sign and ku.crl_sign and not ku.digital_signature)
        self.assertIsInstance(ca.public_key(), ec.EllipticCurvePublicKey)
        self.assertEqual(ca.public_key().curve.name, "secp256r1")
        self.assertEqual(ca.not_valid_after.year, before.year + 10)
        self.check_server(bundle, before, issuer="CN=VINU Home private CA")

    def test_self_signed_certificate_is_pinned(self):
        out, trust, before = self.make("selfsigned")
        self.assertEqual(list(trust), ["tls_pin"])
        bundle = os.path.join(out, "tls.local.bundle.pem")
        der = subprocess.run(["openssl", "x509", "-in", bundle, "-outform", "DER"], capture_output=True, check=True).stdout
        self.assertEqual(trust["tls_pin"], hashlib.sha256(der).hexdigest())
        self.assertEqual(sorted(os.listdir(out)), ["tls.local.bundle.pem", "trust.json"])
        self.check_server(bundle, before, issuer="CN=VINU Home")

    def check_server(self, bundle, before, issuer):
        with open(bundle, "rb") as f:
            cert = x509.load_pem_x509_certificate(f.read())
        self.assertEqual(cert.subject.rfc4514_string(), "CN=VINU Home")
        self.assertEqual(cert.issuer.rfc4514_string(), issuer)
        sans = cert.extensions.get_extension_for_class(x509.SubjectAlternativeName).value
        self.assertEqual([(type(v), str(v.value)) for v in sans], [(x509.IPAddress, IP)])
        self.assertFalse(cert.extensions.get_extension_for_class(x509.BasicConstraints).value.ca)
        ku = cert.extensions.get_extension_for_class(x509.KeyUsage).value
        self.assertTrue(ku.digital_signature and not ku.key_cert_sign)
        eku = cert.extensions.get_extension_for_class(x509.ExtendedKeyUsage).value
        self.assertEqual(list(eku), [ExtendedKeyUsageOID.SERVER_AUTH])
        self.assertLess(cert.serial_number, 1 << 128)
        not_before = cert.not_valid_before.replace(tzinfo=datetime.timezone.utc)
        self.assertLessEqual(abs((before - datetime.timedelta(minutes=10) - not_before).total_seconds()), 5)
        self.assertEqual(cert.not_valid_after.year, before.year + 5)

    def test_second_run_keeps_the_first(self):
        out, trust, _ = self.make("selfsigned")
        code, stdout, err = run(tool("vinu-tls-tool"), "-ip", IP, "-out", out, "-mode", "selfsigned")
        self.assertEqual((code, err), (1, "existing certificate retained\n"))
        with open(os.path.join(out, "trust.json")) as f:
            self.assertEqual(json.load(f), trust)
        self.assertEqual(run(tool("vinu-tls-tool")), (1, "", "Specify -ip and -out\n"))
        code, stdout, err = run(tool("vinu-tls-tool"), "-ip", "vinu.example", "-out", os.path.join(self.tmp.name, "x"))
        self.assertEqual((code, err), (1, "literal server IP required\n"))


def serialization_der():
    from cryptography.hazmat.primitives import serialization
    return serialization.Encoding.DER


class TlsClients(unittest.TestCase):
    """A TLS server holding the bundle (openssl s_server); clients that trust the
    authority alone, or check the pin alone, connect; one that trusts neither
    is refused."""

    def serve(self, bundle):
        port = vc.free_port()
        server = subprocess.Popen(["openssl", "s_server", "-accept", f"127.0.0.1:{port}", "-cert", bundle,
                                   "-key", bundle, "-www", "-quiet"], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(server.wait)
        self.addCleanup(server.kill)
        deadline = time.monotonic() + 10
        while time.monotonic() < deadline:
            with socket.socket() as s:
                if s.connect_ex(("127.0.0.1", port)) == 0:
                    return port
            time.sleep(0.05)
        self.fail("s_server did not listen")

    def handshake(self, port, context, server_hostname=IP):
        with socket.create_connection(("127.0.0.1", port), timeout=10) as raw:
            with context.wrap_socket(raw, server_hostname=server_hostname) as tls:
                return tls.getpeercert(binary_form=True)

    def test_authority_pin_and_neither(self):
        with tempfile.TemporaryDirectory() as tmp:
            for mode in ("ca", "selfsigned"):
                out = os.path.join(tmp, mode)
                self.assertEqual(run(tool("vinu-tls-tool"), "-ip", IP, "-out", out, "-mode", mode)[0], 0)
            ca_port = self.serve(os.path.join(tmp, "ca", "tls.local.bundle.pem"))
            pin_port = self.serve(os.path.join(tmp, "selfsigned", "tls.local.bundle.pem"))

            trusts_ca = ssl.create_default_context(cafile=os.path.join(tmp, "ca", "local-ca.crt"))
            self.handshake(ca_port, trusts_ca)  # verifies the chain and the IP
            with self.assertRaises(ssl.SSLCertVerificationError):
                self.handshake(ca_port, trusts_ca, server_hostname="203.0.113.8")
            with self.assertRaises(ssl.SSLCertVerificationError):
                self.handshake(ca_port, ssl.create_default_context())  # the system's roots only
            with self.assertRaises(ssl.SSLCertVerificationError):
                self.handshake(pin_port, trusts_ca)

            with open(os.path.join(tmp, "selfsigned", "trust.json")) as f:
                pin = json.load(f)["tls_pin"]
            pins_only = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
            pins_only.check_hostname = False
            pins_only.verify_mode = ssl.CERT_NONE
            self.assertEqual(hashlib.sha256(self.handshake(pin_port, pins_only)).hexdigest(), pin)
            self.assertNotEqual(hashlib.sha256(self.handshake(ca_port, pins_only)).hexdigest(), pin)
            with self.assertRaises(ssl.SSLCertVerificationError):
                self.handshake(pin_port, ssl.create_default_context())


class Installation(unittest.TestCase):
    """vinu-home-init, then the operations of vinu-home on it."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = os.path.join(self.tmp.name, "room")
        ports = vc.installation_ports()
        self.url = f"https://{IP}:{ports[0]}"
        code, out, err = run(tool("vinu-home-init"), "-public-ip", IP, "-data-dir", self.dir, "-bin-dir", BIN,
                             "-port", str(ports[0]), "-messenger-listen", f"127.0.0.1:{ports[1]}",
                             "-discovery-listen", f"127.0.0.1:{ports[2]}")
        self.assertEqual((code, err), (0, ""))
        self.config = os.path.join(self.dir, "home.json")

    def tearDown(self):
        self.tmp.cleanup()

    def home(self, *args):
        return run(tool("vinu-home"), "-config", self.config, *args)

    def test_private_qr_images_read_back_and_are_written_once(self):
        line = "Private owner/bootstrap QR saved inside protected state. Never publish owner QR.\n"
        self.assertEqual(self.home("-export-private-qr"), (0, line, ""))
        env = room_env(os.path.join(self.dir, "room.env"))
        owner = os.path.join(self.dir, "owner-activation.png")
        bootstrap = os.path.join(self.dir, "bootstrap-room.png")
        self.assertEqual(zbar(owner), "VINUOWNER1." + env["ACCESS_OWNER_TOKEN"])
        self.assertEqual(zbar(bootstrap), env["INVITE_COMPACT"])
        for path in (owner, bootstrap):
            self.assertEqual(os.stat(path).st_mode & 0o777, 0o600)
        times = [os.stat(p).st_mtime_ns for p in (owner, bootstrap)]
        self.assertEqual(self.home("-export-private-qr"), (0, line, ""))
        self.assertEqual([os.stat(p).st_mtime_ns for p in (owner, bootstrap)], times)
        self.assertEqual([n for n in os.listdir(self.dir) if n.startswith(".qr-")], [])

    def make_initial(self):
        """The state a fresh setup with ACME leaves: no certificate yet and the
        compact invitation (made by vinu-keygen from the room's keys)."""
        os.remove(os.path.join(self.dir, "tls.local.bundle.pem"))
        with open(self.config) as f:
            config = json.load(f)
        del config["local_certificate"]
        config["cert_file"] = config["key_file"] = "tls/acme.pem"
        config["acme"] = {"email": "op@example.org", "directory": "https://acme-v02.api.letsencrypt.org/directory",
                          "accept_terms": True, "http_port": 8080}
        with open(self.config, "w") as f:
            json.dump(config, f, indent=2)
        env_path = os.path.join(self.dir, "room.env")
        env = room_env(env_path)
        code, out, err = run(tool("vinu-keygen"), "-emit-join", "-mode", "LIGHT", "-admin-pub", env["ADMIN_PUBKEY_B64"],
                             "-room-hash", env["ROOM_HASH"], "-root", env["INVITE_ROOT_KEY_B64"],
                             "-dh", env["INVITE_DH_PUBLIC_B64"], "-domain", self.url.removeprefix("https://"))
        self.assertEqual(code, 0, err)
        fresh = dict(line.split("=", 1) for line in out.splitlines())
        self.assertTrue(fresh["INVITE_COMPACT"].startswith("VINU1."))
        with open(env_path) as f:
            lines = f.read().split("\n")
        lines = [f"{k}={fresh[k]}" if k in ("INVITE_COMPACT", "JOIN_URL", "JOIN_APP") else l
                 for l in lines for k in [l.split("=", 1)[0]]]
        with open(env_path, "w") as f:
            f.write("\n".join(lines))
        return env

    def test_move_to_a_private_authority(self):
        before = self.make_initial()
        self.assertEqual(self.home("-export-private-qr")[0], 0)
        owner = os.path.join(self.dir, "owner-activation.png")
        with open(owner, "rb") as f:
            owner_png = f.read()
        code, out, err = self.home("-local-certificate", "ca")
        self.assertEqual((code, out, err),
                         (0, "Local certificate prepared; use the updated private QR with a compatible client.\n", ""))
        env = room_env(os.path.join(self.dir, "room.env"))
        code = env["INVITE_COMPACT"]
        self.assertTrue(code.startswith("VINU3."))
        self.assertEqual(env["JOIN_URL"], self.url + "/i/#" + code)
        self.assertEqual(env["JOIN_APP"], "vinu://join/" + code)
        invite = json.loads(b64url(code[len("VINU3."):]))
        self.assertEqual(invite["discovery_url"], self.url)
        self.assertEqual(invite["room_hash"], before["ROOM_HASH"])
        self.assertEqual(invite["root_key"], before["INVITE_ROOT_KEY_B64"])
        for key in ("ADMIN_PRIVKEY_B64", "ACCESS_OWNER_TOKEN", "CALLS_ACCESS_KEY_B64"):
            self.assertEqual(env[key], before[key])
        # The images follow the new invitation; the owner's does not change.
        self.assertEqual(zbar(os.path.join(self.dir, "bootstrap-room.png")), code)
        with open(owner, "rb") as f:
            self.assertEqual(f.read(), owner_png)
        with open(self.config) as f:
            config = json.load(f)
        self.assertNotIn("acme", config)
        self.assertEqual(config["local_certificate"], "ca")
        code_, out, err = run("openssl", "verify", "-CAfile", os.path.join(self.dir, "local-ca.crt"), "-verify_ip", IP,
                              os.path.join(self.dir, "tls.local.bundle.pem"))
        self.assertEqual(code_, 0, err + out)
        self.assertEqual(self.home("-check")[0], 0, self.home("-check")[2])
        # The other mode afterwards is refused.
        self.assertEqual(self.home("-local-certificate", "selfsigned"),
                         (1, "", "existing certificate retained; use explicit migration\n"))


def main():
    global BIN
    parser = argparse.ArgumentParser()
    parser.add_argument("--bin-dir", required=True)
    args, rest = parser.parse_known_args()
    BIN = os.path.abspath(args.bin_dir)
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
