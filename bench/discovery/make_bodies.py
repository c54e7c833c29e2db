"""Writes signed registration bodies for one room, one per line, each unique (a
distinct endpoint), for the registration benchmark. Every body carries the administrator key: wrk
may build a request or two before the run starts, so no body can be the only
one that creates the room."""

import sys
import time

sys.path.insert(0, sys.argv[3])
import vinu_client as vc  # noqa: E402

count, out_path = int(sys.argv[1]), sys.argv[2]
admin = vc.Ed25519Key()
now = int(time.time())
with open(out_path, "w") as out:
    for i in range(count):
        # Distinct (host, port) pairs for up to 16 million bodies, every port valid.
        host, port = i % 250 + 1, 1000 + (i // 250) % 64000
        body = vc.registration(admin, f"203.0.113.{host}:{port}", now, send_key=True)
        out.write(vc.json.dumps(body, separators=(",", ":")) + "\n")
print(admin.room_hash)
