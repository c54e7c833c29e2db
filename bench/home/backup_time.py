#!/usr/bin/python3
"""Backup and restore of a full state folder: a real installation (made by
vinu-home-init) whose mailbox holds 64 MiB in 4,090 records (4,096 files in
all, the most a backup takes). For each run: `vinu-home -backup` and
`vinu-home -restore` (wall time and peak resident memory from wait4), beside
the two parts they cannot avoid, measured alone in the same run: one Argon2id
derivation with the backup's parameters (libargon2 through python3-argon2,
the library vinu-home links) and `zip -r -q` of the same folder to a file on
the same disk. Targets: each operation under 2 x (Argon2id + zip), peak memory
under 4 x the archive.

    python3 bench/home/backup_time.py [--bin build/release/bin] [--runs 5]
"""
import argparse
import os
import shutil
import socket
import statistics
import subprocess
import tempfile
import time

from argon2.low_level import Type, hash_secret_raw

PASSWORD = b"benchmark backup password\n"
MAILBOX_BYTES = 64 * 1024 * 1024
RECORDS = 4090


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def measured(cmd, stdin=None):
    """(seconds, peak resident KiB) of one child process."""
    start = time.perf_counter()
    p = subprocess.Popen(cmd, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    p.stdin.write(stdin or b"")
    p.stdin.close()
    _, status, usage = os.wait4(p.pid, 0)
    elapsed = time.perf_counter() - start
    err = p.stderr.read().decode()
    p.stderr.close()
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{cmd[0]} failed: {err}")
    return elapsed, usage.ru_maxrss


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/release/bin")
    ap.add_argument("--runs", type=int, default=5)
    args = ap.parse_args()
    home = os.path.abspath(os.path.join(args.bin, "vinu-home"))
    init = os.path.abspath(os.path.join(args.bin, "vinu-home-init"))
    rows = {"argon2id": [], "zip -r -q": [], "backup": [], "restore": []}
    peaks = {"backup": [], "restore": []}
    here = os.path.dirname(os.path.abspath(__file__))
    with tempfile.TemporaryDirectory(prefix=".bench-backup-", dir=os.path.join(here, "..", "..")) as tmp:
        room = os.path.join(tmp, "room")
        made = subprocess.run([init, "-public-ip", "127.0.0.1", "-data-dir", room, "-bin-dir", args.bin,
                               "-port", str(free_port()), "-messenger-listen", f"127.0.0.1:{free_port()}",
                               "-discovery-listen", f"127.0.0.1:{free_port()}", "-local-certificate",
                               "selfsigned"], capture_output=True, text=True)
        if made.returncode != 0:
            raise SystemExit(made.stderr)
        # Encrypted frames do not compress: random bytes stand for them.
        mailbox = os.path.join(room, "queue", "bench")
        os.makedirs(mailbox)
        size = MAILBOX_BYTES // RECORDS
        for i in range(RECORDS):
            with open(os.path.join(mailbox, f"{i:05d}.rec"), "wb") as f:
                f.write(os.urandom(size if i else size + MAILBOX_BYTES - size * RECORDS))
        files = sum(len(names) for _, _, names in os.walk(room))
        archive_bytes = 0
        for run in range(args.runs):
            start = time.perf_counter()
            hash_secret_raw(b"benchmark backup password", os.urandom(16), time_cost=3, memory_cost=65536,
                            parallelism=2, hash_len=32, type=Type.ID)
            rows["argon2id"].append(time.perf_counter() - start)
            baseline = os.path.join(tmp, f"baseline-{run}.zip")
            rows["zip -r -q"].append(measured(["sh", "-c", f"cd '{room}' && zip -r -q '{baseline}' ."])[0])
            backup = os.path.join(tmp, f"room-{run}.vinubak")
            seconds, peak = measured([home, "-config", os.path.join(room, "home.json"), "-backup", backup],
                                     PASSWORD)
            rows["backup"].append(seconds)
            peaks["backup"].append(peak)
            archive_bytes = os.path.getsize(backup) - 52
            restored = os.path.join(tmp, f"restored-{run}")
            seconds, peak = measured([home, "-restore", backup, "-restore-directory", restored], PASSWORD)
            rows["restore"].append(seconds)
            peaks["restore"].append(peak)
            for path in (baseline, backup):
                os.remove(path)
            shutil.rmtree(restored)

    med = {k: statistics.median(v) for k, v in rows.items()}
    budget = 2 * (med["argon2id"] + med["zip -r -q"])
    print(f"state folder: {files} files, mailbox {MAILBOX_BYTES // 2**20} MiB in {RECORDS} records; "
          f"archive {archive_bytes / 2**20:.1f} MiB; {args.runs} runs (median)")
    for name in ("argon2id", "zip -r -q"):
        print(f"{name:<10} {med[name]:7.3f} s")
    for name in ("backup", "restore"):
        peak = statistics.median(peaks[name]) * 1024
        print(f"{name:<10} {med[name]:7.3f} s  ({med[name] / budget * 2:.2f} x (argon2id + zip); target < 2)   "
              f"peak {peak / 2**20:6.1f} MiB ({peak / archive_bytes:.2f} x archive; target < 4)")


if __name__ == "__main__":
    main()
