#!/usr/bin/env bash
# The release package from scripts/package, signed with a throw-away key,
# verified by the -verify-update operation (through a test probe that takes the
# trust bundle on its command line), and every alteration refused.
#   tests/windows/package.sh <Windows build dir> <Linux test build dir>
set -euo pipefail
cd "$(dirname "$0")/../.."
linux=${2:-build/test}
probe="$linux/server/home/vinu_verify_update_probe"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

openssl genpkey -algorithm ed25519 -out "$work/release.pem" 2>/dev/null
openssl genpkey -algorithm ed25519 -out "$work/other.pem" 2>/dev/null
bundle=$(scripts/package --key "$work/release.pem" --key-id release-test --out "$work/dist" --no-build |
  sed -n 's/^package: trust bundle for this key: //p')
other=$(scripts/package --key "$work/other.pem" --key-id release-test --out "$work/other" --no-build |
  sed -n 's/^package: trust bundle for this key: //p')
version=$(tr -d '[:space:]' < VERSION)
pkg="$work/dist/vinu-home-$version"
"$linux/bin/vinu-home-init" -public-ip 203.0.113.7 -data-dir "$work/room" >/dev/null

fails=0
expect() {  # expect <what> <status> <stderr or stdout pattern> <package root> [bundle]
  local what=$1 want=$2 pattern=$3 root=$4 b=${5-$bundle} out status=0
  out=$("$probe" "$b" "$work/room/home.json" "$root" 2>&1) || status=$?
  if [[ $status != "$want" || $out != $pattern ]]; then
    echo "package: FAILED $what: status $status, $out"
    fails=$((fails + 1))
  else
    echo "package: $what: $out"
  fi
}
fresh() { rm -rf "$work/x"; cp -a "$pkg" "$work/x"; }

expect "signed package" 0 "Release $version verified: 8 files match the signed manifest; no room keys were regenerated." "$pkg"
# The zip holds the same package.
(cd "$work" && /usr/bin/python3 -m zipfile -e "dist/vinu-home-$version-windows-x64.zip" unzipped)
expect "unpacked zip" 0 "Release $version verified:*" "$work/unzipped/vinu-home-$version"

fresh; printf 'x' >> "$work/x/bin/vinu-keygen.exe"
expect "a changed byte" 1 "release files do not match signed manifest" "$work/x"
fresh; rm "$work/x/bin/vinu-tls-tool.exe"
expect "a missing file" 1 "release files do not match signed manifest" "$work/x"
fresh; echo extra > "$work/x/notes.txt"
expect "a name outside the allowed set" 1 "unexpected file in release" "$work/x"
fresh; echo extra > "$work/x/BUILD.md"
expect "an extra allowed file" 1 "release files do not match signed manifest" "$work/x"
fresh; rm "$work/x/release.json"
expect "no release.json" 1 "signed release manifest unavailable" "$work/x"
fresh; printf '\n' >> "$work/x/release.json"
expect "a noncanonical envelope" 1 "noncanonical release envelope" "$work/x"
fresh
expect "an unknown key" 1 "release signature is invalid" "$work/x" "$other"
expect "an engineering build" 1 "engineering build has no commercial update trust keys" "$work/x" ""

if ((fails > 0)); then
  echo "package: $fails checks failed"
  exit 1
fi
echo "package: passed"
