"""Frames the messenger accepted into its mailbox survive a SIGKILL.

Each round: several senders queue frames for one offline recipient as fast as they
can; the messenger is killed with SIGKILL at a random moment; it is restarted on
the same folder (the start must never fail on a half-written file); the recipient
connects and acknowledges its way through the mailbox. Every frame whose
QUEUE_STATUS said "accepted": true before the kill must arrive, with the same
content. Run with --rounds 20 (or more) as a benchmark; CI runs a short version."""

import argparse
import json
import os
import random
import shutil
import signal
import socket
import sys
import tempfile
import threading
import time

import vinu_client as vc


def sender_loop(port, device, recipient, accepted, stop):
    try:
        ws, _ = device.connect(port)
        ws.sock.settimeout(5)
        sent = {}
        while not stop.is_set():
            frame = device.chat(recipient=recipient, queue=True, data=vc.b64(os.urandom(48)))
            sent[frame["header"]["msg_id"]] = frame
            ws.send_json(frame)
            status = ws.recv_json()
            while status.get("type") != "QUEUE_STATUS":
                status = ws.recv_json()
            if status["accepted"]:
                accepted[status["msg_id"]] = sent[status["msg_id"]]
    except (vc.WebSocketClosed, OSError, ValueError, AssertionError):
        pass  # the kill ends every sender


def drain(port, recipient_device, want):
    """Receives and acknowledges until every wanted msg_id has arrived (frames the
    server stored but could not confirm before the kill may come as well)."""
    ws, _ = recipient_device.connect(port)
    ws.sock.settimeout(10)
    got = {}
    while not all(m in got for m in want):
        msg = ws.recv_json()
        if msg.get("type") != "CHAT_MESSAGE":
            continue
        qid = msg.pop("queue_id")
        got[msg["header"]["msg_id"]] = msg
        ws.send_json({"type": "QUEUE_ACK", "queue_id": qid})
    ws.close()
    return got


def one_round(binary, queue_dir, round_no):
    port = vc.free_port()
    env = {"LISTEN_ADDR": f"127.0.0.1:{port}", "OFFLINE_QUEUE_DIR": queue_dir}
    server = vc.Server(binary, env, port)
    recipient = vc.Device()
    accepted = {}
    stop = threading.Event()
    senders = [threading.Thread(target=sender_loop, args=(port, vc.Device(), recipient.pub, accepted, stop))
               for _ in range(4)]
    for t in senders:
        t.start()
    time.sleep(random.uniform(0.2, 1.0))
    server.proc.send_signal(signal.SIGKILL)
    server.proc.wait()
    stop.set()
    for t in senders:
        t.join()
    server.stop()
    accepted_before_kill = dict(accepted)

    restarted = vc.Server(binary, env, port)  # raises if the start fails
    try:
        got = drain(port, recipient, set(accepted_before_kill))
    finally:
        restarted.stop()
    missing = [m for m in accepted_before_kill if m not in got]
    changed = [m for m in accepted_before_kill if m in got and got[m] != accepted_before_kill[m]]
    print(f"round {round_no}: accepted {len(accepted_before_kill)} before the kill, delivered {len(got)}, "
          f"missing {len(missing)}, changed {len(changed)}", flush=True)
    return not missing and not changed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--rounds", type=int, default=2)
    args = parser.parse_args()
    ok = True
    for r in range(args.rounds):
        queue_dir = tempfile.mkdtemp(prefix="vinu-durability-")
        try:
            ok = one_round(args.binary, queue_dir, r + 1) and ok
        finally:
            shutil.rmtree(queue_dir, ignore_errors=True)
    print("PASS" if ok else "FAIL")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
