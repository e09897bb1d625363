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
  libboost-context-dev libboost-dev chromium
  gnuplot-nox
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

# The device page's terminal widget and its browser test's driver, from the npm registry at the
# versions of the lockfile (sim/page/web/node_modules, ignored by git); Node.js from Debian when
# none is installed.
if ! command -v npm >/dev/null 2>&1; then
  if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends nodejs npm
fi
web="$(cd "$(dirname "$0")/.." && pwd)/sim/page/web"
if ! cmp -s "$web/package-lock.json" "$web/node_modules/.installed-lock.json" 2>/dev/null; then
  echo "Installing the device page's npm packages (npm ci in sim/page/web)"
  (cd "$web" && npm ci --no-audit --no-fund --loglevel=error >&2)
  cp "$web/package-lock.json" "$web/node_modules/.installed-lock.json"
fi
