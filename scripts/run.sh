#!/bin/bash
# The main job: builds what the demo runs (sorbel-cli, sorbel-target and, with Qt, sorbel;
# no tests) and downloads the sample program into the simulated target.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
tree=build/release
cmake -S . -B "$tree" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
targets=(sorbel-cli sorbel-target)
# The desktop program only where its configuration has it (Qt 6 found, SORBEL_BUILD_GUI on).
if cmake --build "$tree" --target help | grep -q '^sorbel: '; then
    targets+=(sorbel)
fi
cmake --build "$tree" --parallel "$(nproc)" --target "${targets[@]}"
exec bash scripts/demo.sh "$tree"
