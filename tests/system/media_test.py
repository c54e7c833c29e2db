"""vinu-messenger's media in HEAVY mode against a real object store (s3rver,
started here on 127.0.0.1): links from the messenger, uploads and downloads
with curl straight to the store, staged groups, imported objects, restarts
that keep every lease, and a store that is not there.

Usage: media_test.py --binary <vinu-messenger> --s3rver <tests/peers/s3rver>
Run with /usr/bin/python3 (Debian's interpreter, which has the modules)."""

import argparse
import json
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.parse
import uuid

import vinu_client as vc

BINARY = None
S3RVER = None
BUCKET = "media-bucket"
ROOM = "ab" * 32


def curl(method, url, data=None):
    args = ["curl", "-sS", "--globoff", "-X", method, "-o", "-", "-w", "\n%{http_code}"]
    if data is not None:
        args += ["--data-binary", "@-", "-H", "Content-Type:"]
    p = subprocess.run(args + [url], input=data, capture_output=True, timeout=30)
    assert p.returncode == 0, p.stderr
    body, _, status = p.stdout.rpartition(b"\n")
    return int(status), body


class Media(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="vinu-media-")
        self.store = vc.S3rver(S3RVER, self.dir, BUCKET)
        self.queue_dir = os.path.join(self.dir, "queue")

    def tearDown(self):
        self.store.stop()
        shutil.rmtree(self.dir, ignore_errors=True)

    def env(self, **more):
        env = {"ROOM_HASH": ROOM, "SERVER_MODE": "HEAVY", "MINIO_ENDPOINT": self.store.host,
               "MINIO_ACCESS_KEY": "S3RVER", "MINIO_SECRET_KEY": "S3RVER", "MINIO_BUCKET": BUCKET,
               "MINIO_PUBLIC_ENDPOINT": f"http://{self.store.host}/s3/", "OFFLINE_QUEUE_DIR": self.queue_dir}
        env.update(more)
        return env

    def start(self, **more):
        port = vc.free_port()
        return vc.Server(BINARY, dict(self.env(**more), LISTEN_ADDR=f"127.0.0.1:{port}"), port)

    def session(self, server, device=None):
        ws, ok = (device or vc.Device()).connect(server.port)
        self.addCleanup(ws.close)
        return ok["session_token"]

    def link(self, server, token, **query):
        status, headers, raw = vc.request(server.port, "GET", "/api/v1/media/upload-url?" + urllib.parse.urlencode(query),
                                          headers={"Authorization": "Bearer " + token})
        return status, (json.loads(raw) if status == 200 else raw)

    def finish(self, server, token, timeout=10, **body):
        status, _, raw = vc.request(server.port, "POST", "/api/v1/media/finish", body=json.dumps(body),
                                    headers={"Authorization": "Bearer " + token}, timeout=timeout)
        return status, (json.loads(raw) if status == 200 else raw)

    def test_staged_group_life(self):
        with self.start() as server:
            alice, bob = self.session(server), self.session(server)
            group = str(uuid.uuid4())
            files = [group, str(uuid.uuid4()), str(uuid.uuid4())]
            data = {f: os.urandom(1000 + i) for i, f in enumerate(files)}
            links = {}
            for f in files:
                status, answer = self.link(server, alice, file_id=f, group_id=group, bytes=len(data[f]),
                                           staged="true", retention_sec=604800)
                self.assertEqual(status, 200, answer)
                self.assertEqual(list(answer), ["file_id", "upload_url", "download_url", "expires_at",
                                                "available_until"])
                self.assertTrue(answer["upload_url"].startswith(f"http://{self.store.host}/{BUCKET}/{f}?"))
                links[f] = answer
            # Bob asks to upload Alice's file: he gets a download link only.
            status, other = self.link(server, bob, file_id=files[1])
            self.assertEqual((status, other["upload_url"]), (200, ""))

            for f in files[:2]:
                self.assertEqual(curl("PUT", links[f]["upload_url"], data[f])[0], 200)
            self.assertEqual(self.finish(server, alice, group_id=group, action="commit", count=2)[0], 409)
            self.assertEqual(self.finish(server, alice, group_id=group, action="commit", count=3)[0], 409,
                             "one part missing")
            self.assertEqual(curl("PUT", links[files[2]]["upload_url"], data[files[2]])[0], 200)
            before = int(time.time())
            status, done = self.finish(server, alice, group_id=group, action="commit", count=3)
            self.assertEqual(status, 200, done)
            self.assertGreaterEqual(done["available_until"], before + 604800)
            for f in files:
                status, answer = self.link(server, bob, file_id=f, intent="download")
                self.assertEqual((status, answer["available_until"]), (200, done["available_until"]))
                self.assertEqual(curl("GET", answer["download_url"]), (200, data[f]))

    def test_abort_imported_objects_and_restart(self):
        legacy = str(uuid.uuid4())
        # Objects put there before the messenger: s3rver takes unsigned requests.
        self.assertEqual(curl("PUT", f"http://{self.store.host}/{BUCKET}/{legacy}", b"old")[0], 200)
        self.assertEqual(curl("PUT", f"http://{self.store.host}/{BUCKET}/notes.txt", b"x")[0], 200)
        kept = str(uuid.uuid4())
        alice_device = vc.Device()
        with self.start() as server:
            alice, bob = self.session(server, alice_device), self.session(server)
            status, old = self.link(server, bob, file_id=legacy)
            self.assertEqual((status, old["upload_url"]), (200, ""), "imported: nobody's, only downloadable")
            self.assertEqual(curl("GET", old["download_url"]), (200, b"old"))
            self.assertEqual(self.link(server, bob, file_id="notes.txt", intent="download")[0], 400)

            status, first = self.link(server, alice, file_id=kept, bytes=5, retention_sec=0)
            self.assertEqual((status, first["available_until"]), (200, 0))
            self.assertEqual(curl("PUT", first["upload_url"], b"12345")[0], 200)

            aborted = str(uuid.uuid4())
            self.assertEqual(self.link(server, alice, file_id=aborted, bytes=3, staged="true")[0], 200)
            status, answer = self.finish(server, alice, group_id=aborted, action="abort")
            self.assertEqual(status, 200)
            self.assertEqual(self.link(server, bob, file_id=aborted, intent="download")[0], 410)

        ledger = os.path.join(self.queue_dir, "media", "registry.json")
        self.assertEqual(oct(os.stat(ledger).st_mode & 0o777), "0o600")
        with self.start() as server:
            alice, bob = self.session(server, alice_device), self.session(server)
            # Asked again after the restart: Alice's own lease, kept as it was.
            status, again = self.link(server, alice, file_id=kept, bytes=5, retention_sec=0)
            self.assertEqual((status, again["available_until"]), (200, 0))
            self.assertNotEqual(again["upload_url"], "")
            self.assertEqual(self.link(server, alice, file_id=kept, bytes=6)[0], 409)
            self.assertEqual(self.link(server, bob, file_id=kept)[1]["upload_url"], "")

    def test_ledger_file_refused_at_start(self):
        ledger = os.path.join(self.queue_dir, "media", "registry.json")
        os.makedirs(os.path.dirname(ledger))
        lease = {"owner": "", "group": str(uuid.uuid4()), "expires": 0, "size": 1}
        for text in ['{"' + lease["group"] + '": {"owner": "", "gro', json.dumps({lease["group"]: dict(lease, x=1)})]:
            with open(ledger, "w") as f:
                f.write(text)
            port = vc.free_port()
            r = subprocess.run([BINARY], env=dict(self.env(), LISTEN_ADDR=f"127.0.0.1:{port}"), capture_output=True,
                               timeout=60)
            self.assertEqual(r.returncode, 1, text)
            with open(ledger) as f:
                self.assertEqual(f.read(), text, "never reset: the leases it holds are not forgotten")

    def test_store_that_hangs(self):
        """The store's answers take forever: a commit gives up after 30 s, and
        the chat goes on meanwhile."""
        hang = socket.socket()
        hang.bind(("127.0.0.1", 0))
        hang.listen(16)
        self.addCleanup(hang.close)
        host = "127.0.0.1:%d" % hang.getsockname()[1]
        with self.start(MINIO_ENDPOINT=host, MEDIA_IMPORT_LEGACY="false") as server:
            alice = self.session(server)
            group = str(uuid.uuid4())
            self.assertEqual(self.link(server, alice, file_id=group, bytes=3, staged="true")[0], 200)
            result = {}
            worker = threading.Thread(target=lambda: result.update(
                answer=self.finish(server, alice, timeout=60, group_id=group, action="commit", count=1),
                at=time.monotonic()))
            started = time.monotonic()
            worker.start()
            a, b = vc.Device(), vc.Device()
            wa, _ = a.connect(server.port)
            wb, _ = b.connect(server.port)
            wa.recv_json()  # b online
            wa.send_json(a.chat(room_hash=ROOM))
            self.assertEqual(wb.recv_json()["type"], "CHAT_MESSAGE")
            self.assertLess(time.monotonic() - started, 5)
            worker.join(60)
            self.assertEqual(result["answer"][0], 409)
            self.assertGreater(result["at"] - started, 25)
            wa.close()
            wb.close()

    def test_store_not_there_and_light_mode(self):
        closed = f"127.0.0.1:{vc.free_port()}"
        port = vc.free_port()
        env = dict(self.env(MINIO_ENDPOINT=closed), LISTEN_ADDR=f"127.0.0.1:{port}")
        r = subprocess.run([BINARY], env=env, capture_output=True, timeout=60)
        self.assertEqual((r.returncode, r.stdout, r.stderr), (1, b"", b""), "an access key means media is wanted")

        with self.start(MINIO_ENDPOINT=closed, MINIO_ACCESS_KEY="") as server:
            token = self.session(server)
            self.assertEqual(self.link(server, token, file_id=str(uuid.uuid4()))[0], 404)
        with self.start(SERVER_MODE="LIGHT") as server:
            token = self.session(server)
            self.assertEqual(self.link(server, token, file_id=str(uuid.uuid4()))[0], 404)
            self.assertEqual(self.finish(server, token, group_id=str(uuid.uuid4()), action="abort")[0], 404)


if __name__ == "__main__":
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--s3rver", required=True)
    args, rest = parser.parse_known_args()
    BINARY, S3RVER = args.binary, args.s3rver
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)
