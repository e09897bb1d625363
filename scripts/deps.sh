#!/usr/bin/env bash
# Installs the Debian packages the build needs, once; a no-op when they are all present.
set -euo pipefail
packages=(
  cmake ninja-build g++ clang clang-tidy libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  gcc-arm-none-eabi libstdc++-arm-none-eabi-newlib libnewlib-arm-none-eabi qemu-system-arm
  nanopb libnanopb-dev protobuf-compiler python3-protobuf libprotobuf-dev
  libvterm-dev libfreetype-dev pcf2bdf xfonts-base xfonts-75dpi xfonts-100dpi
  valgrind python3
  picocom tmux pkg-config git libpng-dev
  libboost-context-dev
  sigrok-cli libsigrokdecode4
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
