#!/usr/bin/python3
"""-backup and -restore on a real installation: a backup is refused while the
installation runs; once it is stopped, the backup file is opened with an
independent Argon2id (python3-argon2) and AES-GCM (cryptography) into a ZIP
archive that unzip and zipfile accept and that holds exactly the state folder;
the restore into a new folder starts, serves the same room, and a device with
its old key finds the frames queued for it before the backup.

Also: no copy of the password is left in the memory of a process that ran
-backup or -restore (vinu_snapshot_memory_probe searches its own memory).

Usage: backup_test.py --home <vinu-home> --init <vinu-home-init> --bin-dir <folder of the backends>
                      --probe <vinu_snapshot_memory_probe> [TestCase ...]
"""
import io
import os
import signal
import subprocess
import sys
import tempfile
import unittest
import zipfile

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

import vinu_client as vc
from installation import Installation

HOME = INIT = BIN_DIR = PROBE = None
PASSWORD = b"a backup password for the test\n"
DONE_BACKUP = "Encrypted backup created; no room keys were regenerated.\n"
DONE_RESTORE = "Backup restored into a new protected folder; no room keys were regenerated.\n"


def open_backup(path, password):
    """The plaintext archive, decrypted without any code of ours."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"VINUBAK1", data[:8]
    salt, nonce = data[8:24], data[24:36]
    key = hash_secret_raw(password, salt, time_cost=3, memory_cost=65536, parallelism=2, hash_len=32,
                          type=Type.ID)
    return AESGCM(key).decrypt(nonce, data[36:], data[:36])


def home(*args, password=PASSWORD):
    return subprocess.run([HOME, *args], input=password, capture_output=True, timeout=120)


class BackupAndRestore(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.inst = Installation(HOME, INIT, BIN_DIR, self.tmp.name)

    def tearDown(self):
        self.tmp.cleanup()

    def queue_for_offline_device(self, proc):
        """bob is seen once, then alice queues three frames for him."""
        port, tls = self.inst.ports[0], {"tls_context": self.inst.tls, "server_hostname": "127.0.0.1"}
        room = vc.room_env(self.inst.dir)["ROOM_HASH"]
        alice, bob = vc.Device(), vc.Device()
        wb, _ = bob.connect(port, **tls)
        wb.close()
        wa, _ = alice.connect(port, **tls)
        sent = []
        for i in range(3):
            frame = alice.chat(recipient=bob.pub, room_hash=room, queue=True, data=vc.b64(f"frame {i}".encode()))
            wa.send_json(frame)
            status = wa.recv_json()
            while status.get("type") != "QUEUE_STATUS":
                status = wa.recv_json()
            self.assertTrue(status["accepted"], status)
            sent.append(frame["header"]["msg_id"])
        wa.close()
        return bob, sent

    def test_backup_then_restore_serves_the_same_room(self):
        backup = os.path.join(self.tmp.name, "room.vinubak")
        proc = self.inst.start()
        try:
            bob, sent = self.queue_for_offline_device(proc)
            # Running: refused, nothing written.
            r = home("-config", self.inst.config, "-backup", backup)
            self.assertEqual((r.returncode, r.stdout, r.stderr),
                             (1, b"", b"stop this VINU installation before taking a consistent backup\n"))
            self.assertFalse(os.path.exists(backup))
        finally:
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(10), 0)
            proc.stdout.close()
            proc.stderr.close()

        r = home("-config", self.inst.config, "-backup", backup)
        self.assertEqual((r.returncode, r.stdout.decode(), r.stderr), (0, DONE_BACKUP, b""))
        self.assertEqual(os.stat(backup).st_mode & 0o777, 0o600)

        # The archive is a standard ZIP archive holding exactly the state folder.
        plain = open_backup(backup, PASSWORD.rstrip(b"\n"))
        archive = os.path.join(self.tmp.name, "plain.zip")
        with open(archive, "wb") as f:
            f.write(plain)
        self.assertEqual(subprocess.run(["unzip", "-tqq", archive]).returncode, 0)
        on_disk = {}
        for folder, dirs, files in os.walk(self.inst.dir):
            for name in files:
                path = os.path.join(folder, name)
                with open(path, "rb") as f:
                    on_disk[os.path.relpath(path, self.inst.dir)] = f.read()
        with zipfile.ZipFile(io.BytesIO(plain)) as z:
            self.assertIsNone(z.testzip())
            self.assertEqual(z.namelist(), sorted(z.namelist(), key=lambda n: n.split("/")))
            self.assertEqual({n: z.read(n) for n in z.namelist()}, on_disk)

        # A wrong password restores nothing.
        moved = os.path.join(self.tmp.name, "moved")
        r = home("-restore", backup, "-restore-directory", moved, password=b"not the password\n")
        self.assertEqual((r.returncode, r.stderr), (1, b"wrong password or damaged backup\n"))
        self.assertFalse(os.path.exists(moved))

        r = home("-restore", backup, "-restore-directory", moved)
        self.assertEqual((r.returncode, r.stdout.decode(), r.stderr), (0, DONE_RESTORE, b""))
        self.assertEqual(os.stat(moved).st_mode & 0o777, 0o700)

        # The restored installation serves the same room; bob's frames wait for him.
        restored = Installation.__new__(Installation)
        restored.__dict__.update(self.inst.__dict__)
        restored.config = os.path.join(moved, "home.json")
        proc = restored.start()
        try:
            ws, _ = bob.connect(self.inst.ports[0], tls_context=self.inst.tls, server_hostname="127.0.0.1")
            got = []
            while len(got) < len(sent):
                msg = ws.recv_json()
                if msg.get("type") == "CHAT_MESSAGE":
                    got.append(msg["header"]["msg_id"])
                    ws.send_json({"type": "QUEUE_ACK", "queue_id": msg["queue_id"]})
            self.assertEqual(sorted(got), sorted(sent))
            ws.close()
        finally:
            proc.send_signal(signal.SIGINT)
            self.assertEqual(proc.wait(10), 0)
            proc.stdout.close()
            proc.stderr.close()


class PasswordMemory(unittest.TestCase):
    """After -backup and -restore the password is nowhere in the process's
    memory, neither in use nor in memory given back to the allocator; the
    probe's control run keeps a copy and must find it.

    The sanitizer build's allocator writes over the first bytes of a freed
    block, so for a long password the search is for its last 24 bytes: an
    unwiped block is then found (checked by hand with the wipe taken out)."""

    def probe(self, *args, password):
        needle = bytes(b ^ 0xA5 for b in password[-24:]).hex()
        r = subprocess.run([PROBE, args[0], needle, *args[1:]], input=password + b"\n", capture_output=True,
                           timeout=120)
        self.assertEqual(r.returncode, 0, r.stderr)
        outcome, copies = r.stdout.decode().splitlines()
        return outcome, int(copies.split()[1])

    def test_no_copy_of_the_password_is_left(self):
        # 13 bytes fit inside a string object, where a move leaves a copy;
        # 47 bytes live in a heap block of their own.
        for password in (b"13 bytes long", b"a password of forty-seven bytes, long enough.."):
            with self.subTest(length=len(password)), tempfile.TemporaryDirectory() as tmp:
                inst = Installation(HOME, INIT, BIN_DIR, tmp)
                backup = os.path.join(tmp, "room.vinubak")
                self.assertGreaterEqual(self.probe("control", password=password)[1], 1)
                self.assertEqual(self.probe("backup", inst.config, backup, password=password), ("done", 0))
                self.assertEqual(self.probe("restore", backup, os.path.join(tmp, "moved"), BIN_DIR,
                                            password=password), ("done", 0))
                # A failure on the way is a way out too.
                self.assertEqual(self.probe("restore", backup, os.path.join(tmp, "again"), BIN_DIR,
                                            password=password[::-1]), ("wrong password or damaged backup", 0))


def main():
    global HOME, INIT, BIN_DIR, PROBE
    HOME, INIT, BIN_DIR, PROBE, rest = vc.installation_programs("--probe")
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
