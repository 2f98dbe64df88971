#!/usr/bin/env bash
# Measures kelvane's API on its Unix socket against nginx on a Unix socket:
#   - a large upload (curl -T) to PUT /v1/offline-bundles/{version}, against
#     nginx WebDAV PUT and against cp of the same file, with kelvane's peak RSS;
#   - GET /v1/status with 32 keep-alive clients (h2load), against nginx serving
#     the same JSON from a file, idle and while uploads stream;
#   - kelvane's resident memory when idle.
# Tools (Debian packages): nginx, nghttp2-client (h2load), hyperfine, curl, openssl.
#
# Environment: BUILD_DIR (default build), UPLOAD_SIZE in MiB (default 4096),
# BENCH_TMP (where the files go, default /var/tmp), RUNS (default 3),
# REQUESTS (default 200000).
set -euo pipefail

root=$(cd "$(dirname "$0")/../.." && pwd)
build=${BUILD_DIR:-$root/build}
upload_mib=${UPLOAD_SIZE:-4096}
runs=${RUNS:-3}
requests=${REQUESTS:-200000}

for tool in nginx h2load hyperfine curl openssl python3; do
  command -v "$tool" >/dev/null || bash "$(dirname "$0")/../../scripts/setup-bench.sh"
done

cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
ninja -C "$build" kelvane >/dev/null

work=$(mktemp -d "${BENCH_TMP:-/var/tmp}/kelvane-bench.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_for_socket() {
  for _ in $(seq 1 500); do
    [ -S "$1" ] && curl -s -o /dev/null --unix-socket "$1" http://localhost/ && return 0
    sleep 0.02
  done
  echo "run.sh: nothing listens on $1" >&2
  exit 1
}

rss_kib() { awk -v key="$2:" '$1 == key { print $2 }' "/proc/$1/status"; }

# --- kelvane -----------------------------------------------------------------
openssl genpkey -algorithm ed25519 -out "$work/release.key" 2>/dev/null
openssl pkey -in "$work/release.key" -pubout -out "$work/release.pub"
cat >"$work/kelvane.json" <<EOF
{
  "product_id": "vexidor",
  "socket_path": "$work/run/kelvane.sock",
  "state_dir": "$work/state",
  "install_root": "$work/opt",
  "config_dir": "$work/etc",
  "public_key_path": "$work/release.pub",
  "latest_url": "https://127.0.0.1:9/metadata.json",
  "offline_bundle_name": "vexidor-{version}-offline.tar",
  "deploy_archive_name": "vexidor-{version}-deploy.zip",
  "max_bundle_size": $(( (upload_mib + 1) * 1048576 )),
  "installer": {"path": "vexidor-installer", "protocol_version": 1, "apply_args": []}
}
EOF
KELVANE_CONFIG="$work/kelvane.json" "$build/bin/kelvane" 2>"$work/kelvane.log" &
kelvane=$!
pids+=("$kelvane")
ksock="$work/run/kelvane.sock"
wait_for_socket "$ksock"
sleep 0.5
idle_rss=$(rss_kib "$kelvane" VmRSS)

# --- nginx -------------------------------------------------------------------
mkdir -p "$work/nginx" "$work/www/upload" "$work/www/v1"
curl -s --unix-socket "$ksock" http://localhost/v1/status >"$work/www/v1/status"
nsock="$work/nginx.sock"
user_line=""
[ "$(id -u)" = 0 ] && user_line="user root;"
cat >"$work/nginx/nginx.conf" <<EOF
$user_line
worker_processes 2;
daemon off;
pid $work/nginx/nginx.pid;
error_log $work/nginx/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  keepalive_requests 1000000;
  client_body_temp_path $work/www/.body;
  proxy_temp_path $work/nginx/proxy;
  fastcgi_temp_path $work/nginx/fastcgi;
  uwsgi_temp_path $work/nginx/uwsgi;
  scgi_temp_path $work/nginx/scgi;
  server {
    listen unix:$nsock;
    client_max_body_size 0;
    location /upload/ { root $work/www; dav_methods PUT; create_full_put_path on; }
    location = /v1/status { root $work/www; default_type application/json; }
  }
}
EOF
nginx -p "$work/nginx" -c "$work/nginx/nginx.conf" -e "$work/nginx/error.log" &
pids+=("$!")
wait_for_socket "$nsock"

# --- upload --------------------------------------------------------------------
src="$work/bundle.tar"
dd if=/dev/urandom of="$src" bs=1M count="$upload_mib" status=none
upload_kelvane="curl -sSf -o /dev/null --unix-socket $ksock -T $src http://localhost/v1/offline-bundles/v9.9.9"
upload_nginx="curl -sSf -o /dev/null --unix-socket $nsock -T $src http://localhost/upload/bundle.tar"
hyperfine --style basic --warmup 1 --runs "$runs" --export-json "$work/upload.json" \
  -n kelvane "$upload_kelvane" -n nginx "$upload_nginx" -n cp "cp --sparse=never $src $work/copy.tar" >&2
cmp -s "$src" "$work/state/inbox/vexidor-v9.9.9-offline.tar" || { echo "run.sh: stored bundle differs" >&2; exit 1; }
upload_rss=$(rss_kib "$kelvane" VmHWM)
# Let the copies' write-back settle so that it does not weigh on the next runs.
rm -f "$work/copy.tar" "$work/www/upload/bundle.tar" "$work/state/inbox/"*
sync

# --- status ------------------------------------------------------------------
# Prints "<req/s> <p99 ms>" for one h2load run against the socket.
status_load() {
  local log="$work/h2load-$RANDOM.log"
  local out
  out=$(h2load --h1 -B "unix:$1" -n "$requests" -c 32 -t 1 --log-file="$log" http://localhost/v1/status)
  echo "$out" | grep -q " 0 failed, 0 errored" || { echo "$out" >&2; echo "run.sh: failed requests" >&2; exit 1; }
  local rps
  rps=$(echo "$out" | awk '/^finished in/ { print $4 }')
  local p99
  p99=$(awk '{ print $3 }' "$log" | sort -n | awk '{ v[NR] = $1 } END { printf "%.3f", v[int(NR * 0.99)] / 1000 }')
  echo "$rps $p99"
}

# The same, while uploads to that server stream one after another.
status_load_during_upload() {
  local stop="$work/stop-uploads"
  rm -f "$stop"
  (while [ ! -e "$stop" ]; do $2 || true; done) >/dev/null 2>&1 &
  local loop=$!
  sleep 0.5
  status_load "$1"
  touch "$stop"
  wait "$loop" 2>/dev/null || true
}

status_load "$ksock" >/dev/null  # warm-up
status_load "$nsock" >/dev/null
read -r k_rps k_p99 < <(status_load "$ksock")
read -r n_rps n_p99 < <(status_load "$nsock")
read -r ku_rps ku_p99 < <(status_load_during_upload "$ksock" "$upload_kelvane")
read -r nu_rps nu_p99 < <(status_load_during_upload "$nsock" "$upload_nginx")
final_rss=$(rss_kib "$kelvane" VmHWM)

# --- report ------------------------------------------------------------------
python3 - "$work/upload.json" <<EOF
import json, sys
runs = {r["command"]: r for r in json.load(open(sys.argv[1]))["results"]}
k, n, c = (runs[x]["mean"] for x in ("kelvane", "nginx", "cp"))
size = $upload_mib
print(f"upload of {size} MiB (mean of $runs runs)")
print(f"  kelvane {k:8.3f} s  {size / k:8.1f} MiB/s")
print(f"  nginx   {n:8.3f} s  {size / n:8.1f} MiB/s")
print(f"  cp      {c:8.3f} s  {size / c:8.1f} MiB/s")
print(f"  kelvane/nginx time {k / n:.2f} (goal <= 0.80), kelvane/cp {k / c:.2f}")
print(f"  kelvane peak RSS after uploads {$upload_rss / 1024:.1f} MiB (goal <= 64)")
print("GET /v1/status, 32 keep-alive clients, $requests requests")
for label, kr, kp, nr, np in (("idle", $k_rps, $k_p99, $n_rps, $n_p99),
                              ("during uploads", $ku_rps, $ku_p99, $nu_rps, $nu_p99)):
    print(f"  {label}: kelvane {kr:9.0f} req/s p99 {kp:6.3f} ms | nginx {nr:9.0f} req/s p99 {np:6.3f} ms"
          f" | req/s ratio {kr / nr:.2f} (goal >= 0.80), p99 ratio {kp / np:.2f} (goal <= 2.00)")
print(f"kelvane idle RSS {$idle_rss / 1024:.1f} MiB (goal <= 8), peak over the whole run {$final_rss / 1024:.1f} MiB")
EOF
