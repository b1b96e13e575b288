#!/bin/bash
# Cross-builds sorbel.exe (the window) and sorbel-cli.exe for 64-bit Windows with MinGW-w64,
# statically linked, the zip sorbel-<version>-windows-x64.zip and the installer
# sorbel-setup-<version>.exe (NSIS) beside them. The icon is made
# from resources/sorbel.svg with rsvg-convert and icotool. Installs what is missing from Debian's
# packages first. Usage: scripts/build-windows.sh [BUILD_DIR] [cmake options...]
# (default build/windows). The Linux build is not touched.
set -euo pipefail
cd "$(dirname "$0")/.."
dir="${1:-build/windows}"
shift || true

packages=(g++-mingw-w64-x86-64-posix cmake ninja-build googletest wine wine64 zip librsvg2-bin
    icoutils nsis)
missing=()
for p in "${packages[@]}"; do
    if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$p")
    fi
done
if ((${#missing[@]})); then
    echo "build-windows: installing ${missing[*]}"
    SUDO=""
    if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
    $SUDO apt-get update -qq
    DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" "${launcher[@]}" "$@" >/dev/null
cmake --build "$dir" --parallel "$(nproc)"

# The zip: the programs, a portable settings file, the sample, the help page, README and
# LICENSE.
version=$(sed -n 's/^project(sorbel VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
stage="$dir/zip/sorbel-$version-windows-x64"
rm -rf "$dir/zip"
mkdir -p "$stage"
cp "$dir/bin/sorbel.exe" "$dir/bin/sorbel-cli.exe" "$dir/bin/sorbel.html" "$stage/"
cp resources/sample.hex README.md LICENSE "$stage/"
# Windows' line endings, CR LF, as Notepad and the window write them.
sed 's/\r*$/\r/' resources/windows/sorbel.ini >"$stage/sorbel.ini"
(cd "$dir/zip" && rm -f "../sorbel-$version-windows-x64.zip" &&
    zip -q -r "../sorbel-$version-windows-x64.zip" "sorbel-$version-windows-x64")

# The installer: sorbel-setup-<version>.exe (resources/windows/sorbel.nsi).
build=$(cd "$dir" && pwd)
makensis -V2 -DVERSION="$version" -DBIN="$build/bin" -DROOT="$PWD" \
    -DICON="$build/src/win32/sorbel.ico" -DOUTFILE="$build/sorbel-setup-$version.exe" \
    resources/windows/sorbel.nsi
echo "build-windows: $dir/bin/sorbel.exe, $dir/bin/sorbel-cli.exe, $dir/sorbel-$version-windows-x64.zip," \
    "$dir/sorbel-setup-$version.exe"
