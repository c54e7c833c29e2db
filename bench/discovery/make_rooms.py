"""Writes signed registration bodies, one per line, each for a room of its own (a
fresh Ed25519 key, so a new room hash), for the room-table memory benchmark.
Prints the hashes of the first and the last room.
    make_rooms.py count out_path tests_system_dir"""

import sys
import time

sys.path.insert(0, sys.argv[3])
import vinu_client as vc  # noqa: E402

count, out_path = int(sys.argv[1]), sys.argv[2]
now = int(time.time())
hashes = []
with open(out_path, "w") as out:
    for i in range(count):
        key = vc.Ed25519Key()
        body = vc.registration(key, f"203.0.113.{i % 250 + 1}:{1000 + (i // 250) % 64000}", now)
        out.write(vc.json.dumps(body, separators=(",", ":")) + "\n")
        if i in (0, count - 1):
            hashes.append(key.room_hash)
print(*hashes)
