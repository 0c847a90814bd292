#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need, and only those
# that are missing. Runs as root (or through sudo when it is there).
#   bash scripts/setup.sh        the build and the tests
#   bash scripts/setup.sh fuzz   those, plus clang 16 and its libFuzzer for fuzz/
set -euo pipefail

packages=(
  g++ cmake ninja-build make pkg-config python3 python3-cryptography
  libasio-dev nlohmann-json3-dev libfmt-dev libssl-dev
  libgtest-dev libgmock-dev
)
for group in "$@"; do
  case "$group" in
    fuzz) packages+=(clang-16 libclang-rt-16-dev) ;;
    *)
      echo "setup: unknown package group '$group' (known: fuzz)" >&2
      exit 2
      ;;
  esac
done

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo=""
if [ "$(id -u)" -ne 0 ]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
# Without --no-install-recommends libasio-dev drags in an old Boost.
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
