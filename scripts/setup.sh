#!/usr/bin/env bash
# Installs the Debian packages the project needs (as root, with apt), only those that are missing.
set -euo pipefail

packages=(
  cmake ninja-build g++ g++-multilib clang lld llvm python3-pefile qemu-user
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libcli11-dev
  libssl-dev openssl libtpms-dev xkb-data x11proto-dev libefivar-dev pkgconf python3-jsonschema tpm2-tools
  libgtest-dev:i386 libgmock-dev:i386 libssl-dev:i386 libtpms0:i386
  libclang-rt-14-dev unzip libunicorn-dev
  qemu-system-x86 ovmf mtools dosfstools
  swtpm swtpm-tools python3-matplotlib
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "missing packages: ${missing[*]}; run this as root to install them" >&2
  exit 1
fi
dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q --no-install-recommends "${missing[@]}"
