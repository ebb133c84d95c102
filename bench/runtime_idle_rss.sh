#!/usr/bin/env bash
# Resident memory of an idle board server over time: starts the real server
# (serve only, a free port, its own empty data folder), lets it sample the
# machine once a second with nobody connected, and reads VmRSS from
# /proc/<pid>/status at intervals.
#
#   bash bench/runtime_idle_rss.sh [minutes=10] [interval_seconds=30]
#
# VEXMOOR_BIN names the program (default build/vexmoor, built by
# scripts/build.sh); VEXMOOR_COLLECTOR picks the collector (default "native",
# so that only this process's own memory is measured). Prints one line per
# reading and a summary; exits 1 when the server died or the last reading is
# 25 MB or more.
set -euo pipefail
cd "$(dirname "$0")/.."
bin="${VEXMOOR_BIN:-build/vexmoor}"
minutes="${1:-10}"
interval="${2:-30}"
limit_kb=$((25 * 1024))

if [[ ! -x "$bin" ]]; then
  echo "no server program at $bin (run: bash scripts/build.sh)" >&2
  exit 2
fi

data="$(mktemp -d)"
pid=""
cleanup() {
  if [[ -n "$pid" ]] && kill -0 "$pid" 2>/dev/null; then
    kill -TERM "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  fi
  rm -rf "$data"
}
trap cleanup EXIT

VEXMOOR_DATA_DIR="$data" VEXMOOR_COLLECTOR="${VEXMOOR_COLLECTOR:-native}" \
  "$bin" --no-window --port 0 >"$data/server.log" 2>&1 &
pid=$!

rss_kb() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null; }

sleep 2
if ! kill -0 "$pid" 2>/dev/null; then
  echo "server ended at start:" >&2
  cat "$data/server.log" >&2
  exit 1
fi

end=$(( $(date +%s) + minutes * 60 ))
start=$(date +%s)
first=""
max=0
last=0
printf '%8s %10s\n' "seconds" "VmRSS_kB"
while :; do
  if ! kill -0 "$pid" 2>/dev/null; then
    echo "server died; its log:" >&2
    cat "$data/server.log" >&2
    exit 1
  fi
  kb="$(rss_kb "$pid")"
  now=$(date +%s)
  printf '%8d %10d\n' $((now - start)) "$kb"
  [[ -z "$first" ]] && first="$kb"
  (( kb > max )) && max="$kb"
  last="$kb"
  (( now >= end )) && break
  sleep "$interval"
done

printf 'first %d kB, last %d kB, max %d kB, growth %+d kB over %d min\n' \
  "$first" "$last" "$max" $((last - first)) "$minutes"
if (( last >= limit_kb )); then
  echo "above the 25 MB target" >&2
  exit 1
fi
