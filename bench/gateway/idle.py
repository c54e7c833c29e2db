#!/usr/bin/python3
"""Holds idle TLS keep-alive connections to a proxy for the gateway benchmark.

  idle.py <port> <connections>

Opens the connections (8 at a time), makes one request on each (a path the
proxy answers itself with 404), so that each waits under the keep-alive limit,
then prints "holding N" and keeps them until standard input closes.
"""
import concurrent.futures
import resource
import socket
import ssl
import sys

port, count = int(sys.argv[1]), int(sys.argv[2])
soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE


def open_one(_):
    s = ctx.wrap_socket(socket.create_connection(("127.0.0.1", port), timeout=30))
    s.sendall(b"GET /no-such-page HTTP/1.1\r\nHost: h\r\n\r\n")
    answer = b""
    while b"\r\n\r\n" not in answer:
        chunk = s.recv(65536)
        if not chunk:
            raise RuntimeError("closed before answering")
        answer += chunk
    head, _, body = answer.partition(b"\r\n\r\n")
    length = next(int(h.split(b":")[1]) for h in head.split(b"\r\n") if h.lower().startswith(b"content-length:"))
    while len(body) < length:
        body += s.recv(65536)
    return s


with concurrent.futures.ThreadPoolExecutor(8) as pool:
    conns = list(pool.map(open_one, range(count)))
print(f"holding {len(conns)}", flush=True)
sys.stdin.read()
