"""Two devices on a running messenger: one sends a chat frame to the other, and
each prints what it saw. Used by scripts/demo --smoke."""

import argparse
import json
import sys

import vinu_client as vc


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--room-hash", default="")
    args = parser.parse_args()

    alice, bob = vc.Device(), vc.Device()
    wa, ok_a = alice.connect(args.port)
    print(f"alice  connected  key={alice.pub[:12]}…  session token issued ({len(ok_a['session_token'])} chars)")
    wb, ok_b = bob.connect(args.port)
    print(f"bob    connected  key={bob.pub[:12]}…  session token issued ({len(ok_b['session_token'])} chars)")
    presence = wa.recv_json()
    print(f"alice  saw        {presence['type']} online={presence['online']} for bob")

    frame = alice.chat(recipient=bob.pub, room_hash=args.room_hash, data="aGVsbG8gYm9i")
    wa.send_json(frame)
    print(f"alice  sent       CHAT_MESSAGE msg_id={frame['header']['msg_id']}")
    got = wb.recv_json()
    same = got == frame
    print(f"bob    received   {got['type']} msg_id={got['header']['msg_id']} identical={same}")
    wa.close()
    wb.close()
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
