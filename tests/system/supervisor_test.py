#!/usr/bin/python3
"""vinu-home running a whole installation, seen from outside: the ready line,
devices connected over TLS through the gateway, Ctrl+C and SIGTERM, a SIGKILL
of the supervisor (no backend may outlive it), a dying backend, and the
systemd unit's command line under a notification socket of the test's own.

Usage: supervisor_test.py --home <vinu-home> --init <vinu-home-init> --bin-dir <folder of the backends>
       --unit <packaging/vinu-home.service> [TestCase ...]
"""
import argparse
import os
import shlex
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

import vinu_client as vc
from installation import Installation, alive, children, read_line, wait_until

HOME = INIT = BIN_DIR = UNIT = None


class Running(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.inst = Installation(HOME, INIT, BIN_DIR, self.tmp.name)
        self.procs = []

    def tearDown(self):
        for p in self.procs:
            if p.poll() is None:
                p.kill()
                p.wait()
            p.stdout.close()
            p.stderr.close()
        self.tmp.cleanup()

    def start(self, **kw):
        proc = self.inst.start(**kw)
        self.procs.append(proc)
        kids = children(proc.pid)
        self.assertEqual(sorted(kids.values()), ["vinu-discovery", "vinu-messenger"])
        return proc, kids

    def test_stop_requests_with_devices_connected(self):
        for sig in (signal.SIGINT, signal.SIGTERM):
            with self.subTest(signal=sig.name):
                proc, kids = self.start()
                devices = []
                for _ in range(2):
                    ws, ok = vc.Device().connect(self.inst.ports[0], tls_context=self.inst.tls,
                                                 server_hostname="127.0.0.1")
                    self.assertEqual(ok["type"], "HANDSHAKE_OK")
                    devices.append(ws)
                began = time.monotonic()
                proc.send_signal(sig)
                self.assertEqual(proc.wait(10), 0, proc.stderr.read())
                self.assertLess(time.monotonic() - began, 5)
                self.assertEqual(proc.stderr.read(), "")
                for pid in kids:
                    self.assertFalse(alive(pid), kids[pid])
                for ws in devices:
                    with self.assertRaises((vc.WebSocketClosed, OSError)):
                        for _ in range(100):
                            ws.recv()
                for port in self.inst.ports:
                    with self.assertRaises(OSError):
                        socket.create_connection(("127.0.0.1", port), timeout=1).close()

    def test_no_backend_outlives_a_killed_supervisor(self):
        proc, kids = self.start()
        proc.kill()
        proc.wait()
        wait_until(lambda: not any(alive(pid) for pid in kids), 5, f"backends {kids} end")
        # Everything it held is free again (the lock included): the same
        # installation starts.
        proc, _ = self.start()
        proc.send_signal(signal.SIGTERM)
        self.assertEqual(proc.wait(10), 0)

    def test_a_dying_backend_stops_the_installation(self):
        proc, kids = self.start()
        messenger = next(pid for pid, name in kids.items() if name == "vinu-messenger")
        os.kill(messenger, signal.SIGKILL)
        self.assertEqual(proc.wait(10), 1)
        self.assertEqual(proc.stderr.read(), "vinu-messenger exited unexpectedly\n")
        wait_until(lambda: not any(alive(pid) for pid in kids), 5, "discovery ends")

    def test_a_second_supervisor_is_refused(self):
        proc, kids = self.start()
        again = subprocess.run([HOME, "-config", self.inst.config], capture_output=True, text=True, timeout=30)
        self.assertEqual((again.returncode, again.stdout), (1, ""))
        self.assertEqual(again.stderr, f"port unavailable: 0.0.0.0:{self.inst.ports[0]}\n")
        self.assertEqual(children(proc.pid), kids)
        proc.send_signal(signal.SIGINT)
        self.assertEqual(proc.wait(10), 0)


class SystemdUnit(unittest.TestCase):
    """The unit's ExecStart, run as systemd would run it: NOTIFY_SOCKET set, a
    stop is SIGTERM, the exit status decides a restart."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.inst = Installation(HOME, INIT, BIN_DIR, self.tmp.name, access=True)
        with open(UNIT) as f:
            self.unit = dict(line.rstrip("\n").split("=", 1) for line in f
                             if "=" in line and not line.startswith("#"))
        self.sock_path = os.path.join(self.tmp.name, "notify")
        self.notify = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.notify.bind(self.sock_path)
        self.proc = None

    def tearDown(self):
        if self.proc:
            if self.proc.poll() is None:
                self.proc.kill()
                self.proc.wait()
            self.proc.stdout.close()
            self.proc.stderr.close()
        self.notify.close()
        self.tmp.cleanup()

    def start_unit(self):
        self.assertEqual(self.unit["Type"], "notify")
        for option in ("NoNewPrivileges", "PrivateTmp"):
            self.assertEqual(self.unit[option], "yes")
        self.assertEqual(self.unit["ProtectSystem"], "strict")
        command = shlex.split(self.unit["ExecStart"])
        self.assertEqual(command[0], "/opt/vinu-home/bin/vinu-home")
        command[0] = HOME
        command = [self.inst.config if a == "/var/lib/vinu-home/home.json" else a for a in command]
        self.assertIn(self.inst.config, command)
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "NOTIFY_SOCKET": self.sock_path}
        self.proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)

    def next_report(self, timeout=20):
        self.notify.settimeout(timeout)
        return self.notify.recv(4096).decode()

    def reports_until(self, wanted):
        seen = []
        while not any(wanted in r for r in seen):
            seen.append(self.next_report())
        return seen

    def test_ready_then_stopping_then_status_zero(self):
        self.start_unit()
        reports = self.reports_until("READY=1")
        self.assertIn("EXTEND_TIMEOUT_USEC=30000000", reports[0])
        self.assertIsNotNone(read_line(self.proc, 10))
        kids = children(self.proc.pid)
        self.assertEqual(sorted(kids.values()), ["vinu-discovery", "vinu-messenger"])
        status, _, _ = vc.request(self.inst.ports[0], "GET", "/i/", tls_context=self.inst.tls)
        self.assertEqual(status, 200)
        self.proc.send_signal(signal.SIGTERM)
        self.assertTrue(self.next_report().startswith("STOPPING=1"))
        self.assertEqual(self.proc.wait(15), 0)
        for pid in kids:
            self.assertFalse(alive(pid))

    def test_a_dying_backend_ends_the_service_with_status_one(self):
        self.start_unit()
        self.reports_until("READY=1")
        kids = children(self.proc.pid)
        os.kill(next(p for p, n in kids.items() if n == "vinu-discovery"), signal.SIGKILL)
        self.assertEqual(self.proc.wait(15), 1)
        self.assertIn("vinu-discovery exited unexpectedly\n", self.proc.stderr.read())


def main():
    global HOME, INIT, BIN_DIR, UNIT
    parser = argparse.ArgumentParser()
    parser.add_argument("--home", required=True)
    parser.add_argument("--init", required=True)
    parser.add_argument("--bin-dir", required=True)
    parser.add_argument("--unit", required=True)
    args, rest = parser.parse_known_args()
    HOME, INIT, BIN_DIR, UNIT = (os.path.abspath(p) for p in (args.home, args.init, args.bin_dir, args.unit))
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
