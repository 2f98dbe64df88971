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

# "wall cpu": mean wall-clock and mean CPU (user + system) seconds of a
# command over the runs, after warm-up. On a busy machine the CPU figures
# compare better than the wall-clock ones.
measure() {
  if command -v hyperfine >/dev/null; then
    hyperfine --shell=none --warmup 2 --runs "$runs" --style none --export-json "$work/hf.json" "$*" >/dev/null
    python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print("%.4f %.4f" % (r["mean"], r["user"] + r["system"]))' "$work/hf.json"
  else
    "$@" >/dev/null
    "$@" >/dev/null
    local start end
    start=$(date +%s.%N)
    # bash's times builtin: CPU used by finished children, before and after.
    times >"$work/before"
    for ((i = 0; i < runs; i++)); do "$@" >/dev/null; done
    times >"$work/after"
    end=$(date +%s.%N)
    python3 - "$start" "$end" "$runs" "$(tail -n 1 "$work/before")" "$(tail -n 1 "$work/after")" <<'PY'
import re, sys
def seconds(line):
    return sum(int(m) * 60 + float(s) for m, s in re.findall(r"(\d+)m([\d.]+)s", line))
start, end, runs = float(sys.argv[1]), float(sys.argv[2]), int(sys.argv[3])
print("%.4f %.4f" % ((end - start) / runs, (seconds(sys.argv[5]) - seconds(sys.argv[4])) / runs))
PY
  fi
}

report() {
  local name=$1 reference=$2 goal=$3 ours=$4 theirs=$5
  python3 - "$name" "$reference" "$goal" "$size_mib" $ours $theirs <<'PY'
import sys
name, reference, goal, size = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])
ours_wall, ours_cpu, theirs_wall, theirs_cpu = map(float, sys.argv[5:9])
wall, cpu = theirs_wall / ours_wall, theirs_cpu / ours_cpu
print(f"{name}: {ours_wall:.3f} s wall ({size / ours_wall:.0f} MiB/s), {ours_cpu:.3f} s CPU;"
      f" {reference}: {theirs_wall:.3f} s wall ({size / theirs_wall:.0f} MiB/s), {theirs_cpu:.3f} s CPU")
print(f"  ratio wall {wall:.2f}, CPU {cpu:.2f} (goal >= {goal:.2f}: {'met' if wall >= goal else 'NOT met'} by wall clock)")
PY
}

echo "bench: timing ${runs} runs each ($(command -v hyperfine >/dev/null && echo hyperfine || echo shell loop))"
verify_ours=$(measure "$verify_bin" "$work/release.pub" "$work/input.bin" "$work/input.bin.sig")
verify_ref=$(measure openssl dgst -sha512 "$work/input.bin")
sha_ours=$(measure "$sha256_bin" "$work/input.bin")
sha_ref=$(measure openssl dgst -sha256 "$work/input.bin")

report verifyFile "openssl dgst -sha512" 0.90 "$verify_ours" "$verify_ref"
report fileSHA256 "openssl dgst -sha256" 0.95 "$sha_ours" "$sha_ref"
