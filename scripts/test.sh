#!/usr/bin/env bash
# Installs the build dependencies, builds everything and runs the whole test
# suite: unit and integration tests of the release build, then the unit
# tests once more under AddressSanitizer and UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."

echo "== test: installing build dependencies"
bash scripts/setup.sh

echo "== test: building the release configuration"
bash scripts/build.sh

echo "== test: running unit and integration tests (build/)"
ctest --test-dir build --output-on-failure -j2 --timeout 600

echo "== test: building the unit tests with sanitizers (build-asan/)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVX_SANITIZE=ON >/dev/null
ninja -C build-asan vx_unit_tests

echo "== test: running the unit tests under the sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j2 --timeout 900
