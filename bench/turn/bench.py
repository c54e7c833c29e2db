"""Relayed datagrams per second, loss and memory per allocation: our relay
(vinu_relay_probe, Release build) against coturn's turnserver, in the same run,
with the same client load and the same credential scheme (time-limited user
name, HMAC-SHA1 password from a shared secret, realm "vinu-home").

The load is Debian coturn's turnutils_uclient relaying client to client (-y):
each message goes client -> relay port A -> relay port B -> client, so every
message received is one datagram relayed between two allocations on loopback.
coturn needs --allow-loopback-peers for that; ours reaches its own allocations
through its public address, which is 127.0.0.1 here.

    bench.py <vinu_relay_probe> [clients] [messages] [interval-ms] [rounds]
"""

import os
import re
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))
import turn_relay_test as t  # noqa: E402  (its STUN client and credential helper)
import vinu_client as vc  # noqa: E402

SECRET = t.SECRET


def rss_kib(pid: int) -> int:
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise KeyError("VmRSS")


class Ours:
    name = "vinu relay"

    def __init__(self, probe: str, low: int, high: int):
        self.port = vc.free_port()
        self.proc = subprocess.Popen(
            [probe, "--listen", f"127.0.0.1:{self.port}", "--public-ip", "127.0.0.1", "--min-port", str(low),
             "--max-port", str(high), "--max-allocations", str(min(256, high - low + 1)), "--secret", SECRET],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        assert self.proc.stdout.readline().strip() == "ready"

    def stop(self):
        self.proc.stdin.write("quit\n")
        self.proc.stdin.flush()
        self.proc.wait(10)


class Coturn:
    name = "coturn turnserver"

    def __init__(self, folder: str, low: int, high: int):
        self.port = vc.free_port()
        self.proc = subprocess.Popen(
            ["turnserver", "-n", "--listening-ip=127.0.0.1", "--relay-ip=127.0.0.1",
             f"--listening-port={self.port}", f"--min-port={low}", f"--max-port={high}",
             "--use-auth-secret", f"--static-auth-secret={SECRET}", "--realm=vinu-home",
             "--allow-loopback-peers", "--no-cli", "--no-tls", "--no-dtls",
             f"--db={folder}/turndb", f"--pidfile={folder}/turn.pid", f"--log-file={folder}/turn.log",
             "--simple-log"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        vc.wait_stun_udp(self.port, self.proc)

    def stop(self):
        vc.stop_process(self.proc)


def load(port: int, clients: int, messages: int, interval: int, tcp: bool) -> dict:
    user, password = t.valid_credential()
    args = ["turnutils_uclient", "-y", "-c", "-u", user, "-w", password, "-p", str(port), "-m", str(clients),
            "-n", str(messages), "-l", "172", "-z", str(interval)] + (["-t"] if tcp else []) + ["127.0.0.1"]
    start = time.monotonic()
    r = subprocess.run(args, capture_output=True, timeout=600)
    wall = time.monotonic() - start
    out = (r.stdout + r.stderr).decode(errors="replace")
    tallies = re.findall(r"tot_send_msgs=(\d+), tot_recv_msgs=(\d+)\s*$", out, re.M)
    lost = re.findall(r"Total lost packets (\d+) \(([\d.]+)%\)", out)
    sent, received = (int(tallies[-1][0]), int(tallies[-1][1])) if tallies else (0, 0)
    return {"status": r.returncode, "sent": sent, "received": received, "wall": wall,
            "rate": received / wall if wall else 0.0, "loss": float(lost[-1][1]) if lost else 100.0}


def memory_per_allocation(server, count: int) -> float:
    """RSS growth per allocation, each with one permission and one channel, held
    by `count` UDP clients at once."""
    before = rss_kib(server.proc.pid)
    clients = []
    for i in range(count):
        c = t.TurnClient(server.port, *t.valid_credential())
        answer = c.allocate()
        if answer["code"] != 0:
            raise RuntimeError(f"allocation {i} refused: {answer['code']} {answer['reason']}")
        relay_ip, relay_port = c.relayed(answer)
        c.bind(0x4000, relay_ip, relay_port)
        clients.append(c)
    time.sleep(0.5)
    after = rss_kib(server.proc.pid)
    for c in clients:
        c.call(t.REFRESH, t.attr(t.LIFETIME, b"\0\0\0\0"))
        c.close()
    return (after - before) / count


def main():
    t.PROBE = sys.argv[1]
    clients = int(sys.argv[2]) if len(sys.argv) > 2 else 10
    messages = int(sys.argv[3]) if len(sys.argv) > 3 else 5000
    interval = int(sys.argv[4]) if len(sys.argv) > 4 else 0
    rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 2
    folder = tempfile.mkdtemp(prefix="vinu-bench-turn-")
    low, high = t.port_window(300)
    servers = [Ours(sys.argv[1], low, high), None]
    low2, high2 = t.port_window(300)
    servers[1] = Coturn(folder, low2, high2)
    try:
        print(f"machine: {os.cpu_count()} cores, {os.uname().release}; peer: coturn "
              f"{subprocess.run(['turnserver', '--version'], capture_output=True, text=True).stdout.strip()}; "
              f"load: turnutils_uclient -y -c -m {clients} -n {messages} -z {interval} -l 172, loopback")
        results = {}
        for transport in ("udp", "tcp"):
            for rnd in range(rounds):
                for s in servers:  # alternate so that neither always runs on a cooler machine
                    r = load(s.port, clients, messages, interval, transport == "tcp")
                    results.setdefault((transport, s.name), []).append(r)
        print(f"{'transport':9} {'server':18} {'round':>5} {'sent':>8} {'received':>9} {'wall s':>7} "
              f"{'relayed/s':>10} {'loss %':>7}")
        for (transport, name), rs in results.items():
            for i, r in enumerate(rs):
                print(f"{transport:9} {name:18} {i + 1:>5} {r['sent']:>8} {r['received']:>9} {r['wall']:>7.2f} "
                      f"{r['rate']:>10.0f} {r['loss']:>7.2f}")
        for transport in ("udp", "tcp"):
            ours = max(r["rate"] for r in results[(transport, servers[0].name)])
            peer = max(r["rate"] for r in results[(transport, servers[1].name)])
            print(f"best relayed/s over {transport}: ours {ours:.0f}, coturn {peer:.0f}, ratio {ours / peer:.2f}")
        count = 100
        mem = [memory_per_allocation(s, count) for s in servers]
        print(f"RSS growth per allocation ({count} allocations, one channel each): ours {mem[0]:.1f} KiB, "
              f"coturn {mem[1]:.1f} KiB, ratio {mem[0] / mem[1] if mem[1] else float('inf'):.2f}")
        print(f"RSS at the end: ours {rss_kib(servers[0].proc.pid)} KiB, coturn {rss_kib(servers[1].proc.pid)} KiB")
    finally:
        for s in servers:
            s.stop()


if __name__ == "__main__":
    main()
