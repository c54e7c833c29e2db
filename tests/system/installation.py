"""A whole installation for system tests: made by vinu-home-init for
127.0.0.1, run by vinu-home, and the helpers to look at its processes."""
import json
import os
import select
import ssl
import subprocess
import time

import vinu_client as vc

READY_TAIL = " (LIGHT). Ctrl+C stops its own backends and native relay.\n"


def children(pid):
    """Processes whose parent is pid, by id, with their names."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/status") as f:
                fields = dict(line.rstrip("\n").split(":\t", 1) for line in f if ":\t" in line)
        except OSError:
            continue
        if fields.get("PPid") == str(pid):
            found[int(entry)] = fields.get("Name")
    return found


def alive(pid):
    """True while any thread of the process still runs. The main thread of a
    killed process can show as a zombie while its other threads still exit
    (and still hold its sockets), so every thread is looked at."""
    try:
        tasks = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return False
    for tid in tasks:
        try:
            with open(f"/proc/{pid}/task/{tid}/status") as f:
                if not any(line.startswith("State:\tZ") or line.startswith("State:\tX") for line in f):
                    return True
        except OSError:
            continue
    return False


def wait_until(predicate, timeout, what):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if predicate():
            return
        time.sleep(0.02)
    raise AssertionError(f"not within {timeout} s: {what}")


def read_line(proc, timeout):
    """One line of the process's standard output, or None at the time limit."""
    ready, _, _ = select.select([proc.stdout], [], [], timeout)
    return proc.stdout.readline() if ready else None


class Installation:
    """A fresh installation for 127.0.0.1 made by vinu-home-init."""

    def __init__(self, home, init, bin_dir, folder, access=False, local_certificate="selfsigned"):
        self.home = home
        self.dir = os.path.join(folder, "room")
        self.ports = vc.installation_ports()
        args = ["-public-ip", "127.0.0.1", "-data-dir", self.dir, "-bin-dir", bin_dir,
                "-port", str(self.ports[0]), "-messenger-listen", f"127.0.0.1:{self.ports[1]}",
                "-discovery-listen", f"127.0.0.1:{self.ports[2]}", f"-access={'true' if access else 'false'}"]
        args += ["-local-certificate", local_certificate]
        made = subprocess.run([init, *args], capture_output=True, text=True, timeout=60)
        assert made.returncode == 0, made.stderr
        self.config = os.path.join(self.dir, "home.json")
        self.url = f"https://127.0.0.1:{self.ports[0]}"
        with open(self.config) as f:
            cert = json.load(f)["cert_file"]
        # What a device with the invitation trusts: the private authority, or
        # exactly the self-signed certificate (its own root).
        root = "local-ca.crt" if local_certificate == "ca" else cert
        self.tls = ssl.create_default_context(cafile=os.path.join(self.dir, root))

    def start(self, env=None):
        proc = subprocess.Popen([self.home, "-config", self.config], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                text=True, env=env)
        line = read_line(proc, 20)
        if line != "VINU Home ready at " + self.url + READY_TAIL:
            proc.kill()
            raise AssertionError(f"no ready line: {line!r} {proc.stderr.read()!r}")
        return proc
