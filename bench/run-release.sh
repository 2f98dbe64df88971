#!/usr/bin/env bash
# Times the release code on one large file against the openssl command line
# and prints throughput ratios (openssl time / our time; above 1 is faster):
#   verifyFile (map and verify) vs "openssl dgst -sha512"   goal >= 0.90
#   fileSHA256 (streamed digest) vs "openssl dgst -sha256"  goal >= 0.95
# The file is read from the page cache after warm-up runs, so the figures
# compare computation and reading, not the disk.
# Settings: BENCH_SIZE_MIB (default 1024), BENCH_RUNS (default 10), TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib=${BENCH_SIZE_MIB:-1024}
runs=${BENCH_RUNS:-10}
build=build-bench

echo "bench: building $build (Release, VX_BENCH=ON)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_BENCH=ON -DVX_TESTS=OFF >/dev/null
ninja -C "$build" bench_verify_file bench_file_sha256 >/dev/null
verify_bin=$PWD/$build/bin/bench_verify_file
sha256_bin=$PWD/$build/bin/bench_file_sha256

work=$(mktemp -d "${TMPDIR:-/tmp}/vx-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

echo "bench: making a ${size_mib} MiB input, a key and its signature"
head -c $((size_mib << 20)) /dev/urandom >"$work/input.bin"
openssl genpkey -algorithm ed25519 -out "$work/release.key"
openssl pkey -in "$work/release.key" -pubout -out "$work/release.pub"
openssl pkeyutl -sign -rawin -inkey "$work/release.key" -in "$work/input.bin" -out "$work/input.bin.raw"
base64 -w0 "$work/input.bin.raw" >"$work/input.bin.sig"

"$verify_bin" "$work/release.pub" "$work/input.bin" "$work/input.bin.sig"
[ "$("$sha256_bin" "$work/input.bin")" = "$(openssl dgst -sha256 -r "$work/input.bin" | cut -d' ' -f1)" ]

# Mean wall-clock seconds of a command over the runs, after warm-up.
mean_seconds() {
  if command -v hyperfine >/dev/null; then
    hyperfine --shell=none --warmup 2 --runs "$runs" --style none --export-json "$work/hf.json" "$*" >/dev/null
    python3 -c 'import json,sys; print("%.4f" % json.load(open(sys.argv[1]))["results"][0]["mean"])' "$work/hf.json"
  else
    "$@" >/dev/null
    "$@" >/dev/null
    local start end
    start=$(date +%s.%N)
    for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
    end=$(date +%s.%N)
    python3 -c 'import sys; print("%.4f" % ((float(sys.argv[2]) - float(sys.argv[1])) / int(sys.argv[3])))' "$start" "$end" "$runs"
  fi
}

report() {
  local name=$1 ours=$2 theirs=$3 reference=$4 goal=$5
  python3 - "$name" "$ours" "$theirs" "$reference" "$goal" "$size_mib" <<'PY'
import sys
name, ours, theirs, reference, goal, size = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), sys.argv[4], float(sys.argv[5]), int(sys.argv[6])
ratio = theirs / ours
verdict = "meets" if ratio >= goal else "BELOW"
print(f"{name:<11} {ours:7.3f} s ({size / ours:6.0f} MiB/s)   {reference} {theirs:7.3f} s ({size / theirs:6.0f} MiB/s)"
      f"   ratio {ratio:.2f} ({verdict} goal {goal:.2f})")
PY
}

echo "bench: timing ${runs} runs each ($(command -v hyperfine >/dev/null && echo hyperfine || echo shell loop))"
verify_ours=$(mean_seconds "$verify_bin" "$work/release.pub" "$work/input.bin" "$work/input.bin.sig")
verify_ref=$(mean_seconds openssl dgst -sha512 "$work/input.bin")
sha_ours=$(mean_seconds "$sha256_bin" "$work/input.bin")
sha_ref=$(mean_seconds openssl dgst -sha256 "$work/input.bin")

report verifyFile "$verify_ours" "$verify_ref" "openssl dgst -sha512" 0.90
report fileSHA256 "$sha_ours" "$sha_ref" "openssl dgst -sha256" 0.95
