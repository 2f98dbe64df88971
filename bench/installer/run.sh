#!/usr/bin/env bash
# Start-up cost of the installer: the update service runs
# "vexidor-installer --protocol-version" before every lifecycle call.
# Prints its mean wall time against /bin/true and the ratio (goal <= 2).
# Settings: BENCH_RUNS (default 300).
set -euo pipefail
cd "$(dirname "$0")/../.."
runs=${BENCH_RUNS:-300}

command -v hyperfine >/dev/null || { echo "bench: installing hyperfine"; apt-get install -y -qq hyperfine >/dev/null; }
[ -x build/bin/vexidor-installer ] || VX_TESTS=OFF bash scripts/build.sh

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
hyperfine --shell=none --warmup 20 --runs "$runs" --style none --export-json "$work/hf.json" \
  '/bin/true' 'build/bin/vexidor-installer --protocol-version' >/dev/null
python3 - "$work/hf.json" <<'PY'
import json, sys
r = json.load(open(sys.argv[1]))["results"]
true, inst = r[0], r[1]
print("bench: /bin/true                          %.3f ms (median %.3f)" % (true["mean"] * 1e3, true["median"] * 1e3))
print("bench: vexidor-installer --protocol-version %.3f ms (median %.3f)" % (inst["mean"] * 1e3, inst["median"] * 1e3))
print("bench: ratio (median) %.2fx   goal <= 2x" % (inst["median"] / true["median"]))
PY
