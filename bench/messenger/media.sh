#!/usr/bin/env bash
# The messenger's media links and sweep in HEAVY mode against s3rver on
# loopback (bench/messenger/media_load.py starts and stops both):
#
#   bench/messenger/media.sh [what...]   (default: reserve repeat sweep)
#
#   reserve  links to 4,096 new file ids, one at a time, each a reservation
#            that rewrites the ledger on this disk; after each, a raw atomic
#            replace of a file of the ledger's size (write, fsync, rename,
#            fsync the folder) by the same thread. Rates and p99 per range of
#            the ledger's lease count.
#   repeat   links to one existing lease (no write) with wrk, 16 connections,
#            10 s; a second wrk run under `perf record -g` on the messenger
#            (MEDIA_PERF=0 skips it), its report in the scratch folder's
#            perf.txt, kept when MEDIA_KEEP=1.
#   sweep    4,096 expired leases with their 100-byte objects in s3rver; the
#            time from the first removal to the last and to the ledger write
#            of the messenger's first sweep (60 s after its start).
#   profile  once, not in rounds: reserve of LEASES and sweep of 500 leases,
#            each under `perf record -g` on the messenger; reports in the
#            scratch folder (reserve.txt, sweep.txt), kept when MEDIA_KEEP=1.
#            Then s3rver alone deleting 500 objects, each on a new connection.
#
# Needs a Release build (scripts/build; VINU_BENCH_NO_BUILD=1 skips it) and
# s3rver in tests/peers/s3rver (scripts/bootstrap). Tunables: MESSENGER,
# ROUNDS (2), LEASES (4096).
set -euo pipefail
cd "$(dirname "$0")/../.."
[[ ${VINU_BENCH_NO_BUILD:-} == 1 ]] || scripts/build >/dev/null
messenger=${MESSENGER:-build/release/bin/vinu-messenger}
peer=tests/peers/s3rver
rounds=${ROUNDS:-2}
leases=${LEASES:-4096}
what=("$@")
[[ ${#what[@]} -gt 0 ]] || what=(reserve repeat sweep)

# On the disk under test, not a tmpfs.
work=$(mktemp -d "$PWD/build/bench-media-XXXXXX")
child=""
cleanup() {
  if [[ -n $child ]]; then kill "$child" 2>/dev/null || true; wait "$child" 2>/dev/null || true; fi
  [[ ${MEDIA_KEEP:-} == 1 ]] || rm -rf "$work"
}
trap cleanup EXIT
# The driver runs in the background so that the trap can stop it (and with it
# the messenger and s3rver it started) when this script is interrupted.
load() { /usr/bin/python3 bench/messenger/media_load.py "$@" & child=$!; wait "$child"; child=""; }

echo "date: $(date -u +%FT%TZ) commit: $(git rev-parse --short HEAD) disk: $(df --output=source,fstype "$work" | tail -1)"
for w in "${what[@]}"; do
  for r in $(seq "$rounds"); do
    dir="$work/$w-$r"
    mkdir -p "$dir"
    echo "== $w round $r"
    case $w in
      reserve) load reserve "$messenger" "$peer" "$dir" "$leases" ;;
      repeat)
        if [[ ${MEDIA_PERF:-1} == 1 && $r == 1 ]]; then
          load repeat "$messenger" "$peer" "$dir" 10 "$work/perf.data"
          perf report -i "$work/perf.data" --no-children --stdio 2>/dev/null >"$work/perf.txt" || true
          echo "perf report: $work/perf.txt"
          # awk reads to the end: head would stop grep with SIGPIPE under pipefail.
          grep -E '^ +[0-9.]+%' "$work/perf.txt" | awk 'NR <= 25'
        else
          load repeat "$messenger" "$peer" "$dir" 10
        fi
        ;;
      sweep) load sweep "$messenger" "$peer" "$dir" "$leases" ;;
      profile)
        [[ $r == 1 ]] || continue
        load reserve "$messenger" "$peer" "$dir" "$leases" "$work/reserve.data"
        mkdir -p "$dir/sweep"
        load sweep "$messenger" "$peer" "$dir/sweep" 500 "$work/sweep.data"
        for p in reserve sweep; do
          perf report -i "$work/$p.data" --no-children --stdio 2>/dev/null >"$work/$p.txt" || true
          echo "perf report: $work/$p.txt"
          grep -E '^ +[0-9.]+%' "$work/$p.txt" | awk 'NR <= 25'
        done
        mkdir -p "$dir/deletes"
        load deletes "$peer" "$dir/deletes" 500
        ;;
      *) echo "unknown: $w" >&2; exit 2 ;;
    esac
    sync; sleep 2
  done
done
