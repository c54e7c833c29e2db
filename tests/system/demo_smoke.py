"""Two devices exchange a chat frame and print what they saw.

With --dir, in a fresh installation through its HTTPS gateway (scripts/demo
--smoke): the owner claims the room with the owner token, invites a second
device and approves it; both connect over TLS. With --room-hash, directly on a
messenger without access control (the Windows smoke test).

Usage: demo_smoke.py --dir <installation folder> --port <public HTTPS port>
       demo_smoke.py --room-hash <hash> --port <messenger port>"""

import argparse
import base64
import json
import os
import ssl
import sys

import vinu_client as vc


def join_installation(folder, port):
    """The owner claims the room, invites bob and approves him; returns
    (alice, bob, room hash, TLS context)."""
    env = vc.room_env(folder)
    with open(os.path.join(folder, "home.json")) as f:
        cert = os.path.join(folder, json.load(f)["cert_file"])
    # The device trusts exactly the installation's pinned certificate.
    tls = ssl.create_default_context(cafile=cert)
    room, call_key = env["ROOM_HASH"], base64.b64decode(env["CALLS_ACCESS_KEY_B64"])

    def access(device, action, data):
        body = vc.access_request(device, room, call_key, action, data)
        status, _, raw = vc.request(port, "POST", "/api/v1/access", body=body, tls_context=tls)
        if status != 200:
            raise SystemExit(f"{action}: {status} {raw!r}")
        return json.loads(raw)

    alice, bob = vc.Device(), vc.Device()
    access(alice, "claim", {"token": env["ACCESS_OWNER_TOKEN"], "name": "Alice"})
    print(f"alice  claimed    the room as its owner  key={alice.pub[:12]}…")
    invite = access(alice, "create_invite", {"minutes": 60})
    print(f"alice  invited    bob (invitation {invite['id']})")
    access(bob, "request", {"token": invite["token"], "name": "Bob"})
    access(alice, "approve", {"target": bob.pub})
    print(f"bob    joined     with the invitation, approved by alice  key={bob.pub[:12]}…")
    return alice, bob, room, tls


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--dir", help="installation folder: go through its gateway over TLS")
    parser.add_argument("--room-hash", default="", help="without --dir: a messenger without access control")
    args = parser.parse_args()

    if args.dir:
        alice, bob, room, tls = join_installation(args.dir, args.port)
        how = {"tls_context": tls, "server_hostname": "127.0.0.1"}
        path = "over TLS through the gateway"
    else:
        alice, bob, room, how, path = vc.Device(), vc.Device(), args.room_hash, {}, "to the messenger"
    wa, _ = alice.connect(args.port, **how)
    print(f"alice  connected  {path}")
    wb, _ = bob.connect(args.port, **how)
    print(f"bob    connected  {path}")
    frame = alice.chat(recipient=bob.pub, room_hash=room, data="aGVsbG8gYm9i")
    wa.send_json(frame)
    print(f"alice  sent       CHAT_MESSAGE msg_id={frame['header']['msg_id']}")
    while True:
        got = wb.recv_json()
        if got.get("type") == "CHAT_MESSAGE":
            break
    same = got == frame
    print(f"bob    received   {got['type']} msg_id={got['header']['msg_id']} identical={same}")
    wa.close()
    wb.close()
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
