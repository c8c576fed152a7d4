#!/usr/bin/env bash
# scripts/run ended by a signal ends what it started: a run of the window with brevora-push
# beside it (--push) gets SIGTERM, and the window and brevora-push end with it, as they do when
# the window ends by itself. And the headless driver still reads the run's standard input. Uses
# the programs of the build folder given as $1; runs under tests/e2e/run-in-session.sh (a display
# and a session bus of its own).
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
export BREVORA_RUN_PREBUILT="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/brevora-run-signal.XXXXXX")"
run_pid=""
cleanup() {
  if [ -n "$run_pid" ]; then kill -9 "$run_pid" 2>/dev/null || true; fi
  for pid in "${window:-}" "${push:-}"; do
    if [ -n "$pid" ]; then kill -9 "$pid" 2>/dev/null || true; fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

fail() { echo "FAILED: $*" >&2; exit 1; }
# Waits up to a minute for a condition (a command), checking it every 50 ms.
within() {
  local _
  for _ in $(seq 1200); do "$@" && return 0; sleep 0.05; done
  return 1
}
owner() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method org.freedesktop.DBus.GetConnectionUnixProcessID "$1" 2>/dev/null |
    sed -n 's/^(uint32 \([0-9]*\),)$/\1/p'
}
owned() { [ -n "$(owner "$1")" ]; }
gone() { ! kill -0 "$1" 2>/dev/null; }

# The headless driver answers what comes on the run's standard input.
answer="$(printf '%s\n' '{"id":1,"sim":"calls"}' |
  bash "$root/scripts/run" --headless --simulated 2>"$work/headless.err")" ||
  fail "the headless run failed: $(cat "$work/headless.err")"
[ "$answer" = '{"id":1,"result":[],"sim":"calls"}' ] || fail "the headless run answered '$answer'"

# --simulated: no local Janus is involved, the window and brevora-push are what the run started.
bash "$root/scripts/run" --simulated --push >"$work/out" 2>"$work/err" &
run_pid=$!
within owned org.brevora.Brevora || fail "no window: $(cat "$work/err")"
within owned org.unifiedpush.Distributor.brevora || fail "no brevora-push: $(cat "$work/err")"
window="$(owner org.brevora.Brevora)"
push="$(owner org.unifiedpush.Distributor.brevora)"
said() { grep -q "$1" "$work/out"; }
within said '^brevora: simulated mode' || fail "not the window's services line: $(cat "$work/out")"

kill -TERM "$run_pid"
status=0
wait "$run_pid" || status=$?
run_pid=""
[ "$status" -eq 143 ] || fail "the run ended with status $status, not 143 (SIGTERM)"
within gone "$window" || fail "the window ($window) still runs"
within gone "$push" || fail "brevora-push ($push) still runs"
echo "passed: the window and brevora-push ended with the run"
