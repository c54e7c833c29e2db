#!/usr/bin/python3
"""vinu-keygen run as a program, its output checked with tools that share no
code with it: Python's base64, hashlib and json, the cryptography package for
Ed25519 and certificates, and zbarimg for the QR image.

Usage: keygen_test.py --binary <vinu-keygen> [TestCase ...]
"""
import argparse
import base64
import datetime
import hashlib
import json
import os
import re
import stat
import struct
import subprocess
import sys
import tempfile
import unittest

from cryptography import x509
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey

KEYGEN = None
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "VERSION")) as _f:
    VERSION = _f.read().strip()

NORMAL_KEYS = ["ROOM_ID", "ROOM_HASH", "ADMIN_PUBKEY_B64", "ADMIN_PRIVKEY_B64", "INVITE_ROOT_KEY_B64",
               "INVITE_DH_PUBLIC_B64", "SERVER_MODE", "INVITE_COMPACT"]
JOIN_KEYS = ["JOIN_URL", "JOIN_APP"]
JSON_MEMBERS = ["admin_pubkey", "dh_public", "discovery_url", "room_hash", "root_key", "server_mode"]


def run(*args):
    p = subprocess.run([KEYGEN, *args], capture_output=True, text=True, timeout=60)
    return p.returncode, p.stdout, p.stderr


def pairs(out):
    """The KEY=VALUE lines, in order; every line must have one."""
    assert out.endswith("\n"), out
    result = []
    for line in out[:-1].split("\n"):
        key, sep, value = line.partition("=")
        assert sep == "=", line
        result.append((key, value))
    return result


def b64url(text):
    assert "=" not in text
    return base64.urlsafe_b64decode(text + "=" * (-len(text) % 4))


def decode_compact(code):
    assert code.startswith("VINU1."), code
    body = b64url(code[6:])
    assert len(body) >= 130 and body[0] == 1, body[:2]
    return {"mode": chr(body[1]), "room_hash": body[2:34], "admin": body[34:66], "root": body[66:98],
            "dh": body[98:130], "url": body[130:].decode(), "size": len(body)}


def decode_json_invite(code):
    assert code.startswith("VINU3."), code
    text = b64url(code[6:]).decode()
    return text, json.loads(text, object_pairs_hook=lambda items: items)


def scan(path):
    p = subprocess.run(["zbarimg", "--raw", "-q", path], capture_output=True, text=True, timeout=60)
    assert p.returncode == 0, f"zbarimg status {p.returncode}"
    return p.stdout.removesuffix("\n")


def png_size(path):
    with open(path, "rb") as f:
        head = f.read(24)
    assert head[:8] == b"\x89PNG\r\n\x1a\n" and head[12:16] == b"IHDR"
    return struct.unpack(">II", head[16:24])


def ca_certificate_der():
    """A private authority certificate like the one a local trust record carries."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, "VINU Home private CA")])
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name).public_key(key.public_key())
            .serial_number(x509.random_serial_number()).not_valid_before(now)
            .not_valid_after(now + datetime.timedelta(days=3650))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .sign(key, hashes.SHA256()))
    return cert.public_bytes(serialization.Encoding.DER)


class Case(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name

    def tearDown(self):
        self.tmp.cleanup()

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def ok(self, *args):
        status, out, err = run(*args)
        self.assertEqual((status, err), (0, ""), args)
        return dict(pairs(out)), [k for k, _ in pairs(out)]


class NewRoom(Case):
    def test_keys_are_a_working_room_key_set(self):
        values, keys = self.ok("-domain", "room.example", "-mode", " light ", "lab room")
        self.assertEqual(keys, NORMAL_KEYS + JOIN_KEYS)
        self.assertEqual(values["ROOM_ID"], "lab room")
        self.assertEqual(values["SERVER_MODE"], "LIGHT")
        for key, size, text_size in [("ADMIN_PUBKEY_B64", 32, 44), ("ADMIN_PRIVKEY_B64", 64, 88),
                                     ("INVITE_ROOT_KEY_B64", 32, 44), ("INVITE_DH_PUBLIC_B64", 32, 44)]:
            self.assertEqual(len(values[key]), text_size, key)
            self.assertEqual(len(base64.b64decode(values[key], validate=True)), size, key)

        public = base64.b64decode(values["ADMIN_PUBKEY_B64"])
        private = base64.b64decode(values["ADMIN_PRIVKEY_B64"])
        self.assertEqual(values["ROOM_HASH"], hashlib.sha256(public).hexdigest())
        # The private form is the seed followed by the public key, and the pair signs.
        self.assertEqual(private[32:], public)
        signer = Ed25519PrivateKey.from_private_bytes(private[:32])
        self.assertEqual(signer.public_key().public_bytes(serialization.Encoding.Raw,
                                                          serialization.PublicFormat.Raw), public)
        message = b"VINU access v1\nroom"
        signature = signer.sign(message)
        verifier = Ed25519PublicKey.from_public_bytes(public)
        verifier.verify(signature, message)
        with self.assertRaises(InvalidSignature):
            verifier.verify(signature, message + b"!")

    def test_compact_code_carries_the_printed_keys(self):
        for domain, url in [("room.example", "https://room.example"), ("https://203.0.113.9:8443/", "https://203.0.113.9:8443"),
                            ("room.example//", "https://room.example/"), ("", "")]:
            with self.subTest(domain=domain):
                values, keys = self.ok("-domain", domain)
                code = values["INVITE_COMPACT"]
                body = decode_compact(code)
                self.assertEqual(body["mode"], "H")
                self.assertEqual(body["room_hash"].hex(), values["ROOM_HASH"])
                self.assertEqual(body["admin"], base64.b64decode(values["ADMIN_PUBKEY_B64"]))
                self.assertEqual(body["root"], base64.b64decode(values["INVITE_ROOT_KEY_B64"]))
                self.assertEqual(body["dh"], base64.b64decode(values["INVITE_DH_PUBLIC_B64"]))
                self.assertEqual(body["url"], url.rstrip("/"))
                if url:
                    self.assertEqual(keys, NORMAL_KEYS + JOIN_KEYS)
                    self.assertEqual(values["JOIN_URL"], url + "/i/#" + code)
                    self.assertEqual(values["JOIN_APP"], "vinu://join/" + code)
                else:
                    self.assertEqual(keys, NORMAL_KEYS)
                    self.assertEqual((body["size"], len(code)), (130, 180))

    def test_every_run_makes_new_keys(self):
        first, _ = self.ok()
        second, _ = self.ok()
        for key in NORMAL_KEYS[1:6]:
            self.assertNotEqual(first[key], second[key], key)


class EmitJoin(Case):
    def test_existing_keys_give_the_same_code(self):
        room, _ = self.ok("-domain", "room.example", "-mode", "LIGHT")
        values, keys = self.ok("-emit-join", "-admin-pub", room["ADMIN_PUBKEY_B64"], "-room-hash", room["ROOM_HASH"],
                               "-root", room["INVITE_ROOT_KEY_B64"], "-dh", room["INVITE_DH_PUBLIC_B64"],
                               "-domain", "https://room.example", "-mode", "light")
        self.assertEqual(keys, ["INVITE_COMPACT"] + JOIN_KEYS)
        for key in ["INVITE_COMPACT"] + JOIN_KEYS:
            self.assertEqual(values[key], room[key], key)

    def test_malformed_values_fail_with_their_word(self):
        room, _ = self.ok()
        good = {"-admin-pub": room["ADMIN_PUBKEY_B64"], "-room-hash": room["ROOM_HASH"],
                "-root": room["INVITE_ROOT_KEY_B64"], "-dh": room["INVITE_DH_PUBLIC_B64"]}
        needs = "-emit-join needs -admin-pub -room-hash -root -dh\n"
        cases = [
            ({"-room-hash": room["ROOM_HASH"][:63]}, "compact: room_hash\n"),
            ({"-room-hash": room["ROOM_HASH"] + "00"}, "compact: room_hash\n"),
            ({"-room-hash": "g" * 64}, "compact: room_hash\n"),
            ({"-admin-pub": room["ADMIN_PUBKEY_B64"][:-1]}, "compact: admin\n"),
            ({"-admin-pub": base64.b64encode(bytes(31)).decode()}, "compact: admin\n"),
            ({"-admin-pub": room["ADMIN_PUBKEY_B64"].replace("=", "")}, "compact: admin\n"),
            ({"-root": base64.b64encode(bytes(33)).decode()}, "compact: root\n"),
            ({"-root": "not base64!"}, "compact: root\n"),
            ({"-dh": room["ROOM_HASH"]}, "compact: dh\n"),
            ({"-dh": "%%%"}, "compact: dh\n"),
            ({"-admin-pub": "x", "-dh": "x"}, "compact: admin\n"),
            ({"-admin-pub": " "}, needs),
            ({"-room-hash": ""}, needs),
            ({"-root": "\t"}, needs),
            ({"-dh": "\n"}, needs),
        ]
        for change, err in cases:
            with self.subTest(change=change):
                args = ["-emit-join"]
                for option, value in {**good, **change}.items():
                    args += [option, value]
                self.assertEqual(run(*args), (1, "", err))
        self.assertEqual(run("-emit-join", "-root", "x"), (1, "", needs))


class JsonInvitation(Case):
    def check_invitation(self, trust_text, member, value):
        trust = self.write("trust.json", trust_text)
        values, keys = self.ok("-domain", "room.example//", "-tls-trust", trust)
        self.assertEqual(keys, NORMAL_KEYS + JOIN_KEYS)
        code = values["INVITE_COMPACT"]
        text, members = decode_json_invite(code)
        self.assertEqual([k for k, _ in members], JSON_MEMBERS + [member, "v"])
        got = dict(members)
        self.assertEqual(got, {
            "admin_pubkey": values["ADMIN_PUBKEY_B64"], "dh_public": values["INVITE_DH_PUBLIC_B64"],
            "discovery_url": "https://room.example/", "room_hash": values["ROOM_HASH"],
            "root_key": values["INVITE_ROOT_KEY_B64"], "server_mode": "HEAVY", member: value, "v": 3})
        self.assertEqual(text, json.dumps(dict(members), separators=(",", ":")))
        self.assertEqual(values["JOIN_URL"], "https://room.example//i/#" + code)
        self.assertEqual(values["JOIN_APP"], "vinu://join/" + code)

    def test_pin_record(self):
        pin = hashlib.sha256(b"server certificate").hexdigest()
        self.check_invitation('{\n  "tls_pin": "%s"\n}' % pin, "tls_pin", pin)

    def test_authority_record(self):
        ca = base64.b64encode(ca_certificate_der()).decode()
        self.check_invitation(json.dumps({"tls_ca": ca, "note": "ignored"}), "tls_ca", ca)

    def test_bad_records(self):
        missing = self.path("missing.json")
        cases = [
            ('{"tls_ca":"QUJD","tls_pin":"ab"}', "invalid TLS trust file\n"),
            ('{}', "invalid TLS trust file\n"),
            ('{"tls_ca":"","tls_pin":""}', "invalid TLS trust file\n"),
            ('tls_pin=ab', "invalid TLS trust file\n"),
            ('{"tls_pin":"ab"', "invalid TLS trust file\n"),
            ('', "invalid TLS trust file\n"),
            ('{"tls_pin":7}', "invalid TLS trust file\n"),
        ]
        for text, err in cases:
            with self.subTest(text=text):
                self.assertEqual(run("-tls-trust", self.write("t.json", text)), (1, "", err))
        self.assertEqual(run("-tls-trust", missing), (1, "", f"open {missing}: No such file or directory\n"))


class JoinAssets(Case):
    def check_assets(self, folder, code):
        self.assertEqual(scan(os.path.join(folder, "qr.png")), "vinu://join/" + code)
        self.assertEqual(png_size(os.path.join(folder, "qr.png")), (512, 512))
        with open(os.path.join(folder, "invite.js")) as f:
            self.assertEqual(f.read(), 'window.VINU_INVITE="%s";\n' % code)
        for name in ["qr.png", "invite.js"]:
            self.assertEqual(stat.S_IMODE(os.stat(os.path.join(folder, name)).st_mode), 0o644, name)
        self.assertEqual(sorted(os.listdir(folder)), ["invite.js", "qr.png"])

    def test_compact_code(self):
        folder = self.path("new/join")
        values, _ = self.ok("-qr", folder, "-domain", "room.example")
        self.assertEqual(stat.S_IMODE(os.stat(folder).st_mode), 0o755)
        self.check_assets(folder, values["INVITE_COMPACT"])

    def test_json_invitation_with_authority(self):
        trust = self.write("trust.json", json.dumps({"tls_ca": base64.b64encode(ca_certificate_der()).decode()}))
        folder = self.path("join")
        values, _ = self.ok("-qr", folder, "-tls-trust", trust, "-domain", "203.0.113.9")
        self.assertTrue(values["INVITE_COMPACT"].startswith("VINU3."))
        self.check_assets(folder, values["INVITE_COMPACT"])

    def test_unwritable_folder(self):
        blocker = self.write("blocker", "x")
        for folder in [blocker, os.path.join(blocker, "join")]:
            with self.subTest(folder=folder):
                status, out, err = run("-qr", folder, "-domain", "room.example")
                self.assertEqual(status, 1)
                # The lines were printed before the files failed.
                self.assertEqual([k for k, _ in pairs(out)], NORMAL_KEYS + JOIN_KEYS)
                self.assertEqual(err, f"qr: mkdir {blocker}: not a directory\n")


class CommandLine(Case):
    def test_version_only_first(self):
        for args in [["-version"], ["--version"], ["-version", "-no-such-option"]]:
            with self.subTest(args=args):
                status, out, err = run(*args)
                self.assertEqual((status, err), (0, ""))
                self.assertRegex(out, r"^vinu-keygen %s commit=\S+ built=\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n$"
                                 % re.escape(VERSION))
        status, out, err = run("-mode", "LIGHT", "-version")
        self.assertEqual((status, out), (2, ""))
        self.assertTrue(err.startswith("flag provided but not defined: -version\nUsage of vinu-keygen:\n"), err)

    def test_usage_and_statuses(self):
        helps = ["public host without scheme (JOIN_URL / discovery)", "LIGHT or HEAVY",
                 "write qr.png and invite.js into this directory",
                 "public local TLS trust.json for a VINU3 invitation",
                 "encode existing keys; do not generate a new room", "ADMIN_PUBKEY_B64 for -emit-join",
                 "ROOM_HASH for -emit-join", "INVITE_ROOT_KEY_B64 for -emit-join",
                 "INVITE_DH_PUBLIC_B64 for -emit-join"]
        cases = [(["-help"], 0), (["-h"], 0), (["-bogus"], 2), (["-mode"], 2), (["-emit-join=perhaps"], 2)]
        for args, want in cases:
            with self.subTest(args=args):
                status, out, err = run(*args)
                self.assertEqual((status, out), (want, ""))
                self.assertIn("Usage of vinu-keygen:\n", err)
                for text in helps:
                    self.assertIn("\t" + text, err)
        self.assertEqual(run("-mode", "medium"), (1, "", "mode must be LIGHT or HEAVY\n"))


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    args, rest = parser.parse_known_args()
    KEYGEN = args.binary
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
