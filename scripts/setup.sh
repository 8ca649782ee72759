#!/bin/sh
# Installs the Debian packages the build needs, only those that are missing
# (clang 14 for the lock check of `make test` and for the Linux monitor's
# BPF programs). "scripts/setup.sh fuzz" also installs clang's fuzzer runtime
# and the coverage tools that `make fuzz` uses.
set -eu
PACKAGES="cmake make g++ pkg-config libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libfmt-dev libssl-dev libsimdjson-dev libncurses-dev tmux iproute2 ninja-build lld clang-14 libbpf-dev libabsl-dev libnftables-dev nftables python3"
if [ "${1:-}" = fuzz ]; then PACKAGES="$PACKAGES libclang-rt-14-dev llvm-14"; fi
missing=""
for p in $PACKAGES; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing="$missing $p"
  fi
done
if [ -n "$missing" ]; then
  echo "installing:$missing"
  SUDO=""
  if [ "$(id -u)" != 0 ]; then SUDO=sudo; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq $missing
fi
