#!/bin/bash
# Installs from Debian's packages whatever the build, the tests and the demo need.
# Runs apt-get only when something is missing. Usage: scripts/setup.sh [--test]
# --test adds what only the test command needs: the hypervisor, busybox and Python of the
# virtual-machine test bed (tests/vm); the MinGW-w64 cross compiler, Wine, zip, NSIS, the icon
# tools (rsvg-convert, icotool) and the window's drivers (xdotool, xclip, fonts-wine) of the
# Windows leg (scripts/build-windows.sh, tests/wine); and PostgreSQL's server programs for the
# serial store's throw-away cluster (tests/store). The main job (scripts/run.sh) never asks for
# them, so building and trying SORBEL puts no hypervisor on a user's machine.
set -euo pipefail

packages=(
    build-essential cmake ninja-build pkg-config
    libgtest-dev libgmock-dev libbenchmark-dev
    qt6-base-dev qt6-base-dev-tools qt6-svg-dev libgl-dev
    clang libclang-rt-14-dev
    srecord xvfb xauth
    desktop-file-utils appstream dpkg-dev man-db
    nlohmann-json3-dev libssl-dev libsqlite3-dev libpq-dev
)
if [ "${1:-}" = "--test" ]; then
    packages+=(qemu-system-x86 busybox-static python3
        g++-mingw-w64-x86-64-posix googletest wine wine64 zip librsvg2-bin icoutils
        nsis xdotool xclip fonts-wine postgresql)
fi

missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done

if ((${#missing[@]})); then
    echo "setup: installing ${missing[*]}"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
