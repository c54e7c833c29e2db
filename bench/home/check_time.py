#!/usr/bin/python3
"""Wall time of `vinu-home -check` on a valid installation, beside `true` (the
cost of starting any process) in the same run, alternating the two so that
both see the same machine.

    python3 bench/home/check_time.py [--bin build/release/bin] [--runs 200]
"""
import argparse
import os
import platform
import shutil
import socket
import statistics
import subprocess
import tempfile
import time


def free_port():
    while True:
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        if not 49160 <= port <= 49200:
            return port


def timed(cmd):
    start = time.perf_counter()
    p = subprocess.run(cmd, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    elapsed = time.perf_counter() - start
    if p.returncode != 0:
        raise SystemExit(f"{cmd[0]} failed: {p.stderr.decode()}")
    return elapsed * 1000


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--bin", default="build/release/bin")
    ap.add_argument("--runs", type=int, default=200)
    args = ap.parse_args()
    home = os.path.abspath(os.path.join(args.bin, "vinu-home"))
    init = os.path.abspath(os.path.join(args.bin, "vinu-home-init"))
    true = shutil.which("true")
    with tempfile.TemporaryDirectory() as tmp:
        room = os.path.join(tmp, "room")
        ports = [free_port() for _ in range(3)]
        subprocess.run([init, "-public-ip", "203.0.113.7", "-data-dir", room, "-port", str(ports[0]),
                        "-messenger-listen", f"127.0.0.1:{ports[1]}", "-discovery-listen", f"127.0.0.1:{ports[2]}",
                        "-turn"], check=True, stdout=subprocess.DEVNULL)
        check = [home, "-check", "-config", os.path.join(room, "home.json")]
        timed(check), timed([true])  # warm the page cache
        ours, peer = [], []
        for _ in range(args.runs):
            ours.append(timed(check))
            peer.append(timed([true]))
    print(f"# vinu-home -check on {platform.node()} ({os.cpu_count()} cores), {args.runs} runs each, alternating")
    print(f"{'command':<22} {'median ms':>10} {'p95 ms':>8} {'max ms':>8}")
    for name, xs in (("vinu-home -check", ours), ("true", peer)):
        xs = sorted(xs)
        print(f"{name:<22} {statistics.median(xs):>10.2f} {xs[int(len(xs) * 0.95) - 1]:>8.2f} {xs[-1]:>8.2f}")
    print(f"ratio of medians: {statistics.median(ours) / statistics.median(peer):.1f}x the start of `true`; "
          f"check work alone about {statistics.median(ours) - statistics.median(peer):.2f} ms")


if __name__ == "__main__":
    main()
