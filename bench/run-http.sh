#!/usr/bin/env bash
# Times a download through the HTTP client against curl, over plain HTTP and
# over TLS, from a local server, and prints the ratios of client CPU time
# (curl's / ours; above 1 is cheaper). The server runs in another process,
# so the CPU figures compare the clients alone; wall clock is shown too.
# Settings: BENCH_SIZE_MIB (default 1024), BENCH_RUNS (default 5), BENCH_BUILD
# (default build-bench), TMPDIR.
set -euo pipefail
cd "$(dirname "$0")/.."

size_mib=${BENCH_SIZE_MIB:-1024}
runs=${BENCH_RUNS:-5}
build=${BENCH_BUILD:-build-bench}

echo "bench: building $build (Release, VX_BENCH=ON)"
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_BENCH=ON -DVX_TESTS=OFF >/dev/null
ninja -C "$build" bench_http_download >/dev/null
client=$PWD/$build/bin/bench_http_download

work=$(mktemp -d "${TMPDIR:-/tmp}/vx-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

echo "bench: making a ${size_mib} MiB file and a certificate for 127.0.0.1"
mkdir "$work/www"
head -c $((size_mib << 20)) /dev/urandom >"$work/www/deploy.zip"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=127.0.0.1 \
  -addext subjectAltName=IP:127.0.0.1 -keyout "$work/key.pem" -out "$work/cert.pem" 2>/dev/null

# serve DIR PORTFILE [CERT KEY]: a threaded file server on 127.0.0.1.
serve() {
  python3 - "$@" <<'PY' &
import functools, http.server, ssl, sys
root, port_file = sys.argv[1], sys.argv[2]
handler = functools.partial(http.server.SimpleHTTPRequestHandler, directory=root)
handler.func.log_message = lambda *a: None
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
if len(sys.argv) == 5:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
    server.socket = ctx.wrap_socket(server.socket, server_side=True)
open(port_file, "w").write(str(server.server_address[1]))
server.serve_forever()
PY
  pids+=($!)
  while [ ! -s "$2" ]; do sleep 0.1; done
}
serve "$work/www" "$work/http.port"
serve "$work/www" "$work/https.port" "$work/cert.pem" "$work/key.pem"
http_url="http://127.0.0.1:$(cat "$work/http.port")/deploy.zip"
https_url="https://127.0.0.1:$(cat "$work/https.port")/deploy.zip"
[ "$("$client" "$http_url")" = $((size_mib << 20)) ]
[ "$("$client" "$https_url" "$work/cert.pem")" = $((size_mib << 20)) ]

# "wall cpu": mean wall-clock and mean CPU (user + system) seconds.
measure() {
  hyperfine --shell=none --warmup 1 --runs "$runs" --style none --export-json "$work/hf.json" "$*" >/dev/null
  python3 -c 'import json,sys; r=json.load(open(sys.argv[1]))["results"][0]; print("%.4f %.4f" % (r["mean"], r["user"] + r["system"]))' "$work/hf.json"
}

report() {
  python3 - "$1" "$size_mib" $2 $3 <<'PY'
import sys
name, size = sys.argv[1], int(sys.argv[2])
ours_wall, ours_cpu, curl_wall, curl_cpu = map(float, sys.argv[3:7])
print(f"{name}: ours {ours_wall:.3f} s wall ({size / ours_wall:.0f} MiB/s), {ours_cpu:.3f} s CPU;"
      f" curl {curl_wall:.3f} s wall ({size / curl_wall:.0f} MiB/s), {curl_cpu:.3f} s CPU")
print(f"  ratio CPU {curl_cpu / ours_cpu:.2f}, wall {curl_wall / ours_wall:.2f}")
PY
}

echo "bench: timing ${runs} runs each"
report "http " "$(measure "$client" "$http_url")" "$(measure curl -s -o /dev/null "$http_url")"
report "https" "$(measure "$client" "$https_url" "$work/cert.pem")" \
  "$(measure curl -s -o /dev/null --cacert "$work/cert.pem" "$https_url")"
