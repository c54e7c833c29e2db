#!/usr/bin/env bash
# What each flood costs two messenger builds, one after the other on the same
# machine (bench/messenger/floods.py for each).
#
#   bench/messenger/compare_floods.sh <messenger A> <messenger B> [attack...]
set -euo pipefail
cd "$(dirname "$0")/../.."
a=$1 b=$2
shift 2
for bin in "$a" "$b"; do
  echo "== $bin"
  /usr/bin/python3 bench/messenger/floods.py --binary "$bin" "$@"
done
