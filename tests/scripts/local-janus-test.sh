#!/usr/bin/env bash
# scripts/local-janus as two windows on one machine use it: the first run starts Janus and the room
# service beside it (which issues tokens Janus takes; no run is told a key), a second one shares
# them (no second Janus), neither run's end stops them under the other, the last one out stops
# both, a run that died without detaching stops counting, and two runs attaching at once start one
# Janus. Runs in a network namespace of its own, so its loopback ports are nobody else's. Needs
# root (the namespace), janus and the built room service (BREVORA_ROOMS_PROGRAM); exits 77
# (skipped) without.
set -euo pipefail
script="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)/scripts/local-janus"
if [ "$(id -u)" -ne 0 ] || ! command -v janus >/dev/null || ! command -v unshare >/dev/null ||
  [ ! -x "${BREVORA_ROOMS_PROGRAM:-}" ]; then
  echo "skipped: needs root, janus, unshare and BREVORA_ROOMS_PROGRAM"
  exit 77
fi
if [ -z "${BREVORA_LOCAL_JANUS_TEST_INSIDE:-}" ]; then
  exec env BREVORA_LOCAL_JANUS_TEST_INSIDE=1 unshare --net -- bash "${BASH_SOURCE[0]}"
fi
ip link set lo up

runtime="$(mktemp -d "${TMPDIR:-/tmp}/brevora-local-janus.XXXXXX")"
users=()
cleanup() {
  XDG_RUNTIME_DIR="$runtime" bash "$script" status | { read -r s pid _ || true
    [ "$s" = running ] && kill -9 "$pid" 2>/dev/null; } || true
  for u in "${users[@]}"; do { kill -9 "$u" && wait "$u"; } 2>/dev/null || true; done
  rm -rf "$runtime"
}
trap cleanup EXIT
export XDG_RUNTIME_DIR="$runtime" BREVORA_LOCAL_JANUS_PORT=8088

fail() { echo "FAILED: $*" >&2; exit 1; }
user() { sleep 1000 & users+=("$!"); }  # a run using Janus: alive until killed
field() { sed -n "s/.*\\b$1=\\([^ ]*\\).*/\\1/p" <<<"$2"; }
status() { bash "$script" status; }
answers() { (exec 3<>"/dev/tcp/127.0.0.1/${1:-8088}") 2>/dev/null; }
# The HTTP status of a token request to the room service.
token_status() {
  /usr/bin/python3 - <<'PY'
import json, urllib.error, urllib.request
request = urllib.request.Request(
    "http://127.0.0.1:8090/token",
    data=json.dumps({"appId": "demo", "channel": "hello", "user": "alice"}).encode(),
    headers={"Content-Type": "application/json"})
try:
    with urllib.request.urlopen(request, timeout=30) as answer:
        print(answer.status if json.load(answer).get("token") else "no token")
except urllib.error.HTTPError as error:
    print(error.code)
PY
}

user; first="${users[0]}"
user; second="${users[1]}"
a="$(bash "$script" attach "$first")"
[ "$(field BREVORA_JANUS_URLS "$a")" = "http://127.0.0.1:8088/janus" ] || fail "settings: $a"
[ "$(field BREVORA_LOCAL_JANUS_USERS "$a")" = 1 ] || fail "first user count: $a"
[ "$(field BREVORA_LOCAL_ROOMS_URL "$a")" = "http://127.0.0.1:8090" ] || fail "settings: $a"
# Clients get no key: the admin key and the token secret stay with the room service.
for kept in "$runtime"/brevora-janus-*/room-key "$runtime"/brevora-janus-*/token-secret; do
  [[ "$a" != *"$(cat "$kept")"* ]] || fail "a run was told $(basename "$kept")"
done
read -r s janus n <<<"$(status)"
[ "$s $n" = "running 1" ] || fail "after the first attach: $s $n"
answers || fail "Janus does not answer"
answers 8090 || fail "the room service does not answer"
[ "$(token_status)" = 200 ] || fail "the room service gave no token"
# Its own session: Ctrl-C in the first run's terminal reaches the run, not Janus.
# (The session id is the sixth field of /proc/PID/stat, after the name in parentheses.)
[ "$(sed 's/.*) //' "/proc/$janus/stat" | cut -d' ' -f4)" = "$janus" ] || fail "Janus shares the run's session"

b="$(bash "$script" attach "$second")"
[ "$b" = "${a/USERS=1/USERS=2}" ] || fail "the second run got other settings: $b"
[ "$(field BREVORA_LOCAL_JANUS_USERS "$b")" = 2 ] || fail "second user count: $b"
[ "$(status)" = "running $janus 2" ] || fail "a second Janus: $(status)"

# The first run ends first: the second one's Janus goes on.
bash "$script" detach "$first"
[ "$(status)" = "running $janus 1" ] || fail "the first run's end stopped it: $(status)"
answers || fail "Janus stopped answering"

# A third run dies without detaching: it no longer counts, so the second one's end stops Janus.
user; third="${users[2]}"
bash "$script" attach "$third" >/dev/null
kill -9 "$third"; wait "$third" 2>/dev/null || true
bash "$script" detach "$second"
[ "$(status)" = stopped ] || fail "the last run's end left it running: $(status)"
if kill -0 "$janus" 2>/dev/null; then fail "Janus $janus still runs"; fi
if answers 8090; then fail "the room service still runs"; fi

# Two runs attaching at once start one Janus between them.
user; fourth="${users[3]}"
user; fifth="${users[4]}"
bash "$script" attach "$fourth" >"$runtime/4" &
one=$!
bash "$script" attach "$fifth" >"$runtime/5" &
other=$!
wait "$one" && wait "$other" || fail "a simultaneous attach failed"
read -r s janus n <<<"$(status)"
[ "$s $n" = "running 2" ] || fail "after two attaches at once: $s $n"
bash "$script" detach "$fourth"
bash "$script" detach "$fifth"
[ "$(status)" = stopped ] || fail "left running: $(status)"
echo "local-janus: shared, counted and stopped by the last run"
