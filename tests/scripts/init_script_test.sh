#!/usr/bin/env bash
# The phone's start script (etc/init.d/voiced) against the real daemon on a simulated phone:
# start, a second start, status, a stale pid file, restart, stop, and a daemon that dies at once.
# Usage: init_script_test.sh INIT_SCRIPT VOICED VOICECTL
set -uo pipefail
script=$1
voiced=$2
voicectl=$3

tmp=$(mktemp -d)
cleanup() {
  # Whatever a failed check left running: only the daemon this test started, by its pid.
  if [ -f "$tmp/voiced.pid" ]; then kill -KILL "$(cat "$tmp/voiced.pid")" 2> /dev/null; fi
  [ -n "${decoy:-}" ] && kill "$decoy" 2> /dev/null
  rm -rf "$tmp"
}
trap cleanup EXIT

failures=0
passes=0
check() {  # check NAME CONDITION...
  local name=$1
  shift
  if "$@"; then
    passes=$((passes + 1))
  else
    failures=$((failures + 1))
    echo "FAILED: $name" >&2
    [ -f "$tmp/voiced.log" ] && tail -n 5 "$tmp/voiced.log" >&2
  fi
}
# Runs the script under sh (dash: POSIX only, as the phone's BusyBox sh); output in $out,
# exit status in $rc.
run() {
  out=$(sh "$script" "$@" 2>&1)
  rc=$?
}
alive() { kill -0 "$1" 2> /dev/null; }
says() { grep -q "$1" <<< "$out"; }
never_says() { ! grep -q "$1" <<< "$out"; }
wait_gone() {
  for _ in $(seq 50); do alive "$1" || return 0; sleep 0.1; done
  return 1
}

root=$tmp/root
"$voicectl" provision "$root" --companions > /dev/null || { echo "provision failed" >&2; exit 1; }
cat > "$tmp/defaults" << END
DAEMON=$voiced
ARGS="--root $root --platform sim"
PIDFILE=$tmp/voiced.pid
LOG=$tmp/voiced.log
STOP_WAIT=5
END
export VOICED_DEFAULTS=$tmp/defaults

run status
check "status before any start is 3" [ "$rc" -eq 3 ]

run start
check "start succeeds: $out" [ "$rc" -eq 0 ]
pid=$(cat "$tmp/voiced.pid" 2> /dev/null)
check "start writes the daemon's pid" alive "${pid:-0}"
check "the started process is voiced" [ "$(readlink "/proc/${pid:-0}/exe")" = "$(readlink -f "$voiced")" ]
for _ in $(seq 50); do [ -p "$root/tmp/U2D.fifo" ] && break; sleep 0.1; done
check "the daemon came up (command FIFO)" [ -p "$root/tmp/U2D.fifo" ]
check "the daemon has a session of its own" [ "$(ps -o sid= -p "${pid:-0}" | tr -d ' ')" = "${pid:-0}" ]

run start
check "a second start leaves the running daemon alone" [ "$rc" -eq 0 ]
check "a second start keeps the pid" [ "$(cat "$tmp/voiced.pid")" = "$pid" ]
check "a second start says it is running: $out" says "already running (pid $pid)"

run status
check "status while running is 0" [ "$rc" -eq 0 ]

run restart
check "restart succeeds: $out" [ "$rc" -eq 0 ]
check "restart ends the old daemon" wait_gone "$pid"
newpid=$(cat "$tmp/voiced.pid" 2> /dev/null)
check "restart starts a new daemon" alive "${newpid:-0}"
check "restart gives a new pid" [ "${newpid:-0}" != "$pid" ]

run stop
check "stop succeeds: $out" [ "$rc" -eq 0 ]
check "stop ends the daemon" wait_gone "${newpid:-0}"
check "stop removes the pid file" [ ! -e "$tmp/voiced.pid" ]
check "stop was the daemon's own shutdown, not SIGKILL" never_says "killing it"
run status
check "status after stop is 3" [ "$rc" -eq 3 ]

# A pid file naming another live program is stale: status says so, and stop leaves it alone.
sleep 30 &
decoy=$!
echo "$decoy" > "$tmp/voiced.pid"
run status
check "a pid file of another program is not a running daemon" [ "$rc" -eq 3 ]
run stop
check "stop does not signal another program" alive "$decoy"
kill "$decoy" 2> /dev/null
decoy=

# A daemon that ends at once (here: an option it refuses) is reported as a failed start.
sed -i 's|^ARGS=.*|ARGS="--no-such-option"|' "$tmp/defaults"
run start
check "a daemon that exits at once fails the start: $out" [ "$rc" -ne 0 ]
check "the failed start names the log" says "exited right after start"
check "the failed start leaves no pid file" [ ! -e "$tmp/voiced.pid" ]

echo "init script: $passes passed, $failures failed"
[ "$failures" -eq 0 ]
