#!/usr/bin/env bash
# The main job: installs the build dependencies, builds both programs and
# shows them at work on the sample delivery in examples/delivery. Runs as
# root on Debian 12. Everything it creates lives in one temporary folder that
# is removed at the end; the simulated host of section 5 runs in a private
# mount namespace, so the real /opt, /etc, /var/lib and /run never change.
set -euo pipefail
cd "$(dirname "$0")/.."
repo=$PWD
# shellcheck source=scripts/demo/lib.sh
. scripts/demo/lib.sh

installer=$repo/build/bin/vexidor-installer
kelvane=$repo/build/bin/kelvane
work=
service_pid=

cleanup() {
  local status=$?
  if [ -n "$service_pid" ]; then
    note "stopping kelvane (pid $service_pid)"
    stop_process "$service_pid"
  fi
  [ -z "$work" ] || rm -rf "$work"
  if [ "$status" -eq 0 ]; then echo $'\n==== demo: done'; else echo $'\n==== demo: FAILED' >&2; fi
  exit "$status"
}

build_programs() {
  section "1. Build dependencies, build and self-containment check"
  run bash scripts/setup.sh
  run cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DVX_TESTS=ON --log-level=WARNING
  # vexidor-installer-next is the same installer built as release v1.3.0, the
  # target of the update in section 5; vx-fake-program stands in for docker
  # and systemctl there.
  run ninja -C build -j "$(nproc)" vexidor-installer kelvane vexidor-installer-next vx-fake-program
  run bash scripts/check-binaries.sh build/bin/vexidor-installer build/bin/kelvane
}

show_installer_basics() {
  section "2. vexidor-installer: versions and the release signature check"
  run "$installer" --version
  run "$installer" --protocol-version

  note "a throw-away Ed25519 key, made on the spot, signs a copy of release.json"
  mkdir -p "$work/keys"
  cp examples/delivery/release.json "$work/keys/release.json"
  run_in "$work/keys"
  run openssl genpkey -algorithm ed25519 -out release.key
  run openssl pkey -in release.key -pubout -out release.pub
  run openssl pkeyutl -sign -rawin -inkey release.key -in release.json -out release.json.bin
  run openssl base64 -A -in release.json.bin -out release.json.sig

  note "the signed file as it is: exit status 0 and no output"
  local verify=("$installer" verify-offline-signature --key release.pub --input release.json
                --signature release.json.sig)
  run_expect 0 "${verify[@]}"
  [ -z "$last_output" ] || fail "a valid signature must be accepted silently"

  note "the same file with its version changed: exit status 1"
  run sed -i 's/"version": "v1.2.6"/"version": "v9.9.9"/' release.json
  run_expect 1 "${verify[@]}"
  cd "$repo"
}

show_plans() {
  section "3. The plan of every operation (--dry-run: nothing runs, nothing changes)"
  mkdir -p "$work/dry-run"
  cp -r examples/delivery "$work/dry-run/delivery"
  note "delivery: a copy of examples/delivery"
  run_in "$work/dry-run"
  local operation
  for operation in install update preflight apply health rollback; do
    run "$installer" --dry-run --operation "$operation" --root delivery
  done
  cd "$repo"
}

# The service's configuration with every path inside DIR.
service_config() {
  local dir=$1
  cat <<EOF
{
  "product_id": "vexidor",
  "socket_path": "$dir/run/updater.sock",
  "state_dir": "$dir/state",
  "install_root": "$dir/opt",
  "config_dir": "$dir/etc",
  "public_key_path": "$work/keys/release.pub",
  "latest_url": "https://updates.example.invalid/vexidor/stable/metadata.json",
  "offline_bundle_name": "vexidor-{version}-offline.tar",
  "deploy_archive_name": "vexidor-{version}-deploy.zip",
  "operation_lock_path": "$dir/run/operation.lock",
  "installer": {"path": "bin/vexidor-installer", "protocol_version": 1,
                "apply_args": ["--operation", "apply", "--yes", "--no-tui"]}
}
EOF
}

show_update_service() {
  section "4. kelvane: the update service on its own"
  run "$kelvane" --version

  local dir=$work/kelvane
  local socket=$dir/run/updater.sock
  # An installed release, so that the service knows its current version.
  mkdir -p "$dir/opt/releases/v1.2.6"
  cp examples/delivery/release.json "$dir/opt/releases/v1.2.6/"
  ln -s "$dir/opt/releases/v1.2.6" "$dir/opt/current"
  service_config "$dir" >"$dir/config.json"
  note "a configuration with every path in $dir, where release v1.2.6 is installed"
  run cat "$dir/config.json"

  printf '$ KELVANE_CONFIG=%s %s 2>%s &\n' "$dir/config.json" "$kelvane" "$dir/kelvane.log"
  KELVANE_CONFIG=$dir/config.json "$kelvane" </dev/null >/dev/null 2>"$dir/kelvane.log" &
  service_pid=$!
  wait_until 20 "the update service's socket" curl -sSf --unix-socket "$socket" http://localhost/v1/status
  note "kelvane runs as pid $service_pid"
  api "$socket" GET /v1/status 200

  note "an upload of an offline bundle (here a stand-in tar file) is stored in the inbox"
  local bundle=$dir/vexidor-v1.3.0-offline.tar
  run tar -cf "$bundle" -C examples delivery
  api "$socket" PUT /v1/offline-bundles/v1.3.0 201 --upload-file "$bundle"
  run ls -l "$dir/state/inbox"
  note "a version without its leading v is refused"
  api "$socket" PUT /v1/offline-bundles/1.3.0 400 --upload-file "$bundle"

  note "SIGTERM: a clean stop, exit status 0, socket removed"
  print_command kill -TERM "$service_pid"
  kill -TERM "$service_pid"
  local status=0
  wait "$service_pid" || status=$?
  service_pid=
  echo "(exit status $status)"
  [ "$status" -eq 0 ] || fail "kelvane ended with status $status after SIGTERM"
  [ ! -e "$socket" ] || fail "kelvane left its socket behind"
  note "its log on standard error: one record per refused request"
  run cat "$dir/kelvane.log"
}

# prepare_delivery VERSION INSTALLER: a copy of the sample delivery as
# release VERSION, with the built programs where the release expects them.
prepare_delivery() {
  local version=$1 program=$2
  local root=$work/deliveries/vexidor-$version
  mkdir -p "$work/deliveries"
  cp -r examples/delivery "$root"
  sed -i "s/v1\.2\.6/$version/g" "$root/release.json" "$root/release.env"
  mkdir -p "$root/bin"
  install -m 0755 "$program" "$root/bin/vexidor-installer"
  install -m 0755 "$program" "$root/bin/vexidor-installer-v2"
  install -m 0755 "$kelvane" "$root/bin/vexidor-updater"
}

simulate_host() {
  section "5. A simulated host: install, health, update"
  # The namespace hides /opt and /run: the section works from copies in the
  # work folder, whatever folder the repository is in.
  mkdir -p "$work/bin"
  install -m 0755 build/tests/vx-fake-program "$work/bin/vx-fake-program"
  cp -r scripts/demo "$work/demo"
  prepare_delivery v1.2.6 "$installer"
  prepare_delivery v1.3.0 build/tests/vexidor-installer-next
  note "deliveries of v1.2.6 and v1.3.0 with the built programs in bin/: $work/deliveries"
  # A pid namespace too: should host.sh itself be killed (SIGKILL leaves it no
  # time to clean up), the kernel ends whatever the section started with it.
  run env "DEMO_CALLER_NAMESPACE=$(readlink /proc/self/ns/mnt)" \
    unshare --mount --propagation private --pid --fork --mount-proc \
    bash "$work/demo/host.sh" "$work"
}

main() {
  [ "$(id -u)" -eq 0 ] || fail "run as root: setup installs packages and section 5 needs a mount namespace"
  trap cleanup EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
  build_programs
  work=$(mktemp -d /tmp/vexidor-demo.XXXXXX)
  note "temporary folder, removed at the end: $work"
  show_installer_basics
  show_plans
  show_update_service
  simulate_host
}

main "$@"
