#!/usr/bin/env bash
# The simulated host. demo.sh starts this script in a private mount
# namespace of its own; here every fixed path the programs write to becomes an
# empty in-memory file system before anything is written, so the real host
# never changes. Then the sample delivery, with the built programs in it, is
# installed against a fake docker and systemctl and updated to a newer
# release. Everything the section starts is ended by pid when it ends.
#
# Usage (from demo.sh only): host.sh WORK, where WORK holds bin/ (the built
# programs), demo/ (these scripts) and deliveries/ (v1.2.6 and v1.3.0).
set -euo pipefail

work=$1
# shellcheck source=scripts/demo/lib.sh
. "$work/demo/lib.sh"

readonly host_paths=(/opt /etc/vexidor /etc/vexidor-updater /etc/systemd/system
                     /var/lib/vexidor-installer /var/lib/vexidor-updater /run)
readonly state=/run/vexidor-demo
readonly updater_socket=/run/vexidor-updater/updater.sock
current=$work/deliveries/vexidor-v1.2.6
next=$work/deliveries/vexidor-v1.3.0
health_pid=
port_rudovo='' port_server='' port_client=''

cleanup() {
  local status=$?
  if [ -s "$state/updater.pid" ]; then
    local pid
    pid=$(cat "$state/updater.pid")
    # Only the update service the fake systemctl started, never a recycled pid.
    case $(process_exe "$pid") in
    */vexidor-updater)
      note "stopping the update service (pid $pid)"
      stop_process "$pid"
      ;;
    esac
  fi
  if [ -n "$health_pid" ]; then
    note "stopping the HTTP stand-ins (pid $health_pid)"
    stop_process "$health_pid"
  fi
  if [ "$status" -ne 0 ]; then
    for log in "$state/updater.log" "$state/health.log"; do
      [ -s "$log" ] || continue
      note "$log"
      cat "$log"
    done
  fi
  exit "$status"
}

# Mount IDs of what is mounted on PATH, oldest first.
mount_ids() { findmnt -n -r -o ID --mountpoint "$1" || true; }

# mount_fresh TYPE PATH OPTIONS: mounts a new file system on PATH and checks
# with findmnt that the newest mount there is that file system and is ours.
mount_fresh() {
  local type=$1 path=$2 options=$3 before newest
  before=$(mount_ids "$path")
  mount -t "$type" -o "$options" "$type" "$path"
  newest=$(findmnt -n -r -o ID,FSTYPE --mountpoint "$path" | tail -n 1)
  [ "${newest#* }" = "$type" ] || fail "$path is not a $type after mounting: ${newest:-nothing mounted}"
  if grep -qx "${newest%% *}" <<<"$before"; then fail "no new mount on $path"; fi
  printf '  %-28s %s (mount %s)\n' "$path" "$type" "${newest%% *}"
}

enter_sandbox() {
  section "5.1 A private mount namespace with in-memory host paths"
  # A mistake here would write to the real host: refuse unless this process
  # surely runs in a mount namespace other than the caller's.
  local own
  own=$(readlink /proc/self/ns/mnt)
  if [ -z "${DEMO_CALLER_NAMESPACE:-}" ] || [ "$own" = "$DEMO_CALLER_NAMESPACE" ]; then
    fail "not in a private mount namespace"
  fi

  # /etc and /var/lib get a writable in-memory layer first, so that the mount
  # points below them are created in this namespace only.
  local scratch=$work/scratch
  mkdir -p "$scratch"
  note "each mount checked with findmnt before anything is written"
  mount_fresh tmpfs "$scratch" mode=0700
  mkdir "$scratch"/{etc,var-lib}-{upper,work}
  mount_fresh overlay /etc "lowerdir=/etc,upperdir=$scratch/etc-upper,workdir=$scratch/etc-work"
  mount_fresh overlay /var/lib "lowerdir=/var/lib,upperdir=$scratch/var-lib-upper,workdir=$scratch/var-lib-work"
  local path
  for path in "${host_paths[@]}"; do
    if [ ! -d "$path" ]; then
      local parent=$path
      while [ ! -e "$parent" ]; do parent=$(dirname "$parent"); done
      [ "$(findmnt -n -o FSTYPE --target "$parent")" = overlay ] ||
        fail "$path does not exist and $parent is no private layer"
      mkdir -p "$path"
    fi
    mount_fresh tmpfs "$path" mode=0755,nosuid,nodev
  done
  mkdir -p "$state"
  # Temporary files of the programs stay in the work folder too.
  export TMPDIR=$work/tmp
  mkdir -p "$TMPDIR"
}

start_health_endpoints() {
  section "5.2 Stand-ins for the product's HTTP endpoints and for docker and systemctl"
  /usr/bin/python3 "$work/demo/health-server.py" "$state/ports" 2>"$state/health.log" &
  health_pid=$!
  wait_until 10 "the stand-in HTTP endpoints" test -s "$state/ports"
  local name port
  while read -r name port; do
    case $name in
    rudovo) port_rudovo=$port ;;
    server) port_server=$port ;;
    client) port_client=$port ;;
    esac
  done <"$state/ports"
  if [ -z "$port_rudovo" ] || [ -z "$port_server" ] || [ -z "$port_client" ]; then
    fail "the HTTP stand-ins gave no ports"
  fi
  note "HTTP stand-ins on 127.0.0.1 (pid $health_pid): RudoVO API :$port_rudovo, Vexidor API :$port_server, web client :$port_client"

  # Every name is a link to vx-fake-program, which answers from the scenario
  # in the same folder and logs each call there.
  fakes=$work/fakes
  mkdir -p "$fakes"
  local program
  for program in docker systemctl systemd-run; do ln -sf "$work/bin/vx-fake-program" "$fakes/$program"; done
  sed -e "s|@RUDOVO_PORT@|$port_rudovo|" -e "s|@RESTART_UPDATER@|$work/demo/restart-updater.sh|" \
    "$work/demo/fake-host.json" >"$fakes/scenario.json"
  export PATH=$fakes:$PATH
  note "fake docker (Engine 27.3.1, Compose 2.29.7), systemctl and systemd-run first on PATH: $fakes"
  note "systemctl restart vexidor-updater.service starts the installed unit's command (restart-updater.sh)"
}

# wait_for_updater EXE: until the update service runs from EXE and answers.
wait_for_updater() {
  local exe=$1
  updater_runs_from() {
    [ -s "$state/updater.pid" ] && [ "$(process_exe "$(cat "$state/updater.pid")")" = "$exe" ] &&
      curl -sSf --unix-socket "$updater_socket" http://localhost/v1/status
  }
  wait_until 60 "the update service from $exe" updater_runs_from
  note "the update service runs: pid $(cat "$state/updater.pid"), $exe"
}

# expect_link PATH TARGET: prints the link and checks where it points.
expect_link() {
  run readlink "$1"
  [ "$(readlink "$1")" = "$2" ] || fail "$1 should point to $2"
}

install_release() {
  section "5.3 Install v1.2.6 from the delivery, with registration of the update service"
  run "$current/bin/vexidor-installer" --operation install --yes --root "$current" \
    --set SERVER_PUBLIC_HOST=10.0.0.5 --set "SERVER_PORT=$port_server" \
    --set "VEXIDOR_CLIENT_HTTP_PORT=$port_client" --set "VULN_API_PORT=$port_rudovo"
  expect_link /opt/vexidor/current /opt/vexidor/releases/v1.2.6
  expect_link /opt/vexidor/updater/current /opt/vexidor/updater/releases/protocol-3
  wait_for_updater /opt/vexidor/updater/releases/protocol-3/vexidor-updater
  api "$updater_socket" GET /v1/status 200
  [[ $last_body == *'"current_version":"v1.2.6"'* ]] || fail "the update service does not report v1.2.6"

  section "5.4 The health check of the installed release, as the update service runs it"
  run /opt/vexidor/current/bin/vexidor-installer --operation health --yes --no-tui --root /opt/vexidor/current
}

update_release() {
  section "5.5 Update to v1.3.0 from a second delivery"
  run "$next/bin/vexidor-installer" --operation update --yes --root "$next"
  expect_link /opt/vexidor/current /opt/vexidor/releases/v1.3.0
  expect_link /opt/vexidor/updater/current /opt/vexidor/updater/releases/v1.3.0
  wait_for_updater /opt/vexidor/updater/releases/v1.3.0/vexidor-updater
  api "$updater_socket" GET /v1/status 200
  [[ $last_body == *'"current_version":"v1.3.0"'* ]] || fail "the update service does not report v1.3.0"
  note "the previous release stays for a rollback"
  run ls /opt/vexidor/releases
}

show_fake_calls() {
  section "5.6 What the installers asked of the fakes"
  /usr/bin/python3 - "$fakes/calls.jsonl" <<'EOF'
import collections, json, sys
calls = [json.loads(line) for line in open(sys.argv[1])]
for call in calls:
    if call["program"] != "docker":
        print(" ".join([call["program"]] + call["args"]))
count = collections.Counter(c["program"] for c in calls)
print(f"docker: {count['docker']} calls (engine and Compose checks, pulls, migrations, up)")
EOF
}

trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

enter_sandbox
start_health_endpoints
install_release
update_release
show_fake_calls
