"""The disk's raw rate of small durable writes: create a file, write about the
size of one queue record, fsync, close; as many as fit in the given seconds.

    python3 raw_fsync.py <folder> [seconds, default 5] [bytes, default 900]"""

import os
import sys
import time


def main():
    folder = sys.argv[1]
    seconds = float(sys.argv[2]) if len(sys.argv) > 2 else 5.0
    data = b"x" * (int(sys.argv[3]) if len(sys.argv) > 3 else 900)
    os.makedirs(folder, exist_ok=True)
    n = 0
    start = time.monotonic()
    while time.monotonic() - start < seconds:
        fd = os.open(os.path.join(folder, f"raw-{n}"), os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
        os.write(fd, data)
        os.fsync(fd)
        os.close(fd)
        n += 1
    elapsed = time.monotonic() - start
    for i in range(n):
        os.unlink(os.path.join(folder, f"raw-{i}"))
    print(f"writes={n} seconds={elapsed:.2f} writes_per_s={n / elapsed:.0f}")


if __name__ == "__main__":
    main()
