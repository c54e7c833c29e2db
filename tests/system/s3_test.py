#!/usr/bin/python3
"""The object-store client (through vinu_s3_probe) checked from outside:

- ReferenceSigner: presigned GET and PUT links equal, byte for byte, those
  that Debian's botocore computes for the same keys, inputs and fixed time.
- Store: against a real s3rver started here on 127.0.0.1 with a temporary
  folder: uploads with curl through presigned PUT links, downloads through
  presigned GET links, stat, remove and a listing of more than one page.
- Unreachable: a store that is down and one that accepts and never answers
  give an error within the timeout.

Usage: s3_test.py --probe <vinu_s3_probe> --s3rver <tests/peers/s3rver> [TestCase ...]
"""
import argparse
import datetime
import http.client
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
from unittest import mock

import botocore.session
from botocore.config import Config

import vinu_client as vc

PROBE = None
S3RVER = None
EXAMPLE_KEYS = ("AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY")
STORE_KEYS = ("S3RVER", "S3RVER")  # the only keys s3rver knows


def probe(*args, timeout=60):
    env = dict(os.environ, S3_ACCESS_KEY=STORE_KEYS[0], S3_SECRET_KEY=STORE_KEYS[1])
    started = time.monotonic()
    p = subprocess.run([PROBE, *args], capture_output=True, text=True, timeout=timeout, env=env)
    return p.returncode, p.stdout.strip(), time.monotonic() - started


def presign(cases):
    """Our links for the cases, one per case (or "error: ...")."""
    with tempfile.NamedTemporaryFile("w", suffix=".json", delete=False) as f:
        json.dump(cases, f)
    try:
        code, out, _ = probe("presign", f.name)
    finally:
        os.unlink(f.name)
    assert code == 0, out
    lines = out.split("\n")
    assert len(lines) == len(cases), out
    return lines


def reference_link(case):
    """botocore's link for a case, at the case's time."""
    scheme = "https" if case["tls"] else "http"
    client = botocore.session.get_session().create_client(
        "s3", region_name=case["region"], endpoint_url=f"{scheme}://{case['host']}",
        aws_access_key_id=case["accessKey"], aws_secret_access_key=case["secretKey"],
        config=Config(signature_version="s3v4", s3={"addressing_style": "path"}))
    params = {"Bucket": case["bucket"], "Key": case["key"]}
    operation = "get_object" if case["method"] == "GET" else "put_object"
    if "contentLength" in case:
        params["ContentLength"] = case["contentLength"]
    # As botocore's own tests do: its signer reads the time from datetime.
    with mock.patch("botocore.auth.datetime") as dt:
        dt.datetime.utcnow.return_value = datetime.datetime.utcfromtimestamp(case["now"])
        return client.generate_presigned_url(operation, Params=params, ExpiresIn=case["lifetime"])


class ReferenceSigner(unittest.TestCase):
    KEYS = ["test.txt", "a b.txt", "dir/sub dir/file", "\u00fcn\u00efc\u00f6d\u00e9/\u65e5\u672c.bin",
            "a+b=c&d", "~tilde~", "/leading//double/", "percent%41", "emoji \U0001F600", "*'()!$,;:@[]",
            "quote\"'<>", "tab\there", "x" * 1024]

    def cases(self):
        base = {"accessKey": EXAMPLE_KEYS[0], "secretKey": EXAMPLE_KEYS[1], "region": "us-east-1",
                "bucket": "examplebucket", "now": 1369353600, "lifetime": 86400}
        places = [{"host": "127.0.0.1:9000", "tls": False},
                  {"host": "s3.example.org", "tls": True},
                  {"host": "[::1]:9443", "tls": True}]
        out = []
        for i, key in enumerate(self.KEYS):
            place = places[i % len(places)]
            for method, length in [("GET", None), ("PUT", None), ("PUT", 0), ("PUT", 5 * 1024 * 1024)]:
                case = dict(base, **place, key=key, method=method)
                if length is not None:
                    case["contentLength"] = length
                out.append(case)
        # Other keys, regions, times and lifetimes, including both ends.
        out.append(dict(base, host="127.0.0.1:9000", tls=False, key="k", method="GET", lifetime=1,
                        accessKey="S3RVER", secretKey="S3RVER", region="eu-central-1", bucket="media"))
        out.append(dict(base, host="127.0.0.1:9000", tls=False, key="k", method="PUT", lifetime=604800,
                        now=1709251199, region="ap-southeast-2", bucket="my.media-2", contentLength=1))
        out.append(dict(base, host="storage.example.org:8443", tls=True, key="late/night", method="GET",
                        now=4102444799, secretKey="+/=secret with spaces"))
        return out

    def test_links_equal_botocore(self):
        cases = self.cases()
        ours = presign(cases)
        for case, link in zip(cases, ours):
            with self.subTest(key=case["key"], method=case["method"], length=case.get("contentLength")):
                self.assertEqual(link, reference_link(case))
        # The signed length shows in the link exactly when it was given.
        for case, link in zip(cases, ours):
            signed = re.search(r"X-Amz-SignedHeaders=([^&]*)", link).group(1)
            self.assertEqual(signed, "content-length%3Bhost" if "contentLength" in case else "host")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def curl(method, url, body_file=None, extra=()):
    args = ["curl", "-sS", "--globoff", "-X", method, "-o", "-", "-w", "\n%{http_code}", *extra]
    if body_file is not None:
        args += ["--data-binary", "@" + body_file, "-H", "Content-Type:"]
    p = subprocess.run(args + [url], capture_output=True, timeout=30)
    assert p.returncode == 0, p.stderr
    body, _, status = p.stdout.rpartition(b"\n")
    return int(status), body


class Store(unittest.TestCase):
    BUCKET = "media"

    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.store = vc.S3rver(S3RVER, cls.dir.name, cls.BUCKET)
        cls.host = cls.store.host
        cls.log = cls.store.log

    @classmethod
    def tearDownClass(cls):
        cls.store.stop()
        cls.dir.cleanup()

    def link(self, method, key, length=None, now=None, lifetime=600, keys=STORE_KEYS):
        case = {"host": self.host, "tls": False, "accessKey": keys[0], "secretKey": keys[1],
                "region": "us-east-1", "now": int(time.time()) if now is None else now, "method": method,
                "bucket": self.BUCKET, "key": key, "lifetime": lifetime}
        if length is not None:
            case["contentLength"] = length
        (url,) = presign([case])
        assert url.startswith("http://"), url
        return url

    def body_file(self, data):
        path = os.path.join(self.dir.name, "body")
        with open(path, "wb") as f:
            f.write(data)
        return path

    def test_upload_download_stat_remove(self):
        for key, data in [("photos/a b \u00fc+~.jpg", os.urandom(70000)), ("plain", b"hello"), ("empty", b"")]:
            with self.subTest(key=key):
                # Upload through a link that fixes the length, with exactly that length.
                status, _ = curl("PUT", self.link("PUT", key, length=len(data)), self.body_file(data))
                self.assertEqual(status, 200)
                status, body = curl("GET", self.link("GET", key))
                self.assertEqual((status, body), (200, data))
                self.assertEqual(probe("stat", self.host, self.BUCKET, key, "5000")[:2], (0, str(len(data))))
                self.assertEqual(probe("remove", self.host, self.BUCKET, key, "5000")[:2], (0, "removed"))
                self.assertEqual(probe("stat", self.host, self.BUCKET, key, "5000")[:2], (1, "error: not found"))
                status, _ = curl("GET", self.link("GET", key))
                self.assertEqual(status, 404)
                # Removing what is already gone succeeds.
                self.assertEqual(probe("remove", self.host, self.BUCKET, key, "5000")[:2], (0, "removed"))
        # A link without a length takes any length.
        for data in [b"x", os.urandom(1000)]:
            status, _ = curl("PUT", self.link("PUT", "any-length"), self.body_file(data))
            self.assertEqual(status, 200)
            self.assertEqual(probe("stat", self.host, self.BUCKET, "any-length", "5000")[:2], (0, str(len(data))))

    def test_store_refuses_expired_links_and_unknown_keys(self):
        now = int(time.time())
        cases = [
            (dict(now=now - 120, lifetime=60), 403),  # expired a minute ago
            (dict(now=now - 30, lifetime=60), 200),
            (dict(keys=("SOMEONE", "ELSE")), 403),
        ]
        status, _ = curl("PUT", self.link("PUT", "kept"), self.body_file(b"kept"))
        self.assertEqual(status, 200)
        for kwargs, expected in cases:
            with self.subTest(**{k: str(v) for k, v in kwargs.items()}):
                status, _ = curl("GET", self.link("GET", "kept", **kwargs))
                self.assertEqual(status, expected)

    def test_list_every_page(self):
        # 1,100 objects: more than the 1,000 a page holds. Put directly, which
        # s3rver allows without a signature, to keep the test quick.
        started = int(time.time())
        expected = {f"many/{i:04d}" + (" &<>\"'\u00e9" if i % 100 == 0 else ""): i % 7 for i in range(1100)}
        statuses = []

        def put(keys):
            conn = http.client.HTTPConnection(self.host, timeout=30)
            for key in keys:
                conn.request("PUT", f"/{self.BUCKET}/" + urllib.parse.quote(key, safe="/~"), body=b"x" * expected[key])
                response = conn.getresponse()
                response.read()
                statuses.append(response.status)
            conn.close()

        keys = sorted(expected)
        workers = [threading.Thread(target=put, args=(keys[i::4],)) for i in range(4)]
        for t in workers:
            t.start()
        for t in workers:
            t.join()
        self.assertEqual(statuses, [200] * len(expected))
        finished = int(time.time()) + 1
        code, out, _ = probe("list", self.host, self.BUCKET, "30000")
        self.assertEqual(code, 0, out)
        listed = [o for o in json.loads(out) if o["key"].startswith("many/")]
        self.assertEqual({o["key"]: o["size"] for o in listed}, expected)
        self.assertEqual(len(listed), 1100)
        for o in listed:
            self.assertTrue(started - 1 <= o["lastModified"] <= finished, o)
        # The listing took a second page, asked for with the first page's token.
        self.log.flush()
        self.log.seek(0)
        self.assertRegex(self.log.read(), r"\?continuation-token=[^& ]+&list-type=2 200")


class Unreachable(unittest.TestCase):
    def assert_every_operation_fails(self, host, timeout_ms, at_least):
        for args in [("stat", host, "media", "k"), ("remove", host, "media", "k"), ("list", host, "media")]:
            with self.subTest(op=args[0]):
                code, out, elapsed = probe(*args, str(timeout_ms))
                self.assertEqual(code, 1)
                self.assertTrue(out.startswith("error: s3 " + args[0]), out)
                self.assertGreaterEqual(elapsed, at_least)
                # The probe's own start and exit take a moment besides the timeout.
                self.assertLess(elapsed, timeout_ms / 1000 + 1.5)

    def test_store_down(self):
        self.assert_every_operation_fails(f"127.0.0.1:{free_port()}", 3000, 0)

    def test_store_that_never_answers(self):
        listener = socket.socket()
        listener.bind(("127.0.0.1", 0))
        listener.listen(16)
        held = []

        def accept():
            while True:
                try:
                    conn, _ = listener.accept()
                except OSError:
                    return
                held.append(conn)  # read nothing, answer nothing

        threading.Thread(target=accept, daemon=True).start()
        try:
            self.assert_every_operation_fails("127.0.0.1:%d" % listener.getsockname()[1], 1500, 1.4)
        finally:
            listener.close()
            for c in held:
                c.close()


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--probe", required=True)
    parser.add_argument("--s3rver", required=True)
    args, rest = parser.parse_known_args()
    PROBE = args.probe
    S3RVER = args.s3rver
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
