#!/usr/bin/env bash
# Configures and builds the release programs in build/ (build/bin/...).
set -euo pipefail
cd "$(dirname "$0")/.."
echo "build: configuring build/ (Release)"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_TESTS="${VX_TESTS:-ON}" >/dev/null
echo "build: compiling (this takes a while on 2 cores; ccache makes rebuilds fast)"
ninja -C build
echo "build: checking that the programs are self-contained"
bash scripts/check-binaries.sh build/bin/vexidor-installer build/bin/kelvane
