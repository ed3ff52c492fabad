#!/usr/bin/env bash
# Installs the build and test dependencies that are missing (Debian/Ubuntu).
# As root it uses apt-get directly; otherwise it prints what to install.
set -euo pipefail

packages=(g++ clang clang-format-14 cmake ninja-build pkg-config zlib1g-dev libbz2-dev libgtest-dev bzip2
  gzip pandoc dpkg-dev python3-numpy libopenmpi-dev openmpi-bin)
# The fuzz targets: libFuzzer and the sanitizer runtimes are clang's
# compiler-rt, which Debian ships apart from clang; libclang-rt-dev is the
# libclang-rt-N-dev of the N that clang is.
packages+=(libclang-rt-dev)
# kavrin experiment draws its plots with matplotlib, run from a small script
# it writes beside its tables.
packages+=(python3-matplotlib)
# The test script's aarch64 stage: a cross compiler for the kernel tests and
# the user-mode emulator that runs them.
if [ "$(uname -m)" = x86_64 ]; then packages+=(g++-aarch64-linux-gnu qemu-user); fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" </dev/null
else
  echo "Missing packages: ${missing[*]}" >&2
  echo "Install them with: sudo apt-get install ${missing[*]}" >&2
  exit 1
fi
