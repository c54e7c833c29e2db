#!/usr/bin/env bash
# The checksum check of a 200 MB release package against sha256sum over the
# same files, in the same run: best of 5 each, alternating, page cache warm.
#   bench/home/package_check.sh        (after scripts/build with benchmarks on)
set -euo pipefail
cd "$(dirname "$0")/../.."
tool=${TOOL:-build/release/bench/vinu-bench-package}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
root="$work/pkg"
mkdir -p "$root/bin"
# Four programs of 45 MB and a few small files: 200 MB in all.
for name in vinu-home vinu-messenger vinu-discovery vinu-keygen; do
  head -c $((45 << 20)) /dev/urandom > "$root/bin/$name.exe"
done
head -c $((20 << 20)) /dev/urandom > "$root/VINU-Home-Setup.exe"
echo "# readme" > "$root/README.md"
(cd "$root" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | sort | xargs sha256sum > SHA256SUMS)
files=$(cd "$root" && find . -type f ! -name SHA256SUMS | sed 's|^\./||' | sort)
bytes=$(du -cb $(cd "$root" && find "$root" -type f ! -name SHA256SUMS) | tail -1 | cut -f1)
cat "$root"/bin/* "$root"/*.exe > /dev/null  # warm the page cache

ours=() peer=()
for i in 1 2 3 4 5; do
  ours+=("$("$tool" "$root" 1.12.0 1)")
  start=$(date +%s.%N)
  (cd "$root" && sha256sum $files > /dev/null)
  peer+=("$(echo "$(date +%s.%N) - $start" | bc)")
done
best() { printf '%s\n' "$@" | sort -n | head -1; }
o=$(best "${ours[@]}") p=$(best "${peer[@]}")
echo "# package check on $(hostname) ($(nproc) cores): $((bytes >> 20)) MiB in $(echo "$files" | wc -l) files, best of 5"
printf '%-28s %8.4f s %8.0f MiB/s\n' "VerifyChecksums" "$o" "$(echo "$bytes / 1048576 / $o" | bc -l)"
printf '%-28s %8.4f s %8.0f MiB/s\n' "sha256sum" "$p" "$(echo "$bytes / 1048576 / $p" | bc -l)"
printf 'rate ratio (ours / sha256sum): %.2f\n' "$(echo "$p / $o" | bc -l)"
