"""Writes a mailbox folder of valid queue records totalling just under the
mailbox's byte limit, for timing the messenger's start on a full mailbox.

    python3 fill_mailbox.py <folder> [bytes, default 64 MiB]

Frames are queued chat frames of a typical size for random recipients, at
most 500 per recipient (under the per-recipient limit), expiring in 20 hours."""

import base64
import datetime
import hashlib
import json
import os
import sys
import uuid


def main():
    folder = sys.argv[1]
    limit = int(sys.argv[2]) if len(sys.argv) > 2 else 64 << 20
    os.makedirs(folder, mode=0o700, exist_ok=True)
    expires = (datetime.datetime.now().astimezone() + datetime.timedelta(hours=20)).replace(microsecond=0)
    expires_text = expires.isoformat()
    sender = base64.b64encode(os.urandom(32)).decode()
    total = seq = 0
    recipient = None
    while True:
        if seq % 500 == 0:
            recipient = base64.b64encode(os.urandom(32)).decode()
        frame = json.dumps({
            "type": "CHAT_MESSAGE", "recipient_pubkey": recipient, "queue": True,
            "header": {"msg_id": str(uuid.uuid4()), "room_hash": "", "sender_pubkey": sender, "nonce_iv": "aXY=",
                       "ratchet_public_key": "cms=", "n": 1, "pn": 0, "timestamp": 1760000000},
            "payload": {"encrypted_data": base64.b64encode(os.urandom(300)).decode(), "auth_tag": "dGFn"},
            "signature": base64.b64encode(os.urandom(64)).decode()}, separators=(",", ":")).encode()
        if total + len(frame) > limit:
            break
        seq += 1
        total += len(frame)
        rid = hashlib.sha256(f"{sender}|{recipient}|".encode() + frame).hexdigest()
        record = json.dumps({"ID": rid, "Sender": sender, "Recipient": recipient,
                             "Frame": base64.b64encode(frame).decode(), "Expires": expires_text,
                             "Sequence": seq}, separators=(",", ":"))
        with open(os.path.join(folder, rid + ".json"), "w") as f:
            f.write(record)
    print(f"records={seq} frame_bytes={total}")


if __name__ == "__main__":
    main()
