# shellcheck shell=bash
# Printing and process helpers shared by the demonstration's scripts.
# Sourced; expects `set -euo pipefail` in the caller.

section() { printf '\n==== %s\n' "$*"; }
note() { printf -- '-- %s\n' "$*"; }

fail() {
  printf 'demo: FAILED: %s\n' "$*" >&2
  exit 1
}

# A command line the way a reader could paste it into a shell.
print_command() {
  local line='$' arg
  for arg in "$@"; do
    if [[ $arg =~ ^[A-Za-z0-9_./:=@%+,{}-]+$ ]]; then
      line+=" $arg"
    elif [[ $arg != *"'"* ]]; then
      line+=" '$arg'"
    else
      line+=" $(printf '%q' "$arg")"
    fi
  done
  printf '%s\n' "$line"
}

# Prints and runs a command that must succeed. Standard input is the null
# device, so that no program takes the demonstration for an operator at a
# terminal; both output streams go to standard output, in order.
run() {
  print_command "$@"
  local status=0
  "$@" </dev/null 2>&1 || status=$?
  [ "$status" -eq 0 ] || fail "exit status $status from: $*"
}

# Changes the working directory, showing it as a command.
run_in() {
  print_command cd "$1"
  cd "$1" || fail "cannot enter $1"
}

# run_expect STATUS COMMAND...: prints and runs a command that must end with
# STATUS, shows its output and status, and keeps the output in $last_output.
run_expect() {
  local want=$1 status=0
  shift
  print_command "$@"
  last_output=$("$@" </dev/null 2>&1) || status=$?
  [ -z "$last_output" ] || printf '%s\n' "$last_output"
  echo "(exit status $status)"
  [ "$status" -eq "$want" ] || fail "expected exit status $want, got $status from: $*"
}

# api SOCKET METHOD PATH WANT_STATUS [CURL_OPTION...]: one request to an
# update service, shown as the curl command a reader would type; prints the
# body and the HTTP status, keeps the body in $last_body and fails on any
# other status than WANT_STATUS.
api() {
  local socket=$1 method=$2 path=$3 want=$4
  shift 4
  local -a cmd=(curl -sS --unix-socket "$socket")
  [ "$method" = GET ] || cmd+=(-X "$method")
  cmd+=("$@" "http://localhost$path")
  print_command "${cmd[@]}"
  local body_file code
  body_file=$(mktemp)
  code=$("${cmd[@]}" -o "$body_file" -w '%{http_code}' </dev/null) || {
    rm -f "$body_file"
    fail "curl could not reach $socket"
  }
  last_body=$(cat "$body_file")
  rm -f "$body_file"
  # A status lists every component with its digests: the start says enough.
  if [ "${#last_body}" -le 400 ]; then
    printf '%s\n' "$last_body"
  else
    printf '%s ... (%d bytes in all)\n' "${last_body:0:300}" "${#last_body}"
  fi
  printf '(HTTP %s)\n' "$code"
  [ "$code" = "$want" ] || fail "expected HTTP $want from $method $path, got $code"
}

# wait_until SECONDS WHAT COMMAND...: polls COMMAND (quietly) until it
# succeeds; fails the demonstration after SECONDS.
wait_until() {
  local seconds=$1 what=$2
  shift 2
  local tries=$((seconds * 10))
  until "$@" >/dev/null 2>&1; do
    tries=$((tries - 1))
    [ "$tries" -gt 0 ] || fail "gave up waiting for $what after ${seconds}s"
    sleep 0.1
  done
}

# True while process PID exists and is not a zombie.
process_alive() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat%% *}" != Z ]
}

# The executable a process runs, or nothing once it is gone.
process_exe() { readlink "/proc/$1/exe" 2>/dev/null || true; }

# stop_process PID: SIGTERM, then SIGKILL if it is still there after ten
# seconds. Works for processes that are not our children too (they are
# polled instead of waited for).
stop_process() {
  local pid=$1 tries=100
  kill -TERM "$pid" 2>/dev/null || return 0
  while process_alive "$pid" && [ "$tries" -gt 0 ]; do
    sleep 0.1
    tries=$((tries - 1))
  done
  if process_alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  # Reap it when it is our own child.
  wait "$pid" 2>/dev/null || true
}
