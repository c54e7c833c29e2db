"""Changes the access API answered 200 survive a SIGKILL.

Each round: the owner claims a fresh room and creates invitations as fast as the API
lets it; the messenger is killed with SIGKILL at a random moment; it is restarted on
the same folder (the start must never fail on a half-written state file); the owner
lists the invitations. Every invitation whose creation was answered 200 before the
kill must be there. Run with --rounds 20 (or more) as a benchmark; CI runs a short
version."""

import argparse
import hashlib
import os
import random
import shutil
import signal
import sys
import tempfile
import threading
import time

import vinu_client as vc

ROOM = "ab" * 32


def creator(port, owner, call_key, created, stop):
    try:
        while not stop.is_set():
            body = vc.access_request(owner, ROOM, call_key, "create_invite", {"minutes": 60})
            status, _, raw = vc.request(port, "POST", "/api/v1/access", body=body, timeout=5)
            if status == 200:
                created.append(vc.json.loads(raw)["id"])
            elif status == 429:
                time.sleep(0.05)
    except (OSError, ValueError):
        pass  # the kill ends the stream


def one_round(binary, folder, round_no):
    call_key = os.urandom(32)
    token = "claim-" + os.urandom(8).hex()
    port = vc.free_port()
    env = {"LISTEN_ADDR": f"127.0.0.1:{port}", "ROOM_HASH": ROOM,
           "ACCESS_STATE_FILE": os.path.join(folder, "access", "state.json"),
           "CALLS_ACCESS_KEY_B64": vc.b64(call_key),
           "ACCESS_OWNER_CLAIM_SHA256": hashlib.sha256(token.encode()).hexdigest(),
           "ACCESS_OWNER_CLAIM_EXPIRES": str(int(time.time()) + 600)}
    owner = vc.Device()
    server = vc.Server(binary, env, port)
    body = vc.access_request(owner, ROOM, call_key, "claim", {"token": token, "name": "Owner"})
    status, _, raw = vc.request(port, "POST", "/api/v1/access", body=body)
    assert status == 200, (status, raw)
    created, stop = [], threading.Event()
    t = threading.Thread(target=creator, args=(port, owner, call_key, created, stop))
    t.start()
    time.sleep(random.uniform(0.1, 1.5))
    answered = list(created)  # answered before the kill: must survive it
    server.proc.send_signal(signal.SIGKILL)
    server.proc.wait()
    stop.set()
    t.join()

    restarted = vc.Server(binary, env, port)  # raises if the start fails
    try:
        body = vc.access_request(owner, ROOM, call_key, "list", {})
        status, _, raw = vc.request(port, "POST", "/api/v1/access", body=body)
        assert status == 200, (status, raw)
        listed = {inv["id"] for inv in vc.json.loads(raw)["invites"]}
        lost = [i for i in answered if i not in listed]
        print(f"round {round_no}: {len(answered)} invitations answered before the kill, "
              f"{len(listed)} listed after the restart, {len(lost)} lost", flush=True)
        return not lost
    finally:
        restarted.stop()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", required=True)
    parser.add_argument("--rounds", type=int, default=20)
    args = parser.parse_args()
    ok = True
    for n in range(1, args.rounds + 1):
        folder = tempfile.mkdtemp(prefix="vinu-access-kill-")
        try:
            ok = one_round(args.binary, folder, n) and ok
        finally:
            shutil.rmtree(folder, ignore_errors=True)
    print("every answered change survived" if ok else "CHANGES LOST")
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
