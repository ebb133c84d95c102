#!/usr/bin/env bash
# Installs the dependencies, builds, and starts the board on 127.0.0.1
# (port 8765 or the next free one). Extra arguments go to the program.
#
# Without a Firebase project (FIREBASE_PROJECT_ID unset, or a "demo-" one)
# sign-in goes through a local Firebase Auth emulator for the project
# "demo-vexmoor", started here and stopped with the board.
#
# The board's access key (256 random bits, new at every run unless
# VEXMOOR_ACCESS_KEY is set) is in the address printed at the end; the board
# also keeps it in board.key in its data folder.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh

port=""
for a in "$@"; do
  if [ "${want_port:-}" = 1 ]; then port="$a"; want_port=0; fi
  case "$a" in --port) want_port=1 ;; --port=*) port="${a#--port=}" ;; esac
done
extra=()
if [ -z "$port" ]; then
  port=$(node -e '
    const net = require("net");
    (async () => {
      for (let p = 8765; p < 8865; p++) {
        const ok = await new Promise((res) => {
          const s = net.createServer().once("error", () => res(false));
          s.listen(p, "127.0.0.1", () => s.close(() => res(true)));
        });
        if (ok) { console.log(p); return; }
      }
      process.exit(1);
    })();')
  extra=(--port "$port")
fi

if [ -z "${VEXMOOR_ACCESS_KEY:-}" ]; then
  VEXMOOR_ACCESS_KEY=$(node -e 'console.log(require("crypto").randomBytes(32).toString("base64url"))')
fi
export VEXMOOR_ACCESS_KEY
address="http://127.0.0.1:$port/?key=$VEXMOOR_ACCESS_KEY"

project="${FIREBASE_PROJECT_ID:-}"
if [ -n "$project" ] && [ "${project#demo-}" = "$project" ]; then
  echo "Open $address (Firebase project $project)"
  exec ./build/vexmoor "${extra[@]}" "$@"
fi

export FIREBASE_PROJECT_ID="${project:-demo-vexmoor}"
emu_log=$(mktemp)
node web/tools/emulator.mjs --port "${VEXMOOR_EMULATOR_PORT:-9099}" --project "$FIREBASE_PROJECT_ID" >"$emu_log" 2>&1 &
emu_pid=$!
stop_emulator() { kill "$emu_pid" 2>/dev/null || true; wait "$emu_pid" 2>/dev/null || true; rm -f "$emu_log"; }
trap stop_emulator EXIT
trap 'exit 130' INT TERM
for _ in $(seq 1 240); do
  grep -q '^ready ' "$emu_log" && break
  kill -0 "$emu_pid" 2>/dev/null || { cat "$emu_log" >&2; echo "The Firebase Auth emulator did not start." >&2; exit 1; }
  sleep 0.25
done
grep -q '^ready ' "$emu_log" || { cat "$emu_log" >&2; echo "The Firebase Auth emulator did not start in time." >&2; exit 1; }
export FIREBASE_AUTH_EMULATOR_HOST="$(sed -n 's/^ready //p' "$emu_log")"
echo "Local sign-in: Firebase Auth emulator at $FIREBASE_AUTH_EMULATOR_HOST (project $FIREBASE_PROJECT_ID)."
echo "Open $address and sign in with any made-up Google account."
./build/vexmoor "${extra[@]}" "$@"
