"""Media links and the media sweep of one vinu-messenger in HEAVY mode against
an s3rver on loopback; the messenger and s3rver are started here and stopped
on exit. Output: lines of key=value pairs.

    media_load.py reserve <messenger> <s3rver dir> <work dir> [leases, default 4096] [perf.data]
    media_load.py repeat  <messenger> <s3rver dir> <work dir> [wrk seconds, default 10] [perf.data]
    media_load.py sweep   <messenger> <s3rver dir> <work dir> [leases, default 4096] [perf.data]
    media_load.py deletes <s3rver dir> <work dir> [objects, default 500]

reserve  one device asks for links to new file ids, one at a time on one
         keep-alive connection, until the ledger holds `leases`. After each
         link the same thread replaces a file of the ledger's size of that
         moment in the ledger's folder the way the ledger is written (write,
         fsync, close, rename, fsync the folder): the disk's raw rate,
         measured in the same moments. Both are reported per range of the
         ledger's lease count. With a perf.data path, under `perf record -g`
         on the messenger.
repeat   one lease, then wrk (16 connections, 2 threads) asking for links to
         it again, which writes nothing. With a perf.data path, a second wrk
         run is recorded with `perf record -g` on the messenger.
sweep    a ledger of `leases` leases that expired long ago, each with a
         100-byte object in s3rver (unsigned PUTs), then the messenger; the
         first sweep runs 60 s after the start. The bucket's folder and the
         ledger are watched every 2 ms: times from the first object gone to
         the last, and to the ledger's replacement. With a perf.data path the
         messenger runs under `perf record -g` from its start to the end.

Run with /usr/bin/python3 (Debian's interpreter, which has the modules)."""

import http.client
import json
import os
import re
import signal
import socket
import subprocess
import sys
import time
import urllib.parse
import uuid

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))
import vinu_client as vc  # noqa: E402

BUCKET = "media-bench"
ROOM = "cd" * 32
OBJECT_SUFFIX = "._S3rver_object"


def percentile(values, p):
    v = sorted(values)
    return v[min(len(v) - 1, int(p * len(v)))] if v else 0.0


def start_messenger(binary, store, work, **more):
    env = {"ROOM_HASH": ROOM, "SERVER_MODE": "HEAVY", "MINIO_ENDPOINT": store.host,
           "MINIO_ACCESS_KEY": "S3RVER", "MINIO_SECRET_KEY": "S3RVER", "MINIO_BUCKET": BUCKET,
           "MINIO_PUBLIC_ENDPOINT": f"http://{store.host}/s3/",
           "OFFLINE_QUEUE_DIR": os.path.join(work, "queue"),
           "MEDIA_STATE_FILE": os.path.join(work, "ledger", "registry.json"),
           # Large enough for every lease; the count limit is what fills.
           "MEDIA_QUOTA_BYTES": "1000000000000",
           # The device's session must outlive minutes without reading.
           "PING_INTERVAL_SEC": "600"}
    env.update(more)
    port = vc.free_port()
    return vc.Server(binary, dict(env, LISTEN_ADDR=f"127.0.0.1:{port}"), port)


class KeepAliveClient:
    """One keep-alive HTTP/1.1 connection on a plain socket: the request
    written in one send, the answer read by its Content-Length. Python's
    http.client spends about 70 us of its own on every request (measured
    against an answer the server gives at once), which would count against
    the link beside a raw replace that has no such cost."""

    def __init__(self, port, timeout=30):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.pending = b""

    @staticmethod
    def request(path, headers):
        """The bytes of a GET, made before the clock starts."""
        head = f"GET {path} HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        head += "".join(f"{name}: {value}\r\n" for name, value in headers.items())
        return (head + "\r\n").encode()

    def exchange(self, request):
        """Sends a request made by request(); the answer's status and body."""
        self.sock.sendall(request)
        while b"\r\n\r\n" not in self.pending:
            self.pending += self.recv()
        head, _, rest = self.pending.partition(b"\r\n\r\n")
        lines = head.split(b"\r\n")
        status = int(lines[0].split()[1])
        length = 0
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value)
        while len(rest) < length:
            rest += self.recv()
        self.pending = rest[length:]
        return status, rest[:length]

    def recv(self):
        data = self.sock.recv(65536)
        if not data:
            raise ConnectionError("server closed the connection")
        return data

    def close(self):
        self.sock.close()


def link_path(file_id, size):
    return "/api/v1/media/upload-url?" + urllib.parse.urlencode({"file_id": file_id, "bytes": size})


def raw_replace(folder, size):
    """One atomic replace the way the ledger is written; seconds it took."""
    data = b"x" * size
    temp = os.path.join(folder, ".raw-" + os.urandom(8).hex())
    t = time.perf_counter()
    fd = os.open(temp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, data)
    os.fsync(fd)
    os.close(fd)
    os.rename(temp, os.path.join(folder, "raw-replace.json"))
    dfd = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
    os.fsync(dfd)
    os.close(dfd)
    return time.perf_counter() - t


def reserve(binary, peer, work, leases=4096, perf_data=None):
    leases = int(leases)
    with vc.S3rver(peer, work, BUCKET) as store, start_messenger(binary, store, work) as server:
        perf = None
        if perf_data:
            perf = subprocess.Popen(["perf", "record", "-g", "-o", perf_data, "-p", str(server.proc.pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            time.sleep(0.5)
        device = vc.Device()
        ws, ok = device.connect(server.port)
        token = ok["session_token"]
        ledger = os.path.join(work, "ledger", "registry.json")
        folder = os.path.dirname(ledger)
        conn = KeepAliveClient(server.port)
        rows = []  # (leases before, link seconds, raw seconds, ledger bytes)
        reconnects = 0
        i = 0
        while i < leases:
            request = conn.request(link_path(str(uuid.uuid4()), 100), {"Authorization": "Bearer " + token})
            t = time.perf_counter()
            status, body = conn.exchange(request)
            took = time.perf_counter() - t
            if status == 401 and reconnects < 10:
                # The chat connection, never read here, was closed (slow runs
                # under perf): the same device attaches again, untimed.
                ws.close()
                ws, ok = device.connect(server.port)
                token = ok["session_token"]
                reconnects += 1
                continue
            if status != 200:
                raise SystemExit(f"link {i}: {status} {body[:200]!r}")
            size = os.stat(ledger).st_size
            rows.append((i, took, raw_replace(folder, size), size))
            i += 1
        conn.close()
        ws.close()
        if perf:
            perf.send_signal(2)
            perf.wait(timeout=60)
    print(f"session_reconnects={reconnects}", flush=True)
    bounds = [(0, 1000), (1000, 2000), (2000, 3000), (3000, leases)]
    for lo, hi in [b for b in bounds if b[0] < leases] + [(0, leases)]:
        part = [r for r in rows if lo <= r[0] < hi]
        links = [r[1] for r in part]
        raws = [r[2] for r in part]
        link_rate = len(links) / sum(links)
        raw_rate = len(raws) / sum(raws)
        print(f"leases={lo}-{hi} ledger_bytes={part[0][3]}-{part[-1][3]} links_per_s={link_rate:.0f} "
              f"link_p50_ms={percentile(links, 0.5) * 1e3:.2f} link_p99_ms={percentile(links, 0.99) * 1e3:.2f} "
              f"raw_replaces_per_s={raw_rate:.0f} raw_p50_ms={percentile(raws, 0.5) * 1e3:.2f} "
              f"raw_p99_ms={percentile(raws, 0.99) * 1e3:.2f} ratio={link_rate / raw_rate:.2f}", flush=True)


def run_wrk(port, token, file_id, seconds):
    out = subprocess.run(["wrk", "-t2", "-c16", f"-d{seconds}s", "--latency", "-H", "Authorization: Bearer " + token,
                          f"http://127.0.0.1:{port}{link_path(file_id, 100)}"],
                         capture_output=True, text=True, check=True).stdout
    rate = re.search(r"Requests/sec:\s+([\d.]+)", out).group(1)
    p50 = re.search(r"\s50%\s+(\S+)", out).group(1)
    p99 = re.search(r"\s99%\s+(\S+)", out).group(1)
    errors = re.search(r"Non-2xx or 3xx responses: (\d+)", out)
    return f"links_per_s={float(rate):.0f} p50={p50} p99={p99} non_2xx={errors.group(1) if errors else 0}"


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def repeat(binary, peer, work, seconds=10, perf_data=None):
    with vc.S3rver(peer, work, BUCKET) as store, start_messenger(binary, store, work) as server:
        ws, ok = vc.Device().connect(server.port)
        token = ok["session_token"]
        file_id = str(uuid.uuid4())
        status, _, body = vc.request(server.port, "GET", link_path(file_id, 100),
                                     headers={"Authorization": "Bearer " + token})
        assert status == 200, (status, body)
        before = os.stat(os.path.join(work, "ledger", "registry.json")).st_mtime_ns
        cpu = cpu_seconds(server.proc.pid)
        t = time.monotonic()
        line = run_wrk(server.port, token, file_id, seconds)
        used = (cpu_seconds(server.proc.pid) - cpu) / (time.monotonic() - t)
        print(f"wrk {line} messenger_cores={used:.2f}", flush=True)
        if perf_data:
            perf = subprocess.Popen(["perf", "record", "-g", "-o", perf_data, "-p", str(server.proc.pid)],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                time.sleep(0.5)
                print(f"wrk_under_perf {run_wrk(server.port, token, file_id, seconds)}", flush=True)
            finally:
                perf.send_signal(2)
                perf.wait(timeout=60)
        after = os.stat(os.path.join(work, "ledger", "registry.json")).st_mtime_ns
        print(f"ledger_written_during_repeats={'yes' if after != before else 'no'}", flush=True)
        ws.close()


def count_objects(folder):
    try:
        return sum(1 for name in os.listdir(folder) if name.endswith(OBJECT_SUFFIX))
    except FileNotFoundError:
        return 0


def sweep(binary, peer, work, leases=4096, perf_data=None):
    leases = int(leases)
    ids = [str(uuid.uuid4()) for _ in range(leases)]
    ledger = os.path.join(work, "ledger", "registry.json")
    os.makedirs(os.path.dirname(ledger), mode=0o700)
    # Expired at 1 (1970): past the links' lifetime and the grace as well, so
    # that every lease goes in the first sweep.
    with open(ledger, "w") as f:
        json.dump({i: {"owner": "", "group": i, "expires": 1, "size": 100} for i in ids}, f)
    with vc.S3rver(peer, work, BUCKET) as store:
        conn = http.client.HTTPConnection(store.host, timeout=30)
        data = os.urandom(100)
        for i in ids:
            conn.request("PUT", f"/{BUCKET}/{i}", body=data, headers={"Content-Length": "100"})
            resp = conn.getresponse()
            resp.read()
            assert resp.status == 200, resp.status
        conn.close()
        bucket_dir = os.path.join(work, "data", BUCKET)
        stored = count_objects(bucket_dir)
        ledger_bytes = os.stat(ledger).st_size
        inode = os.stat(ledger).st_ino
        t0 = time.monotonic()
        with start_messenger(binary, store, work) as server:
            perf = None
            if perf_data:
                perf = subprocess.Popen(["perf", "record", "-g", "-o", perf_data, "-p", str(server.proc.pid)],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            print(f"objects_stored={stored} ledger_bytes={ledger_bytes} started_after_s={time.monotonic() - t0:.2f}",
                  flush=True)
            first = last = replaced = None
            while time.monotonic() - t0 < 400:
                n = count_objects(bucket_dir)
                now = time.monotonic()
                if first is None and n < stored:
                    first = now
                if n == 0 and last is None:
                    last = now
                if replaced is None and os.stat(ledger).st_ino != inode:
                    replaced = now
                if last is not None and replaced is not None:
                    break
                time.sleep(0.002)
            if perf:
                perf.send_signal(2)
                perf.wait(timeout=60)
        if first is None or last is None or replaced is None:
            raise SystemExit(f"sweep not seen: first={first} last={last} replaced={replaced}")
        with open(ledger) as f:
            left = len(json.load(f))
        print(f"first_removal_after_start_s={first - t0:.2f} first_to_last_removal_s={last - first:.2f} "
              f"first_removal_to_ledger_write_s={replaced - first:.2f} removals_per_s={stored / (last - first):.0f} "
              f"leases_left={left} ledger_bytes_after={os.stat(ledger).st_size}", flush=True)


def deletes(peer, work, count=500):
    """s3rver alone: unsigned DELETEs of 100-byte objects, each on a new
    connection as the messenger's client makes them; the store's own share of
    a sweep's time."""
    count = int(count)
    ids = [str(uuid.uuid4()) for _ in range(count)]
    with vc.S3rver(peer, work, BUCKET) as store:
        conn = http.client.HTTPConnection(store.host, timeout=30)
        for i in ids:
            conn.request("PUT", f"/{BUCKET}/{i}", body=b"x" * 100, headers={"Content-Length": "100"})
            conn.getresponse().read()
        conn.close()
        times = []
        for i in ids:
            t = time.perf_counter()
            conn = http.client.HTTPConnection(store.host, timeout=30)
            conn.request("DELETE", f"/{BUCKET}/{i}", headers={"Connection": "close"})
            resp = conn.getresponse()
            resp.read()
            conn.close()
            times.append(time.perf_counter() - t)
            assert resp.status == 204, resp.status
    print(f"store_deletes={count} deletes_per_s={count / sum(times):.0f} p50_ms={percentile(times, 0.5) * 1e3:.2f} "
          f"p99_ms={percentile(times, 0.99) * 1e3:.2f}", flush=True)


if __name__ == "__main__":
    # Stopped by media.sh: leave through the context managers, which stop the
    # messenger and s3rver.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    {"reserve": reserve, "repeat": repeat, "sweep": sweep, "deletes": deletes}[sys.argv[1]](*sys.argv[2:])
