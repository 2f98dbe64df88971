#!/bin/sh
# What "systemctl restart vexidor-updater.service" does on the simulated
# host: the fake systemctl runs this script detached. It stops the update
# service it started before and starts the command of the installed unit
# file with the unit's environment, as systemd would.
set -eu

state=/run/vexidor-demo
unit=/etc/systemd/system/vexidor-updater.service
pidfile=$state/updater.pid

# Only a process that this script started and that still runs the update
# service is stopped; a recycled pid is left alone.
if [ -s "$pidfile" ]; then
  pid=$(cat "$pidfile")
  case $(readlink "/proc/$pid/exe" 2>/dev/null || true) in
  */vexidor-updater)
    kill -TERM "$pid" 2>/dev/null || true
    # The next service must not start while the old one still holds the
    # socket: it removes the socket path when it stops.
    tries=100
    while readlink "/proc/$pid/exe" >/dev/null 2>&1 && [ "$tries" -gt 0 ]; do
      sleep 0.1
      tries=$((tries - 1))
    done
    if readlink "/proc/$pid/exe" >/dev/null 2>&1; then kill -KILL "$pid" 2>/dev/null || true; fi
    ;;
  esac
fi

exec_start=$(sed -n 's/^ExecStart=//p' "$unit")
environment=$(sed -n 's/^Environment=//p' "$unit")
# Word splitting of the unit's values is wanted: they hold no quotes here.
# shellcheck disable=SC2086
env $environment $exec_start </dev/null >>"$state/updater.log" 2>&1 &
echo $! >"$pidfile.tmp"
mv "$pidfile.tmp" "$pidfile"
