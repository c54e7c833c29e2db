#!/usr/bin/python3
"""Wall time of the one-shot operations, each beside `true` (the cost of
starting any process) in the same run, alternating so that both see the same
machine: `vinu-home -check` on a valid installation, `vinu-tls-tool` in each
mode (key and certificate creation, into a new folder every run), and a repeat
of `vinu-home -export-private-qr` with nothing changed (which must write
nothing: the images' modification times are compared), and
`vinu-home -connection-check` against a second installation that runs
meanwhile (HTTPS through its gateway on loopback, then both backends).

    python3 bench/home/operations_time.py [--bin build/release/bin] [--runs 200]
"""
import argparse
import os
import platform
import shutil
import signal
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


def stats(xs):
    xs = sorted(xs)
    return statistics.median(xs), xs[int(len(xs) * 0.95) - 1], xs[-1]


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
    tls_tool = os.path.abspath(os.path.join(args.bin, "vinu-tls-tool"))
    true = shutil.which("true")
    rows = {}
    with tempfile.TemporaryDirectory() as tmp:
        room = os.path.join(tmp, "room")
        ports = [free_port() for _ in range(3)]
        subprocess.run([init, "-public-ip", "203.0.113.7", "-data-dir", room, "-port", str(ports[0]),
                        "-messenger-listen", f"127.0.0.1:{ports[1]}", "-discovery-listen", f"127.0.0.1:{ports[2]}",
                        "-turn"], check=True, stdout=subprocess.DEVNULL)
        config = os.path.join(room, "home.json")
        check = [home, "-check", "-config", config]
        export = [home, "-export-private-qr", "-config", config]
        timed(export)
        images = [os.path.join(room, n) for n in ("owner-activation.png", "bootstrap-room.png")]
        written = [os.stat(p).st_mtime_ns for p in images]
        counter = iter(range(10 ** 9))
        commands = {
            "vinu-home -check": lambda: check,
            "vinu-tls-tool -mode ca": lambda: [tls_tool, "-ip", "203.0.113.7", "-out",
                                               os.path.join(tmp, f"ca{next(counter)}"), "-mode", "ca"],
            "vinu-tls-tool -mode selfsigned": lambda: [tls_tool, "-ip", "203.0.113.7", "-out",
                                                       os.path.join(tmp, f"ss{next(counter)}"), "-mode", "selfsigned"],
            "-export-private-qr again": lambda: export,
        }
        # A running installation for the connection check (no relay, so that
        # it needs no fixed port).
        live = os.path.join(tmp, "live")
        live_ports = [free_port() for _ in range(3)]
        subprocess.run([init, "-public-ip", "203.0.113.7", "-data-dir", live, "-port", str(live_ports[0]),
                        "-messenger-listen", f"127.0.0.1:{live_ports[1]}",
                        "-discovery-listen", f"127.0.0.1:{live_ports[2]}"], check=True, stdout=subprocess.DEVNULL)
        live_config = os.path.join(live, "home.json")
        running = subprocess.Popen([home, "-config", live_config], stdout=subprocess.PIPE, text=True)
        if not running.stdout.readline().startswith("VINU Home ready at "):
            raise SystemExit("the installation for the connection check did not start")
        commands["vinu-home -connection-check"] = lambda: [home, "-connection-check", "-config", live_config]
        timed(check), timed([true])  # warm the page cache
        for name, make in commands.items():
            ours, peer = [], []
            for _ in range(args.runs):
                ours.append(timed(make()))
                peer.append(timed([true]))
            rows[name] = (stats(ours), stats(peer))
        unchanged = [os.stat(p).st_mtime_ns for p in images] == written
        running.send_signal(signal.SIGINT)
        running.wait(10)
    print(f"# one-shot operations on {platform.node()} ({os.cpu_count()} cores), {args.runs} runs each, "
          f"alternating with `true`")
    print(f"{'command':<32} {'median ms':>10} {'p95 ms':>8} {'max ms':>8} {'true median':>12} {'ratio':>6}")
    for name, ((m, p95, mx), (tm, _, _)) in rows.items():
        print(f"{name:<32} {m:>10.2f} {p95:>8.2f} {mx:>8.2f} {tm:>12.2f} {m / tm:>5.1f}x")
    print(f"private QR images rewritten by the repeats: {'no' if unchanged else 'YES'}")


if __name__ == "__main__":
    main()
