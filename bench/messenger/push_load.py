#!/usr/bin/python3
"""Load and accounting for the messenger's push notifications.

  push_load.py load --port P --endpoint https://127.0.0.1:Q/wake/ --log rounds.jsonl
      [--devices 256] [--frames 4] [--gaps 4,4,1,4] [--duration 0]

  256 devices attach one after the other, register <endpoint><n> for pushes and
  leave. Then each round a fresh sender queues --frames signed frames marked
  "notify" for every device, one device's frames back to back, written in one
  go, and waits for every QUEUE_STATUS; the next round starts the given number
  of seconds after the previous one started. With --duration the gaps repeat
  until that many seconds have passed. --no-notify leaves "notify" and
  "push_tag" out: the same queued frames, but no push. Each round is one line of JSON in --log
  and one line of key=value pairs on standard output.

  push_load.py report --access access.log --rounds rounds.jsonl [--label L]
      [--packets syn_fin.txt --push-port Q]

  Reads the push endpoint's access log (lines "$msec $connection_time
  $request_time $request_uri $status $http_content_length") and prints, per round,
  the pushes received, the devices reached and the rate, and over the whole
  log the shortest time between two pushes to one device and the most
  connections the endpoint had open for pushes at once.

  nginx's times come from its cached clock, updated once per turn of its event
  loop, so its intervals can be off by a few milliseconds. The packets (the
  text output of `tcpdump -tt -n` of SYN, FIN and RST on the push port) are
  exact: the messenger takes a slot before it connects and closes the socket
  before it gives the slot back, so its connections from SYN to its own FIN or
  RST lie inside its slots, and the most of them open at once cannot exceed
  the requests it had in flight.

Wall-clock time (time.time) on both sides: nginx's $msec is wall-clock too.
A fresh sender per round keeps every round under the mailbox's share for one
sender however long the run.
"""

import argparse
import hashlib
import json
import os
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tests", "system"))
from vinu_client import Device, WsClient  # noqa: E402


def register(port, endpoint, count):
    devices = []
    for n in range(count):
        d = Device()
        ws, _ = d.connect(port)
        ws.send_json({"type": "PUSH_REGISTER", "token": f"{endpoint}{n}", "muted": []})
        status = ws.recv_json()
        while status.get("type") != "PUSH_STATUS":
            status = ws.recv_json()
        if status != {"enabled": True, "type": "PUSH_STATUS"}:
            raise SystemExit(f"registration {n} refused: {status}")
        ws.close()
        devices.append(d)
    return devices


def push_round(port, devices, frames, number, notify=True):
    sender = Device()
    ws, _ = sender.connect(port)
    batch = []
    for d in devices:
        # One conversation per pair of devices, named as a client would: a
        # hash it alone can link to the conversation.
        tag = hashlib.sha256((sender.pub + d.pub).encode()).hexdigest()
        for _ in range(frames):
            f = sender.chat(recipient=d.pub, queue=True)
            if notify:
                f["notify"] = True
                f["push_tag"] = tag
            batch.append(WsClient.encode_frame(WsClient.OP_TEXT, json.dumps(f, separators=(",", ":")).encode()))
    wanted = len(batch)
    start = time.time()
    ws.sock.sendall(b"".join(batch))
    accepted = refused = 0
    while accepted + refused < wanted:
        _, data = ws.recv(time.monotonic() + 30)
        m = json.loads(data)
        if m.get("type") == "QUEUE_STATUS":
            accepted += m["accepted"] is True
            refused += m["accepted"] is not True
    end = time.time()
    ws.close()
    return {"round": number, "start": start, "queued_end": end, "frames": wanted, "accepted": accepted,
            "refused": refused}


def load(args):
    devices = register(args.port, args.endpoint, args.devices)
    # Detachment is noticed by the server after the close: let it settle so
    # that no frame finds a device still attached.
    time.sleep(0.5)
    gaps = [float(g) for g in args.gaps.split(",")]
    begin = time.monotonic()
    number = 0
    with open(args.log, "a") as log:
        while True:
            due = time.monotonic()
            r = push_round(args.port, devices, args.frames, number, notify=not args.no_notify)
            r["label"] = args.label
            log.write(json.dumps(r) + "\n")
            log.flush()
            print(f"label={args.label} round={number} frames={r['frames']} accepted={r['accepted']} "
                  f"refused={r['refused']} queue_s={r['queued_end'] - r['start']:.3f}", flush=True)
            gap = gaps[number % len(gaps)]
            number += 1
            if args.duration <= 0 and number >= len(gaps) + 1:
                break
            if args.duration > 0 and time.monotonic() - begin + gap > args.duration:
                break
            time.sleep(max(0.0, due + gap - time.monotonic()))


def read_access(path):
    pushes = []
    with open(path) as f:
        for line in f:
            parts = line.split()
            if len(parts) < 6 or not parts[3].startswith("/wake/"):
                continue
            end = float(parts[0])
            pushes.append({"end": end, "start": end - float(parts[1]), "device": parts[3], "status": parts[4],
                           "length": parts[5]})
    pushes.sort(key=lambda p: p["start"])
    return pushes


def read_packets(path, push_port):
    """The messenger's push connections as start/end pairs: its SYN, then its FIN or RST."""
    suffix = f".{push_port}:"
    open_at, done = {}, []
    with open(path) as f:
        for line in f:
            parts = line.split()
            # "<time> IP 127.0.0.1.<src> > 127.0.0.1.<dst>: Flags [S], ..."
            if len(parts) < 7 or parts[1] != "IP" or not parts[4].endswith(suffix):
                continue
            src, flags = parts[2], parts[6]
            if flags.startswith("[S") and src not in open_at:
                open_at[src] = float(parts[0])
            elif ("F" in flags or "R" in flags) and src in open_at:
                done.append({"start": open_at.pop(src), "end": float(parts[0])})
    return done, len(open_at)


def most_open(pushes):
    """The most intervals [start, end] that overlap at one instant."""
    events = sorted([(p["start"], 1) for p in pushes] + [(p["end"], -1) for p in pushes])
    open_now = peak = 0
    for _, step in events:
        open_now += step
        peak = max(peak, open_now)
    return peak


def report(args):
    pushes = read_access(args.access)
    rounds = [json.loads(line) for line in open(args.rounds) if line.strip()]
    if args.label:
        rounds = [r for r in rounds if r.get("label") == args.label]
    rounds.sort(key=lambda r: r["start"])
    # nginx's start of a connection can read a few milliseconds early (see
    # above): a push belongs to the round that started before it, give or
    # take 50 ms.
    slack = 0.05
    for i, r in enumerate(rounds):
        until = rounds[i + 1]["start"] - slack if i + 1 < len(rounds) else float("inf")
        mine = [p for p in pushes if r["start"] - slack <= p["start"] < until]
        devices = {p["device"] for p in mine}
        line = (f"label={args.label} round={r['round']} frames={r['frames']} accepted={r['accepted']} "
                f"queue_s={r['queued_end'] - r['start']:.3f} pushes={len(mine)} devices_pushed={len(devices)}")
        if mine:
            span = max(p["end"] for p in mine) - mine[0]["start"]
            line += (f" first_push_after_s={mine[0]['start'] - r['start']:.3f} push_span_s={span:.3f}"
                     f" pushes_per_s={len(mine) / span if span > 0 else 0:.0f}"
                     f" most_open={most_open(mine)}")
        print(line)
    # Pushes from other runs in the same log stay out.
    first, last = (rounds[0]["start"] - slack, rounds[-1]["start"] + 8) if rounds else (0, 0)
    window = [p for p in pushes if first <= p["start"] < last]
    by_device = {}
    for p in window:
        by_device.setdefault(p["device"], []).append(p)
    gap_start = gap_end = float("inf")
    for seen in by_device.values():
        for a, b in zip(seen, seen[1:]):
            gap_start = min(gap_start, b["start"] - a["start"])
            gap_end = min(gap_end, b["end"] - a["end"])
    statuses = sorted({p["status"] for p in window})
    lengths = sorted({p["length"] for p in window})
    fmt = lambda v: "none" if v == float("inf") else f"{v:.3f}"  # noqa: E731
    print(f"label={args.label} total pushes={len(window)} devices={len(by_device)} "
          f"min_gap_same_device_s={fmt(gap_start)} (by connection start) {fmt(gap_end)} (by log time) "
          f"most_open={most_open(window)} status={','.join(statuses)} content_length={','.join(lengths)}")
    if args.packets:
        conns, unclosed = read_packets(args.packets, args.push_port)
        conns = [c for c in conns if first <= c["start"] < last]
        took = sorted(c["end"] - c["start"] for c in conns)
        pct = lambda q: took[int(q * (len(took) - 1))] * 1000 if took else 0  # noqa: E731
        print(f"label={args.label} packets: connections={len(conns)} never_closed={unclosed} "
              f"most_open_at_once={most_open(conns)} connection_ms_p50={pct(0.5):.1f} p99={pct(0.99):.1f} "
              f"max={pct(1.0):.1f}")


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="what", required=True)
    lp = sub.add_parser("load")
    lp.add_argument("--port", type=int, required=True)
    lp.add_argument("--endpoint", required=True)
    lp.add_argument("--log", required=True)
    lp.add_argument("--label", default="push")
    lp.add_argument("--devices", type=int, default=256)
    lp.add_argument("--frames", type=int, default=4)
    lp.add_argument("--gaps", default="4,4,1,4")
    lp.add_argument("--duration", type=float, default=0)
    lp.add_argument("--no-notify", action="store_true")
    rp = sub.add_parser("report")
    rp.add_argument("--access", required=True)
    rp.add_argument("--rounds", required=True)
    rp.add_argument("--label", default="")
    rp.add_argument("--packets", default="")
    rp.add_argument("--push-port", type=int, default=0)
    a = p.parse_args()
    load(a) if a.what == "load" else report(a)


if __name__ == "__main__":
    main()
